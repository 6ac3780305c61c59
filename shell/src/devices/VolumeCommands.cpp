#include "shell/devices/VolumeCommands.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "shell/base/TaskPool.h"
#include "shell/base/Utf8.h"

namespace qm::shell::devices {
namespace {

// Runs `job` on the blocking pool and waits for it; a job that panics fails
// with the pool's description of it.
template <class F>
auto RunBlocking(F job) {
  return base::BlockingPool().Spawn(std::move(job)).get();
}

base::Result<base::Json> NullOr(const base::Status& status) {
  if (!status) return base::Fail(status.error());
  return base::Json();
}

}  // namespace

float ClampVolume(float volume) { return std::min(100.0f, std::max(0.0f, volume)); }

base::Result<std::uint64_t> ParseDeviceId(std::string_view text) {
  std::string_view digits = base::TrimSpace(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t id = 0;
  const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  // Only digits remain, so the one failure left is an overflow.
  if (!all_digits || std::from_chars(digits.data(), digits.data() + digits.size(), id).ec != std::errc()) {
    return base::Fail("invalid device id: " + std::string(text));
  }
  return id;
}

base::Result<float> DecodeVolume(const base::Json& value) {
  if (!value.is_number()) return base::Fail("invalid type: " + std::string(value.type_name()) + ", expected a number");
  const double v = value.get<double>();
  constexpr double kMax = std::numeric_limits<float>::max();
  // Beyond the largest float by half a step or more rounds to infinity.
  constexpr double kOverflow = kMax + 0x1p103;
  if (std::isfinite(v) && std::fabs(v) > kMax) {
    if (std::fabs(v) < kOverflow) return static_cast<float>(std::copysign(kMax, v));
    return v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(v);
}

base::Result<std::uint64_t> DecodeToken(const base::Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    return base::Fail("invalid value: integer `" + value.dump() + "`, expected a non-negative integer");
  }
  return base::Fail("invalid type: " + std::string(value.is_number_float() ? "floating point `" + value.dump() + "`"
                                                                           : std::string(value.type_name())) +
                    ", expected a non-negative integer");
}

base::Result<base::Json> SetDeviceVolume(WorkerHandle& worker, std::string_view kind_text, float volume) {
  auto kind = ParseDeviceKind(kind_text);
  if (!kind) return base::Fail(kind.error());
  const float clamped = ClampVolume(volume);
  auto answer = RunBlocking([&worker, kind = kind.value(), clamped] { return worker.SetVolume(kind, clamped); });
  return NullOr(answer);
}

base::Result<base::Json> BindDeviceVolume(WorkerHandle& worker, std::string_view kind_text,
                                          std::string_view device_id) {
  auto kind = ParseDeviceKind(kind_text);
  if (!kind) return base::Fail(kind.error());
  auto id = ParseDeviceId(device_id);
  if (!id) return base::Fail(id.error());
  auto answer = RunBlocking([&worker, kind = kind.value(), id = id.value()] { return worker.Bind(kind, id); });
  if (!answer) return base::Fail(answer.error());
  const std::optional<float>& volume = answer.value();
  if (!volume || !std::isfinite(*volume)) return base::Json();
  return base::Json(static_cast<double>(*volume));
}

base::Result<base::Json> SubscribeDeviceLevels(WorkerHandle& worker, std::uint64_t token,
                                               std::unique_ptr<LevelChannel> channel) {
  auto shared = std::make_shared<std::unique_ptr<LevelChannel>>(std::move(channel));
  return NullOr(RunBlocking([&worker, token, shared] { return worker.Subscribe(token, std::move(*shared)); }));
}

base::Result<base::Json> UnsubscribeDeviceLevels(WorkerHandle& worker, std::uint64_t token) {
  return NullOr(RunBlocking([&worker, token] { return worker.Unsubscribe(token); }));
}

}  // namespace qm::shell::devices
