// Sound: the base of the engine's audio players. Each player owns one audio
// system, one sound and its channel; on the channel sit the voice preset's
// effects (one DSP per effect type, built-in units or library plug-ins, kept
// in a cache with the defaults they were created with) and the input DSP
// "dsp denoise", whose read callback runs DspMicphoneInput on every block:
// noise reduction, the AI voice with its level gate and the exchange with the
// shared VST service voice.
//
// Threads
//   - Control (RPC, the players' own threads): every operation but the input
//     path. They may allocate, log and talk to the VST service.
//   - Mixer: DenoiseDspRead -> DspMicphoneInput -> GateAiOutput (SoundInput.cpp).
//     No allocation, no lock, no log, no file I/O: the route is an atomic
//     snapshot that RefreshVstServiceRoute computes on control threads, the
//     exchange buffer exists once the sound is open, and what the mixer has
//     to report is counted there and written by WriteInputNotes (called by
//     the control operations).
#pragma once

#include "AiLevelGate.h"
#include "NoiseReductionManager.h"
#include "RealtimeHandoff.h"
#include "VstServiceVoice.h"
#include "VvcVoice.h"
#include "audiocore/AudioCore.h"
#include "common/EngineResult.h"
#include "common/EuPtr.h"
#include "common/Resource.h"
#include "common/VoiceRecord.h"
#include "dsp/StreamFormat.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A parameter value a DSP had when it was created.
struct ParamDefault {
  std::uint32_t kind = kVoiceValueFloat;  // 0 bool, 1 int, 2 float
  std::uint32_t reserved = 0;
  std::uint32_t index = 0;                // DSP parameter index
  std::uint8_t value[4] = {};
};

struct DspCacheEntry {
  qmaudio::DSP* dsp = nullptr;
  std::vector<ParamDefault> defaults;     // index order, data parameters left out
};

class Sound {
 public:
  static constexpr std::uint32_t kBlockFrames = qm::dsp::kBlockFrames;
  static constexpr std::uint32_t kMaxBuiltinType = 36;
  static constexpr std::uint32_t kFirstPluginType = 38;
  static constexpr std::size_t kPathUnits = 260;
  static constexpr char kInputDspName[] = "dsp denoise";

  Sound();
  Sound(const Sound&) = delete;
  Sound& operator=(const Sound&) = delete;

  virtual EngineResultCode Init();
  virtual EngineResultCode Uninit();
  virtual EngineResultCode CreateSound(const std::u16string& path) = 0;
  virtual EngineResultCode CloseSound();
  virtual EngineResultCode SetNoiseReduction(std::int32_t level);
  virtual EngineResultCode SetVoice(eu_ptr<VoiceRecord> voice);
  virtual EngineResultCode SetVoiceVolume(float percent);
  virtual EngineResultCode AdjustParamValue(std::uint32_t type, std::uint32_t key, float value);
  virtual bool GetEnableVoiceChange();
  virtual EngineResultCode SetEnableVoiceChange(bool on, bool store);
  virtual void RefreshVstServiceRoute();
  virtual bool IsVoiceChangeActive();
  virtual EngineResultCode DspMicphoneInput(std::uint32_t channels, const float* in, float* out,
                                            std::uint32_t frames) noexcept;

  EngineResultCode SetVstService(eu_ptr<VstServiceVoice> service);
  EngineResultCode StartVstService();
  EngineResultCode StopVstService();
  EngineResultCode AddEntryDsp(const VCVST& entry);
  EngineResultCode EnableDsp(std::uint32_t type, bool enabled);
  EngineResultCode AdjustDspToHead(std::uint32_t type);
  EngineResultCode ApplyBypass(bool on);
  // Mixer thread: the route snapshot, lock-free.
  bool IsVstRouteActive() const noexcept { return vst_route_.load(std::memory_order_acquire); }
  EngineResultCode InstallDenoiseDsp();

  // Control thread: writes the log lines the mixer path counted.
  void WriteInputNotes();

  void SetVstServiceEnabled(bool enabled) noexcept { vst_service_enabled_.store(enabled); }
  bool IsVstServiceEnabled() const noexcept { return vst_service_enabled_.load(); }
  void SetAiMode(bool on) noexcept { ai_mode_.store(on); }
  void SetPresetEffects(bool on) noexcept { preset_effects_.store(on); }

