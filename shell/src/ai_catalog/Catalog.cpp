/*
 * Finds the catalog file, reads it, turns its "voices" array into records and derives a model type
 * or a local sample path from them. FindCatalogVoice runs the whole chain: LoadAiCatalog picks the
 * path, CatalogVoiceRecords parses the bytes and calls VoiceRecord for each element, and the first
 * failure ends the lookup with its text. The voices order is a separate file that is treated as
 * optional, so trouble with it gives an empty table instead of an error.
 */
#include "shell/ai_catalog/Catalog.h"

#include "platform/Paths.h"
#include "shell/ai_catalog/Folders.h"
#include "shell/base/Env.h"
#include "shell/base/Files.h"
#include "shell/base/Url.h"
#include "shell/base/Utf8.h"
#include "shell/downloads/Digests.h"
#include "shell/paths/Lookup.h"

namespace qm::shell::ai_catalog {
namespace {

using base::JsonValue;
using platform::JoinPath;

std::optional<std::string> Text(const JsonValue& entry, std::string_view key) {
  return paths::JsonStringField(entry, key);
}

// Takes only non-negative integers. A negative number, a fraction or a number written as text
// reads as absent and does not fail the record, so no value is wrapped or rounded here.
std::optional<std::uint64_t> Unsigned(const JsonValue& entry, std::string_view key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<double> Number(const JsonValue& entry, std::string_view key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Takes the first string in "name_languages" that starts with "English:" and keeps what follows
// unchanged, so "English:Robot" gives "Robot". Elements that are not strings are passed over;
// without a match the record's own name is shown.
std::string DisplayName(const JsonValue& entry, const std::string& name) {
  constexpr std::string_view kEnglish = "English:";
  auto it = entry.find("name_languages");
  if (it != entry.end() && it->is_array()) {
    for (const JsonValue& element : *it) {
      if (!element.is_string()) continue;
      const auto& text = element.get_ref<const std::string&>();
      if (text.size() >= kEnglish.size() && text.compare(0, kEnglish.size(), kEnglish) == 0) {
        return text.substr(kEnglish.size());
      }
    }
  }
  return name;
}

// A model file name is used as one component below the model folders only.
std::string PlainFileName(std::string name) {
  // The explicit length 3 keeps the NUL in the search set; a view built from the bare literal
  // would end before it. An empty name passes through as empty, which is also the result for a
  // refused one.
  if (name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return std::string();
  }
  return name;
}

// Shared by the catalog and the voices order so that both treat a repeated key alike:
// {"version":1,"version":2} reads as 2.
base::JsonReadOptions CatalogReadOptions() {
  base::JsonReadOptions options;
  options.repeated_keys = base::RepeatedKeys::kLaterWins;
  return options;
}

}  // namespace

base::Result<AiCatalogSource> LoadAiCatalog(const std::optional<std::string>& cache_dir) {
  // The order of the pushes is the order of preference. A variable that names something other than
  // a regular file raises no error; the search just moves on to the cache and then to the shipped
  // file.
  std::vector<AiCatalogSource> candidates;
  if (auto env = base::EnvText("QUILLMERE_AI_CATALOG_JSON")) candidates.push_back({*env, "env_json"});
  if (cache_dir) candidates.push_back({JoinPath(*cache_dir, kCatalogCacheFile), "operating_cache"});
  const std::string shipped = JoinPath(AiResourceDir(), kShippedCatalogFile);
  candidates.push_back({shipped, "project_resource_json"});
  for (AiCatalogSource& candidate : candidates) {
    // Only the file type is tested. A candidate that exists but cannot be read or parsed is still
    // chosen, and the caller then reports that failure without trying the next one.
    if (paths::IsRegularFile(candidate.path)) return std::move(candidate);
  }
  return base::Fail("No readable AI voice JSON catalog found. Set QUILLMERE_AI_CATALOG_JSON or provide " +
                    base::ToValidUtf8(shipped) + ".");
}

// Only two things fail a record: an element that is not an object and a missing "name". Other
// fields of the wrong type are left absent.
base::Result<AiCatalogVoice> VoiceRecord(const JsonValue& entry, std::size_t index) {
  const std::string at = "AI catalog voices[" + std::to_string(index) + "]";
  if (!entry.is_object()) return base::Fail(at + " must be an object");
  AiCatalogVoice voice;
  auto name = Text(entry, "name");
  if (!name) return base::Fail(at + ".name is required");
  voice.name = std::move(*name);
  voice.display_name = DisplayName(entry, voice.name);
  voice.model_onnx_url = Text(entry, "model_onnx_url");
  voice.model_qrtvc_url = Text(entry, "model_qrtvc_url");
  voice.model_b2_url = Text(entry, "model_b2_url");
  voice.icon_url = Text(entry, "icon_url");
  voice.sound_url = Text(entry, "sound_url");
  std::optional<std::string> model = Text(entry, "model_onnx");
  // The test on `model` keeps the first name found: "model_onnx" itself, then the file name of the
  // onnx, qrtvc and b2 URL in that order.
  for (const auto* url : {&voice.model_onnx_url, &voice.model_qrtvc_url, &voice.model_b2_url}) {
    if (!model) model = paths::UrlFileName(*url);
  }
  // The check comes after the choice, so a refused name ends as "" and does not fall back to the
  // next URL.
  voice.model_file = PlainFileName(model.value_or(std::string()));
  voice.samplerate = Unsigned(entry, "samplerate");
  voice.version = Unsigned(entry, "version");
  voice.pitch = Number(entry, "pitch");
  voice.pitch_qrtvc = Number(entry, "pitch_qrtvc");
  voice.pitch_b2 = Number(entry, "pitch_b2");
  return voice;
}

base::Result<std::vector<AiCatalogVoice>> CatalogVoiceRecords(std::string bytes, std::string_view source) {
  base::JsonReadError error;
  auto document = base::JsonDocument::Read(std::move(bytes), CatalogReadOptions(), &error);
  if (!document) {
    return base::Fail("Failed to parse AI catalog " + std::string(source) + ": invalid JSON at line " +
                      std::to_string(error.line) + ", column " + std::to_string(error.column) + ": " + error.message);
  }
  const JsonValue& root = document.value().root();
  // find runs only on an object. For other roots the iterator is a placeholder, and the is_object
  // test below comes first so that it is never dereferenced.
  auto voices = root.is_object() ? root.find("voices") : root.end();
  if (!root.is_object() || voices == root.end() || !voices->is_array()) {
    return base::Fail("AI catalog " + std::string(source) + ": voices must be an array");
  }
  std::vector<AiCatalogVoice> out;
  out.reserve(voices->size());
  for (std::size_t i = 0; i < voices->size(); ++i) {
    auto voice = VoiceRecord((*voices)[i], i);
    // One bad element fails the whole catalog. The index in the text tells which: a fourth entry
    // without a name gives "AI catalog voices[3].name is required".
    if (!voice) return base::Fail(voice.error());
    out.push_back(std::move(voice.value()));
  }
  return out;
}

base::Result<AiCatalogVoice> FindCatalogVoice(const std::optional<std::string>& cache_dir, std::string_view voice_id) {
  auto source = LoadAiCatalog(cache_dir);
  if (!source) return base::Fail(source.error());
  // The converted path is for messages only; the file is opened with the original bytes, which
  // need not be valid UTF-8.
  const std::string path = base::ToValidUtf8(source.value().path);
  auto bytes = base::ReadFileBytes(source.value().path);
  if (!bytes) return base::Fail("Failed to read AI catalog " + path + ": " + bytes.error());
  auto voices = CatalogVoiceRecords(std::move(bytes.value()), path);
  if (!voices) return base::Fail(voices.error());
  // All records are parsed before the search, so a bad entry elsewhere also fails the lookup. If
  // two voices share a name, the first in catalog order is returned.
  for (AiCatalogVoice& voice : voices.value()) {
    if (voice.name == voice_id) return std::move(voice);
  }
  return base::Fail("AI voice " + std::string(voice_id) + " not found in catalog " + path);
}

AiVoicesOrder LoadVoicesOrder(const std::optional<std::string>& cache_dir, bool quality) {
  AiVoicesOrder order;
  // Set before the early returns, so that an empty table still carries the mode the caller asked
  // for.
  order.quality = quality;
  if (!cache_dir) return order;
  auto bytes = base::ReadFileBytes(JoinPath(*cache_dir, kVoicesOrderFile));
  if (!bytes) return order;
  auto document = base::JsonDocument::Read(std::move(bytes.value()), CatalogReadOptions());
  if (!document) return order;
  const JsonValue& root = document.value().root();
  // Two layouts are accepted: a bare array of rows, or an object that holds the array under
  // "VoicesOrder".
  const JsonValue* rows = &root;
  if (root.is_object()) {
    auto it = root.find("VoicesOrder");
    if (it == root.end()) return order;
    rows = &*it;
  }
  if (!rows->is_array()) return order;
  // A JSON integer that fits 64 signed bits, kept as its low 32 bits.
  auto type = [](const JsonValue& v) -> std::optional<int> {
    // With the signed and unsigned cases together, -1 stays -1, 4294967297 becomes 1, and 2^63 is
    // refused because it exceeds the signed range.
    if (v.is_number_integer() && !v.is_number_unsigned()) return static_cast<int>(static_cast<std::uint32_t>(v.get<std::int64_t>()));
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      return static_cast<int>(static_cast<std::uint32_t>(v.get<std::uint64_t>()));
    }
    return std::nullopt;
  };
  for (const JsonValue& row : *rows) {
    // A row is [name, performance type, quality type]; further elements are ignored. A row that
    // does not fit is skipped alone and the rest still count.
    if (!row.is_array() || row.size() < 3 || !row[0].is_string()) continue;
    auto performance = type(row[1]);
    auto quality_type = type(row[2]);
    if (!performance || !quality_type) continue;
    // Trailing stars are not part of the key: "Robot**" is stored as "Robot". Rows that differ
    // only in such stars therefore share one entry, and the later row replaces the earlier.
    std::string name = row[0].get<std::string>();
    while (!name.empty() && name.back() == '*') name.pop_back();
    order.entries[std::move(name)] = paths::ModelTypes{*performance, *quality_type};
  }
  return order;
}

services::AiCatalogEntry ToEntry(const AiCatalogVoice& voice) {
  services::AiCatalogEntry entry;
  entry.name = voice.name;
  entry.model_onnx = voice.model_file;
  entry.model_onnx_url = voice.model_onnx_url;
  entry.model_qrtvc_url = voice.model_qrtvc_url;
  entry.model_b2_url = voice.model_b2_url;
  entry.pitch = voice.pitch;
  entry.pitch_qrtvc = voice.pitch_qrtvc;
  entry.pitch_b2 = voice.pitch_b2;
  // The conversion to double is exact up to 2^53. An absent value leaves the entry's own default
  // in place.
  if (voice.samplerate) entry.samplerate = static_cast<double>(*voice.samplerate);
  if (voice.version) entry.version = static_cast<double>(*voice.version);
  entry.sound_url = voice.sound_url;
  return entry;
}

int ChooseModelType(const AiVoicesOrder& order, const AiCatalogVoice& voice) {
  return paths::ChooseAiModelVariant(order.entries, ToEntry(voice), order.quality);
}

std::optional<std::string> AuditionCachePath(const std::string& cache_dir, std::string_view url) {
  auto parsed = base::Url::Parse(url);
  if (!parsed || parsed->has_opaque_path()) return std::nullopt;
  // Held as a named string because `stem` and `ext` below are views into it.
  const std::string segment = parsed->path_segments().empty() ? std::string() : parsed->path_segments().back();
  const auto dot = segment.rfind('.');
  const std::string_view stem = dot == std::string::npos ? std::string_view(segment) : std::string_view(segment).substr(0, dot);
  std::string extension = "mp3";
  if (dot != std::string::npos) {
    const std::string_view ext = std::string_view(segment).substr(dot + 1);
    // At most five letters or digits: "clip.MP3" gives "mp3", while "clip.a_b" and a name ending
    // in a dot keep the default.
    bool plain = !ext.empty() && ext.size() <= 5;
    for (char c : ext) plain = plain && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
    if (plain) extension = base::AsciiLower(ext);
  }
  // A URL with a query never uses its stem, since two URLs that differ only in the query would
  // otherwise share one file.
  bool hex = stem.size() == 64 && !parsed->query();
  for (char c : stem) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  std::string name;
  if (hex) {
    name = base::AsciiLower(stem);
  } else {
    downloads::DigestState digest;
    // Hashes the text as passed in, not the parsed form, so two spellings of the same address get
    // separate files.
    digest.Update(url.data(), url.size());
    name = digest.Finish().sha256;
  }
  return JoinPath(JoinPath(cache_dir, "audition"), name + "." + extension);
}

}  // namespace qm::shell::ai_catalog
