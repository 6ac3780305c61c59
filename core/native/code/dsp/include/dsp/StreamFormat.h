// The stream format every audio path is prepared with: sample rate, the
// largest block it will be handed, and the channel count. The engine's own
// figures are defined here once; everything else derives from them.
#pragma once

namespace qm::dsp {

// The mixer's rate and its block (the DSP buffer length): 20 ms at 48 kHz.
inline constexpr int kSampleRate = 48000;
inline constexpr int kBlockFrames = kSampleRate / 50;
// The noise suppressors' frame: 10 ms at 48 kHz.
inline constexpr int kNoiseFrames = kSampleRate / 100;
inline constexpr int kChannels = 2;

struct StreamFormat {
  int sampleRate = kSampleRate;
  int maxBlockFrames = kBlockFrames;
  int channels = kChannels;

  bool valid() const { return sampleRate > 0 && maxBlockFrames > 0 && channels > 0; }
  friend bool operator==(const StreamFormat&, const StreamFormat&) = default;
};

// The engine mixer's format.
inline constexpr StreamFormat kEngineFormat{};

}  // namespace qm::dsp
