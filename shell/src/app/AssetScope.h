// The library files the page may show through the asset scheme
// (quillmere-asset://localhost/<percent-encoded absolute path>): only files
// below one of the scope's folders once both are resolved with realpath, so
// "..", symbolic links and the folders' own parents stay out. The scope
// starts with the library's icon folder; setup adds more at start.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/Result.h"

namespace qm::shell::app {

class AssetScope {
 public:
  explicit AssetScope(std::vector<std::string> roots);

  // Adds `folder` (with everything below it).
  void Allow(std::string folder);
  std::vector<std::string> roots() const;

  // The real path of the file that `encoded_path` (the URL's path, still
  // percent-encoded) names, or why it is refused.
  base::Result<std::string> Resolve(std::string_view encoded_path) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> roots_;
};

// Percent-decoding; nothing for a "%" not followed by two hex digits or a
// decoded NUL.
std::optional<std::string> PercentDecode(std::string_view text);
// The asset scheme's address of an absolute path: every byte but the
// unreserved characters and "/" percent-encoded.
std::string AssetUrl(std::string_view path);

}  // namespace qm::shell::app
