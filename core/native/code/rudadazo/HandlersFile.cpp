// Handlers of the file side: the file player (open, voice, noise reduction,
// pause, seek, close), the export through the file changer and its
// progress, and the recorder of the live voice. Each takes a reference on
// the object it drives for the whole call. Export targets and recordings are
// written where the caller says, once the path is absolute and its folder
// exists.
#include "HandlerFrame.h"
#include "HandlerRecords.h"
#include "common/VoiceRecordRequest.h"
#include "platform/Text.h"

namespace {

// `target` is taken by value, so the reference handed over by the root lives until the call has
// returned, even if the root lets go of the object meanwhile. Callbacks may capture locals by
// reference because they run before With returns.
template <class Target, class Call>
EngineResultCode With(eu_ptr<Target> target, Call&& call) {
  // A missing object answers FAIL and the callback does not run, so values it should have set keep
  // their earlier contents.
  if (!target) return QM_REPORT_FAILURE(1, EngineResultKind::FAIL);
  return call(*target);
}

// The path up to its first zero unit, without a length limit.
std::u16string TypedPath(const std::string& utf8) {
  // The cut is made after the conversion, on UTF-16 units. A path with no zero unit passes whole,
  // and an empty one stays empty.
  std::u16string path = qm::platform::WideFromUtf8(utf8);
  if (const auto zero = path.find(u'\0'); zero != std::u16string::npos) path.resize(zero);
  return path;
}

// Any non-zero code from the check ends the call before Export, so a refused path starts nothing.
// Both forms come through here, which keeps the check in one place. The export starts on the root,
// while its progress and cancelling go through the file changer.
EngineResultCode ExportFile(RUdadazo& root, const std::u16string& target) {
  if (const EngineResultCode bad = QM_CHECK_OUTPUT_PATH(target)) return bad;
  return root.Export(target);
}

// The path is checked before the recorder is even looked up, so with a bad path and no recorder
// the caller gets the path's code.
EngineResultCode StartRecording(RUdadazo& root, const std::u16string& path) {
  if (const EngineResultCode bad = QM_CHECK_OUTPUT_PATH(path)) return bad;
  return With(root.Recorder(), [&](LameEncoder& recorder) { return recorder.Open(path); });
}

// The event loop also closes the recorder when it finds a pending error, so this Close can reach a
// recorder that has been closed already.
EngineResultCode StopRecording(RUdadazo& root) {
  return With(root.Recorder(), [](LameEncoder& recorder) { return recorder.Close(); });
}

// The changer's sound first (a running export ends), then the player's.
EngineResultCode CloseFile(RUdadazo& root) {
  (void)With(root.FileChanger(), [](CFileChanger& changer) { return changer.CloseSound(); });
  // The player's code is the answer. The changer's was dropped, so a missing changer or a failure
  // to close its sound does not keep the player from closing.
  return With(root.FilePlayer(), [](CFilePlay& player) { return player.CloseSound(); });
}

// Both voice handlers meet here with a record they made for this call; they have checked it for
// null, and this function does not.
EngineResultCode SetFileVoice(RUdadazo& root, const eu_ptr<VoiceRecord>& voice) {
  return With(root.FilePlayer(), [&](CFilePlay& player) { return player.SetVoice(voice); });
}

// Keeps two failures apart: `*frame` is set when there is no changer, while the returned `code` is
// the export's own state. The legacy handler needs the difference to decide whether to write data.
ExportProgress Progress(RUdadazo& root, EngineResultCode* frame) {
  ExportProgress progress;
  *frame = With(root.FileChanger(), [&](CFileChanger& changer) {
    // Copied out through the capture because With can return nothing but a code.
    progress = changer.GetExportProgress();
    return EngineResultCode{0};
  });
  // The frame's code is repeated inside the result, with progress 0 and not finished, so a caller
  // that reads just `code` still sees the failure.
  if (*frame) return ExportProgress{*frame, 0.0f, false};
  return progress;
}

}  // namespace

grpc::Status RUdadazoServer::FileCreateSound(grpc::ServerContext* context, const rudadazo::Request* request,
                                             rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader& in, engine::PayloadWriter&) {
                  // The path starts at offset 0: nothing comes before it in this payload, unlike
                  // the audition's, where an id does.
                  const std::u16string path = in.PathAt(0);
                  return With(root.FilePlayer(), [&](CFilePlay& player) { return player.CreateSound(path); });
                });
}

