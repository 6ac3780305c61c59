/*
 * Reads a manifest file into a DownloadManifest and refuses it at the first field that breaks a
 * rule. ParseManifest checks the name, reads the JSON, then takes the version and base URL before
 * the items, because ParseItem resolves each item's URLs against that base. The small field
 * helpers look a value up under its alternative keys and word the error with the field's path.
 * SplitRelativePath and JoinRelativePath hold the rule for local paths, which serves both
 * validation here and building the real target later.
 */
#include "shell/downloads/Manifest.h"

#include <initializer_list>
#include <limits>

#include "platform/Paths.h"
#include "shell/base/Files.h"
#include "shell/base/JsonReader.h"
#include "shell/downloads/Take.h"
#include "shell/base/UrlJoin.h"
#include "shell/base/Utf8.h"
#include "shell/downloads/RelativePath.h"

namespace qm::shell::downloads {
namespace {

using base::Fail;
using base::JsonValue;
using base::Result;
using base::Status;
using Keys = std::initializer_list<const char*>;

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Neither a dot nor a slash passes, so a name that does cannot lead out of the manifest folder.
bool IsManifestName(std::string_view name) {
  for (char c : name) {
    if (!IsAsciiLetter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
  }
  return true;
}

std::string FieldSentence(const std::string& field, std::string_view rest) {
  std::string out = "Manifest field ";
  out += field;
  out += ' ';
  out += rest;
  return out;
}

// The first key present wins, in the order given, and later spellings are then not looked at. The
// error names `field`, not the key that was tried. The pointer aims into `object`, so the parsed
// document must outlive it.
Result<const JsonValue*> ManifestField(const JsonValue& object, Keys keys, const std::string& field) {
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it != object.end()) return &*it;
  }
  return Fail(FieldSentence(field, "is required"));
}

// The result is the trimmed text, so " a " is stored as "a", and a text of white space alone
// counts as empty.
Result<std::string> StringValue(const JsonValue& value, const std::string& field) {
  if (!value.is_string()) return Fail(FieldSentence(field, "must be a string"));
  std::string_view trimmed = base::TrimSpace(value.get_ref<const std::string&>());
  if (trimmed.empty()) return Fail(FieldSentence(field, "must not be empty"));
  return std::string(trimmed);
}

Result<std::string> RequiredString(const JsonValue& object, Keys keys, const std::string& field) {
  auto value = ManifestField(object, keys, field);
  if (!value) return Fail(value.error());
  return StringValue(*value.value(), field);
}

// Only an absent key gives nullopt. A key that is present must hold a proper string, so an
// explicit null or a blank text is an error rather than "not set".
Result<std::optional<std::string>> OptionalString(const JsonValue& object, Keys keys, const std::string& field) {
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    auto text = StringValue(*it, field);
    if (!text) return Fail(text.error());
    return std::optional<std::string>(std::move(text.value()));
  }
  return std::optional<std::string>();
}

std::string UrlErrorText(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  std::size_t colon = t.find(':');
  // The test colon > 0 comes before t[0], so an empty text is never indexed.
  const bool scheme = colon != std::string_view::npos && colon > 0 && IsAsciiLetter(t[0]) &&
                      t.substr(0, colon).find_first_of("/?#\\") == std::string_view::npos;
  return scheme ? "invalid URL" : "relative URL without a base";
}

Result<std::string> ResolveManifestUrl(const std::string& text, const std::optional<std::string>& base_url,
                                       const std::string& field) {
  // An absolute URL is kept exactly as written; only a resolved one is returned in the form Href
  // gives it.
  if (base::Url::Parse(text)) return text;
  if (!base_url) return Fail(FieldSentence(field, "must be an absolute URL when baseUrl is not set"));
  auto base = base::Url::Parse(*base_url);
  if (!base) return Fail(FieldSentence(field, "has invalid URL: " + UrlErrorText(*base_url)));
  auto resolved = base::ResolveUrl(*base, text);
  if (!resolved) return Fail(FieldSentence(field, "has invalid URL: invalid URL"));
  return resolved->Href();
}

Status CheckHexField(const std::string& text, std::size_t digits, const std::string& field) {
  bool ok = text.size() == digits;
  for (char c : text) ok = ok && IsHexDigit(c);
  if (!ok) return Fail(FieldSentence(field, "must be " + std::to_string(digits) + " hexadecimal characters"));
  return base::Done{};
}

