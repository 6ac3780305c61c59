// Handlers of the engine service whose operations are not built yet: each
// answers NOT_SUPPORT through the frame.
#include "HandlerFrame.h"

// Answers the file, recording, studio, soundboard and AI calls with shared bodies instead of
// operations of their own. Most calls come as a pair: a legacy form with a byte payload, run
// through Legacy, and a typed form ending in 2, run through Typed. The frame does its checks
// first, so a call can also end in an authorization, null-argument or not-ready answer before the
// shared body is reached. The handlers keep no state, so calls need no particular order here.
grpc::Status RUdadazoServer::FileCreateSound(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  // The site expands on this line, which lets a frame failure be traced to this handler and not to
  // the shared body.
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

grpc::Status RUdadazoServer::FileCreateSound2(grpc::ServerContext* context,
                                   const rudadazo::FilePathRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  // Typed hands the body nothing but the root; the request is tested for null and its path is not
  // read. A body that needs request fields has to capture them.
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// The payload reaches the body as a reader, and what the body writes becomes the reply's data.
grpc::Status RUdadazoServer::FileExport(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// Uses the same path message as FileCreateSound2, though there the path names a source and here a
// target.
grpc::Status RUdadazoServer::FileExport2(grpc::ServerContext* context,
                                   const rudadazo::FilePathRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// Needs a ready root like the others, so a close sent before the engine is ready gets the frame's
// failure code.
grpc::Status RUdadazoServer::FileFileClose(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// The empty message carries nothing, yet a null pointer to it is still refused by the frame.
grpc::Status RUdadazoServer::FileFileClose2(grpc::ServerContext* context,
                                   const rudadazo::EmptyRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// The result would travel in the reply's data, so a caller has to look at the code before reading
// it.
grpc::Status RUdadazoServer::FileGetExportProgress(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// The reply has its own type, but Typed sets just its code. Progress fields keep their initial
// values, so a client must test the code before trusting a progress of 0.
grpc::Status RUdadazoServer::FileGetExportProgress2(grpc::ServerContext* context,
                                   const rudadazo::EmptyRequest2* request,
                                   rudadazo::FileExportProgressReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// Refusals come back in the reply's code with an OK gRPC status, so a client that tests the status
// alone would take the cancel as done.
grpc::Status RUdadazoServer::FileExportCancel(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// Has no argument to say which export is meant.
grpc::Status RUdadazoServer::FileExportCancel2(grpc::ServerContext* context,
                                   const rudadazo::EmptyRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// The voice data stays in the payload; the frame does not look at its size or form.
grpc::Status RUdadazoServer::FileSetVoice(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// Takes the real-time voice message, so a change to that message also affects this call.
grpc::Status RUdadazoServer::FileSetVoice2(grpc::ServerContext* context,
                                   const rudadazo::RealtimeVoiceRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// The level is not range-checked by the frame; that falls to the body.
grpc::Status RUdadazoServer::FileSetNoiseReduction(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// The level in the request does not reach the shared body, so each level gets the same answer.
grpc::Status RUdadazoServer::FileSetNoiseReduction2(grpc::ServerContext* context,
                                   const rudadazo::NoiseReductionRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// Pause and resume are one call, told apart by the payload.
grpc::Status RUdadazoServer::FilePlayPaused(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// The message is a plain bool also used by AiSwitchMode2; its meaning comes from the method
// called.
grpc::Status RUdadazoServer::FilePlayPaused2(grpc::ServerContext* context,
                                   const rudadazo::BoolValueRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// The frame passes the position on as raw bytes, without comparing it to a length.
grpc::Status RUdadazoServer::FilePlaySeek(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// The value is unsigned 32-bit, as in CFilePlay::Seek, so a position before the start cannot be
// expressed.
grpc::Status RUdadazoServer::FilePlaySeek2(grpc::ServerContext* context,
                                   const rudadazo::U32ValueRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// CheckOutputPath is not called on this route, so a relative path gets the same answer as an
// absolute one.
grpc::Status RUdadazoServer::RecordStart(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// Shares its path message with FileCreateSound2 and FileExport2.
grpc::Status RUdadazoServer::RecordStart2(grpc::ServerContext* context,
                                   const rudadazo::FilePathRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// Does not depend on an earlier RecordStart: nothing is remembered between the two calls.
grpc::Status RUdadazoServer::RecordStop(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// Takes no path or id, so the message cannot say which recording is to end.
grpc::Status RUdadazoServer::RecordStop2(grpc::ServerContext* context,
                                   const rudadazo::EmptyRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// The root passed to the body is a checked reference, so a body used here needs no null test for
// it.
grpc::Status RUdadazoServer::SetEnableDsp(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// The request type is its own, not the general bool message of FilePlayPaused2.
grpc::Status RUdadazoServer::SetEnableDsp2(grpc::ServerContext* context,
                                   const rudadazo::DspEnableRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// Parameter and value share one payload, so a body must read them in the order the client wrote
// them.
grpc::Status RUdadazoServer::AdjustStudioParam(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// Typed is a template on the request type, so this message needs no frame code of its own.
grpc::Status RUdadazoServer::AdjustStudioParam2(grpc::ServerContext* context,
                                   const rudadazo::AdjustParamRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// The payload is the 3,171-byte block that SoundBoardPlayBlock::FromPayload reads; it is not
// decoded on this route, so a short one is not noticed.
grpc::Status RUdadazoServer::SoundBoardPlay(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// SoundBoardPlayBlock::FromRequest turns this message into the legacy block, which lets both forms
// share one player record.
grpc::Status RUdadazoServer::SoundBoardPlay2(grpc::ServerContext* context,
                                   const rudadazo::SoundBoardPlayRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// The sound's id and the pause flag both lie in the payload.
grpc::Status RUdadazoServer::SoundBoardPause(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// The id and bool message also serves SoundBoardLoop2 and SoundBoardMuteMicphone2, so a new field
// in it would reach all three.
grpc::Status RUdadazoServer::SoundBoardPause2(grpc::ServerContext* context,
                                   const rudadazo::SoundBoardIdBoolRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// Addresses one sound by id, unlike SoundBoardStopAll.
grpc::Status RUdadazoServer::SoundBoardStop(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// The id is not looked up, so an unknown sound and a playing one get the same answer.
grpc::Status RUdadazoServer::SoundBoardStop2(grpc::ServerContext* context,
                                   const rudadazo::SoundBoardIdRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// The play block stores a range as two 32-bit values, start and then end.
grpc::Status RUdadazoServer::SoundBoardRange(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// The frame does not compare start with end, so a reversed range is not caught here.
grpc::Status RUdadazoServer::SoundBoardRange2(grpc::ServerContext* context,
                                   const rudadazo::SoundBoardRangeRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// Differs from FilePlaySeek in needing an id as well as a position.
grpc::Status RUdadazoServer::SoundBoardSeek(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// The position is an unsigned 32-bit value paired with the id.
grpc::Status RUdadazoServer::SoundBoardSeek2(grpc::ServerContext* context,
                                   const rudadazo::SoundBoardIdU32Request2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// Sets one sound's level; SoundBoardGroupVolume is the call without an id.
grpc::Status RUdadazoServer::SoundBoardVolume(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// The play block keeps volume as a 4-byte float, the form a player record is read from.
grpc::Status RUdadazoServer::SoundBoardVolume2(grpc::ServerContext* context,
                                   const rudadazo::SoundBoardVolumeRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// Applies to no single sound, so its payload needs no id.
grpc::Status RUdadazoServer::SoundBoardGroupVolume(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// A bare float is the whole message; the frame does not limit its range.
grpc::Status RUdadazoServer::SoundBoardGroupVolume2(grpc::ServerContext* context,
                                   const rudadazo::FloatValueRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// In the play block the loop flag is one byte, where any non-zero value means on.
grpc::Status RUdadazoServer::SoundBoardLoop(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// Same message as SoundBoardPause2, with the bool standing for looping.
grpc::Status RUdadazoServer::SoundBoardLoop2(grpc::ServerContext* context,
                                   const rudadazo::SoundBoardIdBoolRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// The mute belongs to a sound: the play block carries it as a flag beside loop and stop-others.
grpc::Status RUdadazoServer::SoundBoardMuteMicphone(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// The spelling of the name is part of the service's interface, so a client's call depends on it.
grpc::Status RUdadazoServer::SoundBoardMuteMicphone2(grpc::ServerContext* context,
                                   const rudadazo::SoundBoardIdBoolRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// Unlike SoundBoardStopAll, the payload names a sound.
grpc::Status RUdadazoServer::SoundBoardStopOthers(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// Has the same request as SoundBoardStop2 but the opposite sense: the id is the sound to keep.
grpc::Status RUdadazoServer::SoundBoardStopOthers2(grpc::ServerContext* context,
                                   const rudadazo::SoundBoardIdRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// Still passes a reader to the body, even if the payload is empty.
grpc::Status RUdadazoServer::SoundBoardStopAll(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// Uses the empty message, since no id is needed.
grpc::Status RUdadazoServer::SoundBoardStopAll2(grpc::ServerContext* context,
                                   const rudadazo::EmptyRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// A query: its answer belongs in the reply's data, beside the code.
grpc::Status RUdadazoServer::SoundBoardGetDot(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// As with FileGetExportProgress2, the frame sets just the code of this reply type. Its other
// fields stay at their initial values and mean nothing unless the code reports success.
grpc::Status RUdadazoServer::SoundBoardGetDot2(grpc::ServerContext* context,
                                   const rudadazo::SoundBoardIdRequest2* request,
                                   rudadazo::SoundBoardDotReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// Its typed partner, AiAudition2, stands at the end of the file, so a change to the pair touches
// two places.
grpc::Status RUdadazoServer::AiAudition(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// Does not require an earlier AiSetVoice; the frame checks the root and no AI state.
grpc::Status RUdadazoServer::AiStart(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// The start settings have their own message, separate from the voice record of AiSetVoice2.
grpc::Status RUdadazoServer::AiStart2(grpc::ServerContext* context,
                                   const rudadazo::AiStartRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// The matching record is 2,620 bytes; AiVoiceRecordFromPayload answers a shorter one with defaults
// and not with an error, so a body using it cannot tell the two apart.
grpc::Status RUdadazoServer::AiSetVoice(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// AiVoiceRecordFromRequest is the converter for this message; unlike the legacy one it has no
// defaults.
grpc::Status RUdadazoServer::AiSetVoice2(grpc::ServerContext* context,
                                   const rudadazo::AiVoiceRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// The mode is chosen by the payload, so one method covers both directions.
grpc::Status RUdadazoServer::AiSwitchMode(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// A bool allows two modes; a third would need another message.
grpc::Status RUdadazoServer::AiSwitchMode2(grpc::ServerContext* context,
                                   const rudadazo::BoolValueRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// Changes pitch alone, where AiSetVoice replaces the complete record.
grpc::Status RUdadazoServer::AiSetPitch(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

// The message holds a signed whole number, while the voice record stores pitch as a float, so
// fractions cannot be sent this way.
grpc::Status RUdadazoServer::AiSetPitch2(grpc::ServerContext* context,
                                   const rudadazo::I32ValueRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

// Has its own request type, distinct from the voice message of AiSetVoice2.
grpc::Status RUdadazoServer::AiAudition2(grpc::ServerContext* context,
                                   const rudadazo::AiAuditionRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}
