// The one shape of a processing unit of the audio core. The built-in effects
// implement it, a plug-in format hands out hosted plug-ins as processors
// (PluginFormat.h), and our own plug-ins are processors behind their VST 2
// wrapper. The graph runs a processor as a DSP unit (createDSPFromProcessor
// in AudioCore.h) and owns it once it is handed over.
//
// This header needs nothing of the graph's library: a plug-in implements a
// Processor without linking the audio core.
//
// Threads:
//   - prepare and the destructor: control thread; prepare may allocate. The
//     graph calls it once, with the stream's real format, before the first
//     process(); a host calls it again only when the format changes, never
//     while process() runs.
//   - process, reset: the audio (mixer) thread; real-time safe (no
//     allocation, no lock that can wait, no I/O), noexcept.
//   - type, name, version, parameters, latencyFrames: any thread; the
//     parameter table is fixed for the processor's lifetime, the latency once
//     prepared.
//   - parameter get/set: any thread, lock-free; a new value takes effect at
//     the next block, smoothed by the processor where a jump would click.
#pragma once

#include <span>

#include "dsp/StreamFormat.h"

namespace qmaudio {

// DSP type of units that are not built-in effects (custom DSPs, channel
// faders and sources, plug-ins).
inline constexpr int kDspTypeUnknown = 0;

enum class ParameterType : int { Float = 0, Int = 1, Bool = 2, Data = 3 };

// One parameter: an entry of a processor's table, and what
// DSP::getParameterInfo reports. Values travel as floats: an Int parameter's
// are whole numbers, a Bool's 0 or 1; a Data parameter has no value and the
// range 0..0.
struct ParameterDesc {
  char name[32] = {};   // short name, e.g. "Cutoff"
  char label[16] = {};  // unit, e.g. "Hz", "dB"; empty when none
  ParameterType type = ParameterType::Float;
  float min = 0.0f;
  float max = 0.0f;
  float defaultValue = 0.0f;
  const char* description = "";
};

class Processor {
 public:
  virtual ~Processor() = default;

  // DSP type number reported by DSP::getType: 1..36 for the built-in
  // effects, kDspTypeUnknown otherwise.
  virtual int type() const = 0;
  // Short name (at most 31 characters are reported).
  virtual const char* name() const = 0;
  virtual unsigned version() const { return 0x00010000; }
  // The parameter table, in index order.
  virtual std::span<const ParameterDesc> parameters() const = 0;

  // Sets the processor up for `format`. False when it cannot run in that
  // format; it is then left as it was.
  virtual bool prepare(const qm::dsp::StreamFormat& format) = 0;
  // `frames` interleaved frames of `channels` channels, any frame count; `in`
  // and `out` may be the same buffer. What happens to channels beyond the
  // prepared count is the processor's own (the built-in effects pass them
  // through unchanged).
  virtual void process(const float* in, float* out, int frames, int channels) noexcept = 0;
  // Clears the signal state (delay lines, envelopes, filter memories).
  // Parameter values stay as they are.
  virtual void reset() noexcept = 0;
  // Delay the processor adds, in frames at the prepared rate.
  virtual int latencyFrames() const { return 0; }

  // Parameter access by index. False for a bad index, a type that does not
  // match, or NaN; values outside the table's range are clamped to it.
  virtual bool setFloat(int index, float value) = 0;
  virtual bool setInt(int index, int value) = 0;
  virtual bool setBool(int index, bool value) = 0;
  virtual bool getFloat(int index, float* value) const = 0;
  virtual bool getInt(int index, int* value) const = 0;
  virtual bool getBool(int index, bool* value) const = 0;
};

}  // namespace qmaudio