Result<ManifestItem> ParseItem(const JsonValue& object, std::size_t index, const std::optional<std::string>& base_url) {
  const std::string at = "items[" + std::to_string(index) + "]";
  ManifestItem item;
  // The order of these steps decides which error is reported when an item has several, so moving
  // one changes the message a user sees.
  QM_TAKE(item.id, RequiredString(object, {"id"}, at + ".id"));
  QM_TAKE(item.name, RequiredString(object, {"name"}, at + ".name"));
  QM_TAKE(item.type, RequiredString(object, {"type", "kind"}, at + ".type"));
  std::string url;
  QM_TAKE(url, RequiredString(object, {"url", "primaryUrl", "primary_url"}, at + ".primary_url"));
  QM_TAKE(item.url, ResolveManifestUrl(url, base_url, at + ".url"));
  std::optional<std::string> backup;
  QM_TAKE(backup, OptionalString(object, {"backupUrl", "backup_url"}, at + ".backup_url"));
  if (backup) {
    std::string resolved;
    QM_TAKE(resolved, ResolveManifestUrl(*backup, base_url, at + ".backup_url"));
    item.backup_url = std::move(resolved);
  }

  const JsonValue* size = nullptr;
  QM_TAKE(size, ManifestField(object, {"size"}, at + ".size"));
  if (!size->is_number_unsigned()) return Fail(FieldSentence(at + ".size", "must be a positive integer"));
  item.size = size->get<std::uint64_t>();

  QM_TAKE(item.sha256, RequiredString(object, {"sha256"}, at + ".sha256"));
  if (auto ok = CheckHexField(item.sha256, 64, at + ".sha256"); !ok) return Fail(ok.error());

  const JsonValue* md5 = nullptr;
  QM_TAKE(md5, ManifestField(object, {"md5"}, at + ".md5"));
  // Read without StringValue because an empty md5 is allowed here and means there is none. It is
  // not trimmed either, so a stray space fails the hex check below.
  if (!md5->is_string()) return Fail(FieldSentence(at + ".md5", "must be a string"));
  item.md5 = md5->get<std::string>();
  if (!item.md5.empty()) {
    if (auto ok = CheckHexField(item.md5, 32, at + ".md5"); !ok) return Fail(ok.error());
  }

  QM_TAKE(item.local_path, RequiredString(object, {"localPath", "local_path"}, at + ".local_path"));
  // The join is only a test and its result is dropped; "cache" is a placeholder base. The item
  // keeps the path as written, and the download command joins it again with the real cache folder.
  if (!JoinRelativePath("cache", item.local_path)) {
    return Fail(FieldSentence(at + ".local_path", "must be a relative safe path"));
  }

  QM_TAKE(item.unpack_rule, RequiredString(object, {"unpackRule", "unpack_rule"}, at + ".unpack_rule"));
  if (item.unpack_rule != "none" && item.unpack_rule != "zip") {
    return Fail(FieldSentence(at + ".unpack_rule", "must be one of: none, zip"));
  }

  const JsonValue* mode = nullptr;
  QM_TAKE(mode, ManifestField(object, {"appMode", "app_mode"}, at + ".app_mode"));
  std::int64_t mode_value = 0;
  // The reader may hold an integer as unsigned or as signed, and both must end in one int64. The
  // limit comes before the cast, so 9223372036854775808 fails with "must be an integer" instead of
  // turning negative.
  if (mode->is_number_unsigned() &&
      mode->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    mode_value = static_cast<std::int64_t>(mode->get<std::uint64_t>());
  } else if (mode->is_number_integer() && !mode->is_number_unsigned()) {
    mode_value = mode->get<std::int64_t>();
  } else {
    return Fail(FieldSentence(at + ".app_mode", "must be an integer"));
  }
  // Tested while still 64 bits wide: 3000000000 is reported as out of range, where the cast alone
  // would change its value.
  if (mode_value < std::numeric_limits<std::int32_t>::min() || mode_value > std::numeric_limits<std::int32_t>::max()) {
    return Fail(FieldSentence(at + ".app_mode", "is out of range"));
  }
  item.app_mode = static_cast<std::int32_t>(mode_value);

  QM_TAKE(item.group, RequiredString(object, {"group"}, at + ".group"));
  QM_TAKE(item.group_id, OptionalString(object, {"groupId", "group_id"}, at + ".group_id"));
  std::optional<std::string> source;
  QM_TAKE(source, OptionalString(object, {"sourceKind", "source_kind"}, at + ".source_kind"));
  item.source_kind = source.value_or("fixture");
  return item;
}

}  // namespace

