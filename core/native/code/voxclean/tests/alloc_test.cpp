// process_stream allocates nothing and takes no mutex on the calling thread,
// from the first frame after the module is built, for each parameter set the
// engine's noise profiles give it.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "test_signals.h"

// operator new is counted in every build. The C allocator and the mutex are
// replaced only where no sanitizer brings its own: the address sanitizer's
// allocator must not be bypassed, the thread sanitizer's lock interceptor
// must see every lock.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_COUNT_MALLOC 0
#else
#define QM_COUNT_MALLOC 1
#endif
#if defined(__SANITIZE_THREAD__)
#define QM_COUNT_LOCKS 0
#else
#define QM_COUNT_LOCKS 1
#endif

namespace {
thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};
std::atomic<long> g_locks{0};
void Count() {
  if (t_counting) g_allocations.fetch_add(1);
}
}  // namespace

void* operator new(std::size_t n) {
  Count();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  Count();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#if QM_COUNT_MALLOC
// Counted, then served by the C library's own allocator (free stays its own).
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) {
  Count();
  return __libc_malloc(n);
}
void* calloc(size_t count, size_t n) {
  Count();
  return __libc_calloc(count, n);
}
void* realloc(void* p, size_t n) {
  Count();
  return __libc_realloc(p, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
  Count();
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
  Count();
  void* p = __libc_memalign(alignment, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif

#if QM_COUNT_LOCKS
extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
  using Lock = int (*)(pthread_mutex_t*);
  static const Lock next = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  if (t_counting) g_locks.fetch_add(1);
  return next(m);
}
#endif

namespace {

using namespace voxtest;

struct Counted {
  long allocations, locks;
};

template <typename F>
Counted CountWhile(F&& f) {
  g_allocations.store(0);
  g_locks.store(0);
  t_counting = true;
  f();
  t_counting = false;
  return {g_allocations.load(), g_locks.load()};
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
  if (QM_COUNT_LOCKS) {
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
    if (QM_COUNT_LOCKS) {
      EXPECT_EQ(run.locks, 0);
    }
  }
}

}  // namespace
