#include "VoiceCore.h"

#include <algorithm>
#include <cmath>

namespace qm::vst::kit {

namespace dsp = qmaudio::fx::dsp;

void VoiceCore::prepare(double sampleRate, int maxFrames) {
  const float rate = static_cast<float>(sampleRate);
  shifter_.setPreserveFormants(true);
  shifter_.prepare(static_cast<int>(sampleRate), maxFrames, 1);
  wet_.assign(static_cast<std::size_t>(std::max(maxFrames, 1)), 0.0f);
  const float gain = gain_.target();
  gain_.setup(rate, 20.0f);
  gain_.snap(gain);
  holdFrames_ = static_cast<int>(0.25f * rate);
  fadeStep_ = 1.0f / (0.02f * rate);
  reset();
}

void VoiceCore::reset() noexcept {
  shifter_.reset();
  gain_.snap(gain_.target());
  fade_ = 0.0f;
  fadeTarget_ = 0.0f;
  holdLeft_ = holdFrames_;
  state_ = State::Idle;
  if (!neutral_) {
    // Straight to the shifted voice once the shifter has filled.
    state_ = State::Warming;
    warmLeft_ = shifter_.latencyFrames();
    fadeTarget_ = 1.0f;
  }
}

void VoiceCore::setTargets(float semitones, float formantFactor, float mix,
                           float gainDb) noexcept {
  neutral_ = std::fabs(semitones) < 0.005f && std::fabs(formantFactor - 1.0f) < 1e-4f;
  shifter_.setPitchSemitones(semitones);
  shifter_.setFormantFactor(formantFactor);
  shifter_.setMix(mix);
  gain_.setTarget(dsp::dbToGain(gainDb));
}

void VoiceCore::process(const float* in, float* out, int frames) noexcept {
  frames = std::min(frames, static_cast<int>(wet_.size()));
  if (frames <= 0) return;
  if (!neutral_) {
    holdLeft_ = holdFrames_;
    fadeTarget_ = 1.0f;
    if (state_ == State::Idle) {
      shifter_.reset();
      state_ = State::Warming;
      warmLeft_ = shifter_.latencyFrames();
      fade_ = 0.0f;
    }
  } else if (state_ == State::Warming) {
    state_ = State::Idle;
  } else if (state_ == State::Active) {
    holdLeft_ -= frames;
    if (holdLeft_ <= 0) fadeTarget_ = 0.0f;
  }

  if (state_ == State::Idle) {
    for (int i = 0; i < frames; ++i) out[i] = in[i] * gain_.next();
    return;
  }

  shifter_.process(in, wet_.data(), frames, 1);
  for (int i = 0; i < frames; ++i) {
    const float x = in[i];
    float y = x;
    if (state_ == State::Warming) {
      if (--warmLeft_ <= 0) state_ = State::Active;
    } else if (state_ == State::Active) {
      if (fade_ < fadeTarget_) fade_ = std::min(fadeTarget_, fade_ + fadeStep_);
      else if (fade_ > fadeTarget_) fade_ = std::max(fadeTarget_, fade_ - fadeStep_);
      y = x + fade_ * (wet_[static_cast<std::size_t>(i)] - x);
      if (fade_ <= 0.0f && fadeTarget_ <= 0.0f) state_ = State::Idle;
    }
    out[i] = y * gain_.next();
  }
}

}  // namespace qm::vst::kit
