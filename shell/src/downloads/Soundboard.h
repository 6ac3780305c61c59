// The soundboard's sound list: the catalog (conf/soundboard.json of the
// library, or the file QUILLMERE_SOUNDBOARD_CATALOG_JSON names) joined with
// the sound files of the library, the download manifests' soundboard groups
// and the files they downloaded. Read anew at every call; never fails (a
// problem gives a shorter or empty list).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell::downloads {

struct SoundboardItem {
  std::string id;
  std::string key;
  std::string name;
  std::string category;
  std::optional<std::string> category_id;
  std::uint32_t duration_ms = 0;
  std::string status;  // "local" or "missing"
  std::string source;  // library-relative ("/"-separated) or an absolute downloaded file
  std::optional<std::string> icon_source;
  std::optional<std::string> category_icon_source;
  std::optional<std::string> download_manifest;
  std::optional<std::string> download_item_id;
  std::optional<std::string> icon_download_item_id;
};

struct SoundboardCatalogSummary {
  std::string source;  // the catalog path
  std::uint64_t total_sounds = 0;
  std::uint64_t local_sounds = 0;
  std::uint64_t downloadable_sounds = 0;
  std::vector<SoundboardItem> sounds;
};

// Where the loader looks.
struct SoundboardSources {
  std::string catalog_path;
  std::string library_dir;
  std::string project_root;
  std::string manifests_dir;
  std::optional<std::string> cache_dir;  // the application cache folder
};

// QUILLMERE_SOUNDBOARD_CATALOG_JSON as it is, else <library>/conf/soundboard.json.
std::string SoundboardCatalogPath();
// The running shell's folders.
SoundboardSources DefaultSoundboardSources();

SoundboardCatalogSummary LoadSoundboardCatalog();
SoundboardCatalogSummary LoadSoundboardCatalog(const SoundboardSources& sources);

// The text of the "English" entry, else of "ChineseSimp", else of the first
// entry holding ":"; an empty text gives nothing.
std::optional<std::string> LocalizedLabel(const std::vector<std::string>& entries);
// The trimmed text after the first ":" of the first entry whose tag equals
// `tag` ignoring ASCII case.
std::optional<std::string> LanguageEntryText(const std::vector<std::string>& entries, std::string_view tag);

}  // namespace qm::shell::downloads
