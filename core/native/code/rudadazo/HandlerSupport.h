// Pieces the device, voice and event handlers share: the typed API's device
// id text, device entries of a typed list, the handlers' own failure codes,
// and the level of a microphone frame.
//
// Control code (RPC threads); pure functions apart from the failure log.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "AudioDeviceInfo.h"
#include "common/EngineResult.h"
#include "common/EuPtr.h"
#include "common/Log.h"
#include "platform/Error.h"
#include "platform/Text.h"
#include "rudadazo.pb.h"

namespace engine {

// The typed API's device id: unsigned decimal, read as strtoull reads base
// 10 (leading white space and one sign accepted, '-' negates in unsigned
// arithmetic). False without a digit, out of range, or with anything after
// the number (an embedded zero byte included).
inline bool ParseDeviceId(const std::string& text, std::uint64_t* id) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(begin, &end, 10);
  if (end == begin || errno == ERANGE || end != begin + text.size()) return false;
  *id = value;
  return true;
}

// Appends `entry` to a typed device list as `kind`; a missing entry adds
// nothing.
inline void AppendEngineDevice(rudadazo::DeviceList2* list, const eu_ptr<AudioDeviceInfo>& entry,
                               rudadazo::DeviceKind2 kind) {
  if (!list || !entry) return;
  rudadazo::EngineDevice2* device = list->add_devices();
  device->set_id(std::to_string(entry->id));
  device->set_name(qm::platform::WideToUtf8(qm::platform::FixedView(entry->name)));
  device->set_kind(kind);
}

// A handler's own failed check: logged with its line, errno read here.
inline EngineResultCode HandlerFailure(EngineResultKind kind, std::uint32_t line, const char* file) {
  return ReportFailure(1, ::qm::platform::LastError(), line, kind, SourceTag(file));
}
#define QM_HANDLER_FAILURE(kind) ::engine::HandlerFailure((kind), __LINE__, __FILE__)

// A reference on the root's real-time chain as `chain`, or the handler
// answers kind 1 (a ready root always has it).
#define QM_CHAIN_OR_FAIL(chain, root)                \
  eu_ptr<RealtimeChanger> chain = (root).Realtime(); \
  if (!chain) return QM_HANDLER_FAILURE(EngineResultKind::FAIL)

// Peak (largest absolute value) and RMS of `n` samples; the sum and the
// division run in single precision, samples in order.
struct FrameLevel {
  float peak = 0.0f;
  float rms = 0.0f;
};
inline FrameLevel LevelOf(const float* samples, std::size_t n) {
  FrameLevel level;
  if (!samples || n == 0) return level;
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float a = std::fabs(samples[i]);
    if (a > level.peak) level.peak = a;
    sum += samples[i] * samples[i];
  }
  level.rms = std::sqrt(sum / static_cast<float>(n));
  return level;
}

}  // namespace engine
