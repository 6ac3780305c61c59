// Compact JSON text of the shell's records: no white space between tokens,
// members in insertion order, characters outside ASCII as UTF-8. Invalid
// UTF-8 in a text becomes U+FFFD; writing never throws.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qm::shell::base {

// Objects keep their members in the order they were added.
using Json = nlohmann::ordered_json;

std::string CompactJson(const Json& value);

// A JSON string of `text` with invalid UTF-8 replaced by U+FFFD.
Json JsonText(std::string_view text);

}  // namespace qm::shell::base
