// The common base of the built-in effects (Processor.h): the parameter store,
// block splitting, denormal protection, non-finite input taken as silence
// (dsp/Finite.h), pass-through of channels beyond the prepared count, and
// reset. Concrete effects supply render() and their state handling.
#pragma once

#include <span>

#include "audiocore/ParameterStore.h"
#include "audiocore/Processor.h"
#include "dsp/Filters.h"
#include "dsp/StreamFormat.h"

namespace qmaudio::fx {

namespace dsp = qm::dsp;

// A level parameter in dB, where -80 dB and below is silence.
inline float levelGain(float db) noexcept { return db <= -80.0f ? 0.0f : dsp::dbToGain(db); }

class EffectBase : public Processor {
 public:
  static constexpr int kMaxParams = 24;
  static constexpr int kMaxChannels = 8;

  EffectBase(int type, std::span<const ParameterDesc> table);

  int type() const override { return type_; }
  // The type's name in the registry.
  const char* name() const override;
  std::span<const ParameterDesc> parameters() const override { return params_.table(); }

  // Control thread. Calls onPrepare() (may allocate) and then clearState().
  // At most kMaxChannels channels are processed; any valid format is taken.
  bool prepare(const dsp::StreamFormat& format) final;
  // Mixer thread. Splits into chunks of at most the prepared block; channels
  // beyond the prepared count pass through unchanged, and so does everything
  // before prepare().
  void process(const float* in, float* out, int frames, int channels) noexcept final;
  // Mixer thread. Clears the state; the parameters keep their values. Values
  // set between prepare()/reset() and the next process() apply without a
  // glide.
  void reset() noexcept final;

  bool setFloat(int index, float value) final { return params_.setFloat(index, value); }
  bool setInt(int index, int value) final { return params_.setInt(index, value); }
  bool setBool(int index, bool value) final { return params_.setBool(index, value); }
  bool getFloat(int index, float* value) const final { return params_.getFloat(index, value); }
  bool getInt(int index, int* value) const final { return params_.getInt(index, value); }
  bool getBool(int index, bool* value) const final { return params_.getBool(index, value); }

 protected:
  // Samples between coefficient updates of the filtering effects.
  static constexpr int kCoefStep = 16;

  float value(int index) const noexcept { return params_.value(index); }
  int intValue(int index) const noexcept { return static_cast<int>(value(index)); }
  bool boolValue(int index) const noexcept { return value(index) != 0.0f; }
  // Lets an effect publish a measured value (e.g. an envelope) through a parameter.
  void publish(int index, float v) noexcept { params_.publish(index, v); }

  virtual void onPrepare() {}
  // Clears delay lines and envelopes and snaps smoothers to the current values.
  virtual void clearState() noexcept {}
  // in/out hold `frames` interleaved frames of `channels` (<= channels_) channels.
  virtual void render(const float* in, float* out, int frames, int channels) noexcept = 0;

  int sampleRate_ = dsp::kSampleRate;
  int maxFrames_ = dsp::kBlockFrames;
  int channels_ = dsp::kChannels;

 private:
  int type_;
  bool prepared_ = false;
  bool fresh_ = true;
  ParameterStore<kMaxParams> params_;
};

// An effect that leaves the signal unchanged (its parameters are kept).
class PassThroughEffect : public EffectBase {
 public:
  using EffectBase::EffectBase;

 protected:
  void render(const float* in, float* out, int frames, int channels) noexcept override;
};

}  // namespace qmaudio::fx
