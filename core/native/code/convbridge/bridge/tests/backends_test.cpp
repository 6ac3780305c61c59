// The three built-in backends on their own (the library's code linked in):
// the streaming engine's pitch rule and sidecar path, ConvRuntime's kernel
// and model-path bookkeeping, the None backend.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BridgeTestSupport.h"
#include "convbridge/bridge/Backends.h"
#include "platform/Text.h"

namespace qm::convbridge {
namespace {

using qm::bridge_test::CaptureStdout;
using qm::bridge_test::Count;

// A pitch from -12 to 12 is stored doubled, both ends included. Anything else leaves the stored
// shift alone, yet ChangeParams still answers 0, so the tests read pitch_shift() to see what
// happened.
TEST(QrtvcBackend, StoresTwiceThePitchWithinTwelve) {
  qm::bridge_test::BridgeScratch scratch;  // the engine writes its capture file here
  CInterfaceQrtvc q;
  EXPECT_EQ(q.ChangeParams(0, 0.7f, 5.0f, 0), 0);  // no engine yet: nothing stored
  EXPECT_FALSE(q.has_engine());
  ASSERT_EQ(q.Construct(0, 0, 0, 0, 0, 0, 0), 0);
  struct Case {
    float pitch;
    float stored;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The order of the cases matters, as they share one engine: 12 stores 24, then 12.5, -13 and NaN
  // must each leave that 24 in place. Clamping would pass for 12.5 but turn -13 into -24.
  for (const Case c : {Case{5, 10}, Case{12, 24}, Case{12.5f, 24}, Case{-13, 24}, Case{nan, 24}, Case{-12, -24},
                       Case{0.5f, 1}}) {
    SCOPED_TRACE(c.pitch);
    EXPECT_EQ(q.ChangeParams(0, 0.7f, c.pitch, 0), 0);
    EXPECT_FLOAT_EQ(q.pitch_shift(), c.stored);
  }
  // A second Construct keeps the engine and its shift.
  ASSERT_EQ(q.Construct(0, 1, 2, 3, 4, 5, 6), 0);
  // The 1 comes from the last case above, 0.5 doubled.
  EXPECT_FLOAT_EQ(q.pitch_shift(), 1.0f);
  EXPECT_EQ(q.Destroy(), 0);
  EXPECT_FALSE(q.has_engine());
  // With the engine destroyed, loading and converting answer -1, unlike ChangeParams, which
  // answers 0 without one.
  EXPECT_EQ(q.LoadModel(u"voice.onnx", u"", u"", 0, 0, 0, 0, 0, 0, 0), -1);
  float block[8] = {};
  EXPECT_EQ(q.Convert16kTo24k(block, 8, block, 8), -1);
}

TEST(QrtvcBackend, SidecarPathReplacesTheExtension) {
  struct Case {
    const char16_t* model;
    const char16_t* json;
  };
  // Only a dot in the last path component starts an extension: "/m.d/voice" gains ".json" instead
  // of being cut at "/m", and "v.x.onnx" loses just its last part.
  for (const Case c : {Case{u"/m/voice.onnx", u"/m/voice.json"}, Case{u"/m/voice", u"/m/voice.json"},
                       Case{u"/m.d/voice", u"/m.d/voice.json"}, Case{u"C:\\m\\v.x.onnx", u"C:\\m\\v.x.json"},
                       Case{u"", u".json"}}) {
    SCOPED_TRACE(platform::WideToUtf8(c.model));
    EXPECT_EQ(VoiceJsonPath(c.model), c.json);
  }
}

TEST(QrtvcBackend, MissingVoiceFilesFailTheLoad) {
  // Declared before the backend so that it is destroyed after it: the current folder outlasts the
  // engine.
  qm::bridge_test::BridgeScratch scratch;
  CInterfaceQrtvc q;
  ASSERT_EQ(q.Construct(0, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(q.LoadModel(platform::WideFromUtf8(scratch.File("none.onnx")).c_str(), u"", u"", 0, 0, 0, 0, 0, 0, 0),
            -1);
  // The sidecar of the synthetic voice is beside it.
  EXPECT_EQ(q.LoadModel(platform::WideFromUtf8(qm::bridge_test::QrtvcModel("vocoder.onnx")).c_str(), u"", u"", 0,
                        0, 0, 0, 0, 0, 0),
            0);
}

TEST(RuntimeBackend, KernelIsKeptForTheSameSizesOnly) {
  CInterfaceSvcRT s;
  std::string printed = CaptureStdout([&] {
    EXPECT_EQ(s.Construct(0, 48000, 9600, 4800, 480, 480, 21600), 0);
    EXPECT_EQ(s.Construct(0, 48000, 9600, 4800, 480, 480, 21600), 0);
  });
  // The first Construct finds no kernel and prints nothing; the second, with equal sizes, prints
  // the line once.
  EXPECT_EQ(Count(printed, "hint: try to create but not empty.\n"), 1);
  void* kernel = s.kernel();
  ASSERT_NE(kernel, nullptr);
  // Only the block size differs, 4800 for 9600, and that is enough for the kernel not to be kept.
  printed = CaptureStdout([&] { EXPECT_EQ(s.Construct(0, 48000, 4800, 4800, 480, 480, 21600), 0); });
  EXPECT_EQ(Count(printed, "hint:"), 0);
  ASSERT_NE(s.kernel(), nullptr);
  std::vector<float> in(4800, 0.5f), out(4800, 0.25f);
  EXPECT_EQ(s.Infer(in.data(), out.data(), 4800), 0);  // the new block size
  EXPECT_EQ(s.ReleaseKernel(), 0);
  EXPECT_EQ(s.kernel(), nullptr);
  // Refilled because the Infer above may have written here. 0.25 differs from the 0.5 input, so a
  // copied block would show as well as silence.
  std::fill(out.begin(), out.end(), 0.25f);
  EXPECT_EQ(s.Infer(in.data(), out.data(), 4800), -1);
  for (float v : out) ASSERT_EQ(v, 0.25f);
  EXPECT_EQ(s.EnableSola(true), -1);
  EXPECT_EQ(s.EnableVolume(true), -1);
  EXPECT_EQ(s.ChangeParams(0, 0.7f, 1, 0), -1);
  EXPECT_EQ(s.ChangeCrossFadeWindow(1), -1);
  EXPECT_EQ(s.SetProcessFns(nullptr, nullptr), -1);
}

TEST(RuntimeBackend, LoadWithoutKernelRecordsThePaths) {
  CInterfaceSvcRT s;
  // Without a kernel the load answers 8, but both paths are recorded all the same.
  EXPECT_EQ(s.LoadModel(u"/v/a.onnx", u"/c/a.onnx", u"rmvpe.onnx", 40000, 320, 256, 1, 0, 0, 0), 8);
  EXPECT_EQ(s.model_path(), u"/v/a.onnx");
  EXPECT_EQ(s.hubert_path(), u"/c/a.onnx");
  EXPECT_EQ(s.LoadModel(u"/v/b.onnx", u"/c/a.onnx", u"rmvpe.onnx", 40000, 320, 256, 1, 0, 0, 0), 8);
  EXPECT_EQ(s.model_path(), u"/v/b.onnx");
}

TEST(NoneBackend, InferLeavesTheOutput) {
  CInterfaceNone none;
  float in[4] = {1, 2, 3, 4}, out[4] = {9, 9, 9, 9};
  EXPECT_STREQ(none.GetName(), "None");
  // Success is reported although nothing is written, so the caller must fill the output
  // beforehand.
  EXPECT_EQ(none.Infer(in, out, 4), 0);
  for (float v : out) EXPECT_EQ(v, 9.0f);
}

}  // namespace
}  // namespace qm::convbridge
