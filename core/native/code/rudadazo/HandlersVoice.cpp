// Handlers of the mode, the system re-open, the voice preset, its volume and
// parameters, the scene, the noise reduction and the error list, all on the
// real-time chain. SetMode and ReopenSystem also serve an engine that is not
// ready: the mode is stored for the event stream, the re-open runs on what
// the root holds.
#include <malloc.h>

#include "HandlerFrame.h"
#include "HandlerSupport.h"
#include "common/VoiceRecordRequest.h"

using engine::PayloadReader;
using engine::PayloadWriter;

namespace {

// The chain's SetMode with the stored mode, on a ready root only.
void ApplyMode(const eu_ptr<RUdadazo>& root, std::int32_t mode) {
  // The pointer is tested before it is followed, since the any-state handlers may pass an empty
  // root. In that case, or before the root is ready, nothing is applied here and the mode only
  // stays stored.
  if (!root.valid() || !root->IsReady()) return;
  // A missing chain is passed over silently and no result is taken from SetMode, so the handlers
  // answer 0 either way. The cast keeps the bits: a mode of -1 arrives as 4294967295.
  if (eu_ptr<RealtimeChanger> chain = root->Realtime()) chain->SetMode(static_cast<std::uint32_t>(mode));
}

// A request over the caps can hold millions of small parsed entries (a
// 4 MB message of empty ones is about 175 MB): they are freed now rather
// than when the call ends, and their pages go back to the system, so such
// calls leave the engine's memory where it was whichever worker thread
// (and allocator arena) they ran on. The request object itself is the
// library's and not const; only its contents are dropped.
void DropOversizedRequest(rudadazo::RealtimeVoiceRequest2* request) {
  {
    // The inner block matters: the swapped-out contents are destroyed at its closing brace, before
    // the trim below. Without it they would still be allocated while malloc_trim ran. A swap is
    // used because protobuf's Clear may keep memory for reuse.
    rudadazo::RealtimeVoiceRequest2 gone;
    request->Swap(&gone);
  }
  malloc_trim(0);
}

// The root's re-open; 0 without a root.
EngineResultCode Reopen(const eu_ptr<RUdadazo>& root) { return root.valid() ? root->Reopen() : 0; }

}  // namespace

// Uses the any-state frame, so the lambda gets a pointer that may be empty instead of a reference
// to the root. The result is 0 in every case.
grpc::Status RUdadazoServer::SetMode(grpc::ServerContext* context, const rudadazo::Request* request,
                                     rudadazo::Reply* reply) {
  return LegacyAnyState(context, request, reply, QM_SITE,
                        [&](eu_ptr<RUdadazo> root, PayloadReader& in, PayloadWriter&) -> EngineResultCode {
                          // A payload under 4 bytes keeps the stored mode.
                          if (in.size() >= 4) mode_.store(in.I32());
                          // Reads the stored mode back instead of using the payload's. With a
                          // 3-byte payload and 2 stored, 2 is applied again; if another call has
                          // stored a newer mode meanwhile, that newer one is applied.
                          ApplyMode(root, mode_.load());
                          return 0;
                        });
}

// There is no counterpart to the payload's length test: a mode field the client left out reads as
// its protobuf default, and that is stored.
grpc::Status RUdadazoServer::SetMode2(grpc::ServerContext* context, const rudadazo::ModeRequest2* request,
                                      rudadazo::CommandReply2* reply) {
  return TypedAnyState(context, request, reply, QM_SITE, [&](eu_ptr<RUdadazo> root) -> EngineResultCode {
    mode_.store(request->mode());
    ApplyMode(root, mode_.load());
    return 0;
  });
}

// Re-opens whenever there is a root, without the IsReady test that ApplyMode makes. Without a root
// the call does nothing and still succeeds.
grpc::Status RUdadazoServer::ReopenSystem(grpc::ServerContext* context, const rudadazo::Request* request,
                                          rudadazo::Reply* reply) {
  return LegacyAnyState(context, request, reply, QM_SITE,
                        [](eu_ptr<RUdadazo> root, PayloadReader&, PayloadWriter&) { return Reopen(root); });
}

grpc::Status RUdadazoServer::ReopenSystem2(grpc::ServerContext* context, const rudadazo::EmptyRequest2* request,
                                           rudadazo::CommandReply2* reply) {
  return TypedAnyState(context, request, reply, QM_SITE, [](eu_ptr<RUdadazo> root) { return Reopen(root); });
}

