// The feedback report's diagnostics: the page's report completed with the
// system facts (probed on the blocking pool), the engine's two device lists
// (2 s each, at the same time), the telemetry snapshot, the main window's
// monitors and size, and the application's version and identifier.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/base/Json.h"
#include "shell/base/Result.h"
#include "shell/services/Records.h"

namespace qm::shell::feedback {

inline constexpr std::string_view kInvalidPayload = "Invalid feedback payload.";
inline constexpr std::size_t kMaxDevices = 64;
inline constexpr std::size_t kMaxDisplays = 16;
inline constexpr std::chrono::milliseconds kDeviceDeadline{2000};

// The engine's answer to a device-list call.
struct DeviceAnswer {
  std::string endpoint;
  std::vector<services::DeviceEntry> devices;
  std::uint64_t code = 0;
};
// One blocking engine call: the answer, or the call's error.
using DeviceCall = std::function<base::Result<DeviceAnswer>()>;

// A monitor in physical pixels.
struct Monitor {
  std::optional<std::string> name;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  double scale_factor = 1;
  std::int64_t x = 0;
  std::int64_t y = 0;
};

// What the window system tells of the main window; each part absent when it
// could not be read.
struct WindowFacts {
  std::optional<std::vector<Monitor>> monitors;
  std::optional<Monitor> current;  // the monitor holding the window
  std::optional<std::pair<std::uint64_t, std::uint64_t>> inner_size;
};
// None when there is no main window.
using WindowSource = std::function<std::optional<WindowFacts>()>;

struct FeedbackSources {
  std::function<std::optional<std::string>()> config_dir;  // empty: paths::AppConfigDir
  // The system facts for a configuration folder; empty: CollectSystemInfo.
  // Runs on the blocking pool; an exception marks the hardware unavailable.
  std::function<base::Json(const std::optional<std::string>&)> probe;
  DeviceCall microphones;  // empty: the engine is unavailable
  DeviceCall speakers;
  std::chrono::milliseconds device_deadline = kDeviceDeadline;
  WindowSource window;  // empty: no main window
  // The telemetry snapshot; empty: telemetry::DiagnosticsSnapshot().
  std::function<base::Json()> telemetry;
  std::string app_version;                    // empty: the build's version
  std::string app_identifier;                 // empty: the application context's
  std::function<std::string()> architecture;  // empty: uname's machine
};

// {"status":"available","devices":[first 64 {"id","name"}]} for an answer
// with code 0, else {"status":"engine_unavailable","devices":[]}.
base::Json DeviceListJson(const std::optional<base::Result<DeviceAnswer>>& answer);

// {"name","width","height","scale_factor","x","y"}; a scale that is not
// finite as null.
base::Json DisplayJson(const Monitor& monitor);

// The completed report, or kInvalidPayload for anything but an object.
base::Result<base::Json> BuildFeedbackPayload(const base::Json& payload, const FeedbackSources& sources);

}  // namespace qm::shell::feedback
