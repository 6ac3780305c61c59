/*
 * Averages interleaved input into one mono voice, runs it through a three-state machine and copies
 * the result to every output channel. setTargets only records whether the settings are neutral;
 * the state itself moves in process and reset. Idle outputs the dry voice, Warming fills the
 * shifter while the dry voice is still heard, and Active crossfades between the two.
 * VoiceProcessor applies its targets before it prepares, resets or processes the core, so each of
 * these starts from the current settings.
 */
#include "VoiceCore.h"

#include <algorithm>
#include <cmath>

namespace qm::vst::kit {

namespace dsp = qm::dsp;

void VoiceCore::prepare(const dsp::StreamFormat& format) {
  const float rate = static_cast<float>(format.sampleRate);
  const int maxFrames = format.maxBlockFrames;
  shifter_.setPreserveFormants(true);
  shifter_.prepare({format.sampleRate, maxFrames, 1});
  wet_.assign(static_cast<std::size_t>(std::max(maxFrames, 1)), 0.0f);
  // The target is saved across setup and snapped to afterwards, so the level starts where it was
  // set instead of gliding there.
  const float gain = gain_.target();
  gain_.setup(rate, 20.0f);
  gain_.snap(gain);
  holdFrames_ = static_cast<int>(0.25f * rate);
  // At 48 kHz the step is 1/960: a full fade takes 960 samples.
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
  // Mix is left out of the test: a wet share of 0 with a changed pitch still runs the shifter.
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
    // Nothing shifted has been heard yet, so no hold or fade is needed.
    state_ = State::Idle;
  } else if (state_ == State::Active) {
    // At 48 kHz the hold is 12000 frames, so with 960-frame blocks the 13th neutral block in a row
    // starts the fade.
    holdLeft_ -= frames;
    if (holdLeft_ <= 0) fadeTarget_ = 0.0f;
  }

  if (state_ == State::Idle) {
    for (int i = 0; i < frames; ++i) out[i] = in[i] * gain_.next();
    return;
  }

  // The shifted signal gets its own buffer because out may be in, and the dry samples are still
  // needed below.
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
      // The rest of the block then matches neither branch and stays dry.
      if (fade_ <= 0.0f && fadeTarget_ <= 0.0f) state_ = State::Idle;
    }
    out[i] = y * gain_.next();
  }
}

bool VoiceProcessor::prepare(const dsp::StreamFormat& format) {
  if (!format.valid()) return false;
  mono_.assign(static_cast<std::size_t>(format.maxBlockFrames), 0.0f);
  // Must come before core_.prepare, whose reset picks Idle or Warming from these targets.
  applyTargets();
  core_.prepare(format);
  return true;
}

void VoiceProcessor::reset() noexcept {
  applyTargets();
  core_.reset();
}

void VoiceProcessor::process(const float* in, float* out, int frames, int channels) noexcept {
  if (!in || !out || frames <= 0 || channels <= 0 || mono_.empty()) return;
  applyTargets();
  const std::size_t ch = static_cast<std::size_t>(channels);
  const float share = 1.0f / static_cast<float>(channels);
  float* m = mono_.data();
  const int block = static_cast<int>(mono_.size());
  // Calls longer than the prepared block are split, as the core would cut them short: 2000 frames
  // with a 960-frame buffer run as 960, 960 and 80.
  for (int at = 0; at < frames; at += block) {
    const int n = std::min(block, frames - at);
    const float* x = in + static_cast<std::size_t>(at) * ch;
    float* y = out + static_cast<std::size_t>(at) * ch;
    if (ch == 2) {
      // The wrapper's case: one pass each way.
      for (int i = 0; i < n; ++i) m[i] = 0.5f * (x[2 * i] + x[2 * i + 1]);
      core_.process(m, m, n);
      for (int i = 0; i < n; ++i) y[2 * i] = y[2 * i + 1] = m[i];
      continue;
    }
    for (int i = 0; i < n; ++i) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < ch; ++c) sum += x[static_cast<std::size_t>(i) * ch + c];
      m[i] = sum * share;
    }
    core_.process(m, m, n);
    for (int i = 0; i < n; ++i)
      for (std::size_t c = 0; c < ch; ++c) y[static_cast<std::size_t>(i) * ch + c] = m[i];
  }
}

}  // namespace qm::vst::kit
