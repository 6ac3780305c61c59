// The shell's telemetry: the state made once at start-up (store folder and
// mirror, upload endpoint, HTTP client, the run's session), the process-wide
// slot that holds it, the start event, the usage recorder and the account's
// entry into the session.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/base/Clock.h"
#include "shell/base/Json.h"
#include "shell/base/PoisonLock.h"
#include "shell/base/Result.h"
#include "shell/http/Http.h"
#include "shell/services/TelemetryStore.h"
#include "shell/services/UsageRecorder.h"

namespace qm::shell::telemetry {

inline constexpr std::string_view kTarget = "quillmere_desk_lib::telemetry";

struct StoreHandle;

// What the common properties of every event are made of.
struct TelemetrySession {
  std::string session_id;
  std::string component;  // "app", "installer", "uninstaller"
  std::string version;
  std::string language = "unknown";
  std::string environment = "production";
  std::string os = "linux";
  std::optional<std::string> account_id;
};

struct TelemetryState {
  std::string dir;          // the telemetry folder
  std::string mirror_path;  // the identity mirror file
  bool legacy_settings_found = false;
  std::optional<std::string> endpoint;  // admitted upload URL
  base::Instant started_at{};
  std::shared_ptr<http::Client> client;
  base::PoisonLock<TelemetrySession> session;

  StoreHandle Store() const;
};

// Set once, never cleared.
class StateSlot {
 public:
  std::shared_ptr<TelemetryState> Get() const;
  // False when a state is already set.
  bool Set(std::shared_ptr<TelemetryState> state);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<TelemetryState> state_;
};

// The process-wide slot.
StateSlot& GlobalState();

struct TelemetryConfig {
  std::string endpoint;            // the compiled-in upload URL
  std::string first_party_domain;  // the endpoint's host must be it or below it
  // The base of the local data folder ($LOCALAPPDATA, else $XDG_STATE_HOME,
  // else ~/.local/state); empty when there is none.
  std::function<std::string()> local_data_base;
  std::function<std::chrono::system_clock::time_point()> now;
};

// The build's endpoint and domain, the platform's folders, the system clock.
TelemetryConfig DefaultTelemetryConfig();

// Telemetry folder <local data>/Quillmere/Telemetry; the legacy opt-out
// carried over when no store exists yet; the client built; the store made
// sure of and its first upload scheduled (six hours on); a new session.
base::Result<std::shared_ptr<TelemetryState>> InitTelemetry(std::string_view component,
                                                            const TelemetryConfig& config);

// An https URL without credentials, query or fragment whose host is `domain`
// or ends in "." + `domain`.
bool EndpointAdmitted(std::string_view url, std::string_view domain);

// The user's locale as a language tag ("en-US"), or "unknown".
std::string UserLocale();
// The numeric start of a kernel release ("6.1.0-18-amd64" -> "6.1.0"), or
// "unknown"; OsVersion() for the running kernel.
std::string OsVersionOf(std::string_view release);
std::string OsVersion();

// 1 to 160 characters, each an ASCII letter or digit, '_', '-' or '.'.
bool ValidIdentifier(std::string_view text);

// The start event "Info_Start": the session's language and OS texts set,
// the first launch noted in the identity, the event queued while collection
// is on, the store written in every case.
base::Status RecordStart(TelemetryState& state, const TelemetryConfig& config);

// Records a catalogued event with its allowed properties; anything else is
// dropped. Nothing reaches the caller; a store failure is logged.
void TrackEvent(TelemetryState& state, std::string_view name, const base::Json& properties,
                const TelemetryConfig& config);

// The signed-in account for the common properties: kept when it is a valid
// identifier, else (and for nothing) the session counts as signed out. Does
// nothing while the slot is empty.
void SetAccount(std::optional<std::string_view> account_id, StateSlot& slot = GlobalState());

// The usage recorder over the slot's state (nothing while it is empty).
class Recorder final : public services::UsageRecorder {
 public:
  explicit Recorder(StateSlot& slot = GlobalState(), TelemetryConfig config = DefaultTelemetryConfig());
  void TrackEvent(std::string_view name, const base::Json& properties) override;

 private:
  StateSlot& slot_;
  TelemetryConfig config_;
};

// The store service the start-up calls: Init prepares a state,
// RecordAppStart records its start event, MakeProcessWide puts it into the
// slot. Installer records and the uploader are not here yet (the
// interface's defaults; SpawnUploader does nothing).
class ShellTelemetry final : public services::TelemetryStore {
 public:
  explicit ShellTelemetry(StateSlot& slot = GlobalState(), TelemetryConfig config = DefaultTelemetryConfig());

  base::Status Init(std::string_view component) override;
  base::Status RecordAppStart() override;
  bool HasUploadEndpoint() const override;
  bool MakeProcessWide() override;
  void SpawnUploader() override {}
  bool Initialised() const override;
  base::Result<bool> ReadEnabled() override;

 private:
  StateSlot& slot_;
  TelemetryConfig config_;
  std::shared_ptr<TelemetryState> prepared_;
};

}  // namespace qm::shell::telemetry
