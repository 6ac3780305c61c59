// RealtimeChanger: the engine's live voice path. One audio system records the
// chosen microphone into a looping one-second buffer that a channel plays
// through the voice chain; the chain's groups and DSPs carry the voice to the
// speaker (hear-self) and, through a peak limiter, to the virtual microphone
// (libMicClient.so, IAudioDrive::WritePcm). Around that: the device lists and
// ids, the stored device choice, the modes, the microphone switches, the
// background scene, the error list and the record thread, which pumps the
// system every 10 ms and holds the capture-to-playback distance near 50 ms
// by nudging the capture channel's frequency.
//
// Graph while open:
//   master  <- "voice-control" <- "voice-mute" <- microphone channel
//                                              ("dsp denoise", preset effects)
//           |                  <- scene channel
//           |                  tail: "dsp hear my self"
//           <- soundboard group (SoundBoardPlayer)
//           tail: "dsp get pcm" -> limiter -> IAudioDrive::WritePcm
//
// Threads
//   - Control (RPC handlers, the root): every public operation. Operations
//     that change the chain or its handles are serialised by the chain
//     mutex; the device lists have a mutex of their own, and the handlers
//     get copies.
//   - Record thread: RecordThreadRun; also writes the log lines the mixer
//     path counted and the output's underrun count when it grows.
//   - Mixer: DspMicphoneInput, HearSelfDspRead, GetPcmDspRead (RealtimeMixer.cpp).
//     No allocation, no waiting lock, no log, no file I/O; they use only the
//     buffers PrepareBuffers made and single-byte switches.
#pragma once

#include "AudioDeviceInfo.h"
#include "FeedLimiter.h"
#include "LameEncoder.h"
#include "Sound.h"
#include "SoundBoardPlayer.h"
#include "common/CallbackMsgQueue.h"
#include "common/GlobalSettings.h"
#include "common/Thread.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IAudioDrive;

// The AI voice request that AiSetVoice reads.
struct AiVoiceRecord {
  static constexpr std::size_t kUnits = 260;
  char16_t audition[kUnits] = {};
  char16_t model[kUnits] = {};
  char16_t model_qrtvc[kUnits] = {};
  char16_t model_b2[kUnits] = {};
  char16_t model_idx[kUnits] = {};
  float volume = 0.0f;  // percent
  float pitch = 0.0f;
  std::uint32_t sample_rate = 0;
  std::uint32_t version = 0;
  std::int32_t model_type = 0;
};

// The MicClient object of libMicClient.so beside the executable, or null
// (no library, no BuildImp, no object). The library stays loaded.
std::shared_ptr<IAudioDrive> LoadMicClient();

// Copies `frames` frames of `src` (`b` channels) into `dst` (`a` channels):
// a mono source goes to every channel, extra source channels are dropped,
// missing ones repeat the frame's last source channel. Mixer-safe.
void ConvertChannels(float* dst, std::uint32_t a, std::uint32_t frames, const float* src, std::uint32_t b) noexcept;

class RealtimeChanger : public Sound, public CRunable, public SoundBoardOwner {
 public:
  static constexpr std::size_t kMaxErrors = 65;
  static constexpr std::size_t kErrorUnits = 256;
  static constexpr std::uint32_t kTargetLatencyMs = 50;
  static constexpr int kRecordCycleMs = 10;
  static constexpr int kPrefillPolls = 3000;
  static constexpr int kMaxChannels = 100;
  static constexpr char kHearSelfDspName[] = "dsp hear my self";
  static constexpr char kPcmDspName[] = "dsp get pcm";
  static constexpr char kVoiceGroupName[] = "voice-control";
  static constexpr char kMuteGroupName[] = "voice-mute";

  RealtimeChanger(eu_ptr<LameEncoder> recorder, eu_ptr<CallbackMsgQueue> queue);
  ~RealtimeChanger();

  // System, device lists, stored devices, buffers, then the live chain.
  EngineResultCode Init() override;
  // Opens the live chain on the chosen devices (the path is not used). 0
  // with nothing opened when either device is "no device" or not listed.
  EngineResultCode CreateSound(const std::u16string& path = {}) override;
  EngineResultCode SetNoiseReduction(std::int32_t level) override;
  EngineResultCode SetVoice(eu_ptr<VoiceRecord> voice) override;
  EngineResultCode SetVoiceVolume(float percent) override;
  EngineResultCode SetEnableVoiceChange(bool on, bool store) override;
  void RefreshVstServiceRoute() override;
  bool IsVoiceChangeActive() override;
  EngineResultCode DspMicphoneInput(std::uint32_t channels, const float* in, float* out,
                                    std::uint32_t frames) noexcept override;
  // The raw block to the recorder, then the base input path.
  EngineResultCode DspRecordInput(std::uint32_t channels, const float* in, float* out,
                                  std::uint32_t frames) noexcept;

