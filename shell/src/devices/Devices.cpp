/*
 * Converts sound-server names, volumes and peaks into the values the shell passes on.
 * DeviceIdOfName turns a name into a driver GUID and that into text, which EndpointDeviceId parses
 * back and hashes, so both routes share one id calculation.
 */
#include "shell/devices/Devices.h"

#include <cmath>

#include "platform/DeviceGuid.h"
#include "shell/services/Records.h"

namespace qm::shell::devices {

std::string_view KindText(DeviceKind kind) { return kind == DeviceKind::Speaker ? "speaker" : "mic"; }

base::Result<DeviceKind> ParseDeviceKind(std::string_view text) {
  if (text == "speaker") return DeviceKind::Speaker;
  if (text == "mic") return DeviceKind::Mic;
  return base::Fail("unknown device kind: " + std::string(text));
}

std::optional<std::uint64_t> EndpointDeviceId(std::string_view guid_text) {
  std::string_view text = guid_text;
  while (!text.empty() && (text.front() == '{' || text.front() == '}')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '{' || text.back() == '}')) text.remove_suffix(1);
  platform::Guid guid{};
  // Length is tested once the braces are gone, so 38 characters with one brace at each end pass,
  // while empty text stops here.
  if (text.size() != 36 || !platform::GuidFromString(text, &guid)) return std::nullopt;
  return platform::Crc64Guid(&guid);
}

std::optional<std::uint64_t> DeviceIdOfName(std::string_view name) {
  return EndpointDeviceId(platform::GuidToString(platform::DeviceGuidFromName(name)));
}

// For example, 0.125 gives 12.5 and then 13.
float VolumePercent(float scalar) { return std::round(scalar * 100.0f); }

std::optional<float> MeterLevel(std::optional<float> peak) {
  // Infinity is dropped here, not clamped; a finite 1.3 becomes 1.
  if (!peak || !std::isfinite(*peak)) return std::nullopt;
  if (*peak < 0.0f) return 0.0f;
  if (*peak > 1.0f) return 1.0f;
  return *peak;
}

base::Json LevelsFrame(std::optional<float> mic, std::optional<float> speaker) {
  auto level = [](std::optional<float> v) { return v ? services::F32Json(*v) : base::Json(nullptr); };
  return base::Json{{"mic", level(mic)}, {"speaker", level(speaker)}};
}

}  // namespace qm::shell::devices
