/*
 * Parses JSON text into a tree and reads typed fields from it with positioned errors. Read runs
 * nlohmann's event parser over an iterator that records how far it got, while BuildSax fills the
 * tree and notes repeated keys. The tree holds no positions: a JsonView carries only a path, and
 * when one of its checks fails, ErrorAt parses the kept text a second time with LocateSax to find
 * where that path's value ends. Both passes share PathSax, so they build paths and limit nesting
 * alike.
 */
#include "shell/base/JsonReader.h"

#include <iterator>
#include <limits>

namespace qm::shell::base {
namespace {

// A byte iterator that tells how far the parser has read.
class TrackedIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The parser works on copies of the iterator, so the progress is kept outside them, in the
  // caller's `*furthest`. The end iterator passes null and records nothing.
  TrackedIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
  reference operator*() const { return *at_; }
  TrackedIterator& operator++() {
    ++at_;
    if (furthest_ && at_ > *furthest_) *furthest_ = at_;
    return *this;
  }
  TrackedIterator operator++(int) {
    TrackedIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackedIterator& other) const { return at_ == other.at_; }
  bool operator!=(const TrackedIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  const char** furthest_;
};

// The position of the last byte read when `offset` bytes have been read
// (the first byte when none has).
void LineColumn(std::string_view text, std::size_t offset, JsonReadError& error) {
  if (offset > text.size()) offset = text.size();
  if (offset == 0) offset = 1;
  error.line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i + 1 < offset; ++i) {
    if (text[i] == '\n') {
      ++error.line;
      line_start = i + 1;
    }
  }
  error.column = offset - line_start;
}

// The reader's own text of a parse error: nlohmann's message without its
// "[json.exception...] parse error at line L, column C: " prefix.
std::string ParseErrorMessage(const std::string& what) {
  const std::string_view text = what;
  // The space matters: the bracketed prefix spells parse_error with an underscore and must not
  // match. If either mark is missing, the whole message is kept.
  std::size_t at = text.find("parse error");
  if (at == std::string_view::npos) return what;
  std::size_t colon = text.find(": ", at);
  if (colon == std::string_view::npos) return what;
  return std::string(text.substr(colon + 2));
}

// Walks the parse events keeping the current member path. Subclasses build
// the tree or look for one value.
class PathSax {
 public:
  using string_t = JsonValue::string_t;

  explicit PathSax(std::size_t max_depth) : max_depth_(max_depth) {}
  virtual ~PathSax() = default;

  bool null() { return Scalar(JsonValue(nullptr)); }
  bool boolean(bool v) { return Scalar(JsonValue(v)); }
  bool number_integer(JsonValue::number_integer_t v) { return Scalar(JsonValue(v)); }
  bool number_unsigned(JsonValue::number_unsigned_t v) { return Scalar(JsonValue(v)); }
  bool number_float(JsonValue::number_float_t v, const string_t&) { return Scalar(JsonValue(v)); }
  bool string(string_t& v) { return Scalar(JsonValue(std::move(v))); }
  bool binary(JsonValue::binary_t&) { return Fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return Open(false); }
  bool start_array(std::size_t) { return Open(true); }
  bool key(string_t& k) {
    // Stored before OnKey runs, so CurrentPath already ends with the new key there.
    frames_.back().key = std::move(k);
    return OnKey(frames_.back().key);
  }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // Returning false, here or from any other event, makes the parser stop and sax_parse return
    // false.
    failed_at_ = position;
    message_ = ParseErrorMessage(ex.what());
    return false;
  }

  std::optional<std::size_t> failed_at_;  // a parser error's own position
  std::string message_;

 protected:
  // One open container. An array uses index, the place of the element being read; an object uses
  // key, the last key read.
  struct Frame {
    bool array = false;
    std::size_t index = 0;
    std::string key;
  };

  // Leaves failed_at_ empty, which tells Read to place the error at the furthest byte read
  // instead.
  bool Fail(std::string message) {
    message_ = std::move(message);
    return false;
  }
  // The path of the value now being read.
  JsonPath CurrentPath() const {
    JsonPath path;
    // While the 7 in {"a":[5,{"b":7}]} is read, the frames give the path "a", "1", "b".
    for (const Frame& f : frames_) path.push_back(f.array ? std::to_string(f.index) : f.key);
    return path;
  }
  JsonPath ObjectPath() const {
    JsonPath path = CurrentPath();
    path.pop_back();
    return path;
  }
  std::size_t Depth() const { return frames_.size(); }

