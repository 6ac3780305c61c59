/*
 * Turns names into 16-byte GUIDs and GUIDs into 64-bit ids with its own SHA-1 and CRC-64. A device
 * name gets its prefix, is hashed by Sha1 and cut down to a Guid; Crc64Guid then lays that Guid
 * out as bytes and feeds them to the table-driven CRC. The text helpers convert the same Guid to
 * and from its printed form. The only data shared between calls is the constant CRC table.
 */
#include "platform/DeviceGuid.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace qm::platform {

namespace {

// n must stay between 1 and 31, since a shift by 32 is undefined; the callers here pass 1, 5 and
// 30.
inline std::uint32_t Rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Folds one 64-byte block into h. Each call continues from the state the previous one left, so
// blocks must be fed in message order.
void Sha1Block(std::uint32_t h[5], const std::uint8_t* p) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i)
    w[i] = (std::uint32_t(p[4 * i]) << 24) | (std::uint32_t(p[4 * i + 1]) << 16) |
           (std::uint32_t(p[4 * i + 2]) << 8) | std::uint32_t(p[4 * i + 3]);
  for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f, k;
    if (i < 20) { f = (b & c) | (~b & d); k = 0x5A827999; }
    else if (i < 40) { f = b ^ c ^ d; k = 0x6ED9EBA1; }
    else if (i < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8F1BBCDC; }
    else { f = b ^ c ^ d; k = 0xCA62C1D6; }
    std::uint32_t t = Rotl(a, 5) + f + e + k + w[i];
    // The order matters: each register is copied on before it is overwritten, and t is computed
    // first from the old values.
    e = d; d = c; c = Rotl(b, 30); b = a; a = t;
  }
  h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e;
}

constexpr std::array<std::uint64_t, 256> MakeCrcTable() {
  std::array<std::uint64_t, 256> t{};
  for (std::uint64_t i = 0; i < 256; ++i) {
    std::uint64_t c = i;
    // Bits leave at the low end. For i = 128, seven shifts bring the set bit down to 1 and the
    // eighth yields the polynomial itself.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x95AC9329AC4BC9B5ULL : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = MakeCrcTable();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void Sha1(const void* data, std::size_t size, std::uint8_t digest[20]) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t left = size;
  while (left >= 64) { Sha1Block(h, p); p += 64; left -= 64; }
  std::uint8_t tail[128] = {};
  std::memcpy(tail, p, left);
  tail[left] = 0x80;
  // The tail must also hold the 0x80 marker and an 8-byte length: 55 left-over bytes still fit one
  // block (55 + 1 + 8 = 64), 56 need two.
  std::size_t tailLen = left + 1 + 8 <= 64 ? 64 : 128;
  std::uint64_t bits = std::uint64_t(size) * 8;
  // The bit length goes last, most significant byte first: a 3-byte message ends in 24 with seven
  // zero bytes before it.
  for (int i = 0; i < 8; ++i) tail[tailLen - 1 - i] = std::uint8_t(bits >> (8 * i));
  Sha1Block(h, tail);
  if (tailLen == 128) Sha1Block(h, tail + 64);
  for (int i = 0; i < 5; ++i) {
    digest[4 * i] = std::uint8_t(h[i] >> 24);
    digest[4 * i + 1] = std::uint8_t(h[i] >> 16);
    digest[4 * i + 2] = std::uint8_t(h[i] >> 8);
    digest[4 * i + 3] = std::uint8_t(h[i]);
  }
}

Guid GuidFromKey(std::string_view key) {
  std::uint8_t d[20];
  Sha1(key.data(), key.size(), d);
  Guid g{};
  g.data1 = (std::uint32_t(d[0]) << 24) | (std::uint32_t(d[1]) << 16) | (std::uint32_t(d[2]) << 8) | d[3];
  g.data2 = std::uint16_t((d[4] << 8) | d[5]);
  g.data3 = std::uint16_t((d[6] << 8) | d[7]);
  std::memcpy(g.data4, d + 8, 8);
  return g;
}

Guid DeviceGuidFromName(std::string_view serverName) {
  std::string key = "pulse:";
  key.append(serverName);
  return GuidFromKey(key);
}

std::uint64_t Crc64(const void* data, std::size_t size) {
  std::uint64_t crc = ~0ULL;
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) crc = kCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

std::uint64_t Crc64Guid(const Guid* guid) {
  if (!guid) return ~0ULL;
  // Memory order of the binary layout: data1..data3 little-endian, then data4.
  std::uint8_t b[16];
  // Shifts make the byte order independent of the host: data1 0x11223344 gives 44 33 22 11.
  for (int i = 0; i < 4; ++i) b[i] = std::uint8_t(guid->data1 >> (8 * i));
  b[4] = std::uint8_t(guid->data2); b[5] = std::uint8_t(guid->data2 >> 8);
  b[6] = std::uint8_t(guid->data3); b[7] = std::uint8_t(guid->data3 >> 8);
  std::memcpy(b + 8, guid->data4, 8);
  return Crc64(b, 16);
}

std::string GuidToString(const Guid& g) {
  // The text takes 38 characters and a terminator, 39 in all.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                g.data1, g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return buf;
}

bool GuidFromString(std::string_view text, Guid* guid) {
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return false;
    text = text.substr(1, 36);
  }
  if (text.size() != 36 || !guid) return false;
  std::uint8_t bytes[16];
  int n = 0;
  // Between the dashes the digits come in even runs, so a pair never straddles a dash. The last
  // pair starts at 34, and the 32 digits fill bytes exactly.
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[n++] = std::uint8_t(hi * 16 + lo);
    i += 2;
  }
  // Written only once the whole text has parsed, so a failure leaves the caller's Guid unchanged.
  guid->data1 = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
                (std::uint32_t(bytes[2]) << 8) | bytes[3];
  guid->data2 = std::uint16_t((bytes[4] << 8) | bytes[5]);
  guid->data3 = std::uint16_t((bytes[6] << 8) | bytes[7]);
  std::memcpy(guid->data4, bytes + 8, 8);
  return true;
}

}  // namespace qm::platform
