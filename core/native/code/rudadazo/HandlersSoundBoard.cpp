// Handlers of the live voice's single effects (enable, studio parameter) and
// of the soundboard. Each takes a reference on the real-time chain, and the
// soundboard handlers one on the chain's soundboard, for the whole call.
#include "HandlerFrame.h"
#include "HandlerRecords.h"
#include "platform/Text.h"

namespace {

// Runs the call on the real-time chain, or reports FAIL without running it when the root has none.
// The local eu_ptr keeps its reference until the call has returned, so the lambda may use the
// chain freely but must not store the bare reference it gets. The call runs before this returns,
// which is why the handlers can capture their locals by reference. Whatever code the call gives is
// passed back unchanged.
template <class Call>
EngineResultCode WithChain(RUdadazo& root, Call&& call) {
  eu_ptr<RealtimeChanger> chain = root.Realtime();
  if (!chain) return QM_REPORT_FAILURE(1, EngineResultKind::FAIL);
  return call(*chain);
}

// The same pattern one level deeper: the chain is fetched first, then the board from it, and
// either one missing gives the same FAIL, with the call not run. The board is declared after the
// chain, so it is released first and the chain's reference outlasts it.
template <class Call>
EngineResultCode WithBoard(RUdadazo& root, Call&& call) {
  eu_ptr<RealtimeChanger> chain = root.Realtime();
  if (!chain) return QM_REPORT_FAILURE(1, EngineResultKind::FAIL);
  eu_ptr<SoundBoardPlayer> board = chain->SoundBoard();
  if (!board) return QM_REPORT_FAILURE(1, EngineResultKind::FAIL);
  return call(*board);
}

// The parameter change, then the move of the effect to the chain's head; a
// failed step is logged and ends the call with its code.
EngineResultCode AdjustStudio(RUdadazo& root, std::uint32_t vst, std::uint32_t key, float value) {
  // The return type is spelled out because the lambda returns both engine codes and a plain 0.
  return WithChain(root, [&](RealtimeChanger& chain) -> EngineResultCode {
    const EngineResultCode changed = chain.AdjustParamValue(vst, key, value);
    // Only the part that ResultLow extracts decides between success and failure, but a failure is
    // returned as the whole code. Leaving here means the effect keeps its place in the chain when
    // its parameter was not accepted.
    if (ResultLow(changed) != 0) {
      QM_LOG_FAILURE('B', ResultLow(changed));
      return changed;
    }
    // Reached only after the parameter was accepted. A failure here does not undo the new value,
    // so a caller can get an error code although the parameter has changed.
    const EngineResultCode moved = chain.AdjustDspToHead(vst);
    if (ResultLow(moved) != 0) {
      QM_LOG_FAILURE('B', ResultLow(moved));
      return moved;
    }
    // A plain 0 rather than the last code: a result whose low part is 0 may still have other bits
    // set, and those do not reach the caller.
    return 0;
  });
}

// Cuts the text at its first zero unit, since a u16string can carry zeros inside its length. The
// index found is also the length to keep: the five units a, b, 0, c, d give index 2 and become
// "ab". A zero in front gives an empty text, and a text without one comes back whole. The
// parameter is a copy, so the caller's string is untouched.
std::u16string UpToZero(std::u16string text) {
  if (const auto zero = text.find(u'\0'); zero != std::u16string::npos) text.resize(zero);
  return text;
}

}  // namespace

// The payload holds the effect number, the flag and then the path. The path is asked for at 5
// because 4 bytes of number and 1 of flag come before it; a change to the leading fields has to
// move that offset too.
grpc::Status RUdadazoServer::SetEnableDsp(grpc::ServerContext* context, const rudadazo::Request* request,
                                          rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader& in, engine::PayloadWriter&) {
                  // Each read moves the reader on, so the reads stand in statements of their own.
                  // Written as arguments of one call they could run in any order, because C++
                  // leaves argument order open, and the fields would be mixed up. The same holds
                  // for the other payload handlers with several fields.
                  const std::uint32_t dsp = in.U32();
                  const bool enabled = in.Bool();
                  const std::u16string file = in.PathAt(5);
                  return WithChain(root, [&](RealtimeChanger& chain) { return chain.SetEnableDsp(dsp, enabled, file); });
                });
}

