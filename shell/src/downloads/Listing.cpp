/*
 * Works on path text and names without touching the file system. Components cuts a path into
 * parts, and the file name and relative path functions build on it, so doubled slashes and "."
 * parts make no difference to them. Sorting compares the file names found that way. CollectChars
 * stands apart and reduces a name to a key by walking its UTF-16 form.
 */
#include "shell/downloads/Listing.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>

#include "platform/Paths.h"
#include "platform/Text.h"
#include "shell/base/Utf8.h"

namespace qm::shell::downloads {
namespace {

// Components without empty and "." parts; a leading "/" is kept as one.
std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path[0] == '/') out.push_back("/");
  std::size_t start = 0;
  // The bound includes size() so that the text after the last slash is also visited; after a
  // trailing slash it is empty and dropped. "/a//b/" gives "/", "a", "b".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string SceneSoundDir(const std::string& base) { return platform::JoinPath(base, "sound/scene"); }

std::string PathFileNameString(std::string_view path) {
  auto parts = Components(path);
  if (parts.empty()) return std::string();
  std::string_view last = parts.back();
  if (last == "/" || last == ".." || !base::IsValidUtf8(last)) return std::string();
  return std::string(last);
}

std::string RelativePathString(std::string_view base_path, std::string_view path) {
  const auto base_parts = Components(base_path);
  const auto parts = Components(path);
  // Whole components are compared, so "/a/bc" is not below "/a/b". Equal paths match too and give
  // an empty text.
  if (parts.size() >= base_parts.size() && std::equal(base_parts.begin(), base_parts.end(), parts.begin())) {
    std::string rest;
    for (std::size_t i = base_parts.size(); i < parts.size(); ++i) {
      if (!rest.empty()) rest += '/';
      rest += parts[i];
    }
    return base::ToValidUtf8(rest);
  }
  return base::ToValidUtf8(path);
}

bool CompareFileNames(std::string_view a, std::string_view b) {
  return base::AsciiLower(PathFileNameString(a)) < base::AsciiLower(PathFileNameString(b));
}

void SortLocalEntries(std::vector<std::string>& paths) {
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string& a, const std::string& b) { return CompareFileNames(a, b); });
}

std::string CollectChars(std::string_view text) {
  const std::u16string units = platform::WideFromUtf8(text);
  std::u16string out;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(units.size());
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    // Moves i past one code point, one unit or a surrogate pair, so start to i spans exactly that
    // character.
    U16_NEXT(units.data(), i, length, c);
    if (c == '-' || c == '_' || base::IsUnicodeSpace(static_cast<char32_t>(c))) continue;
    // One character at a time: its own full lower-case form, without the
    // context rules a whole-string mapping applies.
    UChar lower[8];
    UErrorCode status = U_ZERO_ERROR;
    // Eight units leave room for growth: U+0130 becomes "i" plus a combining dot, two units.
    const std::int32_t n = u_strToLower(lower, 8, reinterpret_cast<const UChar*>(units.data()) + start, i - start, "", &status);
    if (U_SUCCESS(status) && n <= 8) {
      out.append(reinterpret_cast<const char16_t*>(lower), static_cast<std::size_t>(n));
    } else {
      // A character that cannot be mapped is kept as it stands.
      out.append(units, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  return platform::WideToUtf8(out);
}

}  // namespace qm::shell::downloads
