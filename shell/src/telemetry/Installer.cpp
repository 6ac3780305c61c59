/*
 * Records installs and uninstalls in the telemetry store and hands the queued installer events to
 * delivery. Each recorder changes the stored identity and queues its event inside one Transact
 * call; the identity changes even while collection is off, the queueing does not happen then. An
 * uninstall keeps `ever_installed`, which a later install uses to classify itself. Sending is a
 * separate step that reads the queue, so an event has to be recorded before it can be sent.
 */
#include "shell/telemetry/Installer.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "shell/telemetry/Recording.h"
#include "shell/telemetry/Store.h"
#include "shell/telemetry/Upload.h"

namespace qm::shell::telemetry {
namespace {

bool NoPrevious(std::string_view previous) { return previous.empty() || previous == "none"; }

// Parts split at every "."; each digits (one leading "+" allowed) within 64 bits.
std::optional<std::vector<std::uint64_t>> VersionParts(std::string_view text) {
  std::vector<std::uint64_t> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    // from_chars accepts no "+", so one is stripped first: "+1.2.3" gives 1, 2, 3, while "1..3"
    // and "1.2." fail on an empty part.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // A run of digits too large for 64 bits sets `ec` and is refused instead of wrapping.
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(value);
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool IsInstallerEvent(const Event& e) { return e.event == "Result_Install" || e.event == "Result_Uninstall"; }

}  // namespace

std::string InstallType(const Identity& old, bool legacy_settings_found, std::string_view previous,
                        std::string_view version) {
  if (NoPrevious(previous)) {
    if (old.ever_installed) return "reinstall";
    return legacy_settings_found ? "unknown" : "first";
  }
  const auto next = VersionParts(version);
  const auto prev = VersionParts(previous);
  // Anything but three numeric parts on both sides, such as "1.2" or "1.2.3-beta", is not
  // compared.
  if (!next || !prev || next->size() != 3 || prev->size() != 3) return "unknown";
  for (std::size_t i = 0; i < 3; ++i) {
    // The first differing part decides, compared as numbers: 1.10.0 after 1.9.2 sets 10 against 9
    // and is an upgrade.
    if ((*next)[i] != (*prev)[i]) return (*next)[i] > (*prev)[i] ? "upgrade" : "downgrade";
  }
  return "overwrite";
}

base::Status RecordInstallEvent(const TelemetryState& state, const TelemetrySession& session,
                                std::string_view previous_version, std::chrono::system_clock::time_point now) {
  const bool legacy = state.legacy_settings_found;
  return Transact(state.Store(), [&](Disk& disk) -> base::Status {
    const Identity old = disk.identity;
    // An identity that counts as installed supplies its own version; the caller's
    // `previous_version` matters only when it does not.
    const std::string prev = old.installed ? old.version : std::string(previous_version);
    const std::string type = InstallType(old, legacy, prev, session.version);
    auto install_id = NewId();
    if (!install_id) return base::Fail(install_id.error());
    // Changes go to a copy that is stored only once the event exists, so a failure in NewId or
    // NewEvent leaves `disk` untouched. The event already carries the new install id.
    Identity changed = old;
    changed.install_id = std::move(install_id.value());
    changed.installed = true;
    changed.ever_installed = true;
    changed.version = session.version;
    if (type == "first") changed.fresh_history = true;

    base::JsonValue properties = base::JsonValue::object();
    CommonProperties(session, properties);
    properties["e_install_type"] = type;
    // Read from `old`, because `changed.ever_installed` is already true at this point.
    properties["e_history_state"] = old.ever_installed ? "present" : "absent";
    if (!NoPrevious(prev)) properties["e_previous_version"] = prev;
    auto event = NewEvent(session.session_id, changed, "Result_Install", std::move(properties), now);
    if (!event) return base::Fail(event.error());
    disk.identity = std::move(changed);
    if (disk.enabled) AppendEvent(disk, std::move(event.value()));
    return base::Done{};
  });
}

base::Status RecordUninstallEvent(const TelemetryState& state, const TelemetrySession& session,
                                  std::chrono::system_clock::time_point now) {
  return Transact(state.Store(), [&](Disk& disk) -> base::Status {
    if (!disk.identity.installed) return base::Done{};
    base::JsonValue properties = base::JsonValue::object();
    CommonProperties(session, properties);
    properties["e_uninstall_source"] = "unknown";
    // Replaces the session's version set by CommonProperties, so it must come after that call; the
    // event names the version recorded at installation.
    properties["e_version_num"] = disk.identity.version;
    auto event = NewEvent(session.session_id, disk.identity, "Result_Uninstall", std::move(properties), now);
    if (!event) return base::Fail(event.error());
    disk.identity.installed = false;
    if (disk.enabled) AppendEvent(disk, std::move(event.value()));
    return base::Done{};
  });
}

base::Status SendInstallerEvents(const TelemetryState& state, std::chrono::system_clock::time_point now,
                                 base::Duration limit) {
  if (!state.endpoint || !state.client) return base::Done{};
  // Taken before the store is touched, so pruning and reading also use up the limit.
  const base::Instant end = base::GetClock().Now() + limit;
  const StoreHandle store = state.Store();
  if (base::Status pruned = PruneExpiredEvents(store, UnixSeconds(now)); !pruned) return pruned;
  auto disk = ReadStore(store);
  if (!disk) return base::Fail(disk.error());
  if (!disk.value().enabled) return base::Done{};
  std::vector<Event> batch;
  for (const Event& e : disk.value().events) {
    if (batch.size() == kInstallerBatch) break;
    if (IsInstallerEvent(e)) batch.push_back(e);
  }
  const http::ClientSettings base_settings = state.client->settings();
  const ClientSource capped = [&]() -> base::Result<std::shared_ptr<http::Client>> {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - base::GetClock().Now());
    if (left.count() <= 0) return base::Fail("timed out");
    http::ClientSettings settings = base_settings;
    // With 3800 ms left, a configured 10 s timeout becomes 3800 ms, a 2 s one stays, and an unset
    // one becomes 3800 ms.
    settings.connect_timeout = std::min(settings.connect_timeout.value_or(left), left);
    settings.timeout = std::min(settings.timeout.value_or(left), left);
    auto client = http::Client::Build(std::move(settings));
    if (!client) return base::Fail(client.error());
    return client.value();
  };
  return DeliverPending(store, capped, *state.endpoint, batch);
}

}  // namespace qm::shell::telemetry
