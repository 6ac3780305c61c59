// The capture path of the audio-processing module, built from its parts:
// high-pass filter, band split, noise suppressor, band merge and second gain
// controller, in the order and with the settings the module's own capture
// path gives them, plus a voice detector that confines the gain to speech.
// Build allocates everything; Process allocates nothing and takes no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common_audio/vad/include/webrtc_vad.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/gain_controller2.h"
#include "modules/audio_processing/high_pass_filter.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "modules/audio_processing/ns/noise_suppressor.h"

namespace voxclean {

// How far the gain controller's gain reaches, from 0 (unity, a pause) to 1
// (its full gain, speech). It opens over a few frames when the voice
// detector hears speech, stays open a while after it stops, then closes.
class SpeechGate {
 public:
  static constexpr int kOpenFrames = 3;    // 30 ms to full gain
  static constexpr int kHoldFrames = 25;   // 250 ms kept after the last speech frame
  static constexpr int kCloseFrames = 10;  // 100 ms back to unity

  // One 10 ms frame's verdict; returns the reach at the frame's end.
  float Next(bool speech);
  float reach() const { return reach_; }

 private:
  float reach_ = 0.0f;
  int hold_ = 0;
};

class CaptureChain {
 public:
  // Null when the formats cannot be processed (rates outside 8000-384000 Hz,
  // anything but one channel) or a part cannot be built.
  static std::unique_ptr<CaptureChain> Build(const webrtc::AudioProcessing::Config& config,
                                             const webrtc::StreamConfig& input,
                                             const webrtc::StreamConfig& output);
  ~CaptureChain();
  CaptureChain(const CaptureChain&) = delete;
  CaptureChain& operator=(const CaptureChain&) = delete;

  // One 10 ms frame: input().num_frames() samples in, output().num_frames() out.
  void Process(const float* in, float* out);

  const webrtc::StreamConfig& input() const { return input_; }
  const webrtc::StreamConfig& output() const { return output_; }

 private:
  CaptureChain(const webrtc::StreamConfig& input, const webrtc::StreamConfig& output);
  void ApplyGainOnSpeech();

  webrtc::StreamConfig input_, output_;
  std::unique_ptr<webrtc::AudioBuffer> buffer_;
  bool split_ = false;
  std::unique_ptr<webrtc::HighPassFilter> high_pass_;
  std::unique_ptr<webrtc::NoiseSuppressor> suppressor_;
  std::unique_ptr<webrtc::GainController2> gain_;
  VadInst* detector_ = nullptr;
  int detector_rate_ = 0;
  float detector_scale_ = 1.0f;  // from the controller's output to what the detector hears
  bool speech_ = false;  // the detector's last verdict
  SpeechGate gate_;
  // One frame at the processing rate (at most 48 kHz).
  static constexpr size_t kMaxFrame = 480;
  std::array<float, kMaxFrame> before_gain_{};
  std::array<int16_t, kMaxFrame> detector_frame_{};
  std::vector<float> input_copy_;  // one input frame, non-finite samples silenced
};

}  // namespace voxclean