  virtual bool OnKey(const std::string&) { return true; }
  virtual bool OnScalar(JsonValue&& value) = 0;
  virtual bool OnOpen(bool array) = 0;
  virtual bool OnClose() = 0;  // frames_ still holds the closed container's parent path
  void Advance() {
    // Only arrays count on; in an object the next key event overwrites the old key.
    if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
  }

  std::vector<Frame> frames_;

 private:
  bool Scalar(JsonValue&& v) {
    // The index moves on only after the handler has run, so the handler sees the path of this
    // value and not of the next one.
    if (!OnScalar(std::move(v))) return false;
    Advance();
    return true;
  }
  bool Open(bool array) {
    // Checked before the container is opened: with a limit of 128, the 129th nested opening fails.
    if (frames_.size() >= max_depth_) return Fail("nesting deeper than " + std::to_string(max_depth_) + " levels");
    // OnOpen runs before the new frame is pushed, so the frames still describe the place in the
    // parent where the container belongs.
    if (!OnOpen(array)) return false;
    frames_.push_back(Frame{array, 0, {}});
    return true;
  }
  bool Close() {
    // Popped first, so that in OnClose the current path is that of the container just closed;
    // Advance then steps the parent past it.
    frames_.pop_back();
    if (!OnClose()) return false;
    Advance();
    return true;
  }

  std::size_t max_depth_;
};

class BuildSax : public PathSax {
 public:
  BuildSax(JsonValue& root, const JsonReadOptions& options, std::set<JsonPath>& repeated)
      : PathSax(options.max_depth), root_(root), options_(options), repeated_(repeated) {}

 private:
  bool OnKey(const std::string& key) override {
    // A key event comes only inside an object, and open_ gains and loses its entries together with
    // frames_, so the innermost entry is that object.
    JsonValue& object = *open_.back();
    auto it = object.find(key);
    if (it == object.end()) return true;
    switch (options_.repeated_keys) {
      case RepeatedKeys::kRefuse:
        return Fail("duplicate field `" + key + "`");
      case RepeatedKeys::kRefuseRead:
        repeated_.insert(CurrentPath());
        break;
      case RepeatedKeys::kLaterWins:
        break;
    }
    // Both kRefuseRead and kLaterWins get here, so the tree ends up with the last value; they
    // differ only in the note left in repeated_.
    object.erase(it);
    return true;
  }
  // Puts a value into the innermost open container, or makes it the root when none is open, and
  // returns its address in the tree.
  JsonValue* Place(JsonValue&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    JsonValue& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    return &(parent[frames_.back().key] = std::move(value));
  }
  bool OnScalar(JsonValue&& value) override {
    Place(std::move(value));
    return true;
  }
  bool OnOpen(bool array) override {
    open_.push_back(Place(array ? JsonValue::array() : JsonValue::object()));
    return true;
  }
  bool OnClose() override {
    open_.pop_back();
    return true;
  }

  JsonValue& root_;
  const JsonReadOptions& options_;
  std::set<JsonPath>& repeated_;
  // The open containers, outermost first, as pointers into the tree. They stay valid because a
  // container gets no new element while one of its children is still open, so the storage holding
  // that child does not move.
  std::vector<JsonValue*> open_;
};

// Finds where the value at one path ends (its last occurrence).
class LocateSax : public PathSax {
 public:
  LocateSax(const JsonPath& target, std::size_t max_depth, const char** furthest, const char* begin)
      : PathSax(max_depth), target_(target), furthest_(furthest), begin_(begin) {}
  std::optional<std::size_t> found_;

 private:
  void Check() {
    // Comparing depths first avoids building a path for each value. A later match overwrites
    // found_, which is how the last occurrence wins.
    if (Depth() == target_.size() && CurrentPath() == target_) {
      found_ = static_cast<std::size_t>(*furthest_ - begin_);
    }
  }
  bool OnScalar(JsonValue&& value) override {
    if (Depth() != target_.size() || CurrentPath() != target_) return true;
    // A string or literal ends at the furthest byte read, but a number may have one byte too many.
    // In {"a":12} the parser has read 8 bytes, including the brace, when it reports 12; stepping
    // back gives 7, the column of the 2. A number that ends the text has no such byte, and its
    // last digit prevents the step.
    const char* end = *furthest_;
    // A number is known complete only once the byte after it was read.
    if (value.is_number() && end > begin_ && std::string_view("0123456789.eE+-").find(end[-1]) == std::string_view::npos) {
      --end;
    }
    found_ = static_cast<std::size_t>(end - begin_);
    return true;
  }
  bool OnOpen(bool) override { return true; }
  bool OnClose() override {
    Check();
    return true;
  }

