/*
 * Reads the voice catalog, a JSON object whose "voices" array becomes a list of rows. The readers
 * nest as the data does, from catalog to row to setting, and each passes the first error upwards,
 * so one bad row fails the whole load. LoadVoiceCatalog adds the path to that error. Nothing is
 * kept between calls: the path is worked out and the file read anew each time.
 */
#include "shell/downloads/VoiceCatalog.h"

#include "platform/Paths.h"
#include "shell/base/Env.h"
#include "shell/base/Files.h"
#include "shell/base/JsonReader.h"
#include "shell/downloads/Take.h"
#include "shell/paths/AppDirs.h"

namespace qm::shell::downloads {
namespace {

using base::Fail;
using base::JsonView;
using base::Result;

// An optional member read with `read`; `fallback` when absent.
template <class T, class Read>
Result<T> OptionalMember(const JsonView& object, const char* key, T fallback, Read read) {
  // The first test catches a failed lookup, the second a missing key. A key that is present with
  // the value null is not missing: it goes to the reader, which must accept or refuse it.
  auto member = object.Member(key);
  if (!member) return Fail(member.error());
  if (!member.value()) return fallback;
  return read(*member.value());
}

Result<LegacyVoiceSetting> ReadSetting(const JsonView& view) {
  if (auto ok = view.ExpectObject(); !ok) return Fail(ok.error());
  LegacyVoiceSetting setting;
  // QM_TAKE assigns to an existing variable, so the view starts as a copy of the parent and is
  // replaced before it is read.
  JsonView type = view;
  QM_TAKE(type, view.Required("type"));
  QM_TAKE(setting.type, type.U32());
  QM_TAKE(setting.values, OptionalMember(view, "values", std::vector<std::string>(), [](const JsonView& v) { return v.StringList(); }));
  return setting;
}

// Only item_class and item_name must be present; the other members fall back to empty values. A
// member that is present with the wrong type still fails the row.
Result<LegacyVoiceRow> ReadRow(const JsonView& view) {
  if (auto ok = view.ExpectObject(); !ok) return Fail(ok.error());
  LegacyVoiceRow row;
  auto string_list = [](const JsonView& v) { return v.StringList(); };
  auto text = [](const JsonView& v) { return v.String(); };
  QM_TAKE(row.download_file, OptionalMember(view, "downloadFile", std::vector<std::string>(), string_list));
  // Used for both required members in turn, each time overwritten before it is read.
  JsonView field = view;
  QM_TAKE(field, view.Required("item_class"));
  QM_TAKE(row.item_class, field.String());
  QM_TAKE(row.item_hash, OptionalMember(view, "item_hash", std::string(), text));
  QM_TAKE(field, view.Required("item_name"));
  QM_TAKE(row.item_name, field.String());
  QM_TAKE(row.item_setting,
          OptionalMember(view, "item_setting", std::vector<LegacyVoiceSetting>(), [](const JsonView& v) -> Result<std::vector<LegacyVoiceSetting>> {
            auto elements = v.Elements();
            if (!elements) return Fail(elements.error());
            std::vector<LegacyVoiceSetting> out;
            for (const JsonView& e : elements.value()) {
              auto setting = ReadSetting(e);
              if (!setting) return Fail(setting.error());
              out.push_back(std::move(setting.value()));
            }
            return out;
          }));
  QM_TAKE(row.volume, OptionalMember(view, "volume", std::optional<float>(), [](const JsonView& v) -> Result<std::optional<float>> {
            // Null is handled here because OptionalMember passes it on; it means the same as a
            // missing volume.
            if (v.value().is_null()) return std::optional<float>();
            auto number = v.Number();
            if (!number) return Fail(number.error());
            return std::optional<float>(static_cast<float>(number.value()));
          }));
  return row;
}

Result<std::vector<LegacyVoiceRow>> ReadCatalog(const base::JsonDocument& doc) {
  JsonView root(doc);
  if (auto ok = root.ExpectObject(); !ok) return Fail(ok.error());
  JsonView voices = root;
  QM_TAKE(voices, root.Required("voices"));
  std::vector<JsonView> rows;
  QM_TAKE(rows, voices.Elements());
  std::vector<LegacyVoiceRow> out;
  out.reserve(rows.size());
  for (const JsonView& r : rows) {
    LegacyVoiceRow row;
    QM_TAKE(row, ReadRow(r));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

std::string VoiceCatalogPath() {
  // The variable's path is used as it stands, without joining it to the library folder.
  if (auto path = base::EnvText("QUILLMERE_VOICE_CATALOG_JSON")) return *path;
  return platform::JoinPath(paths::ResolveAppDirs().library_dir, "conf/voices.json");
}

Result<std::vector<LegacyVoiceRow>> LoadVoiceCatalog() { return LoadVoiceCatalog(VoiceCatalogPath()); }

Result<std::vector<LegacyVoiceRow>> LoadVoiceCatalog(const std::string& path) {
  auto text = base::ReadFileText(path);
  if (!text) return Fail("Failed to read voice catalog " + path + ": " + text.error());
  auto doc = base::JsonDocument::Read(std::move(text.value()), {base::RepeatedKeys::kRefuseRead, false, 128});
  if (!doc) return Fail("Failed to parse voice catalog " + path + ": " + doc.error());
  auto rows = ReadCatalog(doc.value());
  // Valid JSON of the wrong shape gets the same opening words as a syntax error; the text after
  // the path tells them apart.
  if (!rows) return Fail("Failed to parse voice catalog " + path + ": " + rows.error());
  // An empty "voices" array parses without error but is refused here, so a successful load has at
  // least one row.
  if (rows.value().empty()) return Fail("Voice catalog is empty: " + path);
  return rows;
}

}  // namespace qm::shell::downloads
