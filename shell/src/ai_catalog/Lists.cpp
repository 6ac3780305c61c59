#include "shell/ai_catalog/Lists.h"

#include "platform/Paths.h"
#include "shell/base/Files.h"
#include "shell/base/JsonReader.h"

namespace qm::shell::ai_catalog {
namespace {

std::optional<std::string> ReadCacheFile(const std::optional<std::string>& cache_dir, const char* name) {
  if (!cache_dir) return std::nullopt;
  auto text = base::ReadFileText(platform::JoinPath(*cache_dir, name));
  if (!text) return std::nullopt;
  return std::move(text.value());
}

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
    if (depth_ != 1) return false;
    map[key_] = std::move(value);
    return true;
  }
  bool binary(Json::binary_t&) { return false; }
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
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  int depth_ = 0;
  std::string key_;
};

}  // namespace

std::optional<std::vector<services::FeaturedRow>> ParseFeaturedRows(std::string text) {
  base::JsonReadOptions options;
  options.repeated_keys = base::RepeatedKeys::kRefuseRead;
  auto document = base::JsonDocument::Read(std::move(text), options);
  if (!document) return std::nullopt;
  auto elements = base::JsonView(document.value()).Elements();
  if (!elements) return std::nullopt;
  std::vector<services::FeaturedRow> rows;
  for (const base::JsonView& element : elements.value()) {
    auto id = element.Required("id");
    auto title = element.Required("title");
    auto keys = element.Required("keys");
    if (!id || !title || !keys) return std::nullopt;
    auto id_text = id.value().String();
    auto title_text = title.value().String();
    auto key_list = keys.value().StringList();
    if (!id_text || !title_text || !key_list) return std::nullopt;
    rows.push_back({std::move(id_text.value()), std::move(title_text.value()), std::move(key_list.value())});
  }
  return rows;
}

std::optional<std::vector<services::FeaturedRow>> LoadFeaturedRows(const std::optional<std::string>& cache_dir) {
  auto text = ReadCacheFile(cache_dir, kFeaturedRowsFile);
  if (!text) return std::nullopt;
  return ParseFeaturedRows(std::move(*text));
}

std::optional<BuiltinList> ParseBuiltinList(const std::string& text) {
  if (HasBom(text)) return std::nullopt;
  StringMapSax sax;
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
