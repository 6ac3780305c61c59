// CRunable / CThread: one worker thread running one job.
//
// Control code: Start, Stop and Join create and join threads; call them from
// control threads only. The job's stop flag and CThread::IsRunning are
// atomics and may be read from anywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class CRunable {
 public:
  virtual ~CRunable() = default;
  virtual int Run() = 0;

  // Set by the owner to ask a running job to return; the job's loops poll it.
  std::atomic<bool> stop{false};
};

class CThread {
 public:
  explicit CThread(CRunable* job) noexcept : job_(job) {}
  virtual ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Starts the job unless it is running. A finished earlier thread is joined
  // first. Throws std::system_error when called on the worker itself while
  // it would join it, or when no thread can be started.
  void Start();
  // Clears the running flag and joins the worker (the owner sets the job's
  // stop flag first). Returns at once when not running.
  void Stop();
  // Joins a thread that exists, without touching the running flag.
  void Join();

  bool IsRunning() const noexcept { return running_.load(); }
  int LastResult() const noexcept { return result_.load(); }
  // Kernel thread id of the worker, written when it starts (0 before).
  std::uint32_t WorkerThreadId() const noexcept { return worker_tid_.load(); }
  // Waits until the job's Run has returned (or Stop was called).
  bool WaitFinished(std::chrono::milliseconds timeout);

 private:
  void Entry();
  void JoinLocked();

  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex mutex_;       // running flag and the wake-ups of cv_
  std::mutex join_mutex_;  // the thread object; the worker never takes it
  std::condition_variable cv_;
  CRunable* job_;
  std::atomic<int> result_{0};
  std::atomic<std::uint32_t> worker_tid_{0};
};