grpc::Status RUdadazoServer::FileCreateSound2(grpc::ServerContext* context, const rudadazo::FilePathRequest2* request,
                                              rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [request](RUdadazo& root) {
    // No output-path check here, since this path is opened by the player and not written to. It
    // goes to CreateSound as the client sent it, up to the first zero unit.
    const std::u16string path = TypedPath(request->path());
    return With(root.FilePlayer(), [&](CFilePlay& player) { return player.CreateSound(path); });
  });
}

grpc::Status RUdadazoServer::FileExport(grpc::ServerContext* context, const rudadazo::Request* request,
                                        rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader& in, engine::PayloadWriter&) {
                  // The code tells whether the export was accepted; how far it has come is asked
                  // for separately through FileGetExportProgress.
                  return ExportFile(root, in.PathAt(0));
                });
}

grpc::Status RUdadazoServer::FileExport2(grpc::ServerContext* context, const rudadazo::FilePathRequest2* request,
                                         rudadazo::CommandReply2* reply) {
  // TypedPath cuts the text before the check, so the checked path and the exported one are the
  // same string.
  return Typed(context, request, reply, QM_SITE,
               [request](RUdadazo& root) { return ExportFile(root, TypedPath(request->path())); });
}

grpc::Status RUdadazoServer::FileFileClose(grpc::ServerContext* context, const rudadazo::Request* request,
                                           rudadazo::Reply* reply) {
  // The payload is ignored; one call closes both the changer's sound and the player's.
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader&, engine::PayloadWriter&) { return CloseFile(root); });
}

grpc::Status RUdadazoServer::FileFileClose2(grpc::ServerContext* context, const rudadazo::EmptyRequest2* request,
                                            rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [](RUdadazo& root) { return CloseFile(root); });
}

grpc::Status RUdadazoServer::FileGetExportProgress(grpc::ServerContext* context, const rudadazo::Request* request,
                                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader&, engine::PayloadWriter& out) {
                  EngineResultCode frame = 0;
                  const ExportProgress p = Progress(root, &frame);
                  // Leaving here keeps the data empty when there is no changer, so the client is
                  // not handed a progress that was never read.
                  if (frame) return frame;
                  // Written even when the export's code is a failure. An export half way with no
                  // error answers the float 0.5 and code 0. The `finished` flag has no place in
                  // this form.
                  out.F32(p.progress);
                  return p.code;
                });
}

grpc::Status RUdadazoServer::FileGetExportProgress2(grpc::ServerContext* context,
                                                    const rudadazo::EmptyRequest2* request,
                                                    rudadazo::FileExportProgressReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [reply](RUdadazo& root) {
    EngineResultCode frame = 0;
    const ExportProgress p = Progress(root, &frame);
    // No early exit is needed: without a changer Progress has already put the failure in `p.code`,
    // and the reply carries progress 0 and finished false with it.
    reply->set_progress(p.progress);
    reply->set_finished(p.finished);
    return p.code;
  });
}

grpc::Status RUdadazoServer::FileExportCancel(grpc::ServerContext* context, const rudadazo::Request* request,
                                              rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader&, engine::PayloadWriter&) {
                  return With(root.FileChanger(), [](CFileChanger& changer) {
                    // Cancel gives no result, so 0 says that the request was handed to the changer
                    // and not that an export was running.
                    changer.Cancel();
                    return EngineResultCode{0};
                  });
                });
}

grpc::Status RUdadazoServer::FileExportCancel2(grpc::ServerContext* context, const rudadazo::EmptyRequest2* request,
                                               rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [](RUdadazo& root) {
    // The same steps as the legacy form; FAIL here means that there was no changer to ask.
    return With(root.FileChanger(), [](CFileChanger& changer) {
      changer.Cancel();
      return EngineResultCode{0};
    });
  });
}

grpc::Status RUdadazoServer::FileSetVoice(grpc::ServerContext* context, const rudadazo::Request* request,
                                          rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [request](RUdadazo& root, engine::PayloadReader&, engine::PayloadWriter&) {
                  // A new record for each call, filled before the player sees it, so a voice the
                  // player already has is not edited in place.
                  eu_ptr<VoiceRecord> voice = eu_make<VoiceRecord>();
                  if (!voice) return QM_REPORT_FAILURE(1, EngineResultKind::NO_MEMORY);
                  // A record whose reading stopped part-way is applied as read.
                  const std::string& data = request->data();
                  (void)voice->Deserialize(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
                  // The reading's result does not stop the call; what the client gets is the
                  // player's code.
                  return SetFileVoice(root, voice);
                });
}

