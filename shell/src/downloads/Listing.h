// Small rules shared by the listings of local content (scenes, presets,
// soundboard files): where scene sounds lie, a path's name and display
// text, the order of entries and the compact name key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::shell::downloads {

// <base>/sound/scene.
std::string SceneSoundDir(const std::string& base);

// The last component; "" when there is none (a root, or a path ending in
// "..") or it is not valid UTF-8.
std::string PathFileNameString(std::string_view path);

// `path` below `base` (component by component) as text relative to `base`;
// otherwise the whole path. Invalid UTF-8 becomes U+FFFD.
std::string RelativePathString(std::string_view base, std::string_view path);

// Whether a's file name sorts before b's, ASCII letters compared as lower
// case, bytewise otherwise.
bool CompareFileNames(std::string_view a, std::string_view b);
// Stable sort by CompareFileNames.
void SortLocalEntries(std::vector<std::string>& paths);

// The name key: white space (Unicode White_Space), "-" and "_" dropped,
// every other character replaced by its full Unicode lower-case form.
std::string CollectChars(std::string_view text);

}  // namespace qm::shell::downloads
