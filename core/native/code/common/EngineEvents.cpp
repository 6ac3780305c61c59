#include "EngineEvents.h"

namespace {

// An item with a fresh payload; the payload stays empty when it cannot be
// allocated (the event is still delivered, without bytes).
EngineEventItem WithPayload(std::uint32_t event) {
  EngineEventItem item{event, 0, std::make_shared<eu_buffer_setter>()};
  return item;
}

}  // namespace

EngineEventItem MakeSoundBoardStateEvent(std::uint64_t clip_id, std::int32_t state, std::int32_t is_cmu) {
  EngineEventItem item = WithPayload(kEventSoundBoardState);
  item.payload->append_value(clip_id);
  item.payload->append_value(state);
  item.payload->append_value(is_cmu);
  return item;
}

EngineEventItem MakeSoundBoardWrappedEvent(std::uint64_t clip_id, std::uint32_t offset_ms, std::int32_t is_cmu) {
  EngineEventItem item = WithPayload(kEventSoundBoardWrapped);
  const std::uint64_t offset = offset_ms;  // upper half 0
  item.payload->append_value(clip_id);
  item.payload->append_value(offset);
  item.payload->append_value(is_cmu);
  return item;
}

EngineEventItem MakeAuditionEndedEvent(std::uint64_t audition_id) {
  EngineEventItem item = WithPayload(kEventAuditionEnded);
  item.payload->append_value(audition_id);
  return item;
}
