/*
 * Carries the front end's volume requests to the device volume worker. The command bodies take
 * their decoded arguments by position, and kind and device id are checked on the calling thread,
 * so a bad argument is refused before the worker is involved. The request is then sent from the
 * blocking pool while the calling thread waits for the outcome. Success comes back as JSON, null
 * where there is no value to give, and a failure as its error text.
 */
#include "shell/devices/VolumeCommands.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "shell/base/TaskPool.h"
#include "shell/base/Utf8.h"
#include "shell/commands/Table.h"
#include "shell/services/Records.h"

namespace qm::shell::devices {
namespace {

// Runs `job` on the blocking pool and waits for it; a job that panics fails
// with the pool's description of it.
template <class F>
auto RunBlocking(F job) {
  return base::BlockingPool().Spawn(std::move(job)).get();
}

// A default Json is null, which is the answer of a command that has nothing to report but success.
base::Result<base::Json> NullOr(const base::Status& status) {
  if (!status) return base::Fail(status.error());
  return base::Json();
}

class PageChannel final : public LevelChannel {
 public:
  explicit PageChannel(std::shared_ptr<services::ChannelSender> channel) : channel_(std::move(channel)) {}
  // A null channel counts as a refusal, so the worker ends the subscription at its first frame
  // instead of crashing on it.
  bool Send(const base::Json& frame) override { return channel_ && channel_->TrySend(frame); }

 private:
  std::shared_ptr<services::ChannelSender> channel_;
};

using services::CommandCall;

}  // namespace

bool BindVolumeCommands(services::CommandTable& table, WorkerHandle& worker) {
  // Arguments in the entries' order: kind, volume / kind, deviceId /
  // token, channel / token.
  bool bound = commands::BindCommand(table, "set_device_volume", [&worker](const CommandCall& call) {
    return SetDeviceVolume(worker, call.args.Get<std::string>(0), call.args.Get<float>(1));
  });
  // The &= does not short-circuit, so the remaining entries get their bodies even when an earlier
  // one is missing.
  bound &= commands::BindCommand(table, "bind_device_volume", [&worker](const CommandCall& call) {
    return BindDeviceVolume(worker, call.args.Get<std::string>(0), call.args.Get<std::string>(1));
  });
  bound &= commands::BindCommand(table, "subscribe_device_levels", [&worker](const CommandCall& call) {
    return SubscribeDeviceLevels(
        worker, call.args.Get<std::uint64_t>(0),
        PageLevelChannel(call.args.Get<std::shared_ptr<services::ChannelSender>>(1)));
  });
  bound &= commands::BindCommand(table, "unsubscribe_device_levels", [&worker](const CommandCall& call) {
    return UnsubscribeDeviceLevels(worker, call.args.Get<std::uint64_t>(0));
  });
  return bound;
}

std::unique_ptr<LevelChannel> PageLevelChannel(std::shared_ptr<services::ChannelSender> channel) {
  return std::make_unique<PageChannel>(std::move(channel));
}

// The order of the arguments settles NaN: std::max(0.0f, NaN) returns its first argument, so NaN
// becomes 0.
float ClampVolume(float volume) { return std::min(100.0f, std::max(0.0f, volume)); }

base::Result<std::uint64_t> ParseDeviceId(std::string_view text) {
  std::string_view digits = base::TrimSpace(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t id = 0;
  // from_chars would stop at the first other character and accept the 12 of "12a", so the whole
  // text is checked first. Of "++1" one plus is gone by now and the other fails here.
  const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  // Only digits remain, so the one failure left is an overflow.
  if (!all_digits || std::from_chars(digits.data(), digits.data() + digits.size(), id).ec != std::errc()) {
    return base::Fail("invalid device id: " + std::string(text));
  }
  return id;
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
  // No endpoint had this id; the kind is now unbound.
  if (!volume) return base::Json();
  return services::F32Json(*volume);
}

base::Result<base::Json> SubscribeDeviceLevels(WorkerHandle& worker, std::uint64_t token,
                                               std::unique_ptr<LevelChannel> channel) {
  // The channel is move-only; behind a shared pointer the job stays copyable. The job moves the
  // channel on into the request, so a failed send destroys it.
  auto shared = std::make_shared<std::unique_ptr<LevelChannel>>(std::move(channel));
  return NullOr(RunBlocking([&worker, token, shared] { return worker.Subscribe(token, std::move(*shared)); }));
}

base::Result<base::Json> UnsubscribeDeviceLevels(WorkerHandle& worker, std::uint64_t token) {
  return NullOr(RunBlocking([&worker, token] { return worker.Unsubscribe(token); }));
}

}  // namespace qm::shell::devices
