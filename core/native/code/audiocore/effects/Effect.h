// Built-in effect processors of the audio core (DSP types 1..36).
//
// An Effect is pure signal processing with a fixed parameter table; the audio
// core's DSP objects wrap one each. Threads:
//   - createEffect, prepare, the destructor: control thread (may allocate).
//   - set*/get*: any thread, lock-free; values take effect at the next block
//     and are smoothed by the effect where a jump would click.
//   - process, reset: mixer thread only; real-time safe (no allocation, no
//     locks, no I/O), noexcept.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace qmaudio::fx {

enum class ParamKind : int { Float = 0, Int = 1, Bool = 2, Data = 3 };

struct ParamInfo {
  const char* name;     // short name, e.g. "Cutoff"
  const char* unit;     // e.g. "Hz", "dB", "ms", "" when none
  ParamKind kind;
  float min;            // Float/Int range (Bool: 0..1, Data: 0..0)
  float max;
  float defaultValue;
  const char* description;
};

class Effect {
 public:
  virtual ~Effect() = default;

  // DSP type number, 1..36.
  virtual int type() const = 0;
  // The parameter table, in index order; fixed for the effect's lifetime.
  virtual std::span<const ParamInfo> params() const = 0;

  // Sets the stream format before the first process(); may allocate.
  virtual void prepare(int sampleRate, int maxFrames, int channels) = 0;
  // Processes `frames` interleaved frames of `channels` channels. `in` and
  // `out` may be the same buffer.
  virtual void process(const float* in, float* out, int frames, int channels) noexcept = 0;
  // Clears the processing state (delay lines, envelopes) and restores every
  // parameter to its default.
  virtual void reset() noexcept = 0;

  // Parameter access by index; out-of-range values clamp to the table's range.
  // Return false for a bad index or a kind that does not match.
  virtual bool setFloat(int index, float value) = 0;
  virtual bool setInt(int index, int value) = 0;
  virtual bool setBool(int index, bool value) = 0;
  virtual bool getFloat(int index, float* value) const = 0;
  virtual bool getInt(int index, int* value) const = 0;
  virtual bool getBool(int index, bool* value) const = 0;

  // Latency the effect adds, in frames at the prepared rate.
  virtual int latencyFrames() const { return 0; }
};

// A new effect of DSP type 1..36, or nullptr for any other type.
std::unique_ptr<Effect> createEffect(int type);

// Display name of a DSP type ("Lowpass", "Echo", ...), or nullptr.
const char* effectTypeName(int type);

}  // namespace qmaudio::fx
