/*
 * Finds one member in a tar file by walking its 512-byte headers from the front, and reads
 * key/value pairs out of INI text. The walk is strictly sequential: each header is checked, its
 * size field decoded, and the data either returned or read past to reach the next header. A bad
 * checksum, a bad number or a short read ends the search with nothing. The file is read through
 * zlib, which also passes uncompressed files through as they are.
 */
#include "ModelArchive.h"

#include <zlib.h>

#include <array>
#include <cstring>
#include <memory>

namespace qm::deepfilter {
namespace {

constexpr size_t kBlock = 512;

struct GzCloser {
  void operator()(gzFile f) const { gzclose(f); }
};
using GzPtr = std::unique_ptr<std::remove_pointer_t<gzFile>, GzCloser>;

// A short count (end of file) and -1 (error) both fail the comparison, so a truncated archive
// never yields partial data. n must fit an int.
bool ReadExactly(gzFile f, void* dst, size_t n) {
  return gzread(f, dst, unsigned(n)) == int(n);
}

// Octal number field, NUL or space terminated. False on anything else.
bool ParseOctal(const unsigned char* field, size_t width, unsigned long long& value) {
  value = 0;
  size_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  bool digits = false;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
    // Above 2^61 - 1 the multiplication by 8 would overflow.
    if (value > (~0ULL >> 3)) return false;
    value = value * 8 + (field[i] - '0');
    digits = true;
  }
  for (; i < width; ++i)
    if (field[i] != ' ' && field[i] != '\0') return false;
  return digits;
}

bool ChecksumOk(const std::array<unsigned char, kBlock>& h) {
  unsigned long long stored = 0;
  if (!ParseOctal(&h[148], 8, stored)) return false;
  unsigned long long sum = 0;
  // The tar checksum is taken with its own eight bytes counted as spaces, so the stored digits do
  // not affect the sum.
  for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  return sum == stored;
}

// A field filled to its full width has no terminating NUL, so the length is bounded by width.
std::string Field(const unsigned char* p, size_t width) {
  return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), width));
}

std::string_view BaseName(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool Skip(gzFile f, unsigned long long n) {
  std::array<unsigned char, kBlock> scratch;
  while (n > 0) {
    size_t step = n < kBlock ? size_t(n) : kBlock;
    if (!ReadExactly(f, scratch.data(), step)) return false;
    n -= step;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> ReadArchiveMember(const std::string& path, std::string_view name,
                                             size_t max_size) {
  GzPtr file(gzopen(path.c_str(), "rb"));
  if (!file) return std::nullopt;
  std::array<unsigned char, kBlock> header;
  while (ReadExactly(file.get(), header.data(), kBlock)) {
    // The name comes first in a header, so a zero byte here means an empty block, which ends the
    // archive.
    if (header[0] == '\0') return std::nullopt;  // end of archive
    if (!ChecksumOk(header)) return std::nullopt;
    unsigned long long size = 0;
    if (!ParseOctal(&header[124], 12, size)) return std::nullopt;
    // Data is padded to whole blocks: 700 bytes occupy 1024, and 0 stays 0. Twelve octal digits
    // stay below 2^36, so the rounding cannot overflow.
    unsigned long long padded = (size + kBlock - 1) / kBlock * kBlock;
    char type = char(header[156]);
    std::string member = Field(&header[0], 100);
    // POSIX ustar keeps a name prefix; GNU tar ("ustar  ") uses that space otherwise.
    if (std::memcmp(&header[257], "ustar\0", 6) == 0 && header[345] != '\0')
      member = Field(&header[345], 155) + "/" + member;
    if ((type == '0' || type == '\0') && BaseName(member) == name) {
      // Checked before the string is allocated, so a damaged size cannot ask for a huge buffer.
      // The first match decides: a later member of the same name is not tried.
      if (size > max_size) return std::nullopt;
      std::string content(size_t(size), '\0');
      if (size > 0 && !ReadExactly(file.get(), content.data(), content.size())) return std::nullopt;
      return content;
    }
    if (!Skip(file.get(), padded)) return std::nullopt;
  }
  return std::nullopt;
}

std::map<std::string, std::string> IniSection(std::string_view text, std::string_view section) {
  std::map<std::string, std::string> values;
  bool inside = false;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = Trim(text.substr(0, eol));
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // A lone "[" fails the back() test first, which keeps size() - 2 from wrapping below zero.
      inside = line.back() == ']' && Trim(line.substr(1, line.size() - 2)) == section;
      continue;
    }
    size_t eq = line.find('=');
    if (!inside || eq == std::string_view::npos) continue;
    // A repeated key keeps its last value, also across repeated sections of the same name.
    values[std::string(Trim(line.substr(0, eq)))] = std::string(Trim(line.substr(eq + 1)));
  }
  return values;
}

}  // namespace qm::deepfilter
