/*
 * Builds the list of soundboard sounds by joining the catalog JSON, the download manifests and the
 * files on disk. ReadCatalog gives categories with their rows, DownloadGroups maps a group id to
 * its audio and icon items, and LoadSoundboardCatalog walks the rows, finds the group of each and
 * looks for its audio file. Localized labels form the displayed names and the library audio path,
 * while raw catalog names form ids, group keys and icon paths. A catalog that cannot be read gives
 * an empty summary, not an error.
 */
#include "shell/downloads/Soundboard.h"

#include <map>

#include "platform/Paths.h"
#include "shell/base/Env.h"
#include "shell/base/Files.h"
#include "shell/base/JsonReader.h"
#include "shell/base/Utf8.h"
#include "shell/downloads/Manifest.h"
#include "shell/downloads/ManifestList.h"
#include "shell/paths/AppDirs.h"
#include "shell/paths/AppFolders.h"
#include "shell/paths/Lookup.h"

namespace qm::shell::downloads {
namespace {

using base::JsonView;
using platform::JoinPath;

struct Row {
  std::uint32_t duration = 0;
  // Entries of the form "tag:text", read by LanguageEntryText.
  std::vector<std::string> languages;
  std::string name;
};

struct Category {
  std::string category;
  std::vector<std::string> languages;
  std::vector<Row> sounds;
};

// What the manifests offer for one sound. Either item may be absent, and the matching download id
// then stays unset.
struct Group {
  std::string manifest;
  std::optional<ManifestItem> audio;
  std::optional<ManifestItem> icon;
};

// Reads one record field; any failure makes the whole catalog invalid.
bool Text(const JsonView& object, const char* key, bool required, std::string& out) {
  auto member = object.Member(key);
  // A failed lookup is always an error, while an absent member is one only if required. An absent
  // optional member leaves out unchanged and counts as success.
  if (!member || (!member.value() && required)) return false;
  if (!member.value()) return true;
  auto text = member.value()->String();
  if (!text) return false;
  out = std::move(text.value());
  return true;
}

bool TextList(const JsonView& object, const char* key, std::vector<std::string>& out) {
  auto member = object.Member(key);
  if (!member) return false;
  if (!member.value()) return true;
  auto list = member.value()->StringList();
  if (!list) return false;
  out = std::move(list.value());
  return true;
}

std::optional<std::vector<Category>> ReadCatalog(const std::string& path) {
  auto text = base::ReadFileText(path);
  if (!text) return std::nullopt;
  auto doc = base::JsonDocument::Read(std::move(text.value()));
  if (!doc) return std::nullopt;
  JsonView root(doc.value());
  auto board = root.Required("soundboard");
  if (!board) return std::nullopt;
  auto categories = board.value().Elements();
  if (!categories) return std::nullopt;
  std::vector<Category> out;
  for (const JsonView& c : categories.value()) {
    Category category;
    // Takes the checksum texts of the rows. They are not kept, but a value that is not a string
    // still invalidates the catalog.
    std::string ignored;
    if (!c.ExpectObject() || !Text(c, "category", true, category.category) || !TextList(c, "languages", category.languages)) {
      return std::nullopt;
    }
    auto sounds = c.Member("sound");
    if (!sounds) return std::nullopt;
    // A category without "sound" is kept with no rows.
    if (sounds.value()) {
      auto rows = sounds.value()->Elements();
      if (!rows) return std::nullopt;
      for (const JsonView& r : rows.value()) {
        Row row;
        if (!r.ExpectObject()) return std::nullopt;
        auto duration = r.Required("duration");
        if (!duration) return std::nullopt;
        auto value = duration.value().U32();
        if (!value) return std::nullopt;
        row.duration = value.value();
        if (!Text(r, "md5", false, ignored) || !Text(r, "sound_md5", false, ignored) ||
            !Text(r, "icon_md5", false, ignored) || !TextList(r, "languages", row.languages) ||
            !Text(r, "name", true, row.name)) {
          return std::nullopt;
        }
        category.sounds.push_back(std::move(row));
      }
    }
    out.push_back(std::move(category));
  }
  return out;
}

std::map<std::string, Group> DownloadGroups(const std::string& manifests_dir) {
  std::map<std::string, Group> groups;
  auto listed = ListManifests(manifests_dir);
  // Without a listing the map is empty: sounds are still shown, just without download ids. A
  // manifest that does not parse is skipped in the same way, and the others still count.
  if (!listed) return groups;
  for (const ManifestFileEntry& entry : listed.value()) {
    auto manifest = ParseManifest(entry.name, manifests_dir);
    if (!manifest) continue;
    for (const ManifestItem& item : manifest.value().items) {
      if (!item.group_id || !item.group_id->starts_with("soundboard.")) continue;
      auto [it, added] = groups.try_emplace(*item.group_id);
      // Only the entry that creates the group sets its manifest. ListManifests sorts by name, so
      // the choice does not depend on the order of the folder.
      if (added) it->second.manifest = entry.name;
      if (item.type == "soundboard-audio") it->second.audio = item;
      if (item.type == "soundboard-icon") it->second.icon = item;
    }
  }
  return groups;
}

// A catalog name that may stand as one path component.
bool IsSafePart(std::string_view name) {
  // The explicit length 3 keeps the NUL byte in the set of refused characters; built from the
  // literal alone, the view would end before it.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool AllAsciiDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A name of digits such as "1024" is its own id. Any other is hashed from the lower-cased raw
// names, so "Rain" with "Drop" hashes "rain/drop": letter case and translated labels do not change
// the id. The 64-bit product wraps by design of unsigned arithmetic, and 0 is replaced by 1.
std::string SoundId(const std::string& category, const std::string& name) {
  if (AllAsciiDigits(name)) return name;
  std::uint64_t hash = 0xcbf29ce484222325ull;
  // Read as unsigned, because a negative char would be sign-extended and flip the upper bits of
  // the hash too.
  for (unsigned char c : base::AsciiLower(category + "/" + name)) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return std::to_string(hash == 0 ? 1 : hash);
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Three bytes form 24 bits, cut into four groups of six from the top: "Man" becomes "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  // One byte left gives two characters and "==", two give three characters and "=": "M" becomes
  // "TQ==" and "Ma" becomes "TWE=". The missing bytes count as zero bits.
  if (i < bytes.size()) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// The name goes straight into the path, so the caller must have checked it with IsSafePart.
std::optional<std::string> SoundIcon(const std::string& library, const std::string& name) {
  const std::string path = JoinPath(library, "icon/soundboard/sound/all/" + name + ".svg");
  if (!paths::IsRegularFile(path)) return std::nullopt;  // a folder or a pipe is never read
  auto bytes = base::ReadFileBytes(path);
  // The file exists but cannot be read, so its path is answered in place of the embedded image.
  if (!bytes) return path;
  return "data:image/svg+xml;base64," + Base64(bytes.value());
}

}  // namespace

// Splits at the first colon, so "English: Rain: heavy" gives "Rain: heavy" for the tag "english".
// The first matching entry wins, and one with nothing after the colon gives an empty string, which
// differs from no match.
std::optional<std::string> LanguageEntryText(const std::vector<std::string>& entries, std::string_view tag) {
  for (const std::string& entry : entries) {
    const std::size_t colon = entry.find(':');
    if (colon == std::string::npos) continue;
    if (base::EqualsIgnoringAsciiCase(std::string_view(entry).substr(0, colon), tag)) {
      return std::string(base::TrimSpace(std::string_view(entry).substr(colon + 1)));
    }
  }
  return std::nullopt;
}

// Prefers English, then ChineseSimp, then the first entry with a colon. An empty text ends the
// search too: "English:" followed by "French:Pluie" gives nothing, and the loader then falls back
// to the raw name.
std::optional<std::string> LocalizedLabel(const std::vector<std::string>& entries) {
  auto text = LanguageEntryText(entries, "English");
  if (!text) text = LanguageEntryText(entries, "ChineseSimp");
  if (!text) {
    for (const std::string& entry : entries) {
      const std::size_t colon = entry.find(':');
      if (colon == std::string::npos) continue;
      text = std::string(base::TrimSpace(std::string_view(entry).substr(colon + 1)));
      break;
    }
  }
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::string SoundboardCatalogPath() {
  // The environment variable takes precedence over the file in the library folder.
  if (auto path = base::EnvText("QUILLMERE_SOUNDBOARD_CATALOG_JSON")) return *path;
  return JoinPath(paths::ResolveAppDirs().library_dir, "conf/soundboard.json");
}

SoundboardSources DefaultSoundboardSources() {
  const paths::AppDirs dirs = paths::ResolveAppDirs();
  SoundboardSources sources;
  sources.catalog_path = SoundboardCatalogPath();
  sources.library_dir = dirs.library_dir;
  sources.project_root = dirs.project_root;
  sources.manifests_dir = ManifestsDir();
  sources.cache_dir = paths::AppCacheDir();
  return sources;
}

SoundboardCatalogSummary LoadSoundboardCatalog() { return LoadSoundboardCatalog(DefaultSoundboardSources()); }

SoundboardCatalogSummary LoadSoundboardCatalog(const SoundboardSources& sources) {
  SoundboardCatalogSummary summary;
  summary.source = sources.catalog_path;
  auto catalog = ReadCatalog(sources.catalog_path);
  // An invalid catalog and one without categories look the same to the caller: no sounds, zero
  // counts, and the source path set.
  if (!catalog || catalog->empty()) return summary;
  const std::map<std::string, Group> groups = DownloadGroups(sources.manifests_dir);
  const std::string& library = sources.library_dir;
  const std::string downloads =
      sources.cache_dir ? JoinPath(*sources.cache_dir, "downloads") : JoinPath(sources.project_root, ".cache/downloads");

  for (const Category& category : *catalog) {
    const std::string category_name = LocalizedLabel(category.languages).value_or(category.category);
    // Worked out once per category and shared by its sounds. It stays unset if the raw name cannot
    // be a path component or the file does not exist.
    std::optional<std::string> category_icon;
    if (IsSafePart(category.category)) {
      std::string path = JoinPath(library, "icon/soundboard/category/" + category.category + "_nor.svg");
      if (paths::IsRegularFile(path)) category_icon = base::ToValidUtf8(path);
    }
    for (const Row& row : category.sounds) {
      SoundboardItem item;
      item.name = LocalizedLabel(row.languages).value_or(row.name);
      item.category = category_name;
      item.id = SoundId(category.category, row.name);
      item.key = AllAsciiDigits(row.name) ? row.name : paths::SlugifyName(row.name);
      item.category_id = category.category;
      item.duration_ms = row.duration;
      // A name that cannot stand as one path component keeps the sound
      // missing and without icons.
      const std::string relative = "sound/soundboard/" + category_name + "/" + item.name + ".mp3";
      // All four names are checked because the labels build the audio path and the raw names build
      // the icon paths.
      const bool safe = IsSafePart(category_name) && IsSafePart(item.name) && IsSafePart(row.name) &&
                        IsSafePart(category.category);
      if (safe) {
        item.icon_source = SoundIcon(library, row.name);
        item.category_icon_source = category_icon;
      }
      const Group* group = nullptr;
      // Uses the raw name: a row "rain" looks for "soundboard.all.rain". The pointer stays valid
      // because the map does not change during the loop.
      if (auto it = groups.find("soundboard.all." + row.name); it != groups.end()) group = &it->second;
      std::optional<std::string> downloaded;
      if (group && group->audio) {
        // A local path that is refused leaves downloaded unset, so that copy is not considered.
        if (auto path = JoinRelativePath(downloads, group->audio->local_path)) downloaded = path.value();
      }
      item.status = "missing";
      item.source = base::ToValidUtf8(relative);
      // The library copy wins over a downloaded one. The source stays the relative path for a
      // library or missing sound and becomes the full path only for a downloaded file.
      if (safe && paths::IsRegularFile(JoinPath(library, relative))) {
        item.status = "local";
      } else if (safe && downloaded && paths::IsRegularFile(*downloaded)) {
        item.status = "local";
        item.source = base::ToValidUtf8(*downloaded);
      }
      // Set whatever the status is, so a sound already on disk still carries its download ids.
      if (group) {
        item.download_manifest = group->manifest;
        if (group->audio) item.download_item_id = group->audio->id;
        if (group->icon) item.icon_download_item_id = group->icon->id;
      }
      // Each condition adds 0 or 1. A sound can count in both totals, so they need not add up to
      // total_sounds. Both lines read item and must stay before the move below.
      summary.local_sounds += item.status == "local";
      summary.downloadable_sounds += item.download_item_id.has_value();
      summary.sounds.push_back(std::move(item));
    }
  }
  summary.total_sounds = summary.sounds.size();
  return summary;
}

}  // namespace qm::shell::downloads
