// Handlers of the device lists, the device choice and the switches (hear-self,
// voice change, microphone on and muted), all on the real-time chain. The
// lists are copies the chain takes under its list lock, so a re-open on
// another thread never shows half a list.
#include "HandlerFrame.h"
#include "HandlerSupport.h"

using engine::PayloadReader;
using engine::PayloadWriter;

namespace {

using DeviceList = std::vector<eu_ptr<AudioDeviceInfo>>;

// Writes the structs back to back with no count in front, so a reader has to work out the count
// from the size: two devices make 2 x 560 = 1,120 bytes. Null entries are skipped and an empty
// list adds nothing. The memory layout of AudioDeviceInfo is therefore the reply format, and
// changing the struct changes what legacy clients receive.
void AppendRecords(PayloadWriter& out, const DeviceList& list) {
  for (const auto& entry : list)
    if (entry) out.Raw(entry.get(), sizeof(AudioDeviceInfo));
}

// The entries carry no kind of their own into the reply; the caller names it, so each call must
// pass a list of one kind. List order is kept.
void AppendDevices(rudadazo::DeviceList2* reply, const DeviceList& list, rudadazo::DeviceKind2 kind) {
  for (const auto& entry : list) engine::AppendEngineDevice(reply, entry, kind);
}

// The first live entry of `list` with `id`.
eu_ptr<AudioDeviceInfo> Find(const DeviceList& list, std::uint64_t id) {
  // With duplicate ids the earlier entry wins. The result is a reference of its own, so it stays
  // valid after the caller's temporary list is destroyed.
  for (const auto& entry : list)
    if (entry && entry->id == id) return entry;
  // An empty pointer means that no entry matched; SelectById turns it into DEVICE_NOT_FOUND.
  return {};
}

// The legacy device payload: one record when all 560 bytes arrive, else an
// entry of zeros (id 0, driver index 0). Null only without memory.
eu_ptr<AudioDeviceInfo> RecordFromPayload(PayloadReader& in) {
  eu_ptr<AudioDeviceInfo> entry = eu_make<AudioDeviceInfo>();
  if (entry) {
    // Set before the read on purpose: a short payload leaves this 0 in place, while a full record
    // overwrites it with the sent index. After the read it would wipe that index.
    entry->driver_index = 0;
    in.Record(entry.get(), sizeof(AudioDeviceInfo));
  }
  return entry;
}

}  // namespace

// ---- lists -----------------------------------------------------------------

grpc::Status RUdadazoServer::GetSpeakers(grpc::ServerContext* context, const rudadazo::Request* request,
                                         rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, PayloadReader&, PayloadWriter& out) -> EngineResultCode {
                  // The macro declares `chain` and leaves the lambda with a failure when there is
                  // none, so it has to stand before the first use of `chain`. The lambda spells
                  // out its return type because the plain `return 0` below would otherwise be
                  // deduced as int.
                  QM_CHAIN_OR_FAIL(chain, root);
                  AppendRecords(out, chain->Speakers());
                  return 0;
                });
}

grpc::Status RUdadazoServer::GetMicphones(grpc::ServerContext* context, const rudadazo::Request* request,
                                          rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, PayloadReader&, PayloadWriter& out) -> EngineResultCode {
                  QM_CHAIN_OR_FAIL(chain, root);
                  // The records carry no mark telling microphones from speakers; a legacy client
                  // knows which it has from the method it called.
                  AppendRecords(out, chain->Micphones());
                  return 0;
                });
}

grpc::Status RUdadazoServer::GetVirtualMicphone(grpc::ServerContext* context, const rudadazo::Request* request,
                                                rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, PayloadReader&, PayloadWriter& out) -> EngineResultCode {
                  QM_CHAIN_OR_FAIL(chain, root);
                  const eu_ptr<AudioDeviceInfo> entry = chain->VirtualMicphone();
                  // No virtual microphone is not an error to the legacy caller: the code is 0 and
                  // the data stays empty. The typed form answers a failure code instead, so the
                  // two must not be merged without care.
                  if (!entry) {
                    QM_HANDLER_FAILURE(EngineResultKind::FAIL);  // logged; the empty data says it
                    return 0;
                  }
                  // A list of one, so that the same helper writes it: exactly one 560-byte record.
                  AppendRecords(out, {entry});
                  return 0;
                });
}

