// The reader of the engine's event stream (GetEvent2): on a channel of its
// own, with the token, it reads events until the stream ends and turns six
// of them into front-end events, log lines and usage events (15, 16: the
// voice passes through unprocessed and works again; 8, 9, 10: the AI start
// result; 1: a device was unplugged). Every other event is read and dropped.
// It never restarts itself; commands::EventStream starts it and keeps at
// most one running.
//
// Control code: Consume blocks its task until the stream ends.
#pragma once

#include <string_view>

#include "rudadazo.pb.h"
#include "shell/services/AppHandle.h"
#include "shell/services/EventReader.h"
#include "shell/services/UsageRecorder.h"

namespace qm::shell::engine {

inline constexpr std::string_view kEventsTarget = "quillmere_desk_lib::engine::events";
inline constexpr std::string_view kAiInitEvent = "engine-ai-init";

class EngineEventReader final : public services::EventReader {
 public:
  explicit EngineEventReader(services::UsageRecorder& usage) : usage_(usage) {}
  // Ends with one warning "engine event stream stopped: <why>" unless the
  // stream ended normally.
  void Consume(services::AppHandle& app) override;

  // Handles one event as the stream's reader does.
  void Handle(services::AppHandle& app, const rudadazo::EngineEvent2& event);

 private:
  services::UsageRecorder& usage_;
};

}  // namespace qm::shell::engine
