// Resolving a URL reference against an absolute base URL by the WHATWG URL
// standard's rules (the part Url::Parse leaves out): "//host/x" keeps the
// scheme, "/x" the authority, "?q" the path, "#f" everything before it, and
// a plain path replaces the base's last segment, "." and ".." resolved.
#pragma once

#include <optional>
#include <string_view>

#include "shell/base/Url.h"

namespace qm::shell::base {

// `reference` itself when it parses as an absolute URL; otherwise resolved
// against `base`. Nothing when the result is not a valid URL or `base`
// cannot be a base (an opaque path such as mailto:x) for that reference.
std::optional<Url> ResolveUrl(const Url& base, std::string_view reference);

}  // namespace qm::shell::base
