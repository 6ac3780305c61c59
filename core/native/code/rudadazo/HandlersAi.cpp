// Handlers of the AI voice and its audition. Each takes a reference on the
// object it drives (the real-time chain, whose AI voice it is, or the
// audition player) for the length of the call, and answers the called
// operation's code in both forms; a failed call is also logged.
#include "HandlerFrame.h"
#include "HandlerRecords.h"
#include "platform/Text.h"

namespace {

using qm::platform::WideFromUtf8;

// Empty path: the running preview stops (0). Otherwise the sample is opened
// and played whatever the opening answered; the opening's code is the answer.
EngineResultCode Audition(RUdadazo& root, std::uint64_t id, const std::u16string& path, std::uint32_t line) {
  eu_ptr<CAuditionPlayer> player = root.AuditionPlayer();
  if (!player) return QM_REPORT_FAILURE(1, EngineResultKind::FAIL);
  // An empty path is the stop command, so `id` plays no part in this branch.
  if (path.empty()) {
    (void)player->Stop();
    // Stop's own result is dropped, so the caller reads 0 even when Stop reported a failure.
    return 0;
  }
  // `line` comes from the handler, so a logged failure tells the legacy caller from the typed one
  // although both pass through here. The opening has to come before Play, which is given the id
  // but no path.
  const EngineResultCode code = engine::LogFailedCall(player->CreateSound(path), line, __FILE__);
  (void)player->Play(id);
  // Play's result is dropped as well: a sample that opened but failed to start still answers the
  // opening's code.
  return code;
}

// The chain's AI voice, held through a reference on the chain.
template <class Call>
EngineResultCode WithChain(RUdadazo& root, std::uint32_t line, Call&& call) {
  // The local reference outlives `call(*chain)`, so the callbacks can capture by reference and
  // need no reference of their own.
  eu_ptr<RealtimeChanger> chain = root.Realtime();
  if (!chain) return QM_REPORT_FAILURE(1, EngineResultKind::FAIL);
  return engine::LogFailedCall(call(*chain), line, __FILE__);
}

// The path up to its first zero unit.
std::u16string UpToZero(std::u16string text) {
  // "ab", a zero unit and "cd" make five units; the zero is found at index 2 and "ab" remains.
  // Text without a zero unit comes back unchanged.
  if (const auto zero = text.find(u'\0'); zero != std::u16string::npos) text.resize(zero);
  return text;
}

}  // namespace

grpc::Status RUdadazoServer::AiAudition(grpc::ServerContext* context, const rudadazo::Request* request,
                                        rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader& in, engine::PayloadWriter&) {
                  // The id fills the first eight bytes of the payload, which is why the path is
                  // then read at offset 8. Widening the id would mean moving that offset too.
                  const std::uint64_t id = in.U64();
                  return Audition(root, id, in.PathAt(8), __LINE__);
                });
}

// A path that begins with a zero unit is cut to nothing by UpToZero, so it stops the preview just
// as an empty field does.
grpc::Status RUdadazoServer::AiAudition2(grpc::ServerContext* context, const rudadazo::AiAuditionRequest2* request,
                                         rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [request](RUdadazo& root) {
    const std::u16string path =
        request->mp3_path().empty() ? std::u16string() : UpToZero(WideFromUtf8(request->mp3_path()));
    return Audition(root, request->id(), path, __LINE__);
  });
}

grpc::Status RUdadazoServer::AiStart(grpc::ServerContext* context, const rudadazo::Request* request,
                                     rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader& in, engine::PayloadWriter&) {
                  // Both texts come from the same reader, so the order of these two reads is the
                  // payload's layout: param first, then config. Swapping them would swap the two
                  // arguments of Start.
                  const std::u16string param = in.FixedText();
                  const std::u16string config = in.FixedText();
                  return WithChain(root, __LINE__,
                                   [&](RealtimeChanger& chain) { return chain.AiVoice().Start(param, config); });
                });
}

grpc::Status RUdadazoServer::AiStart2(grpc::ServerContext* context, const rudadazo::AiStartRequest2* request,
                                      rudadazo::CommandReply2* reply) {
  // Empty fields are not refused here; Start receives them as empty strings.
  return Typed(context, request, reply, QM_SITE, [request](RUdadazo& root) {
    const std::u16string param = UpToZero(WideFromUtf8(request->param()));
    const std::u16string config = UpToZero(WideFromUtf8(request->config()));
    return WithChain(root, __LINE__, [&](RealtimeChanger& chain) { return chain.AiVoice().Start(param, config); });
  });
}

grpc::Status RUdadazoServer::AiSetVoice(grpc::ServerContext* context, const rudadazo::Request* request,
                                        rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [request](RUdadazo& root, engine::PayloadReader&, engine::PayloadWriter&) {
                  // The record is decoded from the whole data field, not through the reader, and
                  // before the chain is looked up.
                  const AiVoiceRecord record = engine::AiVoiceRecordFromPayload(request->data());
                  return WithChain(root, __LINE__, [&](RealtimeChanger& chain) { return chain.AiSetVoice(record); });
                });
}

grpc::Status RUdadazoServer::AiSetVoice2(grpc::ServerContext* context, const rudadazo::AiVoiceRequest2* request,
                                         rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [request](RUdadazo& root) {
    // Both forms end in the same AiVoiceRecord, so a new field has to be filled by both
    // conversions. The record goes to the chain itself, not to its AiVoice() as Start and SetPitch
    // do.
    const AiVoiceRecord record = engine::AiVoiceRecordFromRequest(*request);
    return WithChain(root, __LINE__, [&](RealtimeChanger& chain) { return chain.AiSetVoice(record); });
  });
}

grpc::Status RUdadazoServer::AiSetPitch(grpc::ServerContext* context, const rudadazo::Request* request,
                                        rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader& in, engine::PayloadWriter&) {
                  // Signed, and passed on without a range check here, so a negative pitch reaches
                  // SetPitch as it came.
                  const std::int32_t pitch = in.I32();
                  return WithChain(root, __LINE__,
                                   [&](RealtimeChanger& chain) { return chain.AiVoice().SetPitch(pitch); });
                });
}

grpc::Status RUdadazoServer::AiSetPitch2(grpc::ServerContext* context, const rudadazo::I32ValueRequest2* request,
                                         rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [request](RUdadazo& root) {
    return WithChain(root, __LINE__,
                     [&](RealtimeChanger& chain) { return chain.AiVoice().SetPitch(request->value()); });
  });
}

grpc::Status RUdadazoServer::AiSwitchMode(grpc::ServerContext* context, const rudadazo::Request* request,
                                          rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader& in, engine::PayloadWriter&) {
                  // The starting 0 is the mode used when the payload does not hold the byte.
                  std::uint8_t mode = 0;
                  in.Record(&mode, 1);  // the byte as it came
                  return WithChain(root, __LINE__, [&](RealtimeChanger& chain) { return chain.AiSwitchMode(mode); });
                });
}

grpc::Status RUdadazoServer::AiSwitchMode2(grpc::ServerContext* context, const rudadazo::BoolValueRequest2* request,
                                           rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [request](RUdadazo& root) {
    // The typed form can send just 0 or 1, while the legacy form passes on whatever byte it got, 2
    // or 255 included.
    const std::uint8_t mode = request->value() ? 1 : 0;
    return WithChain(root, __LINE__, [&](RealtimeChanger& chain) { return chain.AiSwitchMode(mode); });
  });
}