  const JsonPath& target_;
  const char** furthest_;
  const char* begin_;
};

std::string Describe(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::null: return "null";
    case JsonValue::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // The parser uses this type for integers written with a minus sign and number_unsigned for the
    // others. An integer too large for 64 bits arrives as floating point.
    case JsonValue::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case JsonValue::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case JsonValue::value_t::number_float: return "floating point `" + v.dump() + "`";
    case JsonValue::value_t::string: return "string " + v.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
    case JsonValue::value_t::array: return "sequence";
    case JsonValue::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

std::string JsonReadError::Text() const {
  return message + " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

Result<JsonDocument> JsonDocument::Read(std::string text, const JsonReadOptions& options, JsonReadError* error_out) {
  auto state = std::make_shared<State>();
  state->text = std::move(text);
  state->options = options;
  // The text lives in the shared state, so pointers into it stay valid when the state is handed to
  // the document.
  const std::string& t = state->text;
  JsonReadError error;
  auto fail = [&](std::size_t offset, std::string message) -> Result<JsonDocument> {
    LineColumn(t, offset, error);
    error.message = std::move(message);
    if (error_out) *error_out = error;
    return Fail(error.Text());
  };
  std::size_t start = 0;
  if (t.size() >= 3 && t.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    if (!options.allow_bom) return fail(1, "byte-order mark is not allowed");
    start = 3;
  }
  // The parser starts after the mark, so its offsets need `start` added back; columns on the first
  // line therefore count the mark's three bytes.
  const char* begin = t.data() + start;
  const char* end = t.data() + t.size();
  const char* furthest = begin;
  BuildSax sax(state->root, state->options, state->repeated);
  // The last two arguments are strict, which refuses anything but white space after the value, and
  // ignore_comments, which stays off so that comments are errors.
  const bool ok = JsonValue::sax_parse(TrackedIterator(begin, &furthest), TrackedIterator(end, nullptr), &sax,
                                       nlohmann::detail::input_format_t::json, true, false);
  if (!ok) {
    // Grammar errors carry the parser's own position. Refusals by BuildSax do not: for
    // {"a":1,"a":2} under kRefuse the furthest byte is the closing quote of the second key, so the
    // error is at column 10.
    const std::size_t at = start + (sax.failed_at_ ? *sax.failed_at_ : static_cast<std::size_t>(furthest - begin));
    return fail(at, sax.message_);
  }
  JsonDocument doc;
  doc.state_ = std::move(state);
  return doc;
}

bool JsonDocument::Repeated(const JsonPath& path, std::string_view key) const {
  if (state_->repeated.empty()) return false;
  JsonPath member = path;
  member.emplace_back(key);
  return state_->repeated.count(member) != 0;
}

JsonReadError JsonDocument::ErrorAt(const JsonPath& path, std::string message) const {
  JsonReadError error;
  error.message = std::move(message);
  const std::string& t = state_->text;
  const std::size_t start = (t.size() >= 3 && t.compare(0, 3, "\xEF\xBB\xBF") == 0) ? 3 : 0;
  const char* begin = t.data() + start;
  const char* furthest = begin;
  // Uses the depth limit of the first parse, so nesting accepted then is accepted again. Repeated
  // keys do not stop this pass, whatever the options say.
  LocateSax sax(path, state_->options.max_depth, &furthest, begin);
  JsonValue::sax_parse(TrackedIterator(begin, &furthest), TrackedIterator(t.data() + t.size(), nullptr), &sax,
                       nlohmann::detail::input_format_t::json, true, false);
  if (sax.found_) LineColumn(t, start + *sax.found_, error);
  return error;
}

// The view keeps a plain pointer to this JsonDocument object, which must outlive it and all views
// taken from it.
JsonView::JsonView(const JsonDocument& document) : document_(&document), value_(&document.root()) {}

std::string JsonView::ErrorText(std::string message) const {
  return document_->ErrorAt(path_, std::move(message)).Text();
}

Error JsonView::TypeError(std::string_view expected) const {
  return Fail(ErrorText("invalid type: " + Describe(*value_) + ", expected " + std::string(expected)));
}

Result<std::optional<JsonView>> JsonView::Member(std::string_view key) const {
  if (!value_->is_object()) return TypeError("a map");
  auto it = value_->find(key);
  // Absence is not an error here, and a member whose value is null counts as present.
  if (it == value_->end()) return std::optional<JsonView>();
  JsonPath path = path_;
  path.emplace_back(key);
  // Built before the repeat check so that the duplicate error can carry the position of the
  // member's last occurrence.
  JsonView member(document_, &*it, std::move(path));
  if (document_->Repeated(path_, key)) return Fail(member.ErrorText("duplicate field `" + std::string(key) + "`"));
  return std::optional<JsonView>(std::move(member));
}

Result<JsonView> JsonView::Required(std::string_view key) const {
  auto member = Member(key);
  if (!member) return Fail(member.error());
  // The absent member has no position, so the error points at the end of the object that lacks it.
  if (!member.value()) return Fail(ErrorText("missing field `" + std::string(key) + "`"));
  return std::move(*member.value());
}

Status JsonView::ExpectObject() const {
  if (!value_->is_object()) return TypeError("a map");
  return Done{};
}

Result<std::vector<JsonView>> JsonView::Elements() const {
  if (!value_->is_array()) return TypeError("a sequence");
  std::vector<JsonView> out;
  out.reserve(value_->size());
  for (std::size_t i = 0; i < value_->size(); ++i) {
    JsonPath path = path_;
    // Written in decimal exactly as PathSax writes an index, or ErrorAt would not find the
    // element.
    path.push_back(std::to_string(i));
    out.push_back(JsonView(document_, &(*value_)[i], std::move(path)));
  }
  return out;
}

Result<std::string> JsonView::String() const {
  if (!value_->is_string()) return TypeError("a string");
  return value_->get<std::string>();
}

Result<std::vector<std::string>> JsonView::StringList() const {
  auto elements = Elements();
  if (!elements) return Fail(elements.error());
  std::vector<std::string> out;
  for (const JsonView& e : elements.value()) {
    auto text = e.String();
    // The first element that is not a string fails the whole list with its own position: a root of
    // ["a",3] fails at column 6, the 3.
    if (!text) return Fail(text.error());
    out.push_back(std::move(text.value()));
  }
  return out;
}

Result<std::uint64_t> JsonView::U64() const {
  if (value_->is_number_unsigned()) return value_->get<std::uint64_t>();
  // is_number_integer is also true for unsigned numbers, but those have returned above, so only
  // tokens with a minus sign get here.
  if (value_->is_number_integer()) {
    return Fail(ErrorText("invalid value: " + Describe(*value_) + ", expected u64"));
  }
  return TypeError("u64");
}

Result<std::uint32_t> JsonView::U32() const {
  if (value_->is_number_unsigned()) {
    const std::uint64_t v = value_->get<std::uint64_t>();
    if (v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
  }
  // Catches both kinds of integer out of range: 4294967296 falls through from the check above, and
  // -1 comes straight here. 1.0 is a type error instead.
  if (value_->is_number_integer()) {
    return Fail(ErrorText("invalid value: " + Describe(*value_) + ", expected u32"));
  }
  return TypeError("u32");
}

Result<std::int64_t> JsonView::I64() const {
  if (value_->is_number_unsigned()) {
    const std::uint64_t v = value_->get<std::uint64_t>();
    // The limit is compared as unsigned, so 9223372036854775808 is refused before the cast could
    // change its value.
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
    return Fail(ErrorText("invalid value: " + Describe(*value_) + ", expected i64"));
  }
  if (value_->is_number_integer()) return value_->get<std::int64_t>();
  return TypeError("i64");
}

Result<double> JsonView::Number() const {
  if (!value_->is_number()) return TypeError("a number");
  // Integers are converted too; beyond 2^53 a double cannot hold each one exactly, so large values
  // may be rounded.
  return value_->get<double>();
}

}  // namespace qm::shell::base
