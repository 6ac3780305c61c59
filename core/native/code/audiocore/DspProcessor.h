// The processing of a DSP unit supplied from outside the graph: the built-in
// effects wrap one each, and plug-in hosts will supply their own. The graph
// owns the processor once it is handed over.
//
// Threads:
//   - prepare, the destructor: control thread, before or after use (the graph
//     frees a processor only once the mixer no longer reaches it).
//   - process, clearState: mixer thread only; real-time safe, noexcept.
//   - parameter calls: any thread, lock-free.
#pragma once

#include <memory>

#include "audiocore/AudioCore.h"

namespace qmaudio {

class DspProcessor {
 public:
  virtual ~DspProcessor() = default;

  // DSP type number reported by DSP::getType.
  virtual int type() const = 0;
  // Short name (at most 31 characters are reported).
  virtual const char* name() const = 0;
  virtual unsigned version() const { return 0x00010000; }

  virtual void prepare(int sampleRate, int maxFrames, int channels) = 0;
  // `in` and `out` may be the same buffer.
  virtual void process(const float* in, float* out, int frames, int channels) noexcept = 0;
  // Clears delay lines and envelopes; parameter values stay as they are.
  virtual void clearState() noexcept = 0;

  virtual int numParameters() const = 0;
  virtual bool parameterInfo(int index, DspParameterDesc* desc) const = 0;
  virtual bool setFloat(int index, float value) = 0;
  virtual bool setInt(int index, int value) = 0;
  virtual bool setBool(int index, bool value) = 0;
  virtual bool getFloat(int index, float* value) const = 0;
  virtual bool getInt(int index, int* value) const = 0;
  virtual bool getBool(int index, bool* value) const = 0;
};

// A DSP unit whose processing is `processor` (prepared here with the system's
// rate, block length and channel count). Starts inactive, like createDSP.
Result createDSPFromProcessor(System* system, std::unique_ptr<DspProcessor> processor, DSP** dsp);

}  // namespace qmaudio
