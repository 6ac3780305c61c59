// Our plug-ins as DSP units of the audio graph through the VST 2 format: the
// handle table, each file loaded once per unit built, the processor's
// parameters seen through the DSP calls, and the voices heard through a
// channel on the test output.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FixtureLog.h"
#include "TestSupport.h"
#include "vst/VstAbi.h"
#include "vst/VstFormat.h"

namespace {

namespace fs = std::filesystem;
using namespace qmaudio;

const std::string kLibrary = QM_VST_LIBRARY_DIR;

class GraphPlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LOCALAPPDATA", scratch_.File("local").c_str(), 1);
    setenv("TMPDIR", scratch_.File("tmp").c_str(), 1);
    mkdir(scratch_.File("tmp").c_str(), 0700);
    qmtest::UseTestBackend(scratch_, {"output = Speakers", "speed = fast"});
    sys_ = qmtest::MakeSystem();
    ASSERT_NE(sys_, nullptr);
    ASSERT_EQ(qm::vst::UseVstPlugins(sys_), Result::Ok);
    ASSERT_EQ(sys_->setPluginPath(kLibrary.c_str()), Result::Ok);
  }
  void TearDown() override {
    if (sys_) sys_->release();
  }

  // The engine's way: loadPlugin, then createDSPByPlugin.
  DSP* Create(const char* file, unsigned* handle = nullptr) {
    unsigned h = 0;
    EXPECT_EQ(sys_->loadPlugin(file, &h), Result::Ok) << file;
    DSP* dsp = nullptr;
    EXPECT_EQ(sys_->createDSPByPlugin(h, &dsp), Result::Ok);
    if (handle) *handle = h;
    return dsp;
  }

  // A 200 Hz tone through the chain (first unit on the input side), master
  // output channel 0.
  std::vector<float> ToneThrough(const std::vector<DSP*>& chain) {
    const std::string f = scratch_.File("tone.wav");
    EXPECT_TRUE(qmtest::WriteWav(f, qmtest::Sine(200.0, 0.3, 48000, 2.0), 48000, 1, true));
    Sound* s = nullptr;
    EXPECT_EQ(sys_->createSound(f.c_str(), ModeLoopNormal, nullptr, &s), Result::Ok);
    Channel* ch = nullptr;
    EXPECT_EQ(sys_->playSound(s, nullptr, false, &ch), Result::Ok);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) EXPECT_EQ(ch->addDSP(DspTail, *it), Result::Ok);
    // Past the shifters' delay and fade.
    auto out = qmtest::Listen(sys_, 48000, 0, 10);
    for (DSP* d : chain) EXPECT_EQ(ch->removeDSP(d), Result::Ok);
    s->release();
    return out;
  }

  void SetRoVee(DSP* d, float key5, float key6) {
    const float set[8] = {0.5f, 1.2468374e-28f, 0.0f, 0.0f, 1.0f, key5, key6, 0.0f};
    for (int k = 0; k < 8; ++k) ASSERT_EQ(d->setParameterFloat(k, set[k]), Result::Ok);
  }

  qmtest::ScratchDir scratch_;
  System* sys_ = nullptr;
};

TEST_F(GraphPlugins, ParametersLookLikeABuiltinUnits) {
  DSP* d = Create("vst/RoVee.dll");
  ASSERT_NE(d, nullptr);
  int type = -1, n = 0;
  ASSERT_EQ(d->getType(&type), Result::Ok);
  EXPECT_EQ(type, kDspTypeUnknown);
  char name[32] = {};
  ASSERT_EQ(d->getInfo(name, nullptr, nullptr), Result::Ok);
  EXPECT_STREQ(name, "RoVee voice transformer");
  ASSERT_EQ(d->getNumParameters(&n), Result::Ok);
  ASSERT_EQ(n, 8);
  const float defaults[8] = {0.5f, 0.0f, 0.0f, 0.0f, 1.0f, 0.5f, 0.5f, 0.0f};
  for (int i = 0; i < n; ++i) {
    ParameterDesc* desc = nullptr;
    ASSERT_EQ(d->getParameterInfo(i, &desc), Result::Ok);
    EXPECT_EQ(desc->type, ParameterType::Float);
    EXPECT_EQ(desc->min, 0.0f);
    EXPECT_EQ(desc->max, 1.0f);
    EXPECT_EQ(desc->defaultValue, defaults[i]) << i;
    float v = -1;
    ASSERT_EQ(d->getParameterFloat(i, &v), Result::Ok);
    EXPECT_EQ(v, defaults[i]);
  }
  ParameterDesc* pitch = nullptr;
  ASSERT_EQ(d->getParameterInfo(5, &pitch), Result::Ok);
  EXPECT_STREQ(pitch->name, "Pitch");
  EXPECT_STREQ(pitch->label, "st");

  // Floats only, clamped to 0..1; other kinds and keys beyond the list fail.
  EXPECT_EQ(d->setParameterFloat(5, 1.0f), Result::Ok);
  EXPECT_EQ(d->setParameterFloat(6, 1.5f), Result::Ok);
  float v = 0;
  ASSERT_EQ(d->getParameterFloat(6, &v), Result::Ok);
  EXPECT_EQ(v, 1.0f);
  EXPECT_NE(d->setParameterInt(5, 1), Result::Ok);
  EXPECT_NE(d->setParameterBool(5, true), Result::Ok);
  EXPECT_NE(d->setParameterFloat(8, 0.5f), Result::Ok);
  ParameterDesc* none = nullptr;
  EXPECT_NE(d->getParameterInfo(8, &none), Result::Ok);

  // reset clears the signal state and keeps the values.
  ASSERT_EQ(d->reset(), Result::Ok);
  ASSERT_EQ(d->getParameterFloat(5, &v), Result::Ok);
  EXPECT_EQ(v, 1.0f);
  EXPECT_EQ(d->release(), Result::Ok);
}

