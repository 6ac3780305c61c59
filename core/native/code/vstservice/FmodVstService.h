// FmodVstService: the host service's audio engine. It runs the audio core
// without a device ("no sound", 48 kHz mono, 960-frame blocks), plays the
// custom unit "dsp input tcp" as the one channel's source inside the groups
// master <- "voice-control" <- "voice-mute", runs the voice's effects on
// that channel (VstService::Sound) and taps the processed signal with the
// custom unit "dsp output tcp", kept right in front of the channel fader:
//
//   dsp input tcp -> effects (the pitch shifter first) -> dsp output tcp -> fader
//
// Audio enters and leaves through two PcmBlockQueues: ProcessBlock (the
// select thread) pushes each input block and waits at most 5 ms for a
// processed one; the mixer pulls input blocks through "dsp input tcp" and
// pushes processed blocks from "dsp output tcp".
//
// With no effect in the chain the tap is out, nothing would come back, and
// ProcessBlock hands the input back at once (succeeding).
//
// Threads
//   - Control (the select thread, start-up, teardown): every operation but
//     the two read callbacks, one at a time.
//   - Mixer: InputTcpDspRead, OutputTcpDspRead. No allocation, no lock that
//     waits (the queues' non-waiting calls), no log.
//   - The update thread calls System::update every 100 us.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "PcmBlockQueue.h"
#include "VstServiceSound.h"
#include "common/Thread.h"

class FmodVstService : public VstService::Sound, public CRunable {
 public:
  static constexpr char kInputDspName[] = "dsp input tcp";
  static constexpr char kOutputDspName[] = "dsp output tcp";

  struct Options {
    // The system mixes only on System::mixBlocks (deterministic tests).
    bool manualMix = false;
  };

  FmodVstService();
  explicit FmodVstService(Options options);
  ~FmodVstService() override;

  int Run() override { return 0; }

  EngineResultCode Init() override;
  EngineResultCode InitSystem();
  EngineResultCode CreateSound(const std::u16string& name) override;
  EngineResultCode CreateGroups();
  // The voice's effects, the pitch shifter moved to the tail, the tap put
  // back in front of the fader. A voice without effects succeeds, forgets
  // every queued and last block and leaves the tap out.
  EngineResultCode SetVoice(eu_ptr<VoiceRecord> voice) override;
  EngineResultCode AttachTapBeforeFader();
  // Runs the base's DspMicphoneInput; 0.
  EngineResultCode DspMicphoneInput(std::uint32_t channels, const float* in, float* out,
                                    std::uint32_t length) override;
  virtual EngineResultCode DspRecordInput(std::uint32_t channels, const float* in, float* out,
                                          std::uint32_t length);
  // VstService::Sound::AddDsp; when the tap was out (a voice without
  // effects), the first effect puts it back in front of the fader.
  EngineResultCode AddDsp(const VCVST& entry);
  // Enabling a type whose unit is not in the chain adds it first (a cached
  // unit with its captured values, a built-in type with its defaults).
  EngineResultCode EnableDsp(std::uint32_t type, bool enabled);
  EngineResultCode AdjustDspToHeadWithTapFix(std::uint32_t type);

  // One 960-sample block in, one out (select thread). 0 with a processed
  // block, or with the last one when none came within 5 ms; a failure with
  // `out` untouched when four blocks wait, or `out` = `in` before the first
  // processed block.
  EngineResultCode ProcessBlock(const float* in, float* out);
  // Both queues emptied, the last input and output blocks forgotten.
  void ClearBuffers();

  static qmaudio::Result InputTcpDspRead(qmaudio::DspState* state, float* in, float* out, unsigned length,
                                         int inChannels, int* outChannels);
  static qmaudio::Result OutputTcpDspRead(qmaudio::DspState* state, float* in, float* out, unsigned length,
                                          int inChannels, int* outChannels);

  qmaudio::DSP* InputDsp() const noexcept { return dsp_input_; }
  qmaudio::DSP* OutputDsp() const noexcept { return dsp_output_; }
  // Whether "dsp output tcp" feeds the fader.
  bool TapAttached() const noexcept { return tap_attached_.load(); }
  PcmBlockQueue& InputQueue() noexcept { return input_; }
  PcmBlockQueue& OutputQueue() noexcept { return output_; }

 private:
  void UpdateThread();
  void StopUpdateThread();
  void DetachTap(qmaudio::DSP* fader);
  void MovePitchShifterToTail();
  // Puts the tap between the fader and the last effect; `what` names the
  // caller in the log.
  EngineResultCode ReattachTap(bool countDsps, const char* function, const char* noFxWarning);
  void PostFxChecks();
  // The tap stays out: nothing comes back, so nothing queued may either.
  void LeaveTapOut();

  const Options options_;
  qmaudio::DSP* dsp_input_ = nullptr;
  qmaudio::DSP* dsp_output_ = nullptr;
  qmaudio::ChannelGroup* master_ = nullptr;
  qmaudio::ChannelGroup* voice_control_ = nullptr;
  qmaudio::ChannelGroup* voice_mute_ = nullptr;
  std::thread update_thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> tap_attached_{false};

  PcmBlockQueue input_;
  PcmBlockQueue output_;
  // Mixer only, but for the flag, which the select thread clears.
  float last_input_[PcmBlockQueue::kBlock] = {};
  std::atomic<bool> has_last_input_{false};
  float output_block_[PcmBlockQueue::kBlock] = {};
  float dropped_block_[PcmBlockQueue::kBlock] = {};
  LatestBlock last_output_;
};
