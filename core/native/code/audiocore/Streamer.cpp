/*
 * Runs one background thread that keeps calling fill on the registered streams. add and remove
 * change the list under the mutex, and add and wake also set a flag that makes the loop go round
 * again without waiting. The destructor sets stop_ and joins the thread.
 */
#include "audiocore/Streamer.h"

#include <algorithm>
#include <chrono>
#include <pthread.h>

namespace qmaudio::detail {

// The thread starts at once, so thread_ must stay the last member: the mutex, list and flags have
// to exist before run uses them.
Streamer::Streamer() : thread_([this] { run(); }) {}

Streamer::~Streamer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Streamer::add(std::shared_ptr<StreamData> stream) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.push_back(std::move(stream));
    woken_ = true;
  }
  cv_.notify_all();
}

void Streamer::remove(const StreamData* stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  streams_.erase(std::remove_if(streams_.begin(), streams_.end(),
                                [&](const std::shared_ptr<StreamData>& s) { return s.get() == stream; }),
                 streams_.end());
}

void Streamer::wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  cv_.notify_all();
}

void Streamer::run() {
  pthread_setname_np(pthread_self(), "qm-streamer");
  std::vector<std::shared_ptr<StreamData>> work;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    // The copy shares ownership, so a stream removed during decoding lives until work is cleared,
    // and add or remove need not wait for the disk.
    work = streams_;
    woken_ = false;
    lock.unlock();
    bool busy = false;
    // fill stands on the left of the || so that it runs for each stream even when busy is already
    // true.
    for (auto& s : work) busy = s->fill() || busy;
    work.clear();
    lock.lock();
    // woken_ was cleared before the unlocked pass, so a wake during decoding is seen here and not
    // lost. Without one, the wait ends after 4 ms and play positions are looked at again.
    if (!busy && !woken_ && !stop_) cv_.wait_for(lock, std::chrono::milliseconds(4));
  }
}

}  // namespace qmaudio::detail
