// Internal: the name rules the preset and scene listings share.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/Utf8.h"

namespace qm::shell::engine::realtime {

// The last component without its extension (the listings take only names
// with a three-letter extension after a dot that does not begin the name).
inline std::string_view RawFileStem(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

// The stem as text; "" when it is not valid UTF-8.
inline std::string FileStemText(std::string_view path) {
  const std::string_view stem = RawFileStem(path);
  return base::IsValidUtf8(stem) ? std::string(stem) : std::string();
}

// Stable sort by the stems with ASCII letters lowered, bytewise.
inline void SortByStem(std::vector<std::string>& paths) {
  std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return base::AsciiLower(RawFileStem(a)) < base::AsciiLower(RawFileStem(b));
  });
}

}  // namespace qm::shell::engine::realtime
