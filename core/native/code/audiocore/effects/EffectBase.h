// Shared implementation of the Effect contract: the parameter store (atomics,
// clamped, lock-free from any thread), block splitting, denormal protection
// and reset. Concrete effects supply render() and their state handling.
#pragma once

#include <array>
#include <atomic>
#include <span>

#include "Effect.h"

namespace qmaudio::fx {

class EffectBase : public Effect {
 public:
  static constexpr int kMaxParams = 24;
  static constexpr int kMaxChannels = 8;

  EffectBase(int type, std::span<const ParamInfo> table);

  int type() const override { return type_; }
  std::span<const ParamInfo> params() const override { return table_; }

  // Control thread. Calls onPrepare() (may allocate) and then clearState().
  void prepare(int sampleRate, int maxFrames, int channels) final;
  // Mixer thread. Splits into chunks of at most maxFrames; channels beyond the
  // prepared count pass through unchanged.
  void process(const float* in, float* out, int frames, int channels) noexcept final;
  // Mixer thread. Restores the defaults, then clears the state. Values set
  // between prepare()/reset() and the next process() apply without a glide.
  void reset() noexcept final;

  bool setFloat(int index, float value) final;
  bool setInt(int index, int value) final;
  bool setBool(int index, bool value) final;
  bool getFloat(int index, float* value) const final;
  bool getInt(int index, int* value) const final;
  bool getBool(int index, bool* value) const final;

 protected:
  float value(int index) const noexcept { return values_[static_cast<size_t>(index)].load(std::memory_order_relaxed); }
  int intValue(int index) const noexcept { return static_cast<int>(value(index)); }
  bool boolValue(int index) const noexcept { return value(index) != 0.0f; }
  // Lets an effect publish a measured value (e.g. an envelope) through a parameter.
  void publish(int index, float v) noexcept { values_[static_cast<size_t>(index)].store(v, std::memory_order_relaxed); }

  virtual void onPrepare() {}
  // Clears delay lines and envelopes and snaps smoothers to the current values.
  virtual void clearState() noexcept {}
  // in/out hold `frames` interleaved frames of `channels` (<= channels_) channels.
  virtual void render(const float* in, float* out, int frames, int channels) noexcept = 0;

  int sampleRate_ = 48000;
  int maxFrames_ = 960;
  int channels_ = 2;

 private:
  bool store(int index, ParamKind kind, float v);
  bool load(int index, ParamKind kind, float* v) const;

  int type_;
  bool fresh_ = true;
  std::span<const ParamInfo> table_;
  std::array<std::atomic<float>, kMaxParams> values_{};
};

// An effect that leaves the signal unchanged (its parameters are kept).
class PassThroughEffect : public EffectBase {
 public:
  using EffectBase::EffectBase;

 protected:
  void render(const float* in, float* out, int frames, int channels) noexcept override;
};

}  // namespace qmaudio::fx
