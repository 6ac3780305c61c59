/*
 * Checks a byte ring that stores and hands out whole blocks, whose size is the alignment given to
 * Init. Single-threaded tests come first: an unsized ring, then tables of sizes, writes and reads,
 * then wrapping, clearing and resizing. Expected bytes come from counting sequences, so a lost,
 * repeated or misplaced byte shows up as a wrong value. The last test runs a writer thread against
 * a reading main thread on one shared ring, with an atomic flag through which either side stops
 * the other.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "RingBuffer.h"

namespace qm::vmic {
namespace {

using namespace qm::vmic::port;

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t first = 1) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(RingBuffer, UnsizedRingRefusesEverything) {
  RingBuffer ring;
  std::uint8_t b[8] = {};
  // Starts at a value Get could not leave by chance, so the zero below proves that a refused Get
  // still writes the count.
  std::uint64_t read = 99;
  EXPECT_EQ(ring.Put(b, 8), STATUS_DEVICE_NOT_READY);
  // The missing size is reported ahead of the null pointer; on a sized ring the same arguments
  // give STATUS_INVALID_PARAMETER.
  EXPECT_EQ(ring.Put(nullptr, 0), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(ring.Get(b, 8, &read), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(ring.FreeSpace(), 0u);
  EXPECT_EQ(ring.GetSize(), 0u);
  ring.Clear();  // nothing to clear, nothing happens
  EXPECT_EQ(ring.Put(b, 8), STATUS_DEVICE_NOT_READY);
}

TEST(RingBuffer, InitTable) {
  struct Case {
    std::uint64_t size, align;
    NTSTATUS status;
    // The size rounded down to a multiple of the alignment: 10 with 4 gives 8. It stays 0 when
    // Init refuses.
    std::uint64_t length;
  } cases[] = {
      {3, 4, STATUS_INVALID_PARAMETER, 0},  // below one block
      {0, 4, STATUS_INVALID_PARAMETER, 0},
      {10, 4, STATUS_SUCCESS, 8},
      {16, 4, STATUS_SUCCESS, 16},
      {7, 0, STATUS_SUCCESS, 7},  // alignment 0 reads as 1
      {38400, 4, STATUS_SUCCESS, 38400},
  };
  for (const Case& c : cases) {
    RingBuffer ring;
    EXPECT_EQ(ring.Init(c.size, c.align), c.status) << c.size << "/" << c.align;
    EXPECT_EQ(ring.GetSize(), c.length) << c.size << "/" << c.align;
    // Four bytes are a whole block for each alignment in the table and fit the smallest accepted
    // ring (7), so the status depends only on whether Init succeeded.
    std::uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(ring.Put(b, 4), c.length ? STATUS_SUCCESS : STATUS_DEVICE_NOT_READY);
  }
}

TEST(RingBuffer, PutTable) {
  struct Case {
    const char* what;
    std::uint64_t prefill;  // bytes stored before
    std::uint64_t length;   // bytes offered
    bool nullData;
    NTSTATUS status;
    // The smaller of offered and free bytes, rounded down to 4: 10 into 8 free stores 8, but 10
    // into 16 free also stores 8, and the cut-off tail alone makes it an overflow.
    std::uint64_t stored;
  } cases[] = {
      {"fits", 0, 12, false, STATUS_SUCCESS, 12},
      {"10 into empty 16: whole frames of what fits", 0, 10, false, STATUS_BUFFER_OVERFLOW, 8},
      {"6 into empty: one frame", 0, 6, false, STATUS_BUFFER_OVERFLOW, 4},
      {"10 into 8 free", 8, 10, false, STATUS_BUFFER_OVERFLOW, 8},
      {"full ring stores nothing", 16, 4, false, STATUS_BUFFER_OVERFLOW, 0},
      {"length 0", 0, 0, false, STATUS_SUCCESS, 0},
      {"null data", 0, 4, true, STATUS_INVALID_PARAMETER, 0},
      {"null data, length 0", 0, 0, true, STATUS_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    RingBuffer ring;
    ASSERT_EQ(ring.Init(16, 4), STATUS_SUCCESS);
    auto pre = Bytes(c.prefill, 100);
    if (c.prefill) { ASSERT_EQ(ring.Put(pre.data(), pre.size()), STATUS_SUCCESS); }
    // One spare byte keeps data() non-null when the length is 0; otherwise that row could turn
    // into the null-data case.
    auto data = Bytes(c.length + 1);
    EXPECT_EQ(ring.Put(c.nullData ? nullptr : data.data(), c.length), c.status) << c.what;
    EXPECT_EQ(ring.FreeSpace(), 16 - c.prefill - c.stored) << c.what;
    // Larger than the ring, so a single Get drains the prefill and the new bytes together.
    std::vector<std::uint8_t> out(32, 0xEE);
    std::uint64_t read = 0;
    ASSERT_EQ(ring.Get(out.data(), out.size(), &read), STATUS_SUCCESS);
    ASSERT_EQ(read, c.prefill + c.stored) << c.what;
    for (std::uint64_t i = 0; i < c.stored; ++i) EXPECT_EQ(out[c.prefill + i], data[i]) << c.what;
  }
}

TEST(RingBuffer, GetTable) {
  struct Case {
    // The smaller of filled and asked, rounded down to the alignment: asking for 6 of 12 yields 4,
    // asking for 3 yields 0, still with success.
    std::uint64_t align, filled, asked, read;
  } cases[] = {
      {4, 12, 100, 12},  // more than filled: what is there
      {4, 12, 6, 4},     // rounded down to whole frames
      {4, 12, 3, 0},
      {1, 5, 3, 3},  // byte ring: exact
      {1, 5, 9, 5},
  };
  for (const Case& c : cases) {
    RingBuffer ring;
    ASSERT_EQ(ring.Init(16, c.align), STATUS_SUCCESS);
    auto data = Bytes(c.filled);
    ASSERT_EQ(ring.Put(data.data(), data.size()), STATUS_SUCCESS);
    // The extra byte gives the overrun check a valid index even when all the asked bytes are read;
    // the data counts up from 1 and never reaches 0xEE.
    std::vector<std::uint8_t> out(c.asked + 1, 0xEE);
    std::uint64_t read = 99;
    EXPECT_EQ(ring.Get(out.data(), c.asked, &read), STATUS_SUCCESS);
    EXPECT_EQ(read, c.read);
    for (std::uint64_t i = 0; i < c.read; ++i) EXPECT_EQ(out[i], data[i]);
    EXPECT_EQ(out[c.read], 0xEE) << "wrote past what it read";
  }
  RingBuffer ring;
  ASSERT_EQ(ring.Init(16, 4), STATUS_SUCCESS);
  std::uint64_t read = 99;
  EXPECT_EQ(ring.Get(nullptr, 4, &read), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(read, 0u);
  std::uint8_t b[4];
  // The count pointer may be null here, and a zero-length read succeeds.
  EXPECT_EQ(ring.Get(b, 0, nullptr), STATUS_SUCCESS);
}

TEST(RingBuffer, WriteAcrossTheEndIsReadBackInOrder) {
  RingBuffer ring;
  ASSERT_EQ(ring.Init(16, 4), STATUS_SUCCESS);
  auto first = Bytes(12);
  std::vector<std::uint8_t> out(16);
  std::uint64_t read = 0;
  ASSERT_EQ(ring.Put(first.data(), 12), STATUS_SUCCESS);
  ASSERT_EQ(ring.Get(out.data(), 8, &read), STATUS_SUCCESS);  // read position 8
  auto second = Bytes(12, 50);                                // bytes 12..24: wraps at 16
  ASSERT_EQ(ring.Put(second.data(), 12), STATUS_SUCCESS);
  // Full with both positions at offset 8, the same picture as an empty ring: the free space must
  // come out as 0, not 16.
  ASSERT_EQ(ring.FreeSpace(), 0u);
  ASSERT_EQ(ring.Get(out.data(), 16, &read), STATUS_SUCCESS);
  ASSERT_EQ(read, 16u);
  // The four unread bytes of the first write (9 to 12) come out before the second write's 50 to
  // 61.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], first[8 + i]);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(out[4 + i], second[i]);
}

TEST(RingBuffer, ClearEmptiesAndInitDiscards) {
  RingBuffer ring;
  ASSERT_EQ(ring.Init(16, 4), STATUS_SUCCESS);
  auto data = Bytes(12);
  ASSERT_EQ(ring.Put(data.data(), 12), STATUS_SUCCESS);
  ring.Clear();
  // Clear drops the 12 stored bytes but keeps the size.
  EXPECT_EQ(ring.FreeSpace(), 16u);
  std::uint8_t out[16];
  std::uint64_t read = 99;
  EXPECT_EQ(ring.Get(out, 16, &read), STATUS_SUCCESS);
  EXPECT_EQ(read, 0u);

  ASSERT_EQ(ring.Put(data.data(), 12), STATUS_SUCCESS);
  ASSERT_EQ(ring.Init(40, 4), STATUS_SUCCESS);
  EXPECT_EQ(ring.GetSize(), 40u);
  EXPECT_EQ(ring.FreeSpace(), 40u);
  // A failed resize leaves the ring unsized.
  EXPECT_EQ(ring.Init(2, 4), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ring.Put(data.data(), 4), STATUS_DEVICE_NOT_READY);
}

// One writer and one reader with odd, changing chunk sizes push a counted
// byte stream through a small ring (not a power of two) many times round its
// end; every byte must come out once and in order. Only the reader frees
// space, so a write no larger than the free space must be stored whole.
TEST(RingBuffer, StressAcrossWrap) {
  RingBuffer ring;
  ASSERT_EQ(ring.Init(1000, 4), STATUS_SUCCESS);
  constexpr std::uint64_t kTotal = 8 * 1000 * 1000;
  // Without this flag a failure on one side would leave the other waiting forever for data or for
  // space.
  std::atomic<bool> failed{false};

  std::thread writer([&] {
    std::vector<std::uint8_t> chunk(300);
    std::uint64_t sent = 0;
    for (std::uint32_t step = 1; sent < kTotal && !failed; ++step) {
      // The limits are all multiples of 4, so no write ends in a partial block and anything but
      // success is a failure. The first one runs from 4 to 280 bytes, within the 300-byte chunk.
      std::uint64_t want = std::min<std::uint64_t>({4u * (1 + step % 70), kTotal - sent, ring.FreeSpace()});
      if (want == 0) {
        std::this_thread::yield();
        continue;
      }
      // 251 does not divide the ring size, so a byte from a neighbouring lap differs: 1000 % 251
      // is 247.
      for (std::uint64_t i = 0; i < want; ++i) chunk[i] = static_cast<std::uint8_t>((sent + i) % 251);
      if (ring.Put(chunk.data(), want) != STATUS_SUCCESS) failed = true;
      sent += want;
    }
  });

  std::vector<std::uint8_t> out(512);
  std::uint64_t received = 0;
  for (std::uint32_t step = 1; received < kTotal && !failed; ++step) {
    std::uint64_t read = 0;
    // At most 4 * 97 + 3 = 391 bytes, which fits the 512-byte buffer.
    const std::uint64_t ask = 4 * (1 + step % 97) + step % 4;  // not always whole frames
    if (ring.Get(out.data(), ask, &read) != STATUS_SUCCESS || read % 4 != 0 || read > ask) {
      failed = true;
      break;
    }
    for (std::uint64_t i = 0; i < read; ++i) {
      if (out[i] != static_cast<std::uint8_t>((received + i) % 251)) {
        failed = true;
        break;
      }
    }
    received += read;
    if (read == 0) std::this_thread::yield();
  }
  // The writer uses ring and failed by reference, so it must finish before they go out of scope;
  // it ends once all is sent or the flag is set.
  writer.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(received, kTotal);
}

}  // namespace
}  // namespace qm::vmic