std::string ManifestsDir() {
  const std::string exe_dir = platform::ExecutableDir();
  return exe_dir.empty() ? std::string("downloads/manifests") : platform::JoinPath(exe_dir, "downloads/manifests");
}

Result<DownloadManifest> ParseManifest(const std::optional<std::string>& name) {
  return ParseManifest(name, ManifestsDir());
}

Result<DownloadManifest> ParseManifest(const std::optional<std::string>& name_in, const std::string& dir) {
  const std::string name = name_in.value_or("local-test");
  // Must come before the path is built, as the name goes into it unchanged.
  if (!IsManifestName(name)) return Fail("Unsafe manifest name: " + name);
  const std::string path = platform::JoinPath(dir, name + ".manifest.json");
  auto text = base::ReadFileText(path);
  if (!text) return Fail("Failed to read manifest " + path + ": " + text.error());
  base::JsonReadError error;
  auto doc = base::JsonDocument::Read(std::move(text.value()), {base::RepeatedKeys::kLaterWins, false, 128}, &error);
  if (!doc) {
    return Fail("Failed to parse manifest " + path + ": invalid JSON at line " + std::to_string(error.line) +
                ", column " + std::to_string(error.column) + ": " + error.message);
  }
  // `root` and the field pointers taken from it refer into `doc`, which stays alive until the
  // manifest is returned.
  const JsonValue& root = doc.value().root();
  if (!root.is_object()) return Fail("Manifest " + path + ": root must be an object");

  DownloadManifest manifest;
  const JsonValue* version = nullptr;
  QM_TAKE(version, ManifestField(root, {"version"}, "version"));
  if (!version->is_number_unsigned()) return Fail(FieldSentence("version", "must be a positive integer"));
  // Checked before the cast to 32 bits, which would turn 4294967296 into 0.
  if (version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return Fail(FieldSentence("version", "is too large"));
  }
  manifest.version = static_cast<std::uint32_t>(version->get<std::uint64_t>());

  QM_TAKE(manifest.base_url, OptionalString(root, {"baseUrl", "base_url"}, "baseUrl"));
  // Checked even if no item needs the base, so a bad baseUrl is reported once under its own name
  // and not as the fault of some item.
  if (manifest.base_url && !base::Url::Parse(*manifest.base_url)) {
    return Fail(FieldSentence("baseUrl", "has invalid URL: " + UrlErrorText(*manifest.base_url)));
  }

  const JsonValue* items = nullptr;
  QM_TAKE(items, ManifestField(root, {"items"}, "items"));
  if (!items->is_array()) return Fail("Manifest field items must be an array");
  manifest.items.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    const JsonValue& element = (*items)[i];
    if (!element.is_object()) return Fail("Manifest field items[" + std::to_string(i) + "] must be an object");
    ManifestItem item;
    QM_TAKE(item, ParseItem(element, i, manifest.base_url));
    manifest.items.push_back(std::move(item));
  }
  return manifest;
}

// The views point into `relative`, which must outlive them. Both slash kinds separate on every
// platform, so "a\.\b//c" gives "a", "b", "c". An empty text gives an empty list, not a failure.
std::optional<std::vector<std::string_view>> SplitRelativePath(std::string_view relative) {
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  if (relative.find('\0') != std::string_view::npos) return std::nullopt;
  if (!relative.empty() && separator(relative[0])) return std::nullopt;  // root, share, \\.\ and \\?\ prefixes
  // "C:x" is refused as well as "C:\x", since both name a drive.
  if (relative.size() >= 2 && IsAsciiLetter(relative[0]) && relative[1] == ':') return std::nullopt;  // drive
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = start;
    while (end < relative.size() && !separator(relative[end])) ++end;
    const std::string_view part = relative.substr(start, end - start);
    // Refused wherever it stands, so "a/../b" fails although it would stay inside the base.
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// When `relative` has no components left, as with "." or an empty text, the result is `base`
// itself.
Result<std::string> JoinRelativePath(const std::string& base, std::string_view relative) {
  auto parts = SplitRelativePath(relative);
  if (!parts) return Fail("Unsafe download local_path: " + std::string(relative));
  std::string out = base;
  for (std::string_view part : *parts) out = platform::JoinPath(out, part);
  return out;
}

}  // namespace qm::shell::downloads
