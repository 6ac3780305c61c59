// The streamer thread of a system: keeps the page caches of its streams
// filled ahead of their play positions (decoding and disk reads happen here,
// never on the mixer thread).
//
// add, remove, wake: control threads. The thread polls every few
// milliseconds and whenever it is woken.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audiocore/SoundData.h"

namespace qmaudio::detail {

class Streamer {
 public:
  Streamer();
  ~Streamer();
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  void add(std::shared_ptr<StreamData> stream);
  void remove(const StreamData* stream);
  void wake();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<StreamData>> streams_;
  bool stop_ = false;
  bool woken_ = false;
  std::thread thread_;
};

}  // namespace qmaudio::detail
