/*
 * Runs posted jobs on detached worker threads that start on demand and can end after sitting idle.
 * Post queues a job and wakes a worker or starts one; WorkerLoop takes jobs from the front until a
 * timeout or shutdown ends it. One mutex guards the queue, counters and stop flag, and is released
 * while a job runs.
 */
#include "shell/base/TaskPool.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include "shell/base/Threads.h"

namespace qm::shell::base {

TaskPool::TaskPool(PoolOptions options) : options_(std::move(options)) {}

TaskPool::~TaskPool() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Workers look at this only when the queue is empty, so queued jobs still run.
  stopping_ = true;
  work_.notify_all();
  ended_.wait(lock, [this] { return threads_ == 0; });
}

void TaskPool::Post(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The size tested below includes this job. A newly started thread needs no notify, because
  // WorkerLoop checks the queue before it waits.
  queue_.push_back(std::move(job));
  // Idle workers each take one queued job; start a thread for the rest.
  if (idle_ >= queue_.size() || threads_ >= options_.max_threads || !StartThreadLocked()) {
    work_.notify_one();
  }
}

// Needs mutex_ held: the new worker blocks on it until threads_ has counted it.
bool TaskPool::StartThreadLocked() {
  try {
    std::thread([this] { WorkerLoop(); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  ++threads_;
  return true;
}

void TaskPool::WorkerLoop() {
  NameCurrentThread(options_.name);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken = work_.wait_for(lock, options_.idle_timeout, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken && threads_ > options_.keep_idle) break;
      continue;
    }
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    RunGuarded(job);
    // Destroys the job's captures before relocking, so their destructors run outside the mutex.
    job = nullptr;
    lock.lock();
  }
  --threads_;
  // Notified under the lock: the destructor cannot return before this thread
  // has released it, and the thread touches nothing of the pool afterwards.
  ended_.notify_all();
}

std::size_t TaskPool::ThreadCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

std::size_t TaskPool::IdleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_;
}

TaskPool& CommandPool() {
  // hardware_concurrency() may return 0, hence the floor of one kept thread.
  static TaskPool* pool = new TaskPool(PoolOptions{
      "qm-command", std::max<std::size_t>(1, std::thread::hardware_concurrency()),
      std::numeric_limits<std::size_t>::max(), std::chrono::milliseconds(10000)});
  return *pool;
}

TaskPool& BlockingPool() {
  static TaskPool* pool = new TaskPool(PoolOptions{"qm-blocking", 0, 512, std::chrono::milliseconds(10000)});
  return *pool;
}

}  // namespace qm::shell::base
