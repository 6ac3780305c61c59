/*
 * Checks the digest, GUID and CRC helpers against fixed expected values, so a change in hashing,
 * byte order or text form shows up as a failure. Device ids derived from names must stay the same
 * between runs, which these constants pin down.
 */
#include "platform/DeviceGuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace qm::platform;

namespace {

std::string Hex(const std::uint8_t* d, std::size_t n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += k[d[i] >> 4];
    s += k[d[i] & 15];
  }
  return s;
}

TEST(DeviceGuid, Sha1KnownDigests) {
  std::string block;
  // Three rounds of all 256 byte values make 768 bytes, or twelve 64-byte SHA-1 blocks, with zero
  // bytes and bytes above 7F among them.
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 256; ++i) block += char(i);
  struct { std::string in; const char* digest; } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {std::string(1000, 'a'), "291e9a6c66994949b57ba5e650361e98fc36b1ba"},
      {block, "ac2a264c8ec1f4232a40854e8239bc3a697ab1d2"},
  };
  for (auto& c : cases) {
    std::uint8_t d[20];
    Sha1(c.in.data(), c.in.size(), d);
    EXPECT_EQ(Hex(d, 20), c.digest) << c.in.size();
  }
}

TEST(DeviceGuid, GuidIsTheDigestInTextOrderAndStable) {
  // SHA-1("pulse:speaker") = e18b475f4c2ab0f9994c3b22b55e7037...
  const Guid g = DeviceGuidFromName("speaker");
  EXPECT_EQ(GuidToString(g), "{E18B475F-4C2A-B0F9-994C-3B22B55E7037}");
  EXPECT_TRUE(g == DeviceGuidFromName("speaker"));
  EXPECT_FALSE(g == DeviceGuidFromName("speaker.monitor"));
  // Memory layout: data1..data3 little-endian.
  std::uint8_t mem[16];
  std::memcpy(mem, &g, 16);
  // data1 is 0xE18B475F and lies in memory as 5F 47 8B E1. From data4 on, the bytes keep text
  // order, hence 99 at offset 8.
  EXPECT_EQ(mem[0], 0x5F);
  EXPECT_EQ(mem[3], 0xE1);
  EXPECT_EQ(mem[4], 0x2A);
  EXPECT_EQ(mem[8], 0x99);
}

TEST(DeviceGuid, Crc64CheckValuesAndTextRoundTrip) {
  Guid zero{};
  EXPECT_EQ(Crc64Guid(&zero), 0xB98E8816BF632C01ULL);
  EXPECT_EQ(Crc64Guid(nullptr), ~0ULL);
  // The id over the binary layout equals the CRC of the 16 bytes as stored.
  const Guid g = DeviceGuidFromName("mic-feed");
  std::uint8_t mem[16];
  std::memcpy(mem, &g, 16);
  EXPECT_EQ(Crc64Guid(&g), Crc64(mem, 16));
  Guid back{};
  ASSERT_TRUE(GuidFromString(GuidToString(g), &back));
  EXPECT_TRUE(back == g);
  // Drops the braces and leaves 36 characters, so the parser is also tried without braces and in
  // lower case.
  std::string lower = GuidToString(g).substr(1, 36);
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_TRUE(GuidFromString(lower, &back));
  EXPECT_TRUE(back == g);
  // Empty text, a last group one digit short, non-hex letters, and a text of the right 36
  // characters with a hyphen missing.
  for (const char* bad : {"", "{E18B475F-4C2A-B0F9-994C-3B22B55E703}", "E18B475F-4C2A-B0F9-994C-3B22B55E70ZZ",
                          "E18B475F4C2A-B0F9-994C-3B22B55E70371"})
    EXPECT_FALSE(GuidFromString(bad, &back)) << bad;
}

}  // namespace
