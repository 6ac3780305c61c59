/*
 * Prepares telemetry at start-up and turns the start event and usage events into queued records in
 * the store. The expected order is Init, RecordAppStart, MakeProcessWide: until the last of these
 * the state sits in prepared_, and Recorder, SetAccount and ReadEnabled, which go through the
 * slot, cannot see it. An event is built and appended inside one Transact call, so it is either
 * stored whole or not at all. RecordStart and TrackEvent take the session lock first and the
 * store's locks inside it; new code that needs both must keep that order or risk a deadlock.
 */
#include "shell/telemetry/Telemetry.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <utility>

#include "platform/Paths.h"
#include "shell/base/Env.h"
#include "shell/base/Files.h"
#include "shell/base/Locale.h"
#include "shell/base/Url.h"
#include "shell/logging/Log.h"
#include "shell/telemetry/Recording.h"
#include "shell/telemetry/Store.h"

namespace qm::shell::telemetry {
namespace {

constexpr std::int64_t kFirstUploadDelay = 21600;  // seconds: six hours
constexpr const char* kLegacyFile = "com.orvena.quillmere/telemetry.json";

// A failing stat counts as absent whatever the cause, so a file behind an unreadable folder is
// treated like a missing one.
bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// $APPDATA, else $XDG_DATA_HOME (else ~/.local/share).
std::string RoamingBase() {
  const std::optional<std::string> appdata = base::EnvText("APPDATA");
  if (appdata && !appdata->empty()) return *appdata;
  return platform::XdgDataHome();
}

// $XDG_CONFIG_HOME (absolute), else ~/.config.
std::string ConfigBase() {
  const std::optional<std::string> config = base::EnvText("XDG_CONFIG_HOME");
  // A relative or empty value is passed over in favour of the home folder. The result is empty
  // only when there is no home folder either, which InitTelemetry turns into an error.
  if (config && !config->empty() && config->front() == '/') return *config;
  const std::string home = platform::HomeDir();
  return home.empty() ? std::string() : platform::JoinPath(home, ".config");
}

// The legacy settings say collection is off.
bool LegacyOptOut(const std::string& path) {
  // Only an explicit boolean false under "enabled" counts as an opt-out. A file that is
  // unreadable, malformed, not an object, or holds "false" as a string gives false here, and
  // collection is left as the store has it.
  auto text = base::ReadFileText(path);
  if (!text) return false;
  auto document = base::JsonDocument::Read(std::move(text.value()));
  if (!document) return false;
  const base::JsonValue& root = document.value().root();
  if (!root.is_object()) return false;
  const auto enabled = root.find("enabled");
  return enabled != root.end() && enabled->is_boolean() && !enabled->get<bool>();
}

std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void Warn(std::string_view prefix, const std::string& text) {
  logging::Log(logging::Level::Warn, kTarget, "[telemetry] {}{}", prefix, text);
}

}  // namespace

StoreHandle TelemetryState::Store() const { return StoreHandle{dir, mirror_path, legacy_settings_found}; }

std::shared_ptr<TelemetryState> StateSlot::Get() const {
  // The pointer is copied under the mutex, so the caller shares ownership and can use the state
  // after the lock is gone.
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

bool StateSlot::Set(std::shared_ptr<TelemetryState> state) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first state wins. A later one is refused, so users of the slot never see the state change
  // under them.
  if (state_) return false;
  state_ = std::move(state);
  return true;
}

StateSlot& GlobalState() {
  static StateSlot slot;
  return slot;
}

TelemetryConfig DefaultTelemetryConfig() {
  return TelemetryConfig{QM_TELEMETRY_ENDPOINT, QM_TELEMETRY_DOMAIN, [] { return platform::LocalAppDataBase(); },
                         [] { return std::chrono::system_clock::now(); }};
}

bool EndpointAdmitted(std::string_view url, std::string_view domain) {
  const std::optional<base::Url> parsed = base::Url::Parse(url);
  if (!parsed || !parsed->host()) return false;
  if (!parsed->username().empty() || !parsed->password().empty()) return false;
  if (parsed->query() || parsed->fragment()) return false;
  const std::string& host = *parsed->host();
  // The character before the suffix must be a dot, or a host that merely ends in the same letters
  // would pass. For the domain "example.com" (11 characters), "a.example.com" has 13 and its index
  // 13 - 11 - 1 = 1 is '.', so it passes; "badexample.com" has 'd' at index 2 and fails. The size
  // test keeps that index in range and turns away ".example.com".
  const bool in_domain =
      host == domain || (host.size() > domain.size() + 1 && host.ends_with(domain) &&
                         host[host.size() - domain.size() - 1] == '.');
  return in_domain && parsed->scheme() == "https";
}

std::string UserLocale() { return base::UserLocaleName().value_or("unknown"); }

std::string OsVersionOf(std::string_view release) {
  std::size_t end = 0;
  while (end < release.size() && ((release[end] >= '0' && release[end] <= '9') || release[end] == '.')) ++end;
  // Dots left at the end of the numeric run are cut: "5.10.rc1" gives "5.10." and then "5.10". A
  // release that starts with a dot or a letter gives "unknown".
  std::string_view numeric = release.substr(0, end);
  while (!numeric.empty() && numeric.back() == '.') numeric.remove_suffix(1);
  if (numeric.empty() || numeric.front() == '.') return "unknown";
  return std::string(numeric);
}

std::string OsVersion() {
  struct utsname name {};
  if (::uname(&name) != 0) return "unknown";
  return OsVersionOf(name.release);
}

base::Result<std::shared_ptr<TelemetryState>> InitTelemetry(std::string_view component,
                                                            const TelemetryConfig& config) {
  // Both base folders are checked before anything is written, so a missing one fails without
  // leaving a store behind.
  const std::string base = config.local_data_base ? config.local_data_base() : std::string();
  if (base.empty()) return base::Fail("telemetry data folder unavailable");
  const std::string config_base = ConfigBase();
  if (config_base.empty()) return base::Fail("telemetry mirror folder unavailable");

  auto state = std::make_shared<TelemetryState>();
  state->dir = platform::JoinPath(base, "Quillmere/Telemetry");
  state->mirror_path = platform::JoinPath(config_base, "Quillmere/Telemetry/State.json");
  const std::string roaming = RoamingBase();
  const std::optional<std::string> legacy =
      roaming.empty() ? std::nullopt : std::optional<std::string>(platform::JoinPath(roaming, kLegacyFile));
  state->legacy_settings_found = legacy && Exists(*legacy);
  const StoreHandle store = state->Store();

  // This must come before the Transact call below, which creates the store file and would make the
  // Exists test true. Once a store exists its own switch decides, and the legacy file can no
  // longer turn collection off.
  if (legacy && !Exists(state->dir + "/" + kStoreFile) && LegacyOptOut(*legacy)) {
    auto off = SetCollectionEnabled(store, false);
    if (!off) return base::Fail(off.error());
  }

  http::ClientSettings settings;
  settings.user_agent = std::string("Quillmere/") + QM_APP_VERSION;
  settings.connect_timeout = std::chrono::seconds(10);
  settings.timeout = std::chrono::seconds(20);
  // A redirect could lead to a host that EndpointAdmitted has not checked, so none is allowed.
  settings.max_redirects = 0;
  auto client = http::Client::Build(std::move(settings));
  if (!client) return base::Fail(client.error());
  state->client = std::move(client.value());

  const std::int64_t now = UnixSeconds(config.now());
  // An upload time already stored is kept, so restarts do not push the first upload further away.
  // The transaction writes the store and mirror even when nothing changes, so a folder that cannot
  // be written fails here.
  auto checked = Transact(store, [now](Disk& disk) -> base::Status {
    if (!disk.next_upload_at) disk.next_upload_at = now + kFirstUploadDelay;
    return base::Done{};
  });
  if (!checked) return base::Fail(checked.error());

  auto session_id = NewId();
  if (!session_id) return base::Fail(session_id.error());
  {
    auto session = state->session.Lock();
    session->session_id = std::move(session_id.value());
    session->component = std::string(component);
    session->version = QM_APP_VERSION;
  }
  // An endpoint that is not admitted is no error: the state is still returned and events are still
  // recorded, but endpoint stays empty.
  if (EndpointAdmitted(config.endpoint, config.first_party_domain)) state->endpoint = config.endpoint;
  state->started_at = base::GetClock().Now();
  return state;
}

base::Status RecordStart(TelemetryState& state, const TelemetryConfig& config) {
  auto session = state.session.Lock();
  session->language = UserLocale();
  session->os = OsVersion();
  const bool legacy = state.legacy_settings_found;
  return Transact(state.Store(), [&](Disk& disk) -> base::Status {
    Identity& identity = disk.identity;
    base::JsonValue properties = base::JsonValue::object();
    CommonProperties(*session, properties);
    // The property has three outcomes: false once a launch was observed, true for a fresh history
    // without legacy settings, and left out when neither is known, such as a first run beside a
    // legacy file.
    if (identity.launch_observed) {
      properties["e_is_first_launch"] = false;
    } else if (identity.fresh_history && !legacy) {
      properties["e_is_first_launch"] = true;
    }
    auto event = NewEvent(session->session_id, identity, "Info_Start", std::move(properties), config.now());
    if (!event) return base::Fail(event.error());
    // The first launch is noted whether or not collection is on, as only the append below depends
    // on the switch. If NewEvent fails, the transaction writes nothing and the next start still
    // counts as unobserved.
    if (!identity.launch_observed) {
      identity.first_launch_event_id = event.value().event_id;
      identity.first_launch_at = event.value().occurred_at;
    }
    identity.launch_observed = true;
    if (disk.enabled) AppendEvent(disk, std::move(event.value()));
    return base::Done{};
  });
}

void TrackEvent(TelemetryState& state, std::string_view name, const base::Json& properties,
                const TelemetryConfig& config) {
  auto session = state.session.Lock();
  const std::vector<std::string_view>* allowed = AllowedProperties(name);
  if (!allowed) return;
  // Filtering comes before the common properties are added, so those need not be in the event's
  // allowed list.
  base::JsonValue filtered = FilterEventProperties(properties, *allowed);
  auto stored = Transact(state.Store(), [&](Disk& disk) -> base::Status {
    if (!disk.enabled) return base::Done{};
    CommonProperties(*session, filtered);
    auto event = NewEvent(session->session_id, disk.identity, name, std::move(filtered), config.now());
    if (!event) return base::Fail(event.error());
    AppendEvent(disk, std::move(event.value()));
    return base::Done{};
  });
  if (!stored) Warn("could not persist event: ", stored.error());
}

void SetAccount(std::optional<std::string_view> account_id, StateSlot& slot) {
  const std::shared_ptr<TelemetryState> state = slot.Get();
  if (!state) return;
  auto session = state->session.Lock();
  // An invalid identifier clears the account instead of keeping the previous one, so later events
  // are not tied to an account that is no longer current.
  if (account_id && ValidIdentifier(*account_id)) {
    session->account_id = std::string(*account_id);
  } else {
    session->account_id.reset();
  }
}

Recorder::Recorder(StateSlot& slot, TelemetryConfig config) : slot_(slot), config_(std::move(config)) {}

void Recorder::TrackEvent(std::string_view name, const base::Json& properties) {
  // The qualified name picks the free function; the unqualified one would find this member. The
  // local pointer keeps the state alive for the whole call.
  if (const std::shared_ptr<TelemetryState> state = slot_.Get()) telemetry::TrackEvent(*state, name, properties, config_);
}

ShellTelemetry::ShellTelemetry(StateSlot& slot, TelemetryConfig config) : slot_(slot), config_(std::move(config)) {}

base::Status ShellTelemetry::Init(std::string_view component) {
  auto state = InitTelemetry(component, config_);
  if (!state) return base::Fail(state.error());
  // Reached only on success, so a failed Init leaves an earlier prepared state in place.
  prepared_ = std::move(state.value());
  return base::Done{};
}

base::Status ShellTelemetry::RecordAppStart() {
  if (!prepared_) return base::Fail("telemetry unavailable");
  base::Status recorded = RecordStart(*prepared_, config_);
  // After a failed start record the state is dropped, so HasUploadEndpoint and MakeProcessWide
  // then return false.
  if (!recorded) prepared_.reset();
  return recorded;
}

bool ShellTelemetry::HasUploadEndpoint() const { return prepared_ && prepared_->endpoint.has_value(); }

bool ShellTelemetry::MakeProcessWide() {
  // On success prepared_ keeps its share, so HasUploadEndpoint goes on working. When the slot is
  // already taken, this object's state is let go.
  if (prepared_ && slot_.Set(prepared_)) return true;
  prepared_.reset();
  return false;
}

bool ShellTelemetry::Initialised() const { return slot_.Get() != nullptr; }

base::Result<bool> ShellTelemetry::ReadEnabled() {
  const std::shared_ptr<TelemetryState> state = slot_.Get();
  if (!state) return base::Fail("The telemetry store is not available.");
  // The switch is read from disk on each call, so a change made by another process is seen.
  auto disk = ReadStore(state->Store());
  if (!disk) return base::Fail(disk.error());
  return disk.value().enabled;
}

}  // namespace qm::shell::telemetry