grpc::Status RUdadazoServer::FileSetVoice2(grpc::ServerContext* context,
                                           const rudadazo::RealtimeVoiceRequest2* request,
                                           rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [request](RUdadazo& root) {
    eu_ptr<VoiceRecord> voice = VoiceRecordFromRequest2(*request);
    // A null from the conversion is taken as lack of memory, the same code the legacy form gives
    // when it cannot make the record.
    if (!voice) return QM_REPORT_FAILURE(1, EngineResultKind::NO_MEMORY);
    return SetFileVoice(root, voice);
  });
}

grpc::Status RUdadazoServer::FileSetNoiseReduction(grpc::ServerContext* context, const rudadazo::Request* request,
                                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader& in, engine::PayloadWriter&) {
                  // Read as unsigned and then made signed, so the bytes FF FF FF FF arrive as -1.
                  // No range is checked here; the value goes on to SetNoiseReduction.
                  const auto level = static_cast<std::int32_t>(in.U32());
                  return With(root.FilePlayer(), [&](CFilePlay& player) { return player.SetNoiseReduction(level); });
                });
}

grpc::Status RUdadazoServer::FileSetNoiseReduction2(grpc::ServerContext* context,
                                                    const rudadazo::NoiseReductionRequest2* request,
                                                    rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [request](RUdadazo& root) {
    // Brought to the same signed 32-bit type as the legacy level, so the player sees one kind of
    // value from both forms.
    const auto level = static_cast<std::int32_t>(request->level());
    return With(root.FilePlayer(), [&](CFilePlay& player) { return player.SetNoiseReduction(level); });
  });
}

grpc::Status RUdadazoServer::FilePlayPaused(grpc::ServerContext* context, const rudadazo::Request* request,
                                            rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader& in, engine::PayloadWriter&) {
                  // One call serves both directions: true pauses and false resumes. The flag is
                  // read before the player is looked up.
                  const bool paused = in.Bool();
                  return With(root.FilePlayer(), [&](CFilePlay& player) { return player.SetPaused(paused); });
                });
}

grpc::Status RUdadazoServer::FilePlayPaused2(grpc::ServerContext* context, const rudadazo::BoolValueRequest2* request,
                                             rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [request](RUdadazo& root) {
    // Captures by reference reach `request` inside the outer lambda's copy of the pointer, which
    // holds until With has returned.
    return With(root.FilePlayer(), [&](CFilePlay& player) { return player.SetPaused(request->value()); });
  });
}

grpc::Status RUdadazoServer::FilePlaySeek(grpc::ServerContext* context, const rudadazo::Request* request,
                                          rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader& in, engine::PayloadWriter&) {
                  // A position in milliseconds, so 1500 asks for one and a half seconds. It is not
                  // compared with the sound's length here.
                  const std::uint32_t ms = in.U32();
                  return With(root.FilePlayer(), [&](CFilePlay& player) { return player.Seek(ms); });
                });
}

grpc::Status RUdadazoServer::FilePlaySeek2(grpc::ServerContext* context, const rudadazo::U32ValueRequest2* request,
                                           rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [request](RUdadazo& root) {
    // The value has the same unit as the legacy payload and is passed on unchanged.
    return With(root.FilePlayer(), [&](CFilePlay& player) { return player.Seek(request->value()); });
  });
}

grpc::Status RUdadazoServer::RecordStart(grpc::ServerContext* context, const rudadazo::Request* request,
                                         rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader& in, engine::PayloadWriter&) {
                  // The reader's path goes through the same check as an export target before the
                  // recorder opens it.
                  return StartRecording(root, in.PathAt(0));
                });
}

grpc::Status RUdadazoServer::RecordStart2(grpc::ServerContext* context, const rudadazo::FilePathRequest2* request,
                                          rudadazo::CommandReply2* reply) {
  // A new recording always goes through StartRecording; opening the recorder directly from a
  // handler would skip the path check.
  return Typed(context, request, reply, QM_SITE,
               [request](RUdadazo& root) { return StartRecording(root, TypedPath(request->path())); });
}

grpc::Status RUdadazoServer::RecordStop(grpc::ServerContext* context, const rudadazo::Request* request,
                                        rudadazo::Reply* reply) {
  // Takes no argument: the root has one recorder, so there is nothing to choose.
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader&, engine::PayloadWriter&) { return StopRecording(root); });
}

grpc::Status RUdadazoServer::RecordStop2(grpc::ServerContext* context, const rudadazo::EmptyRequest2* request,
                                         rudadazo::CommandReply2* reply) {
  // Answers the code of closing the recorder, or FAIL when the root has none.
  return Typed(context, request, reply, QM_SITE, [](RUdadazo& root) { return StopRecording(root); });
}
