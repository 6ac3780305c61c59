// Absolute URLs by the WHATWG URL standard, the subset the shell needs:
// scheme, special schemes and their default ports, credentials, hosts
// (domains, IPv4, IPv6, opaque hosts), port, hierarchical path segments or an
// opaque path, query, fragment, serialisation and origin. No relative
// resolution against a base. Domains must be ASCII after percent-decoding
// (no IDNA mapping); such a URL does not parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::shell::base {

// ftp, file, http, https, ws, wss.
bool IsSpecialScheme(std::string_view scheme);
// 21, 80, 443, 80, 443 for ftp, http, https, ws, wss; none otherwise.
std::optional<std::uint16_t> DefaultPort(std::string_view scheme);

class Url {
 public:
  // Parses `input` as an absolute URL; nothing when it is not one. Invalid
  // UTF-8 counts as U+FFFD.
  static std::optional<Url> Parse(std::string_view input);

  const std::string& scheme() const { return scheme_; }  // lower case, no ':'
  bool special() const { return IsSpecialScheme(scheme_); }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // Serialised host (IPv6 in brackets); absent for a URL without authority.
  const std::optional<std::string>& host() const { return host_; }
  // The port; absent when none was given or it is the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // A URL that cannot be a base (mailto:x) has an opaque path instead of
  // segments.
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  const std::string& opaque_path() const { return *opaque_path_; }
  const std::vector<std::string>& path_segments() const { return segments_; }
  std::string path() const;
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  std::string Href() const;
  // "scheme://host[:port]" for the special schemes but file; a blob: URL's
  // inner http(s) origin; "null" otherwise.
  std::string Origin() const;

 private:
  std::string scheme_, username_, password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::optional<std::string> opaque_path_;
  std::vector<std::string> segments_;
  std::optional<std::string> query_, fragment_;
};

// application/x-www-form-urlencoded, as the URL standard serialises a name
// or value: ASCII letters, digits and "*-._" stay, a blank becomes "+",
// every other byte "%XX" (upper-case hex).
std::string FormUrlEncode(std::string_view text);

// The name-value pairs of a form-urlencoded text in order: split at "&",
// empty pieces skipped, each split at its first "=" (none: an empty value),
// "+" a blank, percent-escapes decoded, invalid UTF-8 as U+FFFD.
std::vector<std::pair<std::string, std::string>> ParseFormUrlEncoded(std::string_view text);

}  // namespace qm::shell::base