TEST_F(GraphPlugins, BuiltinAndOriginalVoicesAreHeardInTheChain) {
  const auto plain = ToneThrough({});
  ASSERT_FALSE(plain.empty());
  EXPECT_NEAR(qmtest::PeakFrequency(plain, 48000), 200.0, 2.0);

  // A built-in voice: RoVee (young female: +12 semitones) then the flat
  // equaliser.
  DSP* rovee = Create("vst/RoVee.dll");
  DSP* geq = Create("vst/geq31v.dll");
  ASSERT_TRUE(rovee && geq);
  SetRoVee(rovee, 1.0f, 0.65f);
  for (int k = 1; k <= 28; k += 3) ASSERT_EQ(geq->setParameterFloat(k, 0.5f), Result::Ok);
  EXPECT_NEAR(qmtest::PeakFrequency(ToneThrough({rovee, geq}), 48000), 400.0, 4.0);

  // The Original voice: mutator at its set, then the equaliser: unchanged.
  DSP* mutator = Create("vst/mutatorevo.dll");
  ASSERT_NE(mutator, nullptr);
  for (int k : {0, 2, 3}) ASSERT_EQ(mutator->setParameterFloat(k, 0.5f), Result::Ok);
  const auto original = ToneThrough({mutator, geq});
  EXPECT_NEAR(qmtest::PeakFrequency(original, 48000), 200.0, 2.0);
  EXPECT_NEAR(qmtest::RmsDb(original), qmtest::RmsDb(plain), 0.01);

  // The pitch command on the Original voice: +7 semitones.
  ASSERT_EQ(mutator->setParameterFloat(0, 19.0f / 24.0f), Result::Ok);
  EXPECT_NEAR(qmtest::PeakFrequency(ToneThrough({mutator, geq}), 48000), 200.0 * std::exp2(7.0 / 12.0), 4.0);
}

TEST_F(GraphPlugins, TheTableKeepsToTheLibraryFolder) {
  // A private library folder: one plug-in, one file that is none, and a
  // link that leads out.
  const std::string lib = scratch_.File("lib");
  fs::create_directories(lib + "/vst");
  fs::copy_file(kLibrary + "/vst/geq31v.dll", lib + "/vst/geq31v.dll");
  std::ofstream(lib + "/vst/text.dll") << "not a plug-in";
  fs::create_symlink(kLibrary + "/vst/RoVee.dll", lib + "/vst/RoVee.dll");

  unsigned h = 0;
  System* fresh = qmtest::MakeSystem();
  ASSERT_NE(fresh, nullptr);
  ASSERT_EQ(qm::vst::UseVstPlugins(fresh), Result::Ok);
  EXPECT_EQ(fresh->loadPlugin("vst/geq31v.dll", &h), Result::ErrInvalidParam) << "no folder set";
  fresh->release();
  ASSERT_EQ(sys_->setPluginPath(lib.c_str()), Result::Ok);
  struct Case {
    std::string file;
    Result result;
  };
  const std::vector<Case> cases = {
      {"../lib/vst/geq31v.dll", Result::ErrInvalidParam},
      {kLibrary + "/vst/geq31v.dll", Result::ErrInvalidParam},
      {"vst/RoVee.dll", Result::ErrInvalidParam},
      {"vst/missing.dll", Result::ErrFileNotFound},
      {"vst/text.dll", Result::ErrFileBad},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sys_->loadPlugin(c.file.c_str(), &h), c.result) << c.file;
    EXPECT_EQ(h, 0u);
  }

  ASSERT_EQ(sys_->loadPlugin("vst\\geq31v.dll", &h), Result::Ok);
  EXPECT_EQ(h, 1u);
  DSP* geq = nullptr;
  ASSERT_EQ(sys_->createDSPByPlugin(h, &geq), Result::Ok);
  // After unloading, the handle is gone and the unit made from it still
  // plays: a band at +12 dB lifts its tone.
  ASSERT_EQ(sys_->unloadPlugin(h), Result::Ok);
  EXPECT_EQ(sys_->unloadPlugin(h), Result::ErrInvalidHandle);
  DSP* none = nullptr;
  EXPECT_EQ(sys_->createDSPByPlugin(h, &none), Result::ErrInvalidHandle);
  const double plain = qmtest::RmsDb(ToneThrough({}));
  ASSERT_EQ(geq->setParameterFloat(10, 1.0f), Result::Ok);  // 200 Hz
  EXPECT_NEAR(qmtest::RmsDb(ToneThrough({geq})) - plain, 12.0, 0.3);
}

