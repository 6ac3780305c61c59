/*
 * Checks how eu_buffer_setter grows, stores bytes, reserves exactly, moves and refuses impossible
 * sizes. Each test fills a fresh buffer and reads back its length, capacity and bytes.
 */
#include "BufferSetter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

TEST(BufferSetter, GrowthRule) {
  struct Case { std::uint64_t first, second, capacity; };
  const Case cases[] = {
      {1, 0, 64},                   // at least 64
      {42, 0, 64},
      {1, 999, 1500},               // need 1,000 -> x 3 / 2
      {1048576, 0, 1572864},        // 1 MiB still grows by half
      {1, 1999999, 2000000},        // beyond 1 MiB: exactly the need
  };
  for (const auto& c : cases) {
    eu_buffer_setter b;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(c.first + c.second), 0xAB);
    ASSERT_TRUE(b.append(bytes.data(), c.first));
    // Growth is reckoned from the bytes needed, not the old capacity: after 1 byte the capacity is
    // 64, and 999 more need 1,000, giving 1,500 instead of 96. A second append of 0 bytes leaves
    // the capacity alone.
    ASSERT_TRUE(b.append(bytes.data(), c.second));
    EXPECT_EQ(b.length(), c.first + c.second);
    EXPECT_EQ(b.capacity(), c.capacity) << c.first << "+" << c.second;
  }
}

TEST(BufferSetter, AppendKeepsBytesInOrder) {
  eu_buffer_setter b;
  EXPECT_TRUE(b.append(nullptr, 0));
  EXPECT_EQ(b.capacity(), 0u);
  const std::uint32_t v = 0x11223344;
  ASSERT_TRUE(b.append_value(v));
  ASSERT_TRUE(b.append("xyz", 3));
  ASSERT_EQ(b.length(), 7u);
  EXPECT_EQ(b.data()[0], 0x44);
  EXPECT_EQ(std::memcmp(b.data() + 4, "xyz", 3), 0);
  // A capacity set exactly stays exact and zeroes the rest.
  ASSERT_TRUE(b.reserve_exact(100));
  EXPECT_EQ(b.capacity(), 100u);
  EXPECT_EQ(b.data()[99], 0);
  EXPECT_FALSE(b.reserve_exact(3));
  eu_buffer_setter moved(std::move(b));
  EXPECT_EQ(moved.length(), 7u);
  EXPECT_EQ(b.length(), 0u);
  moved.free();
  EXPECT_EQ(moved.data(), nullptr);
}

TEST(BufferSetter, RefusesSizesThatWouldOverflow) {
  eu_buffer_setter b;
  ASSERT_TRUE(b.append("a", 1));
  // 1 + (2^64 - 1) wraps to 0, which would seem to fit. The refusal has to come before any
  // copying, since the source holds only two bytes.
  EXPECT_FALSE(b.append("a", ~std::uint64_t{0}));
  EXPECT_EQ(b.length(), 1u);
}
