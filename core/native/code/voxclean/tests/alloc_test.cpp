// process_stream allocates nothing and takes no mutex on the calling thread,
// from the first frame after the module is built, for each parameter set the
// engine's noise profiles give it.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "test_signals.h"
#include "testkit/AllocationHook.h"

namespace {

using namespace voxtest;

// Allocations: operator new and the C allocator (a new counts in both).
struct Counted {
  long allocations, locks;
};

template <typename F>
Counted CountWhile(F&& f) {
  qm::testkit::ResetCounts();
  qm::testkit::CountOnThisThread(true);
  f();
  qm::testkit::CountOnThisThread(false);
  const qm::testkit::AllocationCounts c = qm::testkit::Counts();
  return {c.news + c.mallocs, c.locks};
}

// The hooks see what the library does on this thread: building the
// processor allocates, and so does the vector form; a mutex is counted.
TEST(Hooks, SeeTheLibrarysAllocationsAndMutexes) {
  PreprocessingParams p = ProfileParams(true, true);
  AudioProcessingModule m{p};
  testing::internal::CaptureStdout();
  const Counted build = CountWhile([&] { m.set_stream_format(kRate, 1, kRate, 1); });
  testing::internal::GetCapturedStdout();
  EXPECT_GT(build.allocations, 10);
  std::vector<float> frame(kFrame, 0.01f);
  EXPECT_GT(CountWhile([&] { m.process_stream(frame); }).allocations, 0);
  if (qm::testkit::kCountsLocks) {
    std::mutex mutex;
    EXPECT_EQ(CountWhile([&] { std::lock_guard<std::mutex> hold(mutex); }).locks, 1);
  }
}

TEST(ProcessStream, NoAllocationNorMutexFromTheFirstFrame) {
  // rate 0: left at the starting format, 24 kHz.
  struct Case { const char* what; PreprocessingParams params; int rate; };
  PreprocessingParams suppressor_only;
  suppressor_only.ns_enable = true;
  suppressor_only.ns_level = 3;
  const Case cases[] = {
      {"profile none", ProfileParams(false, false), kRate},
      {"profiles normal, vvc, qrtvc, b2", ProfileParams(true, true), kRate},
      {"suppressor high, gain, high-pass", ProfileParams(true, true, 2), kRate},
      {"suppressor only", suppressor_only, kRate},
      {"nothing on", PreprocessingParams{}, kRate},
      {"profile normal at the starting format", ProfileParams(true, true), 0},
      {"no processor (4 kHz)", ProfileParams(true, true), 4000},
  };
  // Speech and pauses in noise, long enough to cross the gain controller's
  // ten-second report.
  SpeechLike talk(6, 0.3);
  const auto in = talk.With(WhiteNoise(talk.clean.size(), 0.01, 5));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AudioProcessingModule m{c.params};
    if (c.rate) {
      testing::internal::CaptureStdout();
      m.set_stream_format(c.rate, 1, c.rate, 1);
      testing::internal::GetCapturedStdout();
    }
    const size_t step = size_t(c.rate ? c.rate : 24000) / 100;
    std::vector<float> src = in, out(in.size());
    const Counted run = CountWhile([&] {
      for (size_t i = 0; i + step <= src.size(); i += step) m.process_stream(&src[i], &out[i]);
    });
    EXPECT_EQ(run.allocations, 0);
    if (qm::testkit::kCountsLocks) {
      EXPECT_EQ(run.locks, 0);
    }
  }
}

}  // namespace
