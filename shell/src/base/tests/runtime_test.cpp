#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/base/Flags.h"
#include "shell/base/Panic.h"
#include "shell/base/PoisonLock.h"
#include "shell/base/TaskPool.h"
#include "shell/base/Threads.h"

using namespace qm::shell::base;
using namespace std::chrono_literals;

namespace {

// Collects what reaches the panic hook while it lives.
class PanicRecorder {
 public:
  PanicRecorder() {
    previous_ = SetPanicHook([this](std::string_view d) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.emplace_back(d);
    });
  }
  ~PanicRecorder() { SetPanicHook(previous_); }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  PanicHook previous_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Opens once `count` parties have arrived.
class Gate {
 public:
  explicit Gate(int count) : left_(count) {}
  // Arrives and waits for the rest; false, and gone again, when they do not
  // come in time.
  bool ArriveAndWait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--left_ <= 0) {
      cv_.notify_all();
      return true;
    }
    const bool met = cv_.wait_for(lock, timeout, [&] { return left_ <= 0; });
    if (!met) ++left_;
    return met;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int left_;
};

template <class F>
bool Eventually(F condition, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace

// Tasks that wait for each other can only all finish when the pool starts a
// thread for each: a busy pool grows instead of queueing. Once idle, the
// threads above the kept count end.
TEST(TaskPool, GrowsWhenEveryWorkerIsBusyAndReclaimsIdleThreads) {
  TaskPool pool(PoolOptions{"test-pool", 1, 1000, 100ms});
  constexpr int kTasks = 6;
  Gate gate(kTasks);
  std::vector<std::future<Result<bool>>> results;
  for (int i = 0; i < kTasks; ++i) results.push_back(pool.Spawn([&] { return gate.ArriveAndWait(); }));
  for (auto& r : results) {
    auto value = r.get();
    ASSERT_TRUE(value.ok());
    EXPECT_TRUE(value.value());
  }
  EXPECT_TRUE(Eventually([&] { return pool.ThreadCount() == 1; })) << pool.ThreadCount();
  // The kept thread still serves.
  EXPECT_EQ(pool.Spawn([] { return 7; }).get().value(), 7);
}

// With two threads at most, three tasks that wait for each other never meet.
TEST(TaskPool, NeverRunsMoreThreadsThanItsLimit) {
  TaskPool pool(PoolOptions{"test-blocking", 0, 2, 1000ms});
  Gate gate(3);
  std::atomic<int> running{0}, peak{0};
  std::vector<std::future<Result<bool>>> results;
  for (int i = 0; i < 3; ++i) {
    results.push_back(pool.Spawn([&] {
      const int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      const bool met = gate.ArriveAndWait(300ms);
      --running;
      return met;
    }));
  }
  for (auto& r : results) EXPECT_FALSE(r.get().value());
  EXPECT_LE(peak.load(), 2);
  EXPECT_LE(pool.ThreadCount(), 2u);
}

// A task's answer: its value, Done for a void body, its own error text
// untouched, or the description of the exception that escaped it, which is
// also reported to the panic hook.
TEST(TaskPool, TaskAnswersAndPanics) {
  PanicRecorder panics;
  TaskPool pool(PoolOptions{"test-pool", 0, 4, 100ms});
  EXPECT_EQ(pool.Spawn([] { return std::string("value"); }).get().value(), "value");
  EXPECT_TRUE(pool.Spawn([] {}).get().ok());
  auto failed = pool.Spawn([]() -> Result<int> { return Fail("Engine is not ready."); }).get();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Engine is not ready.");
  EXPECT_TRUE(panics.Seen().empty());

  auto panicked = pool.Spawn([]() -> int { throw std::runtime_error("boom"); }).get();
  ASSERT_FALSE(panicked.ok());
  EXPECT_EQ(panicked.error(), "boom");
  // A raw job's exception is a panic too; the worker survives it.
  pool.Post([] { throw 42; });
  EXPECT_EQ(pool.Spawn([] { return 1; }).get().value(), 1);
  EXPECT_TRUE(Eventually([&] { return panics.Seen().size() == 2; }));
  EXPECT_EQ(panics.Seen(), (std::vector<std::string>{"boom", "unknown exception"}));
}

TEST(PoisonLock, AGuardUnwoundByAnExceptionPoisonsTheLock) {
  PoisonLock<int> lock(1);
  {
    auto guard = lock.Lock();
    EXPECT_FALSE(guard.poisoned());
    *guard = 2;
  }
  EXPECT_FALSE(lock.Poisoned());
  try {
    auto guard = lock.Lock();
    *guard = 3;
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.Poisoned());
  auto guard = lock.Lock();
  EXPECT_TRUE(guard.poisoned());
  EXPECT_EQ(*guard, 3);  // usable like a sound lock when the caller chooses
}

// An exception caught while a guard lives (not escaping it) leaves the lock
// sound; a thread that dies holding it poisons it and reports the panic.
TEST(PoisonLock, OnlyAnEscapingExceptionPoisons) {
  PanicRecorder panics;
  PoisonLock<int> lock;
  {
    auto guard = lock.Lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(lock.Poisoned());
  auto thread = SpawnThread("poisoner", [&] {
    auto guard = lock.Lock();
    throw std::logic_error("thread died");
  });
  ASSERT_TRUE(thread.ok());
  thread.value().join();
  EXPECT_TRUE(lock.Poisoned());
  EXPECT_EQ(panics.Seen(), std::vector<std::string>{"thread died"});
}

TEST(Flags, StartValues) {
  EXPECT_FALSE(APP_CLOSING.Get());
  EXPECT_TRUE(ENGINE_WATCHDOG_ENABLED.Get());
  APP_CLOSING.Set();
  ENGINE_WATCHDOG_ENABLED.Clear();
  EXPECT_TRUE(APP_CLOSING.Get());
  EXPECT_FALSE(ENGINE_WATCHDOG_ENABLED.Get());
}

// The system keeps 15 bytes of a thread's name; a longer one is cut there,
// never inside a character, and the thread runs under it.
TEST(Threads, NamesAreCutTo15Bytes) {
  struct Case {
    std::string name, kept;
  };
  const Case cases[] = {
      {"engine::stdout reader", "engine::stdout "},
      {"device-volume", "device-volume"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"\xce\xb1\xce\xb1\xce\xb1\xce\xb1\xce\xb1\xce\xb1\xce\xb1\xce\xb1", "\xce\xb1\xce\xb1\xce\xb1\xce\xb1\xce\xb1\xce\xb1\xce\xb1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThreadNameFor(c.name), c.kept);
    std::string seen;
    auto thread = SpawnThread(c.name, [&] {
      char buf[64] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen = buf;
    });
    ASSERT_TRUE(thread.ok());
    thread.value().join();
    EXPECT_EQ(seen, c.kept);
  }
}
