/*
 * Parses absolute URLs into encoded parts, joins the parts back into text, and converts
 * form-encoded data, much as the WHATWG URL Standard describes. Url::Parse strips the input, takes
 * off scheme, fragment and query, then follows one of three routes: file URLs, URLs with an
 * authority, and the rest, whose path is a segment list or one opaque string. Host and path are
 * normalised on the way in, so Href and Origin only join stored parts and encode nothing. A
 * rejected scheme, host or port makes the whole parse return nothing.
 */
#include "shell/base/Url.h"

#include <array>
#include <cstdio>

#include "shell/base/Utf8.h"

namespace qm::shell::base {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a hex digit. Setting bit 0x20 folds upper case to lower: 'B' becomes 'b' and gives 11.
int HexValue(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets are layers, so the order of the tests matters: each early return closes the set it
// names, and later lines add characters only for the sets still open. Fragment leaves before '#'
// is added, and Userinfo has everything in Path plus the delimiters on the last line. '%' is in no
// set, so an existing escape such as "%20" passes through Encode unchanged.
bool InSet(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == Set::C0) return false;
  if (c == ' ' || c == '"' || c == '<' || c == '>') return true;
  if (set == Set::Fragment) return c == '`';
  if (c == '#') return true;
  if (set == Set::Query) return false;
  if (set == Set::SpecialQuery) return c == '\'';
  if (c == '?' || c == '^' || c == '`' || c == '{' || c == '}') return true;
  if (set == Set::Path) return false;
  return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') || c == '|';
}

std::string Encode(std::string_view s, Set set) {
  std::string out;
  for (unsigned char c : s) {
    if (InSet(c, set)) {
      // Room for '%', two digits and the terminator.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands: "%41" becomes 'A', while "%4"
    // and "%zz" stay.
    if (s[i] == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool ForbiddenHostChar(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool ForbiddenDomainChar(unsigned char c) {
  return ForbiddenHostChar(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// One IPv4 part: decimal, 0x hexadecimal or 0 octal.
std::optional<std::uint64_t> Ipv4Number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // Reached when the part was just "0x", which counts as zero. A lone "0" stays decimal.
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    int d;
    if (radix == 16 && IsHex(c)) d = HexValue(c);
    else if (radix == 10 && IsDigit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * radix + d;
    // The clamp keeps v from wrapping on long digit strings, yet leaves it above 2^32, the largest
    // limit ParseIpv4 applies.
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // stays too large
  }
  return v;
}

// Returns at least one part, so callers may use back() unchecked. "1.2." gives "1", "2" and an
// empty part. The parts are views into `s`.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool EndsInANumber(std::string_view host) {
  auto parts = SplitDots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return Ipv4Number(last).has_value();
}

std::optional<std::string> ParseIpv4(std::string_view host) {
  auto parts = SplitDots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = Ipv4Number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// Takes the address without its brackets and returns it with them. `piece` is the next of the
// eight 16-bit pieces to fill; `compress` is the index just after a "::", or -1 when there was
// none. A "::" steps `piece` over one zero piece, and a second one is refused.
std::optional<std::string> ParseIpv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t i = 0;
  if (i < in.size() && in[i] == ':') {
    if (i + 1 >= in.size() || in[i + 1] != ':') return std::nullopt;
    i += 2;
    compress = ++piece;
  }
  while (i < in.size()) {
    if (piece == 8) return std::nullopt;
    if (in[i] == ':') {
      if (compress != -1) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && i < in.size() && IsHex(in[i])) {
      value = value * 16 + HexValue(in[i]);
      ++i;
      ++length;
    }
    if (i < in.size() && in[i] == '.') {
      if (length == 0) return std::nullopt;
      // These digits were read as hex; go back and read them again as dotted decimal. That form
      // fills two pieces, so at most six may come before it.
      i -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (i < in.size()) {
        int v4 = -1;
        if (seen > 0) {
          if (in[i] == '.' && seen < 4) ++i;
          else return std::nullopt;
        }
        if (i >= in.size() || !IsDigit(in[i])) return std::nullopt;
        while (i < in.size() && IsDigit(in[i])) {
          int n = in[i] - '0';
          // A part that is already 0 takes no further digit, so "01" is refused.
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return std::nullopt;
          ++i;
        }
        // Two decimal parts share a piece: 192 then 168 gives 0xC0 * 0x100 + 0xA8 = 0xC0A8.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (i < in.size() && in[i] == ':') {
      ++i;
      // A single colon at the end promises a piece that is not there. In "1::" the second colon
      // follows, and the top of the loop handles it.
      if (i >= in.size()) return std::nullopt;
    } else if (i < in.size()) {
      return std::nullopt;
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces after "::" to the end, leaving zeros in the gap. For "1::2", compress is 2
    // and piece is 3, so one swap carries the 2 from a[2] to a[7].
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int s = 0; s < 8;) {
    int e = s;
    while (e < 8 && a[e] == 0) ++e;
    if (e - s > best_len) {
      best = s;
      best_len = e - s;
    }
    s = e == s ? s + 1 : e;
  }
  std::string out = "[";
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      // A piece before the run has already written one ':', so only a run at the start needs both.
      // The loop's own ++k completes the skip.
      out += k == 0 ? "::" : ":";
      k += best_len - 1;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", a[k]);
    out += buf;
    if (k != 7) out += ':';
  }
  return out + "]";
}

std::optional<std::string> ParseHost(std::string_view in, bool special) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']') return std::nullopt;
    return ParseIpv6(in.substr(1, in.size() - 2));
  }
  // Hosts of other schemes are opaque: case and escapes are kept, so "Foo%41" stays as written.
  if (!special) {
    for (unsigned char c : in) {
      if (ForbiddenHostChar(c)) return std::nullopt;
    }
    return Encode(in, Set::C0);
  }
  // Decoding comes before the checks, so "%2F" is refused just as '/' would be. A '%' still
  // present afterwards is refused too, as are non-ASCII bytes.
  std::string domain = PercentDecode(in);
  for (char& c : domain) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || ForbiddenDomainChar(u)) return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (domain.empty()) return std::nullopt;
  if (EndsInANumber(domain)) return ParseIpv4(domain);
  return domain;
}

bool SingleDot(std::string_view s) { return s == "." || EqualsIgnoringAsciiCase(s, "%2e"); }
bool DoubleDot(std::string_view s) {
  return s == ".." || EqualsIgnoringAsciiCase(s, ".%2e") || EqualsIgnoringAsciiCase(s, "%2e.") ||
         EqualsIgnoringAsciiCase(s, "%2e%2e");
}

// `path` is what follows the authority (or the scheme) up to '?' or '#'.
std::vector<std::string> ParseSegments(std::string_view path, bool special) {
  std::vector<std::string> segments;
  auto sep = [special](char c) { return c == '/' || (special && c == '\\'); };
  if (path.empty()) {
    // A special URL has at least "/" as its path; other schemes may have an empty one.
    if (special) segments.emplace_back();
    return segments;
  }
  std::size_t i = sep(path[0]) ? 1 : 0;
  for (;;) {
    std::size_t e = i;
    while (e < path.size() && !sep(path[e])) ++e;
    const std::string_view seg = path.substr(i, e - i);
    const bool last = e >= path.size();
    if (DoubleDot(seg)) {
      // At the root there is nothing to remove and ".." is simply dropped. As the last segment it
      // leaves an empty one behind, so "/a/b/.." becomes "/a/".
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (SingleDot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(Encode(seg, Set::Path));
    }
    if (last) break;
    i = e + 1;
  }
  return segments;
}

}  // namespace

bool IsSpecialScheme(std::string_view s) {
  return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

std::optional<std::uint16_t> DefaultPort(std::string_view s) {
  if (s == "ftp") return 21;
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  return std::nullopt;
}

std::optional<Url> Url::Parse(std::string_view raw) {
  std::string text = ToValidUtf8(raw);
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  std::string in;
  // Tabs and line breaks go wherever they stand, even inside the scheme, so this has to precede
  // the splitting.
  for (std::size_t i = b; i < e; ++i) {
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') in.push_back(text[i]);
  }

  Url url;
  if (in.empty() || !IsAlpha(in[0])) return std::nullopt;
  std::size_t i = 0;
  while (i < in.size() && (IsAlpha(in[i]) || IsDigit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) ++i;
  if (i >= in.size() || in[i] != ':') return std::nullopt;
  url.scheme_ = AsciiLower(std::string_view(in).substr(0, i));
  std::string_view rest = std::string_view(in).substr(i + 1);
  const bool special = url.special();
  auto slash = [special](char c) { return c == '/' || (special && c == '\\'); };

  // Query and fragment come off the end first.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment_ = Encode(rest.substr(hash + 1), Set::Fragment);
    rest = rest.substr(0, hash);
  }
  std::size_t question = rest.find('?');
  // A bare '?' sets an empty query, which differs from no query: Href writes the '?' back.
  if (question != std::string_view::npos) {
    url.query_ = Encode(rest.substr(question + 1), special ? Set::SpecialQuery : Set::Query);
    rest = rest.substr(0, question);
  }

  const bool two_slashes = rest.size() >= 2 && slash(rest[0]) && slash(rest[1]);
  if (url.scheme_ == "file") {
    url.host_ = "";
    if (two_slashes) {
      rest.remove_prefix(2);
      std::size_t end = 0;
      while (end < rest.size() && !slash(rest[end])) ++end;
      std::string_view authority = rest.substr(0, end);
      // A drive such as "C:" is not a host. It stays in `rest` and becomes the first path segment.
      const bool drive = authority.size() == 2 && IsAlpha(authority[0]) && (authority[1] == ':' || authority[1] == '|');
      if (!authority.empty() && !drive) {
        auto host = ParseHost(authority, true);
        if (!host) return std::nullopt;
        // ParseHost has lower-cased the name, so "LOCALHOST" is dropped as well.
        url.host_ = *host == "localhost" ? "" : *host;
        rest.remove_prefix(end);
      }
    }
    url.segments_ = ParseSegments(rest, true);
    return url;
  }

  if (special || two_slashes) {
    if (special) {
      while (!rest.empty() && slash(rest[0])) rest.remove_prefix(1);
    } else {
      rest.remove_prefix(2);
    }
    std::size_t end = 0;
    while (end < rest.size() && !slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    // The last '@' ends the credentials, and earlier ones are encoded: "a@b@host" has the username
    // "a%40b". Within the credentials the first ':' starts the password.
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view credentials = authority.substr(0, at);
      std::size_t colon = credentials.find(':');
      url.username_ = Encode(credentials.substr(0, colon), Set::Userinfo);
      if (colon != std::string_view::npos) url.password_ = Encode(credentials.substr(colon + 1), Set::Userinfo);
      authority = authority.substr(at + 1);
      if (authority.empty()) return std::nullopt;
    }
    std::string_view host_text = authority;
    std::size_t bracket = authority.rfind(']');
    std::size_t colon = authority.rfind(':');
    // A colon inside brackets belongs to the IPv6 address: in "[::1]" the ']' comes after the last
    // colon, so no port is split off.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      host_text = authority.substr(0, colon);
      std::string_view port = authority.substr(colon + 1);
      if (!port.empty()) {
        std::uint32_t value = 0;
        for (char c : port) {
          if (!IsDigit(c)) return std::nullopt;
          value = value * 10 + static_cast<std::uint32_t>(c - '0');
          // Checked after each digit, so value cannot overflow however long the port is.
          if (value > 65535) return std::nullopt;
        }
        if (DefaultPort(url.scheme_) != value) url.port_ = static_cast<std::uint16_t>(value);
      }
    }
    if (host_text.empty()) {
      if (special || url.port_ || !url.username_.empty() || !url.password_.empty()) return std::nullopt;
      url.host_ = "";
    } else {
      url.host_ = ParseHost(host_text, special);
      if (!url.host_) return std::nullopt;
    }
    url.segments_ = ParseSegments(rest, special);
    return url;
  }

  if (!rest.empty() && rest[0] == '/') {
    url.segments_ = ParseSegments(rest, false);
    return url;
  }
  // Without a leading slash, as in "mailto:a@b", the path stays one string and its dot segments
  // are not resolved.
  url.opaque_path_ = Encode(rest, Set::C0);
  return url;
}

std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& s : segments_) out += "/" + s;
  return out;
}

std::string Url::Href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += *host_;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::Origin() const {
  if (scheme_ == "blob") {
    auto inner = Parse(path());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->Origin();
    return "null";
  }
  if (!special() || scheme_ == "file" || !host_) return "null";
  std::string out = scheme_ + "://" + *host_;
  if (port_) {
    out += ':';
    out += std::to_string(*port_);
  }
  return out;
}

// ASCII letters, digits and "*-._" pass through. The rest is escaped byte by byte, with '+' for a
// space: "a b&c" becomes "a+b%26c".
std::string FormUrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c)) || c == '*' || c == '-' || c == '.' ||
        c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseFormUrlEncoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto decode = [](std::string_view part) {
    std::string plus(part);
    // Done before percent-decoding, so that an escaped plus, "%2B", still comes out as '+'.
    for (char& c : plus) {
      if (c == '+') c = ' ';
    }
    return ToValidUtf8(PercentDecode(plus));
  };
  // Splitting precedes decoding, so "%26" or "%3D" inside a value does not separate anything. Only
  // the first '=' counts: "a=b=c" gives "a" and "b=c", and "a" alone gets an empty value. Order
  // and duplicate names are kept.
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.emplace_back(decode(name), decode(value));
  }
  return out;
}

}  // namespace qm::shell::base
