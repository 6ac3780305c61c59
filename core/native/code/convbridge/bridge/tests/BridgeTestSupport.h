// What the bridge's tests share: the library loaded with dlopen as the
// engine loads it, an object made by its CreateConvBridge, a scratch folder
// that is the current folder (the streaming engine writes its capture file
// there, the denoiser's model is looked for there) with the shared content
// models under QUILLMERE_DESK_AI_MODULE_DIR, stdout capture and tone
// measures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/ConvBridge.h"
#include "testkit/ScratchDir.h"

namespace qm::bridge_test {

// A loaded libConvBridge.so (kept loaded, as the engine keeps it).
class BridgeLibrary {
 public:
  explicit BridgeLibrary(const std::string& path);
  bool ok() const { return create_ != nullptr; }
  const std::string& error() const { return error_; }
  // A new object; null when the factory answers null.
  IConvBridge64* Create() const;

 private:
  void* handle_ = nullptr;
  CreateConvBridgeFn create_ = nullptr;
  std::string error_;
};

struct ReleaseBridge {
  void operator()(IConvBridge64* b) const { b->Release(); }
};
using BridgePtr = std::unique_ptr<IConvBridge64, ReleaseBridge>;

// The build's library.
const BridgeLibrary& BuildLibrary();

// A scratch folder made the current folder, with <dir>/ai holding
// 256_9.onnx and 768_12.onnx (the synthetic content models) and
// QUILLMERE_DESK_AI_MODULE_DIR pointing there.
class BridgeScratch {
 public:
  BridgeScratch();
  ~BridgeScratch();
  const std::string& path() const { return dir_.path(); }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  qm::testkit::ScratchDir dir_;
  std::string previous_;
};

// Copies the bridge and ConvRuntime into `dir` (the bridge finds its
// dependency and its outside library beside itself); returns the bridge's
// path there.
std::string CopyBridgeInto(const std::string& dir);

// Paths of the synthetic models.
std::string SvcRtModel(const std::string& name);
std::string QrtvcModel(const std::string& name);

// Runs `blocks` blocks of `block` samples of `in` through ProcAudioBuffer,
// each output pre-filled with `fill`; all outputs in one vector.
std::vector<float> Convert(IConvBridge64& bridge, const std::vector<float>& in, std::uint32_t block,
                           float fill = 0.0f);

// Frequency of the strongest peak (zero-padded FFT, Hann window).
double PeakHz(const std::vector<float>& x, int rate);

// Standard output of `body`.
template <typename Body>
std::string CaptureStdout(Body&& body);

void BeginCapture();
std::string EndCapture();

template <typename Body>
std::string CaptureStdout(Body&& body) {
  BeginCapture();
  body();
  return EndCapture();
}

// Occurrences of `needle` in `text`.
int Count(const std::string& text, const std::string& needle);

}  // namespace qm::bridge_test