TEST_F(GraphPlugins, TheSystemLoadsOnlyFromItsPluginFolder) {
  System* fresh = qmtest::MakeSystem();
  ASSERT_NE(fresh, nullptr);
  ASSERT_EQ(qm::vst::UseVstPlugins(fresh), Result::Ok);
  unsigned h = 7;
  EXPECT_EQ(fresh->loadPlugin("vst/RoVee.dll", &h), Result::ErrInvalidParam) << "no folder set";
  EXPECT_EQ(h, 0u);
  DSP* d = nullptr;
  EXPECT_EQ(fresh->createDSPByPlugin(1, &d), Result::ErrInvalidHandle);
  fresh->release();

  EXPECT_EQ(sys_->loadPlugin("../library/vst/RoVee.dll", &h), Result::ErrInvalidParam);
  EXPECT_EQ(sys_->loadPlugin("/etc/passwd", &h), Result::ErrInvalidParam);
  ASSERT_EQ(sys_->loadPlugin("vst/mutatorevo.dll", &h), Result::Ok);
  ASSERT_EQ(sys_->createDSPByPlugin(h, &d), Result::Ok);
  int n = 0;
  ASSERT_EQ(d->getNumParameters(&n), Result::Ok);
  EXPECT_GE(n, 6);
  EXPECT_EQ(sys_->unloadPlugin(h), Result::Ok);
  EXPECT_EQ(sys_->createDSPByPlugin(h, &d), Result::ErrInvalidHandle);
}

TEST_F(GraphPlugins, EachFileIsLoadedOncePerUnitBuilt) {
  // The logging fixture counts the instances its file makes: each one is
  // opened once and closed once.
  const std::string fixture = std::string(QM_VST_FIXTURE_DIR) + "/fixture0.dll";
  FixtureLog log(fixture);
  ASSERT_TRUE(log.handle && log.read && log.clear);
  auto count = [](const std::vector<std::pair<int, long>>& calls, int opcode) {
    return std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.first == opcode; });
  };
  ASSERT_EQ(sys_->setPluginPath(QM_VST_FIXTURE_DIR), Result::Ok);
  log.clear();

  // The voice builder's way: load, then one unit. The instance that checked
  // the file is the unit's.
  unsigned h = 0;
  ASSERT_EQ(sys_->loadPlugin("fixture0.dll", &h), Result::Ok);
  DSP* first = nullptr;
  ASSERT_EQ(sys_->createDSPByPlugin(h, &first), Result::Ok);
  auto calls = log.take();
  EXPECT_EQ(count(calls, qm::vst::kOpOpen), 1);
  EXPECT_EQ(count(calls, qm::vst::kOpClose), 0);
  EXPECT_EQ(count(calls, qm::vst::kOpMainsChanged), 1) << "prepared once, in the engine's format";

  // A second unit from the handle is a new instance.
  DSP* second = nullptr;
  ASSERT_EQ(sys_->createDSPByPlugin(h, &second), Result::Ok);
  EXPECT_EQ(count(log.take(), qm::vst::kOpOpen), 1);
  EXPECT_EQ(sys_->unloadPlugin(h), Result::Ok);
  EXPECT_EQ(count(log.take(), qm::vst::kOpClose), 0) << "the units keep their instances";

  // A handle unloaded before any unit closes the instance it checked with.
  ASSERT_EQ(sys_->loadPlugin("fixture0.dll", &h), Result::Ok);
  log.take();
  EXPECT_EQ(sys_->unloadPlugin(h), Result::Ok);
  EXPECT_EQ(count(log.take(), qm::vst::kOpClose), 1);

}

}  // namespace