// The typed form of SetEnableDsp. The file's path arrives in the field called vst, while the
// effect's number is in dsp.
grpc::Status RUdadazoServer::SetEnableDsp2(grpc::ServerContext* context, const rudadazo::DspEnableRequest2* request,
                                           rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [request](RUdadazo& root) {
    // A protobuf string may hold zero bytes, and they survive the conversion to wide text, so the
    // cut comes after it. The text is ready before the chain is taken and outlives the inner
    // lambda that refers to it.
    const std::u16string file = UpToZero(qm::platform::WideFromUtf8(request->vst()));
    return WithChain(root, [&](RealtimeChanger& chain) {
      return chain.SetEnableDsp(request->dsp(), request->enabled(), file);
    });
  });
}

// Twelve bytes in order: vst at 0, key at 4, value at 8. Unlike AdjustParamValue, a vst of 0 gets
// no special route here, and a successful change also moves the effect to the head of the chain.
grpc::Status RUdadazoServer::AdjustStudioParam(grpc::ServerContext* context, const rudadazo::Request* request,
                                               rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader& in, engine::PayloadWriter&) {
                  const std::uint32_t vst = in.U32();
                  const std::uint32_t key = in.U32();
                  const float value = in.F32();
                  return AdjustStudio(root, vst, key, value);
                });
}

// Shares AdjustStudio with the payload form, so the order of the two steps and the handling of a
// failure stay the same for both kinds of client.
grpc::Status RUdadazoServer::AdjustStudioParam2(grpc::ServerContext* context,
                                                const rudadazo::AdjustParamRequest2* request,
                                                rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [request](RUdadazo& root) {
    return AdjustStudio(root, request->vst(), request->key(), request->value());
  });
}

// The reader is left unused: the play block parses the whole payload itself, which is why this
// lambda captures the request.
grpc::Status RUdadazoServer::SoundBoardPlay(grpc::ServerContext* context, const rudadazo::Request* request,
                                            rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [request](RUdadazo& root, engine::PayloadReader&, engine::PayloadWriter&) {
                  // The block is a temporary that is gone at the end of this statement, so the
                  // record is kept by value. It is built before the board is looked up, which
                  // means the payload is parsed even when there is no board to play on.
                  const SoundBoardPlayRecord record = engine::SoundBoardPlayBlock::FromPayload(request->data()).Record();
                  return WithBoard(root, [&](SoundBoardPlayer& board) { return board.Play(record); });
                });
}

// Goes through the same block type as the payload form, built from the message's fields instead of
// raw bytes. Play therefore receives one kind of record from both, and a new play setting has to
// be carried by both ways of building the block.
grpc::Status RUdadazoServer::SoundBoardPlay2(grpc::ServerContext* context,
                                             const rudadazo::SoundBoardPlayRequest2* request,
                                             rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [request](RUdadazo& root) {
    const SoundBoardPlayRecord record = engine::SoundBoardPlayBlock::FromRequest(*request).Record();
    return WithBoard(root, [&](SoundBoardPlayer& board) { return board.Play(record); });
  });
}

// An 8-byte id, then the flag. The flag is handed on as the wanted state, so this one call carries
// both values of it.
grpc::Status RUdadazoServer::SoundBoardPause(grpc::ServerContext* context, const rudadazo::Request* request,
                                             rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader& in, engine::PayloadWriter&) {
                  const std::uint64_t id = in.U64();
                  const bool paused = in.Bool();
                  return WithBoard(root, [&](SoundBoardPlayer& board) { return board.Pause(id, paused); });
                });
}

// The id-and-bool message is shared with the loop and microphone handlers; its value field means
// paused here.
grpc::Status RUdadazoServer::SoundBoardPause2(grpc::ServerContext* context,
                                              const rudadazo::SoundBoardIdBoolRequest2* request,
                                              rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [request](RUdadazo& root) {
    return WithBoard(root, [&](SoundBoardPlayer& board) { return board.Pause(request->id(), request->value()); });
  });
}

// The payload is the 8-byte id alone.
grpc::Status RUdadazoServer::SoundBoardStop(grpc::ServerContext* context, const rudadazo::Request* request,
                                            rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader& in, engine::PayloadWriter&) {
                  const std::uint64_t id = in.U64();
                  return WithBoard(root, [&](SoundBoardPlayer& board) { return board.Stop(id); });
                });
}

// The same id-only message also serves StopOthers2 and GetDot2, so a field added for one of them
// appears in all three.
grpc::Status RUdadazoServer::SoundBoardStop2(grpc::ServerContext* context,
                                             const rudadazo::SoundBoardIdRequest2* request,
                                             rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [request](RUdadazo& root) {
    return WithBoard(root, [&](SoundBoardPlayer& board) { return board.Stop(request->id()); });
  });
}

