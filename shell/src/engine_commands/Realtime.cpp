/*
 * Turns the real-time commands into engine calls: a bound entry reads its argument, the body
 * builds one request and hands it to a shared call helper, and the JSON answer goes back to the
 * caller. Volumes are fitted by EngineVolume, while pitch and timbre are refused when out of
 * range, before any call is made. Device lists arrive through futures that the bound entry waits
 * on. The update command differs from the rest: it stops the engine instead of sending it a
 * request.
 */
#include "shell/engine_commands/Realtime.h"

#include <charconv>
#include <memory>
#include <utility>

#include "rudadazo.grpc.pb.h"
#include "shell/base/Flags.h"
#include "shell/base/TaskPool.h"
#include "shell/commands/Table.h"
#include "shell/engine/Client.h"
#include "shell/engine/Process.h"
#include "shell/engine/RequestRules.h"
#include "shell/engine_commands/CallUnary.h"

namespace qm::shell::engine::realtime {
namespace {

using Stub = rudadazo::fmod::Stub;

// A float in plain decimal, shortest round-trip digits: 12, -12, 12.5.
std::string PlainDecimal(float value) {
  // Large enough for any float in fixed notation: the largest has 39 digits and the tiniest
  // fractions stay below 60 characters, so the error code of to_chars is not looked at.
  char buf[64];
  // to_chars writes no terminating zero, so the string is made from the range up to the returned
  // end.
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed).ptr;
  return std::string(buf, end);
}

// `method` is only the label for messages and nothing ties it to `call`, so the two must be
// changed together.
base::Result<base::Json> SetBool(std::string_view method, EngineMethod<rudadazo::BoolValueRequest2,
                                                                       rudadazo::CommandReply2> call, bool value) {
  rudadazo::BoolValueRequest2 request;
  request.set_value(value);
  return CallEngineResult(method, call, request);
}

base::Result<base::Json> SetFloat(std::string_view method,
                                  EngineMethod<rudadazo::FloatValueRequest2, rudadazo::CommandReply2> call,
                                  float value) {
  rudadazo::FloatValueRequest2 request;
  request.set_value(value);
  return CallEngineResult(method, call, request);
}

}  // namespace

// Both ends of the range are accepted, and max must differ from min because their distance is the
// divisor. For -12..12 onto 0..1, the value 6 gives 18 * (1 / 24) + 0 = 0.75.
base::Result<float> MapParamRange(float value, float min, float max, float lo, float hi) {
  if (value < min || value > max) {
    return base::Fail("Value " + PlainDecimal(value) + " is outside expected range " + PlainDecimal(min) + ".." +
                      PlainDecimal(max));
  }
  return (value - min) * ((hi - lo) / (max - min)) + lo;
}

base::Result<base::Json> SetEnableMicphone(bool enabled) {
  return SetBool("SetEnableMicphone2", &Stub::SetEnableMicphone2, enabled);
}

base::Result<base::Json> SetEnableVoiceChange(bool enabled) {
  return SetBool("SetEnableVoiceChange2", &Stub::SetEnableVoiceChange2, enabled);
}

base::Result<base::Json> SetEnableHearSelf(bool enabled) {
  return SetBool("SetEnableHearSelf2", &Stub::SetEnableHearSelf2, enabled);
}

base::Result<base::Json> SetNoiseReduction(bool enabled) {
  rudadazo::NoiseReductionRequest2 request;
  request.set_level(NoiseReductionLevel(enabled));
  return CallEngineResult("SetNoiseReduction2", &Stub::SetNoiseReduction2, request);
}

base::Result<base::Json> SetRealtimeMode() { return SetModeResult(kRealtimeMode); }

base::Result<base::Json> ReopenSystem() {
  return CallEngineResult("ReopenSystem2", &Stub::ReopenSystem2, rudadazo::EmptyRequest2());
}

base::Result<base::Json> SetVoiceVolume(float volume) {
  return SetFloat("SetVoiceVolume2", &Stub::SetVoiceVolume2, EngineVolume(volume));
}

base::Result<base::Json> SetSceneVolume(float volume) {
  return SetFloat("SetSceneVolume2", &Stub::SetSceneVolume2, EngineVolume(volume));
}

