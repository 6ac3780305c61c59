// The engine's switches, the real-time mode, the voice parameters, the
// device lists and selections, the audio system's re-open and the stop
// before an update is installed. Every engine-calling body is one standard
// unary call (engine/Client.h CallEngine): connect, the call, a failure as
// "<Method> RPC failed: ...", the reply's code logged when its kind is not
// 0, the answer an EngineResult whatever the code.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/Json.h"
#include "shell/base/Result.h"
#include "shell/services/Commands.h"

namespace qm::shell::engine::realtime {

// (value - min) * ((hi - lo) / (max - min)) + lo in floats; a value outside
// min..max: "Value <v> is outside expected range <min>..<max>".
base::Result<float> MapParamRange(float value, float min, float max, float lo, float hi);

base::Result<base::Json> SetEnableMicphone(bool enabled);
base::Result<base::Json> SetEnableVoiceChange(bool enabled);
base::Result<base::Json> SetEnableHearSelf(bool enabled);
// Level 2 when enabled, 4 when not.
base::Result<base::Json> SetNoiseReduction(bool enabled);
base::Result<base::Json> SetRealtimeMode();
base::Result<base::Json> ReopenSystem();

// The volume clamped to 0..100.
base::Result<base::Json> SetVoiceVolume(float volume);
base::Result<base::Json> SetSceneVolume(float volume);
// -12..12 onto key 0 of the mutator entry as 0..1.
base::Result<base::Json> AdjustVoicePitch(float pitch);
// 0..100 onto t = 0.2..0.8: key 2 = t, then key 3 = 1 - t unless the first
// reply's code is not 0.
base::Result<base::Json> SetVoiceTimbre(float timbre);

// Disarms the watchdog, then stops the engine, on the blocking pool; null.
base::Result<base::Json> PrepareUpdateInstall();

}  // namespace qm::shell::engine::realtime

namespace qm::shell::engine::devices {

// Whether a device name is the system's own virtual microphone.
using VirtualMicName = std::function<bool(std::string_view name)>;

struct EngineDeviceInfo {
  std::string id;
  std::string name;
};

struct DeviceListResult {
  std::string endpoint;
  std::uint64_t code = 0;
  std::vector<EngineDeviceInfo> devices;
};

// {"id", "name"}.
base::Json DeviceJson(const EngineDeviceInfo& device);
// {"endpoint", "code", "rawBytes": 0, "devices": [...]}.
base::Json DeviceListJson(const DeviceListResult& list);

using ListDone = std::function<void(base::Result<DeviceListResult>)>;

// The engine's speakers (never filtered) and microphones (without the
// entries `is_virtual_mic` names), answered on the RPC library's thread;
// the list's code is passed on, never logged. The futures' forms may be
// abandoned: the call then ends on its own and leaves nothing behind.
void StartGetSpeakers2(ListDone done);
void StartGetMicphones2(VirtualMicName is_virtual_mic, ListDone done);
std::future<base::Result<DeviceListResult>> GetSpeakers2();
std::future<base::Result<DeviceListResult>> GetMicphones2(VirtualMicName is_virtual_mic);

// {"endpoint", "code", "rawBytes": 0, "device": the first entry or null}.
base::Result<base::Json> GetVirtualMicphone();
// The id sent exactly as given.
base::Result<base::Json> SetSpeaker(std::string device_id);
base::Result<base::Json> SetMicphone(std::string device_id);

}  // namespace qm::shell::engine::devices

namespace qm::shell::engine::realtime {

// Binds the switches, the mode, the four parameter commands, the six device
// commands and prepare_update_install; false when an entry is missing.
bool BindRealtimeCommands(services::CommandTable& table, devices::VirtualMicName is_virtual_mic);

}  // namespace qm::shell::engine::realtime