grpc::Status RUdadazoServer::GetSpeakers2(grpc::ServerContext* context, const rudadazo::DeviceQuery2* request,
                                          rudadazo::DeviceList2* reply) {
  return Typed(context, request, reply, QM_SITE, [&](RUdadazo& root) -> EngineResultCode {
    QM_CHAIN_OR_FAIL(chain, root);
    // The kind and the list must be changed together; nothing here checks that they agree.
    AppendDevices(reply, chain->Speakers(), rudadazo::DEVICE_KIND2_SPEAKER);
    return 0;
  });
}

grpc::Status RUdadazoServer::GetMicphones2(grpc::ServerContext* context, const rudadazo::DeviceQuery2* request,
                                           rudadazo::DeviceList2* reply) {
  return Typed(context, request, reply, QM_SITE, [&](RUdadazo& root) -> EngineResultCode {
    QM_CHAIN_OR_FAIL(chain, root);
    // Same path as the speakers, with the microphone list and its own kind. An empty list still
    // answers 0.
    AppendDevices(reply, chain->Micphones(), rudadazo::DEVICE_KIND2_MICPHONE);
    return 0;
  });
}

grpc::Status RUdadazoServer::GetVirtualMicphone2(grpc::ServerContext* context, const rudadazo::DeviceQuery2* request,
                                                 rudadazo::DeviceList2* reply) {
  return Typed(context, request, reply, QM_SITE, [&](RUdadazo& root) -> EngineResultCode {
    QM_CHAIN_OR_FAIL(chain, root);
    const eu_ptr<AudioDeviceInfo> entry = chain->VirtualMicphone();
    // Here the missing device is the answer's code, and no entry is added to the reply.
    if (!entry) return QM_HANDLER_FAILURE(EngineResultKind::FAIL);
    engine::AppendEngineDevice(reply, entry, rudadazo::DEVICE_KIND2_VIRTUAL_MICPHONE);
    return 0;
  });
}

// ---- choice ----------------------------------------------------------------

grpc::Status RUdadazoServer::SetMicphone(grpc::ServerContext* context, const rudadazo::Request* request,
                                         rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, PayloadReader& in, PayloadWriter&) -> EngineResultCode {
                  QM_CHAIN_OR_FAIL(chain, root);
                  // The entry is built from the client's bytes and not looked up in the chain's
                  // list, so an id that is not listed is not refused at this point. SetMicphone2
                  // does the lookup and refuses it.
                  return chain->SetMicphone(RecordFromPayload(in));
                });
}

grpc::Status RUdadazoServer::SetSpeaker(grpc::ServerContext* context, const rudadazo::Request* request,
                                        rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, PayloadReader& in, PayloadWriter&) -> EngineResultCode {
                  QM_CHAIN_OR_FAIL(chain, root);
                  // The chain switches first and its code is kept, because the players are told
                  // afterwards and must not change the answer. They are told even when the chain's
                  // switch failed.
                  const EngineResultCode code = chain->SetSpeaker(RecordFromPayload(in));
                  // The players follow the new speaker at once; their results
                  // show only in their logs.
                  if (eu_ptr<CAuditionPlayer> audition = root.AuditionPlayer()) audition->SelectOutputDevice();
                  // Each player is optional; a missing one is skipped without a failure.
                  if (eu_ptr<CFilePlay> player = root.FilePlayer()) player->SelectOutputDevice();
                  // The chain's code alone decides the answer.
                  return code;
                });
}

namespace {

// SetMicphone2 and SetSpeaker2: the id text, then the entry of that id.
template <class Choose>
EngineResultCode SelectById(RealtimeChanger& chain, const std::string& text, bool speaker, Choose&& choose) {
  // Two failures are kept apart: text that does not parse as an id gives INVALID_PARAMS, and a
  // well-formed id with no entry gives DEVICE_NOT_FOUND. `choose` runs in neither case.
  std::uint64_t id = 0;
  if (!engine::ParseDeviceId(text, &id)) return QM_HANDLER_FAILURE(EngineResultKind::INVALID_PARAMS);
  // The flag picks which list is searched, so a speaker's id sent as a microphone is found only if
  // the microphone list holds that id too. The list is a copy, but `entry` keeps the device record
  // alive once that copy is gone.
  eu_ptr<AudioDeviceInfo> entry = Find(speaker ? chain.Speakers() : chain.Micphones(), id);
  if (!entry) return QM_HANDLER_FAILURE(EngineResultKind::DEVICE_NOT_FOUND);
  // The setter's own code is the answer, so a listed device can still be refused by the chain.
  return choose(entry);
}

}  // namespace

