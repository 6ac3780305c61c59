// Strict JSON reading for the shell's record files (catalogs, manifests,
// settings). On top of the JSON grammar it keeps what a plain parse loses:
// a repeated key in one object is seen (refused at once, refused when a
// record reads it, or the later one wins), a leading byte-order mark can be
// refused, nothing but white space may follow the value, nesting is bounded,
// and every error names its line and column (1-based; the column counts
// bytes). Numbers keep their token kind: 1.0 and 1e3 are floating point,
// never integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/base/Result.h"

namespace qm::shell::base {

// The tree read from a file (member order is not kept).
using JsonValue = nlohmann::json;

enum class RepeatedKeys {
  kRefuse,      // the text does not parse
  kRefuseRead,  // reading that member through JsonView fails; others pass
  kLaterWins,   // the later member replaces the earlier one
};

struct JsonReadOptions {
  RepeatedKeys repeated_keys = RepeatedKeys::kRefuse;
  bool allow_bom = false;  // skip a leading UTF-8 byte-order mark
  std::size_t max_depth = 128;
};

struct JsonReadError {
  std::size_t line = 0;
  std::size_t column = 0;
  std::string message;  // without the position
  // "<message> at line <line>, column <column>".
  std::string Text() const;
};

// A member path: object keys and array indices (decimal) from the root.
using JsonPath = std::vector<std::string>;

class JsonDocument {
 public:
  // Reads `text` as one JSON value. On failure the error is also stored in
  // `*error` when given.
  static Result<JsonDocument> Read(std::string text, const JsonReadOptions& options = {},
                                   JsonReadError* error = nullptr);

  const JsonValue& root() const { return state_->root; }
  // Whether the object at `path` held `key` more than once (kRefuseRead).
  bool Repeated(const JsonPath& path, std::string_view key) const;
  // Line and column just after the value at `path` (of its last occurrence
  // when its key repeats); line 0 when there is no such value.
  JsonReadError ErrorAt(const JsonPath& path, std::string message) const;

 private:
  struct State {
    std::string text;
    JsonValue root;
    JsonReadOptions options;
    std::set<JsonPath> repeated;  // object path + key
  };
  std::shared_ptr<const State> state_;
};

// A value of a document with its path, for reading records field by field.
// Every failure is a sentence in the JSON reader's words with the value's
// line and column: "invalid type: string, expected u32 at line 3, column 14".
class JsonView {
 public:
  explicit JsonView(const JsonDocument& document);

  const JsonValue& value() const { return *value_; }
  const JsonPath& path() const { return path_; }

  // The member `key` of this object; nothing when it is absent. A member
  // whose key was repeated (kRefuseRead) fails.
  Result<std::optional<JsonView>> Member(std::string_view key) const;
  // As Member, but an absent member fails with "missing field `key`".
  Result<JsonView> Required(std::string_view key) const;

  // This value as an object, or as an array of its elements.
  Status ExpectObject() const;
  Result<std::vector<JsonView>> Elements() const;

  Result<std::string> String() const;
  Result<std::vector<std::string>> StringList() const;
  // An integer token in the type's range.
  Result<std::uint32_t> U32() const;
  Result<std::uint64_t> U64() const;
  Result<std::int64_t> I64() const;
  // Any number token.
  Result<double> Number() const;

  // `message` with this value's position.
  std::string ErrorText(std::string message) const;

 private:
  JsonView(const JsonDocument* document, const JsonValue* value, JsonPath path)
      : document_(document), value_(value), path_(std::move(path)) {}
  Error TypeError(std::string_view expected) const;

  const JsonDocument* document_;
  const JsonValue* value_;
  JsonPath path_;
};

}  // namespace qm::shell::base