// A pitch of 0 lands in the middle at 0.5. AdjustParamValue answers the endpoint and the raw
// reply, so the EngineResult is put together here, with the code passed on whatever it is.
base::Result<base::Json> AdjustVoicePitch(float pitch) {
  auto value = MapParamRange(pitch, -12.0f, 12.0f, 0.0f, 1.0f);
  if (!value) return base::Fail(value.error());
  auto answer = AdjustParamValue(kMutatorVst, 0, value.value());
  if (!answer) return base::Fail(answer.error());
  return SerializeEngineResult({answer.value().endpoint, answer.value().reply.code()});
}

// 0 gives 0.2, 50 gives 50 * (0.6 / 100) + 0.2 = 0.5 and 100 gives 0.8, so 1 - t stays within the
// same limits as t.
base::Result<base::Json> SetVoiceTimbre(float timbre) {
  auto t = MapParamRange(timbre, 0.0f, 100.0f, 0.2f, 0.8f);
  if (!t) return base::Fail(t.error());
  return SendTimbre(t.value());
}

base::Result<base::Json> PrepareUpdateInstall() {
  // get() waits for the job, so a null answer means that the shutdown call has already returned.
  auto stopped = base::BlockingPool()
                     .Spawn([] {
                       // Cleared before the stop, so that the watchdog is already disarmed when
                       // the engine goes away.
                       base::ENGINE_WATCHDOG_ENABLED.Clear();
                       ShutdownEngine();
                     })
                     .get();
  if (!stopped) return base::Fail(stopped.error());
  return base::Json(nullptr);
}

bool BindRealtimeCommands(services::CommandTable& table, devices::VirtualMicName is_virtual_mic) {
  using commands::BindCommand;
  using services::CommandCall;
  // These adapters turn a body into a table entry. The returned lambda copies the function
  // pointer, so it stays valid after this function has returned, and a body with another parameter
  // type does not compile.
  auto flag = [](base::Result<base::Json> (*body)(bool)) {
    return [body](const CommandCall& call) { return body(call.args.Get<bool>(0)); };
  };
  auto number = [](base::Result<base::Json> (*body)(float)) {
    return [body](const CommandCall& call) { return body(call.args.Get<float>(0)); };
  };
  auto text = [](base::Result<base::Json> (*body)(std::string)) {
    return [body](const CommandCall& call) { return body(call.args.Get<std::string>(0)); };
  };
  auto plain = [](base::Result<base::Json> (*body)()) { return [body](const CommandCall&) { return body(); }; };
  // Blocks until the list has arrived, then answers either its JSON or the failure's sentence.
  auto list = [](std::future<base::Result<devices::DeviceListResult>> pending) -> base::Result<base::Json> {
    auto result = pending.get();
    if (!result) return base::Fail(result.error());
    return devices::DeviceListJson(result.value());
  };

  bool bound = BindCommand(table, "set_enable_micphone", flag(&SetEnableMicphone));
  bound &= BindCommand(table, "set_enable_voice_change", flag(&SetEnableVoiceChange));
  bound &= BindCommand(table, "set_enable_hear_self", flag(&SetEnableHearSelf));
  bound &= BindCommand(table, "set_noise_reduction", flag(&SetNoiseReduction));
  bound &= BindCommand(table, "set_realtime_mode", plain(&SetRealtimeMode));
  bound &= BindCommand(table, "reopen_system", plain(&ReopenSystem));
  bound &= BindCommand(table, "set_voice_volume", number(&SetVoiceVolume));
  bound &= BindCommand(table, "set_scene_volume", number(&SetSceneVolume));
  bound &= BindCommand(table, "adjust_voice_pitch", number(&AdjustVoicePitch));
  bound &= BindCommand(table, "set_voice_timbre", number(&SetVoiceTimbre));
  bound &= BindCommand(table, "get_speakers", [list](const CommandCall&) { return list(devices::GetSpeakers2()); });
  // The entry keeps its own copy of the name test, because the parameter is gone once binding is
  // done.
  bound &= BindCommand(table, "get_micphones", [list, is_virtual_mic](const CommandCall&) {
    return list(devices::GetMicphones2(is_virtual_mic));
  });
  bound &= BindCommand(table, "get_virtual_micphone", plain(&devices::GetVirtualMicphone));
  bound &= BindCommand(table, "set_speaker", text(&devices::SetSpeaker));
  bound &= BindCommand(table, "set_micphone", text(&devices::SetMicphone));
  bound &= BindCommand(table, "prepare_update_install", plain(&PrepareUpdateInstall));
  return bound;
}

}  // namespace qm::shell::engine::realtime
