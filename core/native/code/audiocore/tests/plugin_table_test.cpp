// The plug-in handle table behind System::loadPlugin, createDSPByPlugin and
// unloadPlugin, on a recording format: no format is a logged error, a
// format's refusal is the answer, the checked instance serves the first unit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "TestSupport.h"
#include "audiocore/PluginFormat.h"

using namespace qmaudio;
using namespace qmtest;

namespace {

// A pass-through processor with one parameter, counting its instances.
class Passing final : public Processor {
 public:
  // `alive_` points into the format object that made this instance, so that object has to outlive
  // it. With the decrement in the destructor the counter tells how many processors exist now, not
  // how many were ever made.
  explicit Passing(int* alive) : alive_(alive) { ++*alive_; }
  ~Passing() override { --*alive_; }
  int type() const override { return kDspTypeUnknown; }
  const char* name() const override { return "gain"; }
  std::span<const ParameterDesc> parameters() const override { return kTable; }
  bool prepare(const qm::dsp::StreamFormat&) override { return true; }
  void process(const float* in, float* out, int frames, int channels) noexcept override {
    for (int i = 0; i < frames * channels; ++i) out[i] = in[i];
  }
  void reset() noexcept override {}
  // Index 0 matches the single row of `kTable`. The value is accepted and dropped, so `getFloat`
  // answers 1.0 whatever was set before.
  bool setFloat(int index, float) override { return index == 0; }
  bool setInt(int, int) override { return false; }
  bool setBool(int, bool) override { return false; }
  bool getFloat(int index, float* v) const override {
    if (index != 0 || !v) return false;
    *v = 1.0f;
    return true;
  }
  bool getInt(int, int*) const override { return false; }
  bool getBool(int, bool*) const override { return false; }

 private:
  static constexpr ParameterDesc kTable[] = {{"Gain", "", ParameterType::Float, 0.0f, 1.0f, 1.0f, ""}};
  int* alive_;
};

// Files named "bad*" make no plug-in; every call is counted.
struct RecordingFormat final : PluginFormat {
  // The count goes up before the name is checked, so a refused file is counted too. On refusal
  // neither `path` nor `instance` is written.
  Result open(std::string_view folder, std::string_view file, std::string* path,
              std::unique_ptr<Processor>* instance) override {
    ++opened;
    if (file.starts_with("bad")) return Result::ErrFileBad;
    *path = std::string(folder) + "/" + std::string(file);
    *instance = std::make_unique<Passing>(&alive);
    return Result::Ok;
  }
  // Keeps the path it was handed, so a test can tell whether the string composed in `open` came
  // back unchanged.
  Result instantiate(const std::string& path, std::unique_ptr<Processor>* instance) override {
    ++instantiated;
    lastPath = path;
    *instance = std::make_unique<Passing>(&alive);
    return Result::Ok;
  }
  int opened = 0, instantiated = 0, alive = 0;
  std::string lastPath;
};

class PluginTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is set before the system is made, so that its log lands in the scratch
    // folder, where `DebugLog` looks for it.
    setenv("LOCALAPPDATA", scratch_.File("local").c_str(), 1);
    setenv("TMPDIR", scratch_.File("tmp").c_str(), 1);
    mkdir(scratch_.File("tmp").c_str(), 0700);
    UseTestBackend(scratch_, {"output = Speakers", "speed = fast"});
    sys_ = MakeSystem();
    ASSERT_NE(sys_, nullptr);
    ASSERT_EQ(sys_->setPluginPath("/plugins"), Result::Ok);
  }
  void TearDown() override {
    // A fatal failure in `SetUp` skips the test body but still runs this, so the pointer may be
    // null here.
    if (sys_) sys_->release();
  }
  // Reads the whole log anew on each call. A file that can't be opened gives an empty string, so a
  // search in it fails instead of crashing.
  std::string DebugLog() const {
    std::ifstream in(scratch_.File("local/orvena/Quillmere/logs/QuillmereEngine.debug.log"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  ScratchDir scratch_;
  System* sys_ = nullptr;
};

TEST_F(PluginTableTest, WithoutAFormatLoadingIsALoggedError) {
  // Starts at 7 so that the 0 checked below proves the failing call wrote the handle.
  unsigned h = 7;
  EXPECT_EQ(sys_->loadPlugin("vst/RoVee.dll", &h), Result::ErrPluginFormat);
  EXPECT_EQ(h, 0u);
  EXPECT_STRNE(resultString(Result::ErrPluginFormat), resultString(Result::ErrUnsupported));
  EXPECT_NE(DebugLog().find("no plug-in format is set up on this system: vst/RoVee.dll"), std::string::npos)
      << DebugLog();
}

// `alive` tells who owns an instance at each step: 1 after loading, still 1 when the first unit
// takes that instance over, 2 with the second unit, 2 after unloading, 3 after loading again, and
// 2 once the unused handle is dropped.
TEST_F(PluginTableTest, TheCheckedInstanceServesTheFirstUnit) {
  auto format = std::make_shared<RecordingFormat>();
  ASSERT_EQ(setPluginFormat(sys_, format), Result::Ok);

  unsigned h = 7;
  EXPECT_EQ(sys_->loadPlugin("bad.dll", &h), Result::ErrFileBad);
  EXPECT_EQ(h, 0u) << "a refused file takes no handle";
  ASSERT_EQ(sys_->loadPlugin("voice.dll", &h), Result::Ok);
  EXPECT_EQ(h, 1u);
  // Two calls reached the format, the refused "bad.dll" and "voice.dll", yet the good file got
  // handle 1: the refusal used up no number.
  EXPECT_EQ(format->opened, 2);
  EXPECT_EQ(format->alive, 1);

  DSP* first = nullptr;
  ASSERT_EQ(sys_->createDSPByPlugin(h, &first), Result::Ok);
  EXPECT_EQ(format->instantiated, 0) << "the file was loaded once";
  int n = 0;
  ASSERT_EQ(first->getNumParameters(&n), Result::Ok);
  EXPECT_EQ(n, 1);

  DSP* second = nullptr;
  ASSERT_EQ(sys_->createDSPByPlugin(h, &second), Result::Ok);
  EXPECT_EQ(format->instantiated, 1);
  // The plug-in folder from `SetUp` joined with the file name by `open`; the second unit is made
  // from this stored path without opening the file again.
  EXPECT_EQ(format->lastPath, "/plugins/voice.dll");
  EXPECT_EQ(format->alive, 2);

  // Unloading forgets the handle; the units keep their instances. A handle
  // unloaded unused frees the instance it was checked with.
  EXPECT_EQ(sys_->unloadPlugin(h), Result::Ok);
  EXPECT_EQ(sys_->unloadPlugin(h), Result::ErrInvalidHandle);
  DSP* none = nullptr;
  EXPECT_EQ(sys_->createDSPByPlugin(h, &none), Result::ErrInvalidHandle);
  // The two left belong to `first` and `second`, which outlast the handle they were made from.
  EXPECT_EQ(format->alive, 2);
  ASSERT_EQ(sys_->loadPlugin("voice.dll", &h), Result::Ok);
  EXPECT_EQ(format->alive, 3);
  EXPECT_EQ(sys_->unloadPlugin(h), Result::Ok);
  EXPECT_EQ(format->alive, 2);
}

}  // namespace
