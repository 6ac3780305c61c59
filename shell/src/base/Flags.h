// The shell's process-wide lifecycle flags. Each moves once, from its initial
// value to the other, and never back.
#pragma once

#include <atomic>

namespace qm::shell::base {

// Starts false; Set() makes it true for the rest of the process.
class SetOnceFlag {
 public:
  bool Get() const { return value_.load(std::memory_order_acquire); }
  void Set() { value_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> value_{false};
};

// Starts true; Clear() makes it false for the rest of the process.
class ClearOnceFlag {
 public:
  bool Get() const { return value_.load(std::memory_order_acquire); }
  void Clear() { value_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> value_{true};
};

// Set by both shutdown hooks; the engine start refuses to run once it is set.
inline SetOnceFlag APP_CLOSING;
// Cleared by both shutdown hooks (and the update preparation); the engine
// watchdog ends when it finds it cleared.
inline ClearOnceFlag ENGINE_WATCHDOG_ENABLED;

}  // namespace qm::shell::base
