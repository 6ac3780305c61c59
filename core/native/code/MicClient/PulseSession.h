// One connection to the sound server on a threaded main loop, for the
// client's control calls (default capture device, usage watcher).
#pragma once

#include <chrono>
#include <functional>
#include <string>

struct pa_context;
struct pa_operation;
struct pa_threaded_mainloop;

namespace qm::micclient {

class PulseSession {
 public:
  static constexpr std::chrono::milliseconds kTimeout{3000};

  PulseSession() = default;
  ~PulseSession();
  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;

  // Connects (to $PULSE_SERVER or the user's server); false when no server
  // answers within kTimeout.
  bool Connect(const char* name);
  void Disconnect();
  bool connected() const noexcept { return context_ != nullptr; }

  pa_context* context() const noexcept { return context_; }
  pa_threaded_mainloop* loop() const noexcept { return loop_; }

  // Runs start() under the loop's lock and waits (up to kTimeout) for the
  // operation it returns; the operation's callback calls Signal(). False
  // when there was no operation or it did not finish.
  bool Run(const std::function<pa_operation*()>& start);
  void Signal();

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// The sound server's default source by name; empty on any failure.
std::string GetDefaultCaptureDeviceId();
// Makes the named source the default; 0 done, -1 no server, else the
// server's refusal.
int SetDefaultDevice(const std::string& id);

}  // namespace qm::micclient
