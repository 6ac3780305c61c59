// Once the format is set, WritePcm allocates and frees nothing: not in the
// client, not in the converter library, not in the socket path. The C
// allocator is wrapped (the converter library allocates through it).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cmath>
#include <cstring>

#include "FakeDevice.h"
#include "VirtualMicClient.h"

// The wrapper replaces the C allocator in this binary only; the sanitizers
// bring their own, which must not be mixed with it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_COUNT_ALLOCATIONS 0
#else
#define QM_COUNT_ALLOCATIONS 1
#endif

namespace {
// Per thread, so only calls made by the thread that writes are counted; the fake device stores
// requests in vectors, and allocations on another thread leave the count alone.
thread_local bool tCounting = false;
std::atomic<int> gCalls{0};
}  // namespace

#if QM_COUNT_ALLOCATIONS
extern "C" {
// glibc's own entry points. The wrappers forward to them, since calling malloc from inside malloc
// would recurse.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
  if (tCounting) ++gCalls;
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  if (tCounting) ++gCalls;
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  if (tCounting) ++gCalls;
  return __libc_realloc(p, n);
}
void* memalign(std::size_t alignment, std::size_t n) {
  if (tCounting) ++gCalls;
  return __libc_memalign(alignment, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
  if (tCounting) ++gCalls;
  return __libc_memalign(alignment, n);
}
// Reports failure through its return value and leaves *out untouched then, as callers of
// posix_memalign expect.
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  if (tCounting) ++gCalls;
  void* p = __libc_memalign(alignment, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) {
  // free(nullptr) releases nothing, so it is not counted.
  if (p && tCounting) ++gCalls;
  __libc_free(p);
}
}
#endif

namespace qm::micclient::test {
namespace {

struct Format {
  int channels;
  int rate;
  int frames;  // per block
};

class WriteAllocations : public ::testing::TestWithParam<Format> {};

TEST_P(WriteAllocations, None) {
  if (!QM_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under a sanitizer";
  const Format f = GetParam();
  PrivateFolders folders;
  FakeDevice device;
  auto* client = new VirtualMic_Client;
  ASSERT_TRUE(client->IsOpen());
  ASSERT_EQ(client->SetFormat(f.channels, f.rate), 0u);
  std::vector<float> block(static_cast<std::size_t>(f.frames) * f.channels);
  std::vector<float> small(static_cast<std::size_t>(f.frames / 3) * f.channels);
  int ok = 0;
  // Cleared after the client is built and the format set, which may allocate; from here on only
  // the writes count.
  gCalls = 0;
  for (int b = 0; b < 200; ++b) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.3f * static_cast<float>(std::sin(0.05 * double(b * 1000 + i)));
    tCounting = true;
    // Blocks 4, 9, 14 and so on are short (320 of 960 frames, say), 40 of the 200, so a change of
    // block size must not cause an allocation either.
    const std::uint64_t r = client->WritePcm(b % 5 == 4 ? small.data() : block.data(),
                                             static_cast<int>(b % 5 == 4 ? small.size() : block.size()));
    tCounting = false;
    ok += r == 0;
  }
  // Without this, a client that refused the blocks early could pass with zero allocator calls.
  EXPECT_EQ(ok, 200);
  EXPECT_EQ(gCalls.load(), 0) << "allocator calls while writing";
  client->Release();
}

// The first five formats carry 20 ms per block (882 / 44100 = 0.02 s) and cover mono, stereo, and
// rates below, at and above 48 kHz; the last uses the largest block one write accepts.
INSTANTIATE_TEST_SUITE_P(Formats, WriteAllocations,
                         ::testing::Values(Format{2, 48000, 960}, Format{1, 48000, 960}, Format{2, 44100, 882},
                                           Format{1, 22050, 441}, Format{2, 96000, 1920},
                                           Format{2, 48000, PcmFormatConvert::kMaxBlockFrames}),
                         [](const ::testing::TestParamInfo<Format>& info) {
                           // gtest allows only letters, digits and underscores in these names; the
                           // first becomes 2ch_48000Hz_960.
                           return std::to_string(info.param.channels) + "ch_" + std::to_string(info.param.rate) +
                                  "Hz_" + std::to_string(info.param.frames);
                         });

}  // namespace
}  // namespace qm::micclient::test
