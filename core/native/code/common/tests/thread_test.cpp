/*
 * Checks the life cycle of CThread around a CRunable: starting, waiting, stopping, restarting and
 * destroying. The jobs poll atomic flags, so the test thread decides when Run returns, and the
 * runnable is declared before its thread so that it outlives it.
 */
#include "Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Counts runs; runs until stop is set or it is told to finish.
struct Job : CRunable {
  std::atomic<int> runs{0};
  std::atomic<bool> finish{false};
  int Run() override {
    ++runs;
    while (!stop.load() && !finish.load()) std::this_thread::sleep_for(1ms);
    // Makes the result tell the runs apart: 41 after the first, 42 after the second.
    return 40 + runs.load();
  }
};

}  // namespace

TEST(CThread, StartTwiceRunsOneWorkerThenRestartsAfterItEnds) {
  Job job;
  CThread t(&job);
  t.Start();
  // A Start while the worker is running must do nothing, hence one run below.
  t.Start();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(job.runs.load(), 1);
  EXPECT_TRUE(t.IsRunning());
  EXPECT_NE(t.WorkerThreadId(), 0u);
  EXPECT_NE(t.WorkerThreadId(), static_cast<std::uint32_t>(gettid()));

  job.finish = true;
  ASSERT_TRUE(t.WaitFinished(2s));
  EXPECT_FALSE(t.IsRunning());
  EXPECT_EQ(t.LastResult(), 41);

  job.finish = false;
  t.Start();  // joins the finished thread, starts a new one
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(job.runs.load(), 2);
  job.stop = true;
  t.Stop();
  EXPECT_FALSE(t.IsRunning());
  EXPECT_EQ(t.LastResult(), 42);
}

TEST(CThread, StopOnNeverStartedReturnsAtOnce) {
  Job job;
  CThread t(&job);
  t.Stop();
  t.Join();
  EXPECT_FALSE(t.IsRunning());
  EXPECT_EQ(job.runs.load(), 0);
}

TEST(CThread, StopWaitsForRunToReturn) {
  struct Slow : CRunable {
    std::atomic<bool> returned{false};
    int Run() override {
      while (!stop.load()) std::this_thread::sleep_for(1ms);
      // The delay after seeing the flag would expose a Stop that returns before Run has ended.
      std::this_thread::sleep_for(50ms);
      returned = true;
      return 0;
    }
  } job;
  CThread t(&job);
  t.Start();
  job.stop = true;
  t.Stop();
  EXPECT_TRUE(job.returned.load());
}

TEST(CThread, JoiningFromTheWorkerItselfRaises) {
  struct SelfJoin : CRunable {
    CThread* thread = nullptr;
    std::atomic<int> error{0};
    int Run() override {
      try {
        // A thread waiting for itself would hang forever, so this has to raise an error, kept for
        // the test thread to check.
        thread->Join();
      } catch (const std::system_error& e) {
        error = e.code().value();
      }
      return 0;
    }
  } job;
  CThread t(&job);
  job.thread = &t;
  t.Start();
  ASSERT_TRUE(t.WaitFinished(2s));
  EXPECT_EQ(job.error.load(), static_cast<int>(std::errc::resource_deadlock_would_occur));
  t.Join();
}

TEST(CThread, DestroyingAFinishedUnjoinedThreadIsSafe) {
  Job job;
  job.finish = true;
  {
    // Neither Stop nor Join is called, so the destructor must deal with the finished thread
    // itself.
    CThread t(&job);
    t.Start();
    ASSERT_TRUE(t.WaitFinished(2s));
  }
  EXPECT_EQ(job.runs.load(), 1);
}
