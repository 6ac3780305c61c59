// VstService::Sound: the host service's effect chain on the audio core. It
// owns the audio system, the one channel the chain runs on, a cache of
// effect units keyed by effect type (one unit per type, with the parameter
// values it had when it was made), the plug-in handles it loaded and the
// current voice. FmodVstService derives from it and makes the channel.
//
// Effect types: 1..36 built-in units, 37 refused, 38 and up a VST 2 file
// named by the entry (relative to the library folder, under the library
// folder's path rule: '\' is a separator; absolute names, ".." and links
// leading out are refused); type 0 adds a parameterless unit only when the
// entry names a file, else nothing.
//
// Every insertion goes to the chain's tail (the first unit to process the
// source's signal), so a voice's entries process in reverse order, the last
// entry first.
//
// Results: 0, or an EngineResultCode of kind FMOD_FAILED (an audio-core
// call failed) or FAIL (a check failed), written as a failure line of the
// debug log; named lines go to VstServiceLog.
//
// Threads: control code only (the service's select thread, start-up,
// teardown); no lock of its own. The mixer runs the chain meanwhile.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "QMTools.h"
#include "audiocore/AudioCore.h"
#include "common/EngineResult.h"
#include "common/EuPtr.h"
#include "common/VoiceRecord.h"
#include "dsp/StreamFormat.h"

namespace VstService {

using VoiceRecord = ::VoiceRecord;

// One parameter value a unit had right after it was made.
struct DspParamDefault {
  std::int32_t kind = kVoiceValueFloat;   // 0 bool, 1 int, 2 float
  std::int32_t reserved = 0;
  std::int32_t index = 0;                 // the unit's parameter index
  std::uint8_t value[4] = {};             // bool in the low byte, int, or float bits
};

struct DspCacheEntry {
  qmaudio::DSP* dsp = nullptr;
  std::vector<DspParamDefault> defaults;  // index order, data parameters left out
};

class Sound {
 public:
  static constexpr std::uint32_t kBlock = qm::dsp::kBlockFrames;
  static constexpr std::uint32_t kMaxBuiltinType = 36;
  static constexpr std::uint32_t kRefusedType = 37;
  static constexpr std::uint32_t kPitchShiftType = 13;
  static constexpr std::size_t kPathUnits = 260;
  static constexpr int kMaxInfoParams = 64;

  Sound();
  Sound(const Sound&) = delete;
  Sound& operator=(const Sound&) = delete;

  virtual EngineResultCode Init();
  virtual EngineResultCode Uninit();
  virtual EngineResultCode CreateSound(const std::u16string& name) = 0;
  virtual EngineResultCode CloseSound();
  virtual EngineResultCode SetVoice(eu_ptr<VoiceRecord> voice);
  virtual EngineResultCode SetVoiceVolume(float percent);
  // The captured parameter at `slot` of the type's entry set to `value`,
  // converted by its kind (bool: |value| >= 1e-4; int: truncated).
  virtual EngineResultCode AdjustParamValue(std::uint32_t type, std::uint32_t slot, float value);
  virtual bool GetEnableVoiceChange();
  virtual EngineResultCode SetEnableVoiceChange(bool on, bool store);
  // Copies channel 0 of 960 interleaved frames through and back out to every
  // channel (control code: it logs).
  virtual EngineResultCode DspMicphoneInput(std::uint32_t channels, const float* in, float* out,
                                            std::uint32_t length);

  EngineResultCode AddDsp(const VCVST& entry);
  EngineResultCode AddBuiltinDsp(const VCVST& entry);
  EngineResultCode AddVstDsp(const VCVST& entry);
  EngineResultCode AddVoiceDsp(qmaudio::DSP* dsp);
  EngineResultCode AddVoiceEntries(const eu_ptr<VoiceRecord>& voice);
  EngineResultCode ResetDsp(std::uint32_t type);
  EngineResultCode EnableDsp(std::uint32_t type, bool enabled);
  EngineResultCode RemoveDsp(std::uint32_t type);
  EngineResultCode RemoveAllDsps();
  // Puts the type's unit at index 1 (right after the fader: the last to
  // process the signal).
  EngineResultCode AdjustDspToHead(std::uint32_t type);
  // The type, file and presets of the voice's entry, and up to 64 current
  // parameter values keyed by parameter index.
  EngineResultCode GetVstInfo(std::uint32_t type, VCVST& out);
  EngineResultCode GetParamValue(std::uint32_t type, int index, float* out);
  void LogChannelDspChain(qmaudio::Channel* channel);

  // For the service and its tests.
  qmaudio::System* AudioSystem() const noexcept { return system_; }
  qmaudio::Channel* AudioChannel() const noexcept { return channel_; }
  const std::map<std::uint32_t, eu_ptr<DspCacheEntry>>& DspCache() const noexcept { return dsp_cache_; }
  const std::map<std::uint32_t, unsigned>& PluginHandles() const noexcept { return plugin_handles_; }
  const eu_ptr<QMTools>& Tools() const noexcept { return tools_; }

 protected:
  ~Sound();

  // The captured defaults of a unit just made for `type`, into the cache.
  EngineResultCode Capture(std::uint32_t type, qmaudio::DSP* dsp);
  // The entry's parameters in key order; a failure ends the applying.
  void ApplyEntryParams(qmaudio::DSP* dsp, const VCVST& entry);

  eu_ptr<QMTools> tools_;
  qmaudio::System* system_ = nullptr;
  bool open_ = false;
  qmaudio::Channel* channel_ = nullptr;
  eu_ptr<VoiceRecord> voice_;
  std::map<std::uint32_t, eu_ptr<DspCacheEntry>> dsp_cache_;
  std::map<std::uint32_t, unsigned> plugin_handles_;
  bool voice_change_ = true;
  float input_block_[kBlock] = {};
  float voice_block_[kBlock] = {};
  float output_block_[kBlock] = {};
};

}  // namespace VstService