// The id is at 0, the start at 8 and the end at 12, 16 bytes in all. The two bounds go to the
// board as sent; their order is not compared here.
grpc::Status RUdadazoServer::SoundBoardRange(grpc::ServerContext* context, const rudadazo::Request* request,
                                             rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader& in, engine::PayloadWriter&) {
                  const std::uint64_t id = in.U64();
                  // Start and end have the same type, so swapping these two reads would still
                  // compile and would silently turn the range around.
                  const std::uint32_t start = in.U32();
                  const std::uint32_t end = in.U32();
                  return WithBoard(root, [&](SoundBoardPlayer& board) { return board.SetRange(id, start, end); });
                });
}

// The field names give the unit, milliseconds. The payload form feeds the same SetRange arguments,
// so its two numbers are in that unit as well.
grpc::Status RUdadazoServer::SoundBoardRange2(grpc::ServerContext* context,
                                              const rudadazo::SoundBoardRangeRequest2* request,
                                              rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [request](RUdadazo& root) {
    return WithBoard(root, [&](SoundBoardPlayer& board) {
      return board.SetRange(request->id(), request->start_ms(), request->end_ms());
    });
  });
}

// The id, then the position as an unsigned 32-bit number at offset 8; a negative position cannot
// be expressed.
grpc::Status RUdadazoServer::SoundBoardSeek(grpc::ServerContext* context, const rudadazo::Request* request,
                                            rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader& in, engine::PayloadWriter&) {
                  const std::uint64_t id = in.U64();
                  const std::uint32_t position = in.U32();
                  return WithBoard(root, [&](SoundBoardPlayer& board) { return board.Seek(id, position); });
                });
}

// The message is a general pair of id and number, so its value field stands for the position.
grpc::Status RUdadazoServer::SoundBoardSeek2(grpc::ServerContext* context,
                                             const rudadazo::SoundBoardIdU32Request2* request,
                                             rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [request](RUdadazo& root) {
    return WithBoard(root, [&](SoundBoardPlayer& board) { return board.Seek(request->id(), request->value()); });
  });
}

// The volume is a float at offset 8, after the id. It is passed on as received, with no clamping
// at this level.
grpc::Status RUdadazoServer::SoundBoardVolume(grpc::ServerContext* context, const rudadazo::Request* request,
                                              rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader& in, engine::PayloadWriter&) {
                  const std::uint64_t id = in.U64();
                  const float volume = in.F32();
                  return WithBoard(root, [&](SoundBoardPlayer& board) { return board.SetVolume(id, volume); });
                });
}

grpc::Status RUdadazoServer::SoundBoardVolume2(grpc::ServerContext* context,
                                               const rudadazo::SoundBoardVolumeRequest2* request,
                                               rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [request](RUdadazo& root) {
    return WithBoard(root, [&](SoundBoardPlayer& board) { return board.SetVolume(request->id(), request->volume()); });
  });
}

// No id here: the payload starts with the float at offset 0, and the volume is set on the board
// rather than on one entry.
grpc::Status RUdadazoServer::SoundBoardGroupVolume(grpc::ServerContext* context, const rudadazo::Request* request,
                                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader& in, engine::PayloadWriter&) {
                  const float volume = in.F32();
                  return WithBoard(root, [&](SoundBoardPlayer& board) { return board.SetGroupVolume(volume); });
                });
}

// Uses the general float message, the same one that carries the voice and scene volumes in their
// typed handlers.
grpc::Status RUdadazoServer::SoundBoardGroupVolume2(grpc::ServerContext* context,
                                                    const rudadazo::FloatValueRequest2* request,
                                                    rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [request](RUdadazo& root) {
    return WithBoard(root, [&](SoundBoardPlayer& board) { return board.SetGroupVolume(request->value()); });
  });
}

// Same layout as the pause payload, an id and a flag, so only the method that is called tells the
// two apart.
grpc::Status RUdadazoServer::SoundBoardLoop(grpc::ServerContext* context, const rudadazo::Request* request,
                                            rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader& in, engine::PayloadWriter&) {
                  const std::uint64_t id = in.U64();
                  const bool on = in.Bool();
                  return WithBoard(root, [&](SoundBoardPlayer& board) { return board.SetLoop(id, on); });
                });
}

grpc::Status RUdadazoServer::SoundBoardLoop2(grpc::ServerContext* context,
                                             const rudadazo::SoundBoardIdBoolRequest2* request,
                                             rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [request](RUdadazo& root) {
    return WithBoard(root, [&](SoundBoardPlayer& board) { return board.SetLoop(request->id(), request->value()); });
  });
}

