/*
 * Builds the feedback report by copying the caller's JSON object and filling in facts about the
 * machine, its audio devices, the window and the app. The system probe and the two device calls
 * run side by side on the blocking pool. The device calls share one deadline, while the probe is
 * waited for to its end. Everything is then merged on the calling thread, where values found here
 * replace those of the same name in the payload. Only a payload that is not an object makes the
 * build fail; other gaps turn into a status, a null or an absent key.
 */
#include "shell/feedback/Builder.h"

#include <cmath>
#include <future>
#include <memory>

#include "shell/app/AppContext.h"
#include "shell/base/TaskPool.h"
#include "shell/feedback/Probe.h"
#include "shell/paths/AppFolders.h"
#include "shell/telemetry/Telemetry.h"

namespace qm::shell::feedback {
namespace {

using Answer = base::Result<DeviceAnswer>;

// Starts `call` on the blocking pool; a missing call fails at once.
std::future<Answer> StartCall(const DeviceCall& call) {
  // Returning a future that is already filled lets the caller treat a missing call like any other
  // failed one.
  if (!call) {
    std::promise<Answer> none;
    none.set_value(Answer(base::Fail("engine unavailable")));
    return none.get_future();
  }
  // The call is copied into the task, which may still be running after the deadline has passed and
  // the report has been returned.
  return base::BlockingPool().Spawn([call]() -> Answer { return call(); });
}

// The answer when it came by `deadline`; none when it did not.
std::optional<Answer> AwaitUntil(std::future<Answer>& pending, std::chrono::steady_clock::time_point deadline) {
  // A deadline already past still yields an answer that is ready by then.
  if (pending.wait_until(deadline) != std::future_status::ready) return std::nullopt;
  return pending.get();
}

// A member that is absent or not an object is replaced by an empty object, so a payload with text
// in that place loses it. Finish using the reference before adding members to the parent, as that
// may move it.
base::Json& ObjectMember(base::Json& parent, const char* key) {
  base::Json& member = parent[key];
  if (!member.is_object()) member = base::Json::object();
  return member;
}

// JSON has no form for NaN or infinity, so those become null.
base::Json ScaleJson(double scale) { return std::isfinite(scale) ? base::Json(scale) : base::Json(nullptr); }

std::string Machine() {
  const std::optional<KernelName> kernel = UnameKernel();
  return kernel ? kernel->machine : std::string("unknown");
}

}  // namespace

base::Json DeviceListJson(const std::optional<base::Result<DeviceAnswer>>& answer) {
  // Too late, failed and answered with a nonzero code all look the same to the reader. An engine
  // that reports no devices is still "available".
  if (!answer || !answer->ok() || answer->value().code != 0) {
    return base::Json{{"status", "engine_unavailable"}, {"devices", base::Json::array()}};
  }
  const auto& devices = answer->value().devices;
  // The min keeps the end iterator within the list when there are fewer than kMaxDevices.
  std::vector<services::DeviceEntry> first(
      devices.begin(), devices.begin() + static_cast<std::ptrdiff_t>(std::min(devices.size(), kMaxDevices)));
  base::Json out = base::Json{{"status", "available"}};
  services::AddDevices(out, first);
  return out;
}

base::Json DisplayJson(const Monitor& m) {
  base::Json out = base::Json::object();
  out["name"] = m.name ? base::JsonText(*m.name) : base::Json(nullptr);
  out["width"] = m.width;
  out["height"] = m.height;
  out["scale_factor"] = ScaleJson(m.scale_factor);
  out["x"] = m.x;
  out["y"] = m.y;
  return out;
}

base::Result<base::Json> BuildFeedbackPayload(const base::Json& payload, const FeedbackSources& sources) {
  if (!payload.is_object()) return base::Fail(std::string(kInvalidPayload));
  const std::optional<std::string> config_dir = sources.config_dir ? sources.config_dir() : paths::AppConfigDir();

  auto probe = base::BlockingPool().Spawn([config_dir, probe = sources.probe]() -> base::Json {
    return probe ? probe(config_dir) : CollectSystemInfo(config_dir);
  });
  // Fixed once for both device calls, so the two waits together last about one device_deadline and
  // not two.
  const auto deadline = std::chrono::steady_clock::now() + sources.device_deadline;
  auto microphones = StartCall(sources.microphones);
  auto speakers = StartCall(sources.speakers);
  const std::optional<Answer> mic_answer = AwaitUntil(microphones, deadline);
  const std::optional<Answer> speaker_answer = AwaitUntil(speakers, deadline);
  base::Result<base::Json> system = probe.get();

  const base::Json snapshot = sources.telemetry ? sources.telemetry() : telemetry::DiagnosticsSnapshot();
  // Treats a missing key and a null alike. The pointer leads into the snapshot and is good only
  // while that lives.
  const auto snapshot_value = [&snapshot](const char* key) -> const base::Json* {
    const auto it = snapshot.find(key);
    return it == snapshot.end() || it->is_null() ? nullptr : &*it;
  };

  base::Json report = payload;
  base::Json& computer = ObjectMember(report, "computer_info");
  if (system.ok() && system.value().is_object()) {
    for (const auto& [key, value] : system.value().items()) computer[key] = value;
  } else {
    computer["hardware_status"] = "unavailable";
  }
  computer["source"] = "native";
  if (const base::Json* language = snapshot_value("system_language")) {
    computer["system_language"] = *language;
    computer["system_language_source"] = "os";
  }
  // Written even when unknown, as null, unlike the language above, where the payload's own value
  // is then left in place.
  const base::Json* build = snapshot_value("system_build");
  computer["system_build"] = build ? *build : base::Json(nullptr);
  computer["microphone_devices"] = DeviceListJson(mic_answer);
  computer["audio_devices"] = DeviceListJson(speaker_answer);

  if (const std::optional<WindowFacts> window = sources.window ? sources.window() : std::nullopt) {
    if (window->monitors) {
      base::Json displays = base::Json::array();
      for (std::size_t i = 0; i < window->monitors->size() && i < kMaxDisplays; ++i) {
        displays.push_back(DisplayJson((*window->monitors)[i]));
      }
      computer["displays"] = std::move(displays);
    }
    if (window->current) {
      computer["current_display"] = base::Json{{"width", window->current->width},
                                               {"height", window->current->height},
                                               {"scale_factor", ScaleJson(window->current->scale_factor)}};
    }
    if (window->inner_size) {
      computer["window"] = base::Json{{"width", window->inner_size->first}, {"height", window->inner_size->second}};
    }
  }

  const std::string version = sources.app_version.empty() ? std::string(QM_APP_VERSION) : sources.app_version;
  report["app_version"] = version;
  base::Json& info = ObjectMember(report, "version_info");
  info["schema_version"] = 1;
  info["app_version"] = version;
  info["app_identifier"] = sources.app_identifier.empty() ? app::AppContext{}.identifier : sources.app_identifier;
  info["runtime"] = "desk";
  info["build_type"] = "release";
  info["architecture"] = sources.architecture ? sources.architecture() : Machine();
  // The kind is only given along with an id, and is null when the snapshot has none.
  if (const base::Json* device_id = snapshot_value("device_id")) {
    info["device_id"] = *device_id;
    const auto kind = snapshot.find("device_id_kind");
    info["device_id_kind"] = kind == snapshot.end() ? base::Json(nullptr) : *kind;
  }
  const auto uptime = snapshot.find("uptime_seconds");
  info["app_uptime_seconds"] = uptime == snapshot.end() ? base::Json(nullptr) : *uptime;
  return report;
}

}  // namespace qm::shell::feedback
