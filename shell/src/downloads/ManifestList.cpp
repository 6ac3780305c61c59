/*
 * Reads one folder in a single pass and keeps the entries that pass cheap tests on the name before
 * a stat call on the path. The survivors are sorted at the end, because readdir gives entries in
 * no promised order.
 */
#include "shell/downloads/ManifestList.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "platform/Paths.h"
#include "shell/base/Files.h"
#include "shell/base/Utf8.h"
#include "shell/downloads/Manifest.h"

namespace qm::shell::downloads {
namespace {

constexpr std::string_view kSuffix = ".manifest.json";

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

base::Result<std::vector<ManifestFileEntry>> ListManifests() { return ListManifests(ManifestsDir()); }

base::Result<std::vector<ManifestFileEntry>> ListManifests(const std::string& dir) {
  DIR* listing = opendir(dir.c_str());
  if (!listing) return base::Fail("Failed to read manifest dir " + dir + ": " + base::OsErrorText(errno));
  std::vector<ManifestFileEntry> out;
  for (;;) {
    // readdir answers null both at the end and on an error, and it leaves errno alone at the end.
    // Clearing errno before each call is what lets the two be told apart.
    errno = 0;
    dirent* entry = readdir(listing);
    if (!entry) {
      if (errno != 0) {
        // Saved first, because closedir may overwrite errno.
        const int error = errno;
        closedir(listing);
        return base::Fail("Failed to read manifest dir entry: " + base::OsErrorText(error));
      }
      break;
    }
    const std::string_view file = entry->d_name;
    // The size test also drops a file called just ".manifest.json": its name would be empty, and
    // all_of accepts an empty range.
    if (file.size() <= kSuffix.size() || !file.ends_with(kSuffix) || !base::IsValidUtf8(file)) continue;
    const std::string_view name = file.substr(0, file.size() - kSuffix.size());
    if (!std::all_of(name.begin(), name.end(), IsNameChar)) continue;
    std::string path = platform::JoinPath(dir, file);
    struct stat st{};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({std::string(name), std::move(path)});
  }
  closedir(listing);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace qm::shell::downloads
