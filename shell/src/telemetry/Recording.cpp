/*
 * Builds telemetry events and limits what they may contain and how many are queued. A catalogue
 * maps an event name to its permitted keys, and the filter takes such a list and keeps the entries
 * whose value also passes the key's rule. Session properties are added separately, NewEvent wraps
 * the finished properties with ids and a time, and AppendEvent queues the result. Checking is up
 * to the caller: NewEvent also takes names and properties that the catalogue lacks.
 */
#include "shell/telemetry/Recording.h"

#include <array>

namespace qm::shell::telemetry {
namespace {

using base::JsonValue;
using Keys = std::vector<std::string_view>;

struct CatalogueEntry {
  std::string_view name;
  Keys allowed;
};

const std::vector<CatalogueEntry>& Catalogue() {
  // Built once and kept for the program's life, so the pointers AllowedProperties hands out stay
  // valid; the views refer to string literals.
  static const std::vector<CatalogueEntry> entries = {
      {"Click_Voice_Change", {"e_action_id", "e_action", "e_voice_mode", "e_voice_id", "e_source"}},
      {"Click_Login", {"e_source"}},
      {"LoginResult", {"e_action_id", "e_login_type", "e_login_method", "e_result", "e_error_code"}},
      {"Click_Update", {"e_action_id"}},
      {"Click_Install", {"e_action_id"}},
      {"Click_Reinstall", {"e_action_id"}},
      {"Info_Exit_Installer", {"e_stage"}},
      {"Result_Run_Installer", {"e_page_id"}},
      {"Result_Install_Program", {"e_action_id", "e_target_version"}},
      {"Info_Start_Install_Program", {"e_action_id", "e_target_version"}},
      {"Info_Start_Download_Program", {"e_action_id", "e_target_version"}},
      {"Result_Download_Program", {"e_action_id", "e_target_version", "e_result_qlx", "e_errorinfo", "e_duration_ms"}},
      {"Result_Installer_Failure", {"e_action_id", "e_stage", "e_errorinfo"}},
  };
  return entries;
}

bool Accepts(std::string_view key, const base::Json& value) {
  if (key == "e_duration_ms") {
    // A JSON integer may be held as unsigned or signed, so both forms are checked: 0 to 604800000
    // pass; -1, 604800001 and 1.5 do not.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= kMaxDurationMs;
    if (value.is_number_integer()) return value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= std::int64_t{kMaxDurationMs};
    return false;
  }
  if (key == "e_result_qlx") return value.is_boolean();
  // The remaining keys, `e_errorinfo` included, take only short tokens; text with spaces, slashes
  // or non-ASCII bytes is refused.
  return value.is_string() && ValidIdentifier(value.get_ref<const std::string&>());
}

JsonValue Scalar(const base::Json& value) {
  if (value.is_boolean()) return JsonValue(value.get<bool>());
  // Reading as unsigned relies on Accepts having let through only non-negative integers, so call
  // this after that check.
  if (value.is_number()) return JsonValue(value.get<std::uint64_t>());
  return JsonValue(value.get<std::string>());
}

}  // namespace

bool ValidIdentifier(std::string_view text) {
  if (text.empty() || text.size() > 160) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

const std::vector<std::string_view>* AllowedProperties(std::string_view name) {
  for (const CatalogueEntry& entry : Catalogue()) {
    if (entry.name == name) return &entry.allowed;
  }
  return nullptr;
}

std::optional<std::pair<std::string, JsonValue>> CheckEventProperty(const std::vector<std::string_view>& allowed,
                                                                    std::string_view key, const base::Json& value) {
  bool listed = false;
  for (const std::string_view k : allowed) listed = listed || k == key;
  if (!listed || !Accepts(key, value)) return std::nullopt;
  return std::make_pair(std::string(key), Scalar(value));
}

JsonValue FilterEventProperties(const base::Json& properties, const std::vector<std::string_view>& allowed) {
  JsonValue out = JsonValue::object();
  if (!properties.is_object()) return out;
  for (const auto& [key, value] : properties.items()) {
    // A refused entry is left out without an error, and the others are still kept.
    if (auto entry = CheckEventProperty(allowed, key, value)) out[entry->first] = std::move(entry->second);
  }
  return out;
}

void CommonProperties(const TelemetrySession& session, JsonValue& properties) {
  properties["e_component"] = session.component;
  properties["e_version_num"] = session.version;
  properties["e_buildnumber"] = QM_APP_VERSION;
  properties["e_platform"] = "linux";
  properties["e_os"] = session.os;
  properties["e_language"] = session.language;
  properties["e_channel"] = "official";
  properties["e_device_id_scope"] = "user";
  properties["e_environment"] = session.environment;
  // Only the app reports its sign-in state; without an account `e_user_id` is left out, not
  // written as null.
  if (session.component == "app") {
    properties["e_signed_in"] = session.account_id.has_value();
    if (session.account_id) properties["e_user_id"] = *session.account_id;
  }
}

base::Result<Event> NewEvent(const std::string& session_id, const Identity& identity, std::string_view name,
                             JsonValue properties, std::chrono::system_clock::time_point now) {
  auto id = NewId();
  if (!id) return base::Fail(id.error());
  Event event;
  event.event = std::string(name);
  event.event_id = std::move(id.value());
  event.device_id = identity.device_id;
  event.install_id = identity.install_id;
  event.session_id = session_id;
  event.occurred_at = TimeText(now);
  event.schema_version = kSchemaVersion;
  event.properties = std::move(properties);
  return event;
}

void AppendEvent(Disk& disk, Event event) {
  const std::size_t before = disk.events.size();
  disk.events.push_back(std::move(event));
  // With 4999 events the new one makes 5000; with 5000 the oldest goes and the size stays. One
  // event at most is removed per call, so a longer queue does not shrink. The collection switch is
  // not consulted here, so the caller has to check `disk.enabled`.
  if (before >= kQueueCap) {
    disk.events.erase(disk.events.begin());
    ++disk.dropped_events;
  }
}

}  // namespace qm::shell::telemetry
