// Lookup rules over names, packed parameter texts, library paths, JSON
// members, URLs and folder listings, shared by the catalog, preset, scene and
// file-voice code. Pure functions of their input; none logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/Json.h"
#include "shell/base/Utf8.h"
#include "shell/paths/AppDirs.h"

namespace qm::shell::paths {

// Lower-cased, every run of characters other than ASCII letters and digits
// made one "-", "-" trimmed at both ends: "Deep Voice (Male) #2" ->
// "deep-voice-male-2".
std::string SlugifyName(std::string_view name);

struct NumberList {
  std::uint32_t first = 0;
  std::int32_t second = 0;
  std::string rest;
  bool operator==(const NumberList&) const = default;
};
// "12,-3,rest": an unsigned and a signed 32-bit decimal number (optional
// leading "+"; "-" on the second only) and the untouched rest after the
// second comma.
std::optional<NumberList> ParseNumberList(std::string_view text);

// `relative` ("\" or "/" separated) below dirs.library_dir; nothing when it is
// blank or has an empty, ".", ".." or ":"-holding component.
std::optional<std::string> ResolveLibraryRelativePath(const AppDirs& dirs, std::string_view relative);

// The member `key` of an object when it is a string that is not blank,
// trimmed.
template <class JsonValue>
std::optional<std::string> JsonStringField(const JsonValue& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->template get_ref<const typename JsonValue::string_t&>();
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The file name a URL (its last path segment, not decoded) or a path names.
std::optional<std::string> UrlFileName(const std::optional<std::string>& text);

// Scene files (extension "mp3") and icon files ("svg", "png") of `folder`,
// ASCII case ignored, full paths in listing order.
std::vector<std::string> ListMp3Files(const std::string& folder);
std::vector<std::string> ListPngFiles(const std::string& folder);

}  // namespace qm::shell::paths