// The microphone flag is set together with an id, so it is addressed to one entry and not to the
// board as a whole.
grpc::Status RUdadazoServer::SoundBoardMuteMicphone(grpc::ServerContext* context, const rudadazo::Request* request,
                                                    rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader& in, engine::PayloadWriter&) {
                  const std::uint64_t id = in.U64();
                  const bool on = in.Bool();
                  return WithBoard(root, [&](SoundBoardPlayer& board) { return board.SetMuteMicphone(id, on); });
                });
}

grpc::Status RUdadazoServer::SoundBoardMuteMicphone2(grpc::ServerContext* context,
                                                     const rudadazo::SoundBoardIdBoolRequest2* request,
                                                     rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [request](RUdadazo& root) {
    return WithBoard(root,
                     [&](SoundBoardPlayer& board) { return board.SetMuteMicphone(request->id(), request->value()); });
  });
}

// Takes an id, unlike StopAll. A client that means to stop everything has to use the other call.
grpc::Status RUdadazoServer::SoundBoardStopOthers(grpc::ServerContext* context, const rudadazo::Request* request,
                                                  rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader& in, engine::PayloadWriter&) {
                  const std::uint64_t id = in.U64();
                  return WithBoard(root, [&](SoundBoardPlayer& board) { return board.StopOthers(id); });
                });
}

grpc::Status RUdadazoServer::SoundBoardStopOthers2(grpc::ServerContext* context,
                                                   const rudadazo::SoundBoardIdRequest2* request,
                                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [request](RUdadazo& root) {
    return WithBoard(root, [&](SoundBoardPlayer& board) { return board.StopOthers(request->id()); });
  });
}

// Neither the payload nor the request is looked at, so the lambdas capture nothing.
grpc::Status RUdadazoServer::SoundBoardStopAll(grpc::ServerContext* context, const rudadazo::Request* request,
                                               rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader&, engine::PayloadWriter&) {
                  return WithBoard(root, [](SoundBoardPlayer& board) { return board.StopAll(); });
                });
}

grpc::Status RUdadazoServer::SoundBoardStopAll2(grpc::ServerContext* context, const rudadazo::EmptyRequest2* request,
                                                rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [](RUdadazo& root) {
    return WithBoard(root, [](SoundBoardPlayer& board) { return board.StopAll(); });
  });
}

// The one payload handler of the soundboard that writes an answer. The three numbers are written
// whatever the code is, so the body built here has a fixed size of 12 bytes.
grpc::Status RUdadazoServer::SoundBoardGetDot(grpc::ServerContext* context, const rudadazo::Request* request,
                                              rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                [](RUdadazo& root, engine::PayloadReader& in, engine::PayloadWriter& out) {
                  const std::uint64_t id = in.U64();
                  // Declared outside the board call because the writes below need it after the
                  // lambda has ended, also when there was no board and the lambda never ran.
                  SoundBoardDot dot;
                  const EngineResultCode code = WithBoard(root, [&](SoundBoardPlayer& board) {
                    const EngineResultCode result = board.GetDot(id, &dot);
                    // Any non-zero code clears the dot, so values that a failing GetDot may have
                    // left half filled are not sent as if they were real.
                    if (result) dot = SoundBoardDot{};
                    return result;
                  });
                  // The order is the format: start at 0, end at 4, position at 8. Clients find the
                  // values by place, so the three lines must not be rearranged.
                  out.U32(dot.start);
                  out.U32(dot.end);
                  out.U32(dot.position);
                  return code;
                });
}

// The typed form captures the reply as well, because it fills the fields itself. Here the names
// identify the values, so the order of the setters does not matter.
grpc::Status RUdadazoServer::SoundBoardGetDot2(grpc::ServerContext* context,
                                               const rudadazo::SoundBoardIdRequest2* request,
                                               rudadazo::SoundBoardDotReply2* reply) {
  return Typed(context, request, reply, QM_SITE, [request, reply](RUdadazo& root) {
    SoundBoardDot dot;
    const EngineResultCode code = WithBoard(root, [&](SoundBoardPlayer& board) {
      const EngineResultCode result = board.GetDot(request->id(), &dot);
      if (result) dot = SoundBoardDot{};
      return result;
    });
    // Set on failure too, after the reset above, so the fields and the returned code always come
    // from the same attempt.
    reply->set_start_ms(dot.start);
    reply->set_end_ms(dot.end);
    reply->set_pos_ms(dot.position);
    return code;
  });
}
