/*
 * Lists the voices a user can pick and tells whether the files of each are on disk. When the
 * catalog loads, its rows alone make up the list; otherwise the list is put together from the
 * Original voice, the built-in table and the icon files, with repeated names left out. Categories
 * come from the catalog or the table, and for icons from keywords in the name. No result is
 * cached, so each scan looks at the disk again.
 */
#include <set>

#include "platform/Paths.h"
#include "shell/downloads/Listing.h"
#include "shell/engine/Presets.h"
#include "shell/engine/PresetsLocalFiles.h"
#include "shell/paths/Lookup.h"

namespace qm::shell::engine::realtime {
namespace {

constexpr std::string_view kCatalogSource = "resources/library/conf/voices.json#";

// One category with the words that select it: contains matches anywhere in the name, equals only
// the whole name, and an empty equals is not tested. The words must be lower case, because the
// name is lowered before the comparison.
struct KeywordRow {
  std::string_view category;
  std::vector<std::string_view> contains;
  std::string_view equals;
};

// The order of the rows is part of the rule, as the first match wins: "Chipmunk Voice" is Human
// through "voice", before Cartoon is reached. "ai" is a whole-name match because as a part it
// would also catch "paimon".
const std::vector<KeywordRow>& KeywordRows() {
  static const std::vector<KeywordRow> rows = {
      {"Robot", {"robot", "megatron", "dalek", "autobot", "digital"}, "ai"},
      {"Human", {"female", "male", "girl", "lady", "man", "student", "voice", "contralto", "lolita"}, "original"},
      {"Reverb", {"reverb", "echo", "hall", "studio", "concert", "ktv", "room", "theater", "cave"}, {}},
      {"Horror",
       {"zombie", "ghost", "monster", "witch", "horror", "venom", "jigsaw", "pennywise", "freddy", "jason"},
       {}},
      {"Cartoon", {"minions", "sponge", "duck", "sonic", "chipmunk"}, {}},
      {"Game", {"cs ", "alistar", "pathfinder", "thresh", "orc", "paimon", "ice king"}, {}},
      {"Festival", {"santa", "grinch"}, {}},
      {"Device", {"telephone", "radio", "walkie", "broadcast", "signal"}, {}},
      {"Funny", {"shock", "funny", "helium", "dj", "doll", "fan", "under water", "drowning", "vibrato"}, {}},
  };
  return rows;
}

// A path that the library rule refuses counts as not local, the same as a file that is absent.
bool IsLocalFile(const paths::AppDirs& dirs, std::string_view relative) {
  const auto path = paths::ResolveLibraryRelativePath(dirs, relative);
  return path && paths::IsRegularFile(*path);
}

// Every file a catalog row needs: its downloads and its text parameters
// 902, 904 and 905, sorted, without repeats.
std::vector<std::string> RowFiles(const downloads::LegacyVoiceRow& row) {
  std::vector<std::string> files = row.download_file;
  for (const auto& setting : row.item_setting) {
    for (const auto& text : setting.values) {
      const auto parts = paths::ParseNumberList(text);
      if (!parts || parts->second != kTextKind) continue;
      if (parts->first == kFileKey || parts->first == kPresetKey || parts->first == kRefusedKey) {
        files.push_back(parts->rest);
      }
    }
  }
  // unique removes only neighbouring repeats, so the sort has to come first.
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

std::vector<LocalVoicePreset> CatalogPresets(const paths::AppDirs& dirs,
                                             const std::vector<downloads::LegacyVoiceRow>& rows) {
  std::vector<LocalVoicePreset> out;
  for (const auto& row : rows) {
    const auto files = RowFiles(row);
    // all_of is true for an empty list, so a row that needs no files is "local". A single absent
    // file makes the row "missing".
    const bool local =
        std::all_of(files.begin(), files.end(), [&](const std::string& file) { return IsLocalFile(dirs, file); });
    // The id is the same slug ResolveVoicePreset compares, so a listed id can be passed back to
    // select the row.
    out.push_back({paths::SlugifyName(row.item_name), row.item_name, row.item_class, local ? "local" : "missing",
                   std::string(kCatalogSource) + row.item_name});
  }
  return out;
}

std::vector<LocalVoicePreset> FallbackPresets(const paths::AppDirs& dirs) {
  std::vector<LocalVoicePreset> out;
  out.push_back({std::string(kOriginalId), "Original", "Clean", "local", "built-in"});
  // Holds the names already listed in their CollectChars form, so an icon that differs from an
  // earlier name only in what CollectChars evens out is not listed again.
  std::set<std::string> seen = {downloads::CollectChars("Original")};
  const std::string presets_dir = platform::JoinPath(dirs.library_dir, "presets");
  for (const auto& row : kBuiltinVoicePresets) {
    const bool local = paths::IsRegularFile(platform::JoinPath(presets_dir, row.marker_file));
    out.push_back({std::string(row.key), std::string(row.display_name), std::string(row.category),
                   local ? "local" : "missing", std::string(row.marker_file)});
    seen.insert(downloads::CollectChars(row.display_name));
  }
  auto icons = paths::ListPngFiles(platform::JoinPath(dirs.library_dir, "icon/voices"));
  // Sorting before the repeat check makes the order follow the names, not the directory, and
  // settles which of two equal names is kept.
  SortByStem(icons);
  for (const auto& icon : icons) {
    const std::string stem = FileStemText(icon);
    if (!seen.insert(downloads::CollectChars(stem)).second) continue;
    // Icon entries are reported as "missing" without a check, since the picture alone brings no
    // voice parameters.
    out.push_back({"legacy-" + paths::SlugifyName(stem), stem, std::string(KeywordCategory(stem)), "missing",
                   downloads::RelativePathString(dirs.library_dir, icon)});
  }
  return out;
}

}  // namespace

std::string_view KeywordCategory(std::string_view name) {
  const std::string lower = base::AsciiLower(name);
  for (const auto& row : KeywordRows()) {
    if (!row.equals.empty() && lower == row.equals) return row.category;
    for (const auto keyword : row.contains) {
      if (lower.find(keyword) != std::string::npos) return row.category;
    }
  }
  return "Character";
}

std::vector<LocalVoicePreset> ScanLocalVoicePresets() {
  return ScanLocalVoicePresets(paths::ResolveAppDirs(), downloads::LoadVoiceCatalog());
}

std::vector<LocalVoicePreset> ScanLocalVoicePresets(
    const paths::AppDirs& dirs, const base::Result<std::vector<downloads::LegacyVoiceRow>>& catalog) {
  // The test is whether the catalog loaded, not whether it has rows: an empty catalog gives an
  // empty list and no fallback.
  if (catalog) return CatalogPresets(dirs, catalog.value());
  return FallbackPresets(dirs);
}

base::Json LocalVoicePresetsJson(const std::vector<LocalVoicePreset>& presets) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  base::Json out = base::Json::array();
  for (const auto& p : presets) {
    out.push_back(
        {{"id", p.id}, {"name", p.name}, {"category", p.category}, {"status", p.status}, {"source", p.source}});
  }
  return out;
}

}  // namespace qm::shell::engine::realtime