  EngineResultCode CreateSystem();
  EngineResultCode LoadDeviceSettings();
  EngineResultCode PrepareBuffers();
  EngineResultCode ReleaseChain();
  // Release, new system, stored devices, open; failures are logged.
  EngineResultCode Reopen();
  // The soundboard this chain owns (the soundboard handlers use it).
  eu_ptr<SoundBoardPlayer> SoundBoard() const { return soundboard_; }

  EngineResultCode SetMicphone(eu_ptr<AudioDeviceInfo> entry);
  EngineResultCode SetSpeaker(eu_ptr<AudioDeviceInfo> entry);
  void SetMode(std::uint32_t mode);
  EngineResultCode SetEnableMicphone(bool on, bool store);
  EngineResultCode SetMuteMicphone(bool muted) override;

  EngineResultCode AiSetVoice(const AiVoiceRecord& record);
  EngineResultCode AiSwitchMode(std::uint8_t mode);
  EngineResultCode SetEnableDsp(std::uint32_t type, bool on, const std::u16string& file);
  // Sound's, under the chain mutex: a re-open or a new voice on another
  // thread empties the effect table and the channel they work on.
  EngineResultCode AdjustParamValue(std::uint32_t type, std::uint32_t key, float value) override;
  EngineResultCode AdjustDspToHead(std::uint32_t type);
  EngineResultCode SetScene(const std::u16string& path);
  EngineResultCode SetSceneVolume(float percent);

  // The recent audio-core failures, oldest first; the list is emptied.
  void GetFmodErrors(std::vector<std::u16string>* out);
  // "<call>: <description>", kept at most kMaxErrors. Any control thread.
  void RecordFmodError(const char* call, qmaudio::Result result);

  // Hear-self: the stored choice and what the hear-self DSP obeys.
  void SetHearSelf(bool on) noexcept {
    hear_self_stored_.store(on);
    hear_self_active_.store(on);
  }
  bool GetHearSelf() const noexcept { return hear_self_stored_.load(); }
  bool HearSelfActive() const noexcept { return hear_self_active_.load(); }
  bool MicphoneEnabled() const noexcept { return mic_enabled_.load(); }
  bool MicphoneMuted() const noexcept { return mic_muted_.load(); }
  std::uint32_t Mode() const noexcept { return mode_.load(); }

  // Copies of the device lists (entry 0 first) and of the engine's own
  // virtual microphone (empty when none was found).
  std::vector<eu_ptr<AudioDeviceInfo>> Speakers() const;
  std::vector<eu_ptr<AudioDeviceInfo>> Micphones() const;
  eu_ptr<AudioDeviceInfo> VirtualMicphone() const;
  std::uint64_t SpeakerId() const noexcept { return speaker_id_.load(); }
  std::uint64_t MicphoneId() const noexcept { return micphone_id_.load(); }
  eu_ptr<GlobalSettings> Settings() const { return settings_; }

  bool RecordThreadRunning() const noexcept { return record_thread_.IsRunning(); }
  bool ScenePlaying() const noexcept { return scene_playing_.load(); }
  qmaudio::Channel* SceneChannel() const noexcept { return bgm_channel_; }
  bool CustomDspsEnabled() const noexcept { return custom_dsps_enabled_.load(); }
  float LimiterGain() const noexcept { return limiter_.Gain(); }
  IAudioDrive* MicClient() const noexcept { return mic_.get(); }

  // The drift control's last cycle (for tests and the benchmark).
  struct Drift {
    std::int32_t estimate = 0;  // smoothed recorded - played, samples
    std::int32_t target = 0;
    float frequency = 0.0f;     // of the capture channel
    std::uint32_t cycles = 0;
  };
  Drift DriftState() const noexcept;

  // Runs the record thread's body on the record thread; returns at once on
  // any other thread.
  int Run() override;

 protected:
  bool VstRouteAllowed() override;

