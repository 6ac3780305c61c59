// The featured rows and the built-in sound and icon lists, read from their
// cache files in the AI cache folder. Every fault of a file (missing, not
// UTF-8, a byte-order mark, a wrong shape) gives nothing; nothing is logged.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "shell/base/Json.h"
#include "shell/base/JsonReader.h"
#include "shell/base/Result.h"
#include "shell/services/Records.h"

namespace qm::shell::ai_catalog {

inline constexpr const char* kFeaturedRowsFile = "featured_rows.online.json";
inline constexpr const char* kBuiltinIconsFile = "builtin_icons.online.json";
inline constexpr const char* kBuiltinSoundsFile = "builtin_sounds.online.json";

// Preset name -> URL.
using BuiltinList = std::unordered_map<std::string, std::string>;

// An array of {"id", "title", "keys"} objects, each member exactly once
// (others skipped); the error is the JSON reader's sentence.
base::Result<std::vector<services::FeaturedRow>> ReadFeaturedRows(const base::JsonView& value);
std::optional<std::vector<services::FeaturedRow>> ParseFeaturedRows(std::string text);
std::optional<std::vector<services::FeaturedRow>> LoadFeaturedRows(const std::optional<std::string>& cache_dir);

// An object whose every value is a string; a repeated name keeps its later
// value.
std::optional<BuiltinList> ParseBuiltinList(const std::string& text);
std::optional<BuiltinList> LoadBuiltinSounds(const std::optional<std::string>& cache_dir);
std::optional<BuiltinList> LoadBuiltinIcons(const std::optional<std::string>& cache_dir);

// null, or an object of the entries (in the map's order).
base::Json BuiltinListJson(const std::optional<BuiltinList>& list);
// null, or the rows as an array.
base::Json FeaturedRowsJson(const std::optional<std::vector<services::FeaturedRow>>& rows);

}  // namespace qm::shell::ai_catalog
