// Thread pools for the shell's tasks.
//
// CommandPool(): every command body and long-running task (watchdog, event
// stream) runs there. Engine calls have no deadline, so a task may block for
// long: when every worker is busy the pool starts another thread instead of
// queueing behind them. BlockingPool(): file, catalog and hardware work,
// awaited by the command that posted it.
//
// A task's exception is a panic: it is reported through the panic hook
// (Panic.h) and becomes the task's error text. Idle threads above the pool's
// kept count end after the idle timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "shell/base/Panic.h"
#include "shell/base/Result.h"

namespace qm::shell::base {

struct PoolOptions {
  std::string name;                 // thread name (cut to 15 bytes)
  std::size_t keep_idle = 0;        // threads kept when idle
  std::size_t max_threads = 512;    // never more than this many threads
  std::chrono::milliseconds idle_timeout{10000};
};

namespace detail {
template <class R>
struct TaskValue {
  using type = R;
};
template <>
struct TaskValue<void> {
  using type = Done;
};
template <class V>
struct TaskValue<Result<V>> {
  using type = V;
};
}  // namespace detail

class TaskPool {
 public:
  explicit TaskPool(PoolOptions options);
  // Lets the queued tasks finish, then waits for every thread to end.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `job`; starts a thread when no idle one is free to take it.
  void Post(std::function<void()> job);

  // Runs `body` on the pool. Its result (a value, nothing, or a Result) or
  // its panic's description arrives through the future.
  template <class F>
  auto Spawn(F&& body) -> std::future<Result<typename detail::TaskValue<std::invoke_result_t<F&>>::type>> {
    using R = std::invoke_result_t<F&>;
    using V = typename detail::TaskValue<R>::type;
    auto promise = std::make_shared<std::promise<Result<V>>>();
    auto future = promise->get_future();
    Post([promise, body = std::forward<F>(body)]() mutable {
      promise->set_value(RunTask<R, V>(body));
    });
    return future;
  }

  std::size_t ThreadCount() const;
  std::size_t IdleCount() const;

 private:
  template <class R, class V, class F>
  static Result<V> RunTask(F& body) {
    try {
      if constexpr (std::is_void_v<R>) {
        body();
        return Done{};
      } else {
        return body();
      }
    } catch (...) {
      std::string description = DescribeException(std::current_exception());
      ReportPanic(description);
      return Fail(std::move(description));
    }
  }

  void WorkerLoop();
  bool StartThreadLocked();

  const PoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The process-wide pools (never destroyed).
TaskPool& CommandPool();
TaskPool& BlockingPool();

}  // namespace qm::shell::base