grpc::Status RUdadazoServer::SetMicphone2(grpc::ServerContext* context, const rudadazo::DeviceSelectRequest2* request,
                                          rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [&](RUdadazo& root) -> EngineResultCode {
    QM_CHAIN_OR_FAIL(chain, root);
    // `false` searches the microphones. It has to match the setter in the callback, since
    // SelectById cannot check the pair.
    return SelectById(*chain, request->id(), false,
                      [&](eu_ptr<AudioDeviceInfo> entry) { return chain->SetMicphone(entry); });
  });
}

// The file and audition players keep their output until they next open.
grpc::Status RUdadazoServer::SetSpeaker2(grpc::ServerContext* context, const rudadazo::DeviceSelectRequest2* request,
                                         rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [&](RUdadazo& root) -> EngineResultCode {
    QM_CHAIN_OR_FAIL(chain, root);
    // `true` searches the speakers, to match SetSpeaker. Unlike the legacy handler, this one does
    // not call SelectOutputDevice on the players.
    return SelectById(*chain, request->id(), true,
                      [&](eu_ptr<AudioDeviceInfo> entry) { return chain->SetSpeaker(entry); });
  });
}

grpc::Status RUdadazoServer::GetDevice(grpc::ServerContext* context, const rudadazo::Request* request,
                                       rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, PayloadReader& in, PayloadWriter& out) -> EngineResultCode {
                  QM_CHAIN_OR_FAIL(chain, root);
                  // The flag chooses the role: true asks for the speaker's id, false for the
                  // microphone's. The id is written as a 64-bit number.
                  out.U64(in.Bool() ? chain->SpeakerId() : chain->MicphoneId());
                  return 0;
                });
}

grpc::Status RUdadazoServer::GetDevice2(grpc::ServerContext* context, const rudadazo::DeviceRoleRequest2* request,
                                        rudadazo::DeviceIdReply2* reply) {
  // Set outside the lambda because the lambda may not run at all; that is also why `reply` is
  // checked for null here.
  if (reply) reply->set_id("0");  // also what a refused call answers
  return Typed(context, request, reply, QM_SITE, [&](RUdadazo& root) -> EngineResultCode {
    QM_CHAIN_OR_FAIL(chain, root);
    // Replaces the "0" with the id in decimal text, 42 becoming "42". SetMicphone2 and SetSpeaker2
    // take ids as text too.
    reply->set_id(std::to_string(request->speaker() ? chain->SpeakerId() : chain->MicphoneId()));
    return 0;
  });
}

// ---- switches --------------------------------------------------------------

grpc::Status RUdadazoServer::SetEnableHearSelf(grpc::ServerContext* context, const rudadazo::Request* request,
                                               rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, PayloadReader& in, PayloadWriter&) -> EngineResultCode {
                  QM_CHAIN_OR_FAIL(chain, root);
                  // SetHearSelf reports nothing, so once there is a chain the answer is 0.
                  chain->SetHearSelf(in.Bool());
                  return 0;
                });
}

grpc::Status RUdadazoServer::SetEnableHearSelf2(grpc::ServerContext* context, const rudadazo::BoolValueRequest2* request,
                                                rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [&](RUdadazo& root) -> EngineResultCode {
    QM_CHAIN_OR_FAIL(chain, root);
    // As in the legacy form there is no result to pass on; a missing chain is the one failure this
    // lambda can answer.
    chain->SetHearSelf(request->value());
    return 0;
  });
}

grpc::Status RUdadazoServer::GetEnableHearSelf(grpc::ServerContext* context, const rudadazo::Request* request,
                                               rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, PayloadReader&, PayloadWriter& out) -> EngineResultCode {
                  QM_CHAIN_OR_FAIL(chain, root);
                  // Written after the chain check, so a failed call adds no value to the data.
                  out.Bool(chain->GetHearSelf());
                  return 0;
                });
}

grpc::Status RUdadazoServer::GetEnableHearSelf2(grpc::ServerContext* context, const rudadazo::EmptyRequest2* request,
                                                rudadazo::BoolValueReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [&](RUdadazo& root) -> EngineResultCode {
    QM_CHAIN_OR_FAIL(chain, root);
    // Without a chain this is not reached and the field keeps its protobuf default, false. A false
    // therefore means "off" only together with code 0.
    reply->set_value(chain->GetHearSelf());
    return 0;
  });
}