grpc::Status RUdadazoServer::SetVoice(grpc::ServerContext* context, const rudadazo::Request* request,
                                      rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [&](RUdadazo& root, PayloadReader&, PayloadWriter&) -> EngineResultCode {
                  // The macro is what declares chain, so it has to stand before its first use.
                  // Placed first, it also spares the work of building a voice when there is no
                  // chain to take it.
                  QM_CHAIN_OR_FAIL(chain, root);
                  eu_ptr<VoiceRecord> voice = eu_make<VoiceRecord>();
                  if (!voice) return 0;  // nothing applied
                  const std::string& bytes = request->data();
                  // The whole payload is the voice record. The length goes along because the bytes
                  // may contain zeros and are not a C string.
                  voice->Deserialize(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
                  return chain->SetVoice(voice);
                });
}

// The order is chain, caps, conversion, apply. Each failing step ends the call before the next, so
// SetVoice on the chain sees only complete records made from requests within the caps.
grpc::Status RUdadazoServer::SetVoice2(grpc::ServerContext* context, const rudadazo::RealtimeVoiceRequest2* request,
                                       rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [&](RUdadazo& root) -> EngineResultCode {
    QM_CHAIN_OR_FAIL(chain, root);
    // Checked before the conversion, so an oversized request is never copied into a second
    // structure. After the drop the request is empty, and nothing below may read it; the return
    // follows at once.
    if (!VoiceRequestWithinCaps(*request)) {
      DropOversizedRequest(const_cast<rudadazo::RealtimeVoiceRequest2*>(request));
      return QM_HANDLER_FAILURE(EngineResultKind::INVALID_PARAMS);
    }
    eu_ptr<VoiceRecord> voice = VoiceRecordFromRequest2(*request);
    // A record that could not be made is reported as NO_MEMORY here, while the payload form
    // answers 0 in its corresponding case.
    if (!voice) return QM_HANDLER_FAILURE(EngineResultKind::NO_MEMORY);
    return chain->SetVoice(voice);
  });
}

// With a single field the read can stand directly in the call, as there is no second read whose
// order could change.
grpc::Status RUdadazoServer::SetVoiceVolume(grpc::ServerContext* context, const rudadazo::Request* request,
                                            rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, PayloadReader& in, PayloadWriter&) -> EngineResultCode {
                  QM_CHAIN_OR_FAIL(chain, root);
                  return chain->SetVoiceVolume(in.F32());
                });
}

grpc::Status RUdadazoServer::SetVoiceVolume2(grpc::ServerContext* context, const rudadazo::FloatValueRequest2* request,
                                             rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [&](RUdadazo& root) -> EngineResultCode {
    QM_CHAIN_OR_FAIL(chain, root);
    return chain->SetVoiceVolume(request->value());
  });
}

// The path starts at byte 0 because no other field comes before it.
grpc::Status RUdadazoServer::SetScene(grpc::ServerContext* context, const rudadazo::Request* request,
                                      rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, PayloadReader& in, PayloadWriter&) -> EngineResultCode {
                  QM_CHAIN_OR_FAIL(chain, root);
                  return chain->SetScene(in.PathAt(0));
                });
}

// The message carries UTF-8 and the chain takes wide text, so the path is converted on the way.
grpc::Status RUdadazoServer::SetScene2(grpc::ServerContext* context, const rudadazo::SceneRequest2* request,
                                       rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [&](RUdadazo& root) -> EngineResultCode {
    QM_CHAIN_OR_FAIL(chain, root);
    return chain->SetScene(qm::platform::WideFromUtf8(request->path()));
  });
}

grpc::Status RUdadazoServer::SetSceneVolume(grpc::ServerContext* context, const rudadazo::Request* request,
                                            rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, PayloadReader& in, PayloadWriter&) -> EngineResultCode {
                  QM_CHAIN_OR_FAIL(chain, root);
                  return chain->SetSceneVolume(in.F32());
                });
}

grpc::Status RUdadazoServer::SetSceneVolume2(grpc::ServerContext* context, const rudadazo::FloatValueRequest2* request,
                                             rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [&](RUdadazo& root) -> EngineResultCode {
    QM_CHAIN_OR_FAIL(chain, root);
    return chain->SetSceneVolume(request->value());
  });
}