 private:
  EngineResultCode BuildDeviceLists();
  EngineResultCode CreateChannelGroups();
  EngineResultCode CreateCustomDsps();
  EngineResultCode EnableCustomDsps();
  EngineResultCode RecreateChain();
  EngineResultCode SwitchDevice(eu_ptr<AudioDeviceInfo> entry, bool speaker);
  EngineResultCode ReleaseScene();
  EngineResultCode RecordThreadRun();
  int DriverIndexOf(const std::vector<eu_ptr<AudioDeviceInfo>>& list, std::uint64_t id) const;
  // Records the call's failure, logs it and returns kind 0x30.
  EngineResultCode FmodFailed(const char* call, qmaudio::Result result, std::uint32_t line);
  void LogPrefillTimeout(unsigned delta, unsigned position, unsigned total);
  // Control side: the log lines of what the mixer path counted.
  void WriteMixerNotes();
  void NoteUnderruns();

  // Mixer thread.
  static qmaudio::Result HearSelfRead(qmaudio::DspState* state, float* in, float* out, unsigned length,
                                      int in_channels, int* out_channels);
  static qmaudio::Result GetPcmRead(qmaudio::DspState* state, float* in, float* out, unsigned length,
                                    int in_channels, int* out_channels);
  EngineResultCode HearSelfDspRead(std::uint32_t channels, const float* in, float* out,
                                   std::uint32_t frames) noexcept;
  EngineResultCode GetPcmDspRead(std::uint32_t channels, const float* in, float* out,
                                 std::uint32_t frames) noexcept;

  // Serialises the chain-changing operations (device switch, re-open,
  // voice, scene, modes, switches that touch handles). Recursive: an
  // operation may call another. The record thread never takes it.
  std::recursive_mutex chain_mutex_;
  // The mute group's pointer and the microphone mute applied to it. A leaf:
  // taken under the chain mutex or the soundboard's lock, nothing is called
  // with it held but the mute group itself.
  std::mutex mute_mutex_;

  CThread record_thread_{this};
  std::atomic<bool> scene_playing_{false};
  qmaudio::Sound* bgm_sound_ = nullptr;
  qmaudio::Channel* bgm_channel_ = nullptr;
  float scene_volume_ = 100.0f;
  std::atomic<std::uint64_t> speaker_id_{0};
  std::atomic<std::uint64_t> micphone_id_{0};
  int record_driver_ = -1;  // where recording was started

  // Made by PrepareBuffers before the DSPs that use them exist.
  std::unique_ptr<float[]> voice_buffer_;
  std::unique_ptr<float[]> feed_buffer_;
  std::uint32_t output_rate_ = 0;
  std::uint32_t output_channels_ = 0;
  std::uint32_t dsp_buffer_length_ = 0;
  FeedLimiter limiter_;

  float voice_volume_ = 0.0f;
  float preset_volume_ = 0.5f;
  std::int32_t noise_level_ = 3;

  qmaudio::ChannelGroup* master_cg_ = nullptr;
  qmaudio::ChannelGroup* voice_cg_ = nullptr;
  qmaudio::ChannelGroup* cg_vmute_ = nullptr;
  qmaudio::DSP* dsp_hear_ = nullptr;
  qmaudio::DSP* dsp_pcm_ = nullptr;
  std::atomic<bool> custom_dsps_enabled_{false};
  // A voice was applied once: every later open enables the custom DSPs and
  // restores the channel volume.
  std::atomic<bool> voice_applied_{false};

  std::atomic<bool> hear_self_stored_{true};
  std::atomic<bool> hear_self_active_{true};
  std::atomic<bool> mic_enabled_{true};
  std::atomic<bool> mic_muted_{false};
  std::atomic<std::uint32_t> mode_{0};

  std::shared_ptr<IAudioDrive> mic_;
  eu_ptr<GlobalSettings> settings_;
  eu_ptr<LameEncoder> recorder_;
  // Created by the constructor with this chain as its owner; bound to each
  // new system in CreateSystem, ticked on every record cycle, cleared in
  // ReleaseChain.
  eu_ptr<SoundBoardPlayer> soundboard_;

  mutable std::mutex lists_mutex_;
  std::vector<eu_ptr<AudioDeviceInfo>> speakers_;
  std::vector<eu_ptr<AudioDeviceInfo>> micphones_;
  eu_ptr<AudioDeviceInfo> virtual_mic_;

  std::mutex errors_mutex_;
  std::deque<std::u16string> errors_;

  // Record thread.
  std::atomic<std::uint32_t> record_tid_{0};
  std::atomic<std::int32_t> drift_estimate_{0};
  std::atomic<std::int32_t> drift_target_{0};
  std::atomic<float> drift_frequency_{0.0f};
  std::atomic<std::uint32_t> drift_cycles_{0};
  unsigned underruns_noted_ = 0;

  // Counted on the mixer thread, written by WriteMixerNotes.
  std::atomic<std::uint32_t> refused_hear_{0};
  std::atomic<std::uint32_t> refused_pcm_{0};
};
