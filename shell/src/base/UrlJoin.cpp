#include "shell/base/UrlJoin.h"

#include <string>

#include "shell/base/Utf8.h"

namespace qm::shell::base {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Url::Parse's input clean-up: C0 controls and spaces off both ends, tabs
// and newlines removed.
std::string Clean(std::string_view raw) {
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) {
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') out.push_back(raw[i]);
  }
  return out;
}

bool HasScheme(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0])) return false;
  for (char c : s) {
    if (c == ':') return true;
    if (!(IsAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  }
  return false;
}

std::string Authority(const Url& base) {
  std::string out = base.scheme();
  out += ':';
  if (!base.host()) return out;
  out += "//";
  if (!base.username().empty() || !base.password().empty()) {
    out += base.username();
    if (!base.password().empty()) out.append(":").append(base.password());
    out += "@";
  }
  out += *base.host();
  if (base.port()) out.append(":").append(std::to_string(*base.port()));
  return out;
}

}  // namespace

std::optional<Url> ResolveUrl(const Url& base, std::string_view raw) {
  if (auto absolute = Url::Parse(raw)) return absolute;
  const std::string ref = Clean(ToValidUtf8(raw));
  if (HasScheme(ref)) return std::nullopt;
  const bool special = base.special();
  auto slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  std::string href = base.Href();
  if (base.fragment()) href.resize(href.size() - base.fragment()->size() - 1);
  if (ref.empty()) return Url::Parse(href);
  if (ref[0] == '#') return Url::Parse(href + ref);
  if (base.has_opaque_path()) return std::nullopt;
  if (ref.size() >= 2 && slash(ref[0]) && slash(ref[1])) {
    std::string out = base.scheme();
    out += ':';
    return Url::Parse(out.append(ref));
  }
  const std::string authority = Authority(base);
  if (slash(ref[0])) return Url::Parse(authority + ref);
  if (ref[0] == '?') return Url::Parse(authority + base.path() + ref);
  std::string path;
  const auto& segments = base.path_segments();
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) path.append("/").append(segments[i]);
  return Url::Parse(authority + path + '/' + ref);
}

}  // namespace qm::shell::base
