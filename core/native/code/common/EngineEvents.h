// The engine's event numbers and the queued event item.
//
// Events 0-4 are made by the event stream itself and never queued; 5-16
// pass through the CallbackMsgQueue. Payloads are little-endian.
//
// The payload builders allocate: call them from worker or callback threads,
// not from the mixer thread.
#pragma once

#include "BufferSetter.h"

#include <cstdint>
#include <memory>

enum EngineEvent : std::uint32_t {
  kEventMicLevel = 0,              // 960 floats of the latest microphone frame
  kEventRecordAbort = 1,           // the running recording stops with an error
  kEventFileProgress = 2,          // one float, the file player's progress
  kEventHeartbeat = 3,
  kEventRecorderError = 4,         // code: the recorder's code
  kEventSoundBoardState = 5,       // u64 id, i32 state, i32 is_cmu (16 bytes)
  kEventSoundBoardWrapped = 6,     // u64 id, u64 offset ms, i32 is_cmu (20 bytes)
  kEventAuditionEnded = 7,         // u64 audition id (8 bytes)
  kEventAiVoiceReady = 8,
  kEventAiVoiceStartTimeout = 9,   // start returned -3
  kEventAiVoiceStartFailed = 10,
  kEventVstServiceStarted = 11,
  kEventVstServiceStartTimeout = 12,  // start returned -3
  kEventVstServiceStartFailed = 13,
  kEventAiLag = 14,
  kEventProcessingFailing = 15,    // unprocessed input is passed through
  kEventProcessingRecovered = 16,
};

struct EngineEventItem {
  std::uint32_t event = 0;
  std::uint64_t code = 0;
  std::shared_ptr<eu_buffer_setter> payload;  // shared by copies; may be empty
};

// Soundboard clip state: 0 stopped or ended, 1 playing, 2 paused.
EngineEventItem MakeSoundBoardStateEvent(std::uint64_t clip_id, std::int32_t state, std::int32_t is_cmu);
// A looping clip started its range again; offset = position - range start (ms).
EngineEventItem MakeSoundBoardWrappedEvent(std::uint64_t clip_id, std::uint32_t offset_ms, std::int32_t is_cmu);
EngineEventItem MakeAuditionEndedEvent(std::uint64_t audition_id);
// An event without payload.
inline EngineEventItem MakeEvent(std::uint32_t event, std::uint64_t code = 0) {
  return EngineEventItem{event, code, nullptr};
}