  qmaudio::System* GetSystem() const noexcept { return system_; }
  qmaudio::Channel* GetChannel() const noexcept { return channel_; }
  bool IsOpen() const noexcept { return open_; }
  VvcVoice& AiVoice() noexcept { return vvc_; }
  // The cached DSP of a type (null when none).
  qmaudio::DSP* CachedDsp(std::uint32_t type) const;
  const DspCacheEntry* CacheEntry(std::uint32_t type) const;
  std::size_t PluginHandleCount() const noexcept { return plugin_handles_.size(); }
  // Copies channel 0 of the newest input block into `out` (kBlockFrames
  // floats; zeros before the first block). The mixer hands the blocks over
  // without waiting, so the copy is always one whole block. One reader at a
  // time (the engine's event stream); control threads.
  void CopyLatestInput(float* out);

 protected:
  // No virtual destructor: owners destroy a player through its concrete
  // type. A derived destructor calls Uninit first: the mixer reaches the
  // input path through the virtual slot, which must not outlive the
  // derived part.
  ~Sound();

  // Derived CreateSound: after the channel exists.
  void SetOpened(qmaudio::Sound* sound, qmaudio::Channel* channel) noexcept;
  EngineResultCode PrepareNoiseReduction();
  // A derived player's own condition for the VST route, checked with the
  // others under the route mutex (control threads).
  virtual bool VstRouteAllowed() { return true; }
  eu_ptr<VstServiceVoice> SharedVstService() const { return Service(); }
  NoiseReductionManager* NoiseManager() const noexcept { return noise_.get(); }
  bool IsNoiseReductionOff() const noexcept { return noise_reduction_off_.load(); }
  bool IsAiMode() const noexcept { return ai_mode_.load(); }

  eu_ptr<ResourceTools> resource_tools_;
  qmaudio::System* system_ = nullptr;
  bool open_ = false;
  qmaudio::Sound* sound_ = nullptr;
  qmaudio::Channel* channel_ = nullptr;
  eu_ptr<VoiceRecord> voice_;

 private:
  EngineResultCode ClearChain();
  EngineResultCode BuildChain(const eu_ptr<VoiceRecord>& voice);
  EngineResultCode AddBuiltinDsp(const VCVST& entry);
  EngineResultCode AddPluginDsp(const VCVST& entry);
  EngineResultCode RecordDefaults(std::uint32_t type, qmaudio::DSP* dsp);
  EngineResultCode UseNewDsp(const VCVST& entry, qmaudio::DSP* dsp);
  EngineResultCode UseCachedDsp(const VCVST& entry);
  EngineResultCode ApplyAndInsert(qmaudio::DSP* dsp, const VCVST& entry);
  EngineResultCode ApplyEntryParams(qmaudio::DSP* dsp, const VCVST& entry);
  EngineResultCode ResetCachedDsp(std::uint32_t type);
  EngineResultCode AddVoiceDsp(qmaudio::DSP* dsp);
  std::string LibraryDir() const;
  eu_ptr<VstServiceVoice> Service() const;
  void GateAiOutput() noexcept;
  static qmaudio::Result DenoiseDspRead(qmaudio::DspState* state, float* in, float* out,
                                        unsigned length, int in_channels, int* out_channels);

  std::map<std::uint32_t, eu_ptr<DspCacheEntry>> dsp_cache_;
  std::map<std::uint32_t, unsigned> plugin_handles_;
  eu_ptr<NoiseReductionManager> noise_;
  std::atomic<bool> voice_change_{true};
  std::atomic<bool> preset_effects_{true};
  std::atomic<bool> ai_mode_{false};
  std::atomic<bool> noise_reduction_off_{false};
  std::atomic<bool> vst_service_enabled_{true};
  // Serialises the route's computation (control threads only); the mixer
  // reads the snapshot.
  std::mutex route_mutex_;
  std::atomic<bool> vst_route_{false};
  qmaudio::DSP* input_dsp_ = nullptr;

  // Mixer thread.
  ChunkMailbox latest_input_;           // allocated by the constructor
  float mono_[kBlockFrames] = {};
  float processed_[kBlockFrames] = {};
  std::unique_ptr<float[]> exchange_;   // allocated when the sound opens
  AiLevelGate gate_;

  VvcVoice vvc_;
  // The service voice the mixer reaches: set by SetVstService on a control
  // thread while the holder below keeps it alive.
  std::atomic<VstServiceVoice*> service_raw_{nullptr};
  mutable std::mutex service_mutex_;
  eu_ptr<VstServiceVoice> service_;

  // Counted on the mixer thread, written by WriteInputNotes.
  std::atomic<std::uint32_t> refused_blocks_{0};
  std::atomic<std::uint64_t> last_refusal_{0};
  std::atomic<std::uint32_t> missing_exchange_buffer_{0};
};

// Process-wide counters of the VST exchange (they throttle log lines).
std::uint32_t VstSendCount() noexcept;
std::uint32_t VstFailCount() noexcept;
