// The engine event consumer: reads the engine's event stream and relays its
// events to the page until the stream ends or fails.
#pragma once

#include "shell/services/AppHandle.h"

namespace qm::shell::services {

class EventReader {
 public:
  virtual ~EventReader() = default;
  // Runs until the engine's event stream ends or fails.
  virtual void Consume(AppHandle& app) = 0;
};

class NullEventReader final : public EventReader {
 public:
  void Consume(AppHandle&) override {}
};

}  // namespace qm::shell::services
