// Loads a bridge library (argument 1) from a program that lies in a folder
// of the test's choosing, so that ai_config.json beside it is the test's.
// Prints "bridge" when CreateConvBridge answered an object, "null" when it
// answered null, "no library" when the library did not load. With a second
// argument "convert" it also runs a 200 Hz tone through the outside backend
// (type 3, libb2.so beside the library) and prints the RMS of the second
// half of the output ("rms 0.123").
#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <vector>

#include "interfaces/ConvBridge.h"

namespace {

double ConvertedRms(IConvBridge64& bridge) {
  constexpr std::uint32_t kBlock = 9600;
  constexpr int kBlocks = 10;
  bridge.SetBlockTime(0.2f);
  if (bridge.SetModel("voice.onnx", "hubert.onnx", 1, 40000, 3) != 0 || bridge.Start() != 0) return -1;
  double sum = 0;
  std::size_t count = 0;
  std::vector<float> in(kBlock), out(kBlock);
  for (int b = 0; b < kBlocks; ++b) {
    for (std::uint32_t i = 0; i < kBlock; ++i)
      in[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 200.0 * (b * kBlock + i) / 48000.0));
    std::fill(out.begin(), out.end(), 0.0f);
    if (bridge.ProcAudioBuffer(1, kBlock, in.data(), out.data()) != 0) return -1;
    if (b >= kBlocks / 2) {
      for (float v : out) sum += double(v) * v;
      count += kBlock;
    }
  }
  return std::sqrt(sum / double(count));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  auto create = library ? reinterpret_cast<CreateConvBridgeFn>(dlsym(library, kCreateConvBridgeName)) : nullptr;
  if (!create) {
    std::printf("no library\n");
    return 1;
  }
  IConvBridge64* bridge = create();
  std::printf("%s\n", bridge ? "bridge" : "null");
  std::fflush(stdout);
  if (bridge && argc > 2 && std::strcmp(argv[2], "convert") == 0) {
    const double rms = ConvertedRms(*bridge);
    std::printf("rms %.4f\n", rms);
  }
  if (bridge) bridge->Release();
  return 0;
}