grpc::Status RUdadazoServer::SetEnableVoiceChange(grpc::ServerContext* context, const rudadazo::Request* request,
                                                  rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, PayloadReader& in, PayloadWriter&) -> EngineResultCode {
                  QM_CHAIN_OR_FAIL(chain, root);
                  // Unlike the hear-self switch, this one can fail, and the chain's code is the
                  // answer. The second argument is the same `true` in the typed form; keep the two
                  // alike.
                  return chain->SetEnableVoiceChange(in.Bool(), true);
                });
}

grpc::Status RUdadazoServer::SetEnableVoiceChange2(grpc::ServerContext* context,
                                                   const rudadazo::BoolValueRequest2* request,
                                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [&](RUdadazo& root) -> EngineResultCode {
    QM_CHAIN_OR_FAIL(chain, root);
    // The field goes straight to the call the legacy form makes, so both forms share one behaviour
    // in the chain.
    return chain->SetEnableVoiceChange(request->value(), true);
  });
}

grpc::Status RUdadazoServer::GetEnableVoiceChange(grpc::ServerContext* context, const rudadazo::Request* request,
                                                  rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, PayloadReader&, PayloadWriter& out) -> EngineResultCode {
                  QM_CHAIN_OR_FAIL(chain, root);
                  // Reads the chain's present state; nothing is remembered in the handler between
                  // a set and a get.
                  out.Bool(chain->GetEnableVoiceChange());
                  return 0;
                });
}

grpc::Status RUdadazoServer::GetEnableVoiceChange2(grpc::ServerContext* context,
                                                   const rudadazo::EmptyRequest2* request,
                                                   rudadazo::BoolValueReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [&](RUdadazo& root) -> EngineResultCode {
    QM_CHAIN_OR_FAIL(chain, root);
    // On a failed call the value stays at its default, so the code has to be read first.
    reply->set_value(chain->GetEnableVoiceChange());
    return 0;
  });
}

grpc::Status RUdadazoServer::SetEnableMicphone(grpc::ServerContext* context, const rudadazo::Request* request,
                                               rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, PayloadReader& in, PayloadWriter&) -> EngineResultCode {
                  QM_CHAIN_OR_FAIL(chain, root);
                  // Switching the microphone on or off can fail, and that code goes back to the
                  // caller. Muting is a separate call on the chain, made by SetMuteMichone.
                  return chain->SetEnableMicphone(in.Bool(), true);
                });
}

grpc::Status RUdadazoServer::SetEnableMicphone2(grpc::ServerContext* context, const rudadazo::BoolValueRequest2* request,
                                                rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [&](RUdadazo& root) -> EngineResultCode {
    QM_CHAIN_OR_FAIL(chain, root);
    // Keeps the second argument equal to the legacy form's, so that both clients get the same
    // switch.
    return chain->SetEnableMicphone(request->value(), true);
  });
}

grpc::Status RUdadazoServer::GetEnableMicphone(grpc::ServerContext* context, const rudadazo::Request* request,
                                               rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, PayloadReader&, PayloadWriter& out) -> EngineResultCode {
                  QM_CHAIN_OR_FAIL(chain, root);
                  // Reports the enabled switch, not the mute: this file has a setter for muting
                  // but no handler that reads it back.
                  out.Bool(chain->MicphoneEnabled());
                  return 0;
                });
}

grpc::Status RUdadazoServer::GetEnableMicphone2(grpc::ServerContext* context, const rudadazo::EmptyRequest2* request,
                                                rudadazo::BoolValueReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [&](RUdadazo& root) -> EngineResultCode {
    QM_CHAIN_OR_FAIL(chain, root);
    // The same getter as the legacy form, placed in the typed field after the chain check.
    reply->set_value(chain->MicphoneEnabled());
    return 0;
  });
}

grpc::Status RUdadazoServer::SetMuteMichone(grpc::ServerContext* context, const rudadazo::Request* request,
                                            rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, PayloadReader& in, PayloadWriter&) -> EngineResultCode {
                  QM_CHAIN_OR_FAIL(chain, root);
                  // Takes the flag alone, without the second argument of the enable calls, and
                  // answers the chain's code.
                  return chain->SetMuteMicphone(in.Bool());
                });
}

grpc::Status RUdadazoServer::SetMuteMichone2(grpc::ServerContext* context, const rudadazo::BoolValueRequest2* request,
                                             rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [&](RUdadazo& root) -> EngineResultCode {
    QM_CHAIN_OR_FAIL(chain, root);
    // true mutes and false unmutes, as in the legacy form.
    return chain->SetMuteMicphone(request->value());
  });
}
