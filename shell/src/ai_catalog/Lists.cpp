/*
 * Turns the cached AI catalog files into featured rows and name-to-URL maps, and those back into
 * JSON. A load reads the file's text, parses it strictly and gives either the whole list or
 * nullopt, so a half-read list can't reach a caller. Featured rows go through the JSON document
 * reader, the two built-in lists through a streaming handler. ReadFeaturedRows also takes a view
 * of a larger document and, unlike the other parsers here, reports why it failed.
 */
#include "shell/ai_catalog/Lists.h"

#include "platform/Paths.h"
#include "shell/base/Files.h"

namespace qm::shell::ai_catalog {
namespace {

std::optional<std::string> ReadCacheFile(const std::optional<std::string>& cache_dir, const char* name) {
  if (!cache_dir) return std::nullopt;
  auto text = base::ReadFileText(platform::JoinPath(*cache_dir, name));
  if (!text) return std::nullopt;
  return std::move(text.value());
}

// The nlohmann parser skips a leading byte-order mark by itself, so ParseBuiltinList has to look
// for one first; otherwise such a file would be accepted.
bool HasBom(std::string_view text) { return text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF"; }

// A flat object of strings, read event by event so that a value of another
// type fails even when a later member of the same name is a string.
class StringMapSax {
 public:
  using Json = nlohmann::json;
  BuiltinList map;

  bool null() { return false; }
  bool boolean(bool) { return false; }
  bool number_integer(Json::number_integer_t) { return false; }
  bool number_unsigned(Json::number_unsigned_t) { return false; }
  bool number_float(Json::number_float_t, const std::string&) { return false; }
  bool string(std::string& value) {
    // Depth 0 means the whole document is one bare string, which is no list and is refused.
    if (depth_ != 1) return false;
    map[key_] = std::move(value);
    return true;
  }
  bool binary(Json::binary_t&) { return false; }
  // Only the outermost object is let in: for {"a":{"b":"x"}} the second call raises depth_ to 2
  // and returns false, which ends the parse. An empty object passes and gives an empty map, not
  // nullopt.
  bool start_object(std::size_t) { return ++depth_ == 1; }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) { return false; }
  bool end_array() { return false; }
  bool key(std::string& key) {
    key_ = std::move(key);
    return true;
  }
  // Returning false makes sax_parse report malformed text as a plain failure instead of an
  // exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  int depth_ = 0;
  std::string key_;
};

}  // namespace

base::Result<std::vector<services::FeaturedRow>> ReadFeaturedRows(const base::JsonView& value) {
  auto elements = value.Elements();
  if (!elements) return base::Fail(elements.error());
  std::vector<services::FeaturedRow> rows;
  for (const base::JsonView& element : elements.value()) {
    services::FeaturedRow row;
    // Both text members take the same steps, each paired with the field it fills; the first
    // missing or wrongly typed one fails the whole array.
    for (auto [key, text] : {std::pair{"id", &row.id}, std::pair{"title", &row.title}}) {
      auto member = element.Required(key);
      if (!member) return base::Fail(member.error());
      auto string = member.value().String();
      if (!string) return base::Fail(string.error());
      *text = std::move(string.value());
    }
    auto keys = element.Required("keys");
    if (!keys) return base::Fail(keys.error());
    auto list = keys.value().StringList();
    if (!list) return base::Fail(list.error());
    row.keys = std::move(list.value());
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::vector<services::FeaturedRow>> ParseFeaturedRows(std::string text) {
  base::JsonReadOptions options;
  options.repeated_keys = base::RepeatedKeys::kRefuseRead;
  auto document = base::JsonDocument::Read(std::move(text), options);
  if (!document) return std::nullopt;
  auto rows = ReadFeaturedRows(base::JsonView(document.value()));
  if (!rows) return std::nullopt;
  return std::move(rows.value());
}

std::optional<std::vector<services::FeaturedRow>> LoadFeaturedRows(const std::optional<std::string>& cache_dir) {
  auto text = ReadCacheFile(cache_dir, kFeaturedRowsFile);
  if (!text) return std::nullopt;
  return ParseFeaturedRows(std::move(*text));
}

std::optional<BuiltinList> ParseBuiltinList(const std::string& text) {
  if (HasBom(text)) return std::nullopt;
  StringMapSax sax;
  // The final true is strict mode: text after the closing brace fails the parse.
  if (!nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true)) return std::nullopt;
  return std::move(sax.map);
}

std::optional<BuiltinList> LoadBuiltinSounds(const std::optional<std::string>& cache_dir) {
  auto text = ReadCacheFile(cache_dir, kBuiltinSoundsFile);
  if (!text) return std::nullopt;
  return ParseBuiltinList(*text);
}

std::optional<BuiltinList> LoadBuiltinIcons(const std::optional<std::string>& cache_dir) {
  auto text = ReadCacheFile(cache_dir, kBuiltinIconsFile);
  if (!text) return std::nullopt;
  return ParseBuiltinList(*text);
}

base::Json BuiltinListJson(const std::optional<BuiltinList>& list) {
  // JSON null tells a list that couldn't be read from one that is merely empty, which gives {}.
  if (!list) return nullptr;
  base::Json out = base::Json::object();
  for (const auto& [name, url] : *list) out[name] = base::JsonText(url);
  return out;
}

base::Json FeaturedRowsJson(const std::optional<std::vector<services::FeaturedRow>>& rows) {
  if (!rows) return nullptr;
  return services::ToJson(*rows);
}

}  // namespace qm::shell::ai_catalog