namespace {

// vst 0 is the AI voice's parameter; any other is the preset effect's.
EngineResultCode AdjustParam(RealtimeChanger& chain, std::uint32_t vst, std::uint32_t key, float value) {
  // The zero only picks the target and is not passed on: vst 0, key 7, value 0.5 becomes
  // AdjustParam(7, 0.5) on the AI voice, while vst 3 becomes AdjustParamValue(3, 7, 0.5) on the
  // chain. Neither route moves the effect to the head, as AdjustStudio does.
  if (vst == 0) return chain.AiVoice().AdjustParam(key, value);
  return chain.AdjustParamValue(vst, key, value);
}

}  // namespace

// Same 12-byte layout as AdjustStudioParam: vst, key, value. The locals fix the order of the
// reads.
grpc::Status RUdadazoServer::AdjustParamValue(grpc::ServerContext* context, const rudadazo::Request* request,
                                              rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, PayloadReader& in, PayloadWriter&) -> EngineResultCode {
                  QM_CHAIN_OR_FAIL(chain, root);
                  const std::uint32_t vst = in.U32();
                  const std::uint32_t key = in.U32();
                  const float value = in.F32();
                  return AdjustParam(*chain, vst, key, value);
                });
}

grpc::Status RUdadazoServer::AdjustParamValue2(grpc::ServerContext* context,
                                               const rudadazo::AdjustParamRequest2* request,
                                               rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [&](RUdadazo& root) -> EngineResultCode {
    QM_CHAIN_OR_FAIL(chain, root);
    return AdjustParam(*chain, request->vst(), request->key(), request->value());
  });
}

// The level is read as four unsigned bytes and then taken as signed, so FF FF FF FF becomes -1.
grpc::Status RUdadazoServer::SetNoiseReduction(grpc::ServerContext* context, const rudadazo::Request* request,
                                               rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, PayloadReader& in, PayloadWriter&) -> EngineResultCode {
                  QM_CHAIN_OR_FAIL(chain, root);
                  return chain->SetNoiseReduction(static_cast<std::int32_t>(in.U32()));
                });
}

grpc::Status RUdadazoServer::SetNoiseReduction2(grpc::ServerContext* context,
                                                const rudadazo::NoiseReductionRequest2* request,
                                                rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [&](RUdadazo& root) -> EngineResultCode {
    QM_CHAIN_OR_FAIL(chain, root);
    return chain->SetNoiseReduction(static_cast<std::int32_t>(request->level()));
  });
}

// Takes nothing from the payload. No count is written ahead of the texts, so a client reads
// entries until the payload ends, and an empty list adds no bytes.
grpc::Status RUdadazoServer::GetFmodErrors(grpc::ServerContext* context, const rudadazo::Request* request,
                                           rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, PayloadReader&, PayloadWriter& out) -> EngineResultCode {
                  QM_CHAIN_OR_FAIL(chain, root);
                  std::vector<std::u16string> errors;
                  chain->GetFmodErrors(&errors);
                  // Per text: its length with the terminator, then the units.
                  for (const std::u16string& text : errors) {
                    // The text "ab" gives the length 3 and then 6 bytes, 10 in all; an empty text
                    // gives 1 and 2 bytes, 6 in all. The length counts 16-bit units, not bytes.
                    // Reading one unit past size() is allowed because c_str() ends with a zero.
                    out.U32(static_cast<std::uint32_t>(text.size() + 1));
                    out.Raw(text.c_str(), (text.size() + 1) * sizeof(char16_t));
                  }
                  return 0;
                });
}

grpc::Status RUdadazoServer::GetFmodErrors2(grpc::ServerContext* context, const rudadazo::EmptyRequest2* request,
                                            rudadazo::FmodErrorsReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [&](RUdadazo& root) -> EngineResultCode {
    QM_CHAIN_OR_FAIL(chain, root);
    std::vector<std::u16string> errors;
    chain->GetFmodErrors(&errors);
    // A repeated protobuf field keeps each string's length and their number, so neither
    // terminators nor lengths are added. The texts become UTF-8, which protobuf strings require.
    for (const std::u16string& text : errors) reply->add_errors(qm::platform::WideToUtf8(text));
    return 0;
  });
}
