// Model archives for the tests: ustar bytes of given members, written as they
// are or gzip-compressed.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qm::deepfilter::test {

using Members = std::vector<std::pair<std::string, std::string>>;

// Sets the checksum field of the 512-byte header at `h`.
inline void SealHeader(unsigned char* h) {
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += h[i];
  std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);
}

// Regular-file members; a name longer than 99 bytes goes into the ustar
// prefix up to its last '/'. Ends with the two zero blocks.
inline std::string TarBytes(const Members& members) {
  std::string tar;
  for (const auto& [path, data] : members) {
    unsigned char h[512] = {};
    std::string name = path, prefix;
    if (name.size() > 99) {
      const size_t slash = name.rfind('/');
      prefix = name.substr(0, slash);
      name = name.substr(slash + 1);
    }
    std::snprintf(reinterpret_cast<char*>(h), 100, "%s", name.c_str());
    std::snprintf(reinterpret_cast<char*>(h + 100), 8, "%07o", 0644);
    std::snprintf(reinterpret_cast<char*>(h + 124), 12, "%011zo", data.size());
    h[156] = '0';
    std::memcpy(h + 257, "ustar\0" "00", 8);
    std::snprintf(reinterpret_cast<char*>(h + 345), 155, "%s", prefix.c_str());
    SealHeader(h);
    tar.append(reinterpret_cast<const char*>(h), 512);
    tar += data;
    tar.append((512 - data.size() % 512) % 512, '\0');
  }
  tar.append(1024, '\0');
  return tar;
}

inline bool WriteGzip(const std::string& path, const std::string& bytes) {
  gzFile f = gzopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = bytes.empty() || gzwrite(f, bytes.data(), unsigned(bytes.size())) == int(bytes.size());
  return gzclose(f) == Z_OK && ok;
}

}  // namespace qm::deepfilter::test
