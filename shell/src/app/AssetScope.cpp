/*
 * Guards which disk files an asset address can reach. Resolve decodes the address, turns it into a
 * real path and accepts it only below a root that is resolved the same way. The root list is
 * shared state behind a mutex, so Allow may run while other threads resolve. AssetUrl is the
 * opposite direction, building addresses that PercentDecode can undo.
 */
#include "shell/app/AssetScope.h"

#include <climits>
#include <cstdlib>

#include "shell/app/AppContext.h"

namespace qm::shell::app {
namespace {

std::optional<std::string> RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) return std::nullopt;
  return std::string(resolved);
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

AssetScope::AssetScope(std::vector<std::string> roots) : roots_(std::move(roots)) {}

void AssetScope::Allow(std::string folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  roots_.push_back(std::move(folder));
}

std::vector<std::string> AssetScope::roots() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return roots_;
}

base::Result<std::string> AssetScope::Resolve(std::string_view encoded_path) const {
  const auto path = PercentDecode(encoded_path);
  if (!path || path->empty() || path->front() != '/') return base::Fail("asset path is not an absolute path");
  const auto real = RealPath(*path);
  if (!real) return base::Fail("asset " + *path + " does not exist");
  // roots() returns a copy, so the lock is not held during the file system calls below.
  for (const std::string& root : this->roots()) {
    const auto real_root = RealPath(root);
    // A root that does not exist now is skipped, not removed; it counts again once the folder
    // appears.
    if (!real_root) continue;
    // The closing slash keeps a root "/a/icon" from matching "/a/icons/x.png". The root "/"
    // already ends in one.
    const std::string prefix = *real_root == "/" ? "/" : *real_root + "/";
    if (real->size() > prefix.size() && real->compare(0, prefix.size(), prefix) == 0) return *real;
  }
  return base::Fail("asset " + *path + " is outside the asset scope");
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" is refused, while "%41" gives 4 * 16 + 1 = 65,
      // "A".
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = Hex(text[i + 1]), lo = Hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // A NUL would cut the path short when it is passed to realpath as a C string.
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

std::string AssetUrl(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(kAssetOrigin);
  // The bytes are taken as unsigned so that the shift below gives an index from 0 to 15; byte 0xC3
  // becomes "%C3".
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace qm::shell::app
