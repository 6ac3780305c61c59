/*
 * Runs a job on one worker thread that can be started again after it ends. mutex_ and the
 * condition variable cover the running flag, while join_mutex_ covers the thread object. The
 * worker never takes join_mutex_, since Stop and Join hold it while waiting for the worker.
 */
#include "Thread.h"

#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

CThread::~CThread() {
  Stop();
  // A finished worker that was never joined would end the process.
  std::lock_guard<std::mutex> lk(join_mutex_);
  if (thread_.joinable()) {
    if (thread_.get_id() != std::this_thread::get_id()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
}

// The caller must hold join_mutex_. A worker joining itself would wait forever, so that case
// throws.
void CThread::JoinLocked() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  thread_.join();
  thread_ = std::thread();
}

void CThread::Start() {
  std::lock_guard<std::mutex> join_lock(join_mutex_);
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (running_.load()) return;
  }
  // Joins a worker that ended by itself; assigning over a joinable std::thread would terminate the
  // process.
  JoinLocked();
  {
    std::lock_guard<std::mutex> lk(mutex_);
    // Set before the thread exists, so a job that ends at once cannot have its false overwritten.
    running_.store(true);
  }
  try {
    thread_ = std::thread(&CThread::Entry, this);
  } catch (...) {
    running_.store(false);
    throw;
  }
}

void CThread::Entry() {
  if (job_) {
    worker_tid_.store(static_cast<std::uint32_t>(::syscall(SYS_gettid)));
    result_.store(job_->Run());
  }
  {
    std::lock_guard<std::mutex> lk(mutex_);
    running_.store(false);
  }
  cv_.notify_all();
}

void CThread::Stop() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (!running_.load()) return;
    running_.store(false);
  }
  cv_.notify_all();
  std::lock_guard<std::mutex> join_lock(join_mutex_);
  JoinLocked();
}

void CThread::Join() {
  std::lock_guard<std::mutex> join_lock(join_mutex_);
  JoinLocked();
}

bool CThread::WaitFinished(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mutex_);
  return cv_.wait_for(lk, timeout, [&] { return !running_.load(); });
}
