// Publishes the capture endpoint on the sound server: a pipe source named
// "quillmere_virtual_mic", described by the endpoint's name (normally
// "Microphone (Quillmere Virtual Device)"), that reads 48 kHz stereo 16-bit audio from a FIFO which the capture
// stream feeds. Watches the source's state so that the capture stream runs
// only while some program records from it (the source is RUNNING).
//
// Runs its own thread with a libpulse main loop: connects without spawning
// a server, replaces a source left by an earlier host, and connects again
// every 2 s while the server is away or the source was removed. Start, Stop
// and the observers are control calls; Recording() is one atomic load.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "IoControls.h"

struct pa_mainloop;

namespace qm::vmic {

class SoundServerSource {
 public:
  SoundServerSource(std::string fifoPath, std::string description);
  ~SoundServerSource();
  SoundServerSource(const SoundServerSource&) = delete;
  SoundServerSource& operator=(const SoundServerSource&) = delete;

  void Start();
  // Unloads the source and disconnects. False when the sound-server thread
  // did not finish within `timeout` (a server that stopped answering): the
  // thread is then left to the process's exit and the object must not be
  // destroyed.
  bool Stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

  bool Recording() const noexcept { return recording_.load(std::memory_order_acquire); }
  bool Published() const noexcept { return published_.load(std::memory_order_acquire); }

  // The module arguments (empty when the path or the description cannot be
  // quoted).
  static std::string ModuleArguments(const std::string& fifoPath, const std::string& description);

 private:
  struct Session;
  void Run();
  void RunSession();

  const std::string fifo_;
  const std::string description_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> recording_{false};
  std::atomic<bool> published_{false};
  bool finished_ = false;  // guarded by mutex_
  std::mutex mutex_;
  std::condition_variable wake_;
  pa_mainloop* mainloop_ = nullptr;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace qm::vmic
