/*
 * Applies small text rules to names, packed parameters, library paths and URLs, and filters folder
 * listings by extension. Input that breaks a rule gives no value, an empty text or an empty list,
 * so callers have to check for that. Path and URL handling turns "\" into "/" before splitting,
 * and file names are matched by their last extension.
 */
#include "shell/paths/Lookup.h"

#include <dirent.h>

#include <limits>

#include "platform/Paths.h"
#include "platform/Text.h"
#include "shell/base/Url.h"

namespace qm::shell::paths {
namespace {

// Upper-case letters fail this test, so the caller has to lower them first.
bool IsAsciiAlnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Parses into 64 bits and narrows to T only after a range check. The sign is applied before that
// check, so "-2147483648" fits a signed 32-bit T while "2147483648" does not. A lone sign is
// refused, and so is "-" when it is not allowed, since it then reaches the digit test.
template <class T>
std::optional<T> ParseDecimal(std::string_view text, bool allow_minus) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Stopping at each digit keeps the next multiplication by ten far from overflow, however long
    // the text is.
    if (value > 4294967296LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      value > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return static_cast<T>(value);
}

std::optional<std::string_view> Extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

template <class Keep>
std::vector<std::string> ListByExtension(const std::string& folder, Keep keep) {
  std::vector<std::string> out;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return out;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto ext = Extension(name);
    // Both kinds of caller want three-byte extensions, so others are dropped early; a new
    // extension of another length would need this changed.
    if (!ext || ext->size() != 3 || !base::IsValidUtf8(*ext)) continue;
    if (keep(base::AsciiLower(*ext))) out.push_back(platform::JoinPath(folder, name));
  }
  closedir(dir);
  return out;
}

}  // namespace

std::string SlugifyName(std::string_view name) {
  // Only two characters outside ASCII have a lower-case mapping that holds an
  // ASCII letter: U+0130 (to "i" and U+0307) and U+212A (to "k"). Every
  // other character outside ASCII maps to characters outside ASCII.
  std::string out;
  bool in_run = false;
  // Writes one "-" for a whole run; the flag stays set until a letter or digit clears it.
  auto other = [&] {
    if (!in_run) out.push_back('-');
    in_run = true;
  };
  auto letter = [&](char c) {
    out.push_back(c);
    in_run = false;
  };
  for (char16_t u : platform::WideFromUtf8(name)) {
    char32_t c = u;
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if (IsAsciiAlnum(c)) {
      letter(static_cast<char>(c));
    } else if (c == 0x0130) {
      letter('i');
      // The combining mark starts a run of its own, so U+0130 followed by "x" gives "i-x".
      other();  // U+0307
    } else if (c == 0x212A) {
      letter('k');
    } else {
      other();  // a surrogate pair is one run as well
    }
  }
  std::size_t b = out.find_first_not_of('-');
  // A name without letters or digits leaves only "-" or nothing, and its slug is empty.
  if (b == std::string::npos) return std::string();
  std::size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

std::optional<NumberList> ParseNumberList(std::string_view text) {
  std::size_t c1 = text.find(',');
  if (c1 == std::string_view::npos) return std::nullopt;
  std::size_t c2 = text.find(',', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  auto first = ParseDecimal<std::uint32_t>(text.substr(0, c1), false);
  // In "12,-3,rest" the commas are at 2 and 5, so this takes 5 - 2 - 1 = 2 characters, "-3". Later
  // commas stay in the rest.
  auto second = ParseDecimal<std::int32_t>(text.substr(c1 + 1, c2 - c1 - 1), true);
  if (!first || !second) return std::nullopt;
  return NumberList{*first, *second, std::string(text.substr(c2 + 1))};
}

// Works on text only; whether the resulting file exists is left to the caller.
std::optional<std::string> ResolveLibraryRelativePath(const AppDirs& dirs, std::string_view relative) {
  std::string copy(relative);
  for (char& c : copy) {
    if (c == '\\') c = '/';
  }
  if (base::IsBlank(copy)) return std::nullopt;
  std::string out = dirs.library_dir;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = copy.find('/', start);
    std::string_view part = std::string_view(copy).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Each part is checked before it is joined. A leading or trailing slash makes an empty part,
    // so "/a" and "a/" are both refused, and "a\..\b" fails on its middle part.
    if (part.empty() || part == "." || part == ".." || part.find(':') != std::string_view::npos) return std::nullopt;
    out = platform::JoinPath(out, part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

std::optional<std::string> UrlFileName(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = base::TrimSpace(*text);
  if (trimmed.empty()) return std::nullopt;
  if (auto url = base::Url::Parse(trimmed)) {
    if (url->has_opaque_path() || url->path_segments().empty()) return std::nullopt;
    const std::string& last = url->path_segments().back();
    // An empty last segment, as in a URL ending in "/", names no file.
    if (last.empty()) return std::nullopt;
    return last;
  }
  std::string path(trimmed);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::optional<std::string> name;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // The last part that is neither empty nor "." wins, so "a/b/./" gives "b". ".." is kept as a
    // candidate so that "a/.." is refused below instead of giving "a".
    if (!part.empty() && part != ".") name = part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!name || *name == ".." || !base::IsValidUtf8(*name)) return std::nullopt;
  return name;
}

std::vector<std::string> ListMp3Files(const std::string& folder) {
  return ListByExtension(folder, [](const std::string& ext) { return ext == "mp3"; });
}

std::vector<std::string> ListPngFiles(const std::string& folder) {
  return ListByExtension(folder, [](const std::string& ext) { return ext == "svg" || ext == "png"; });
}

}  // namespace qm::shell::paths
