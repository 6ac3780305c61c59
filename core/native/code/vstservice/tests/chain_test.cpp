// The effect chain: voices of our test plug-ins and built-in units on the
// service's channel (mixed by hand, so nothing runs unless a test asks).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "ServiceFixture.h"
#include "audiocore/AudioCore.h"
#include "vstservice/FmodVstService.h"
#include "vstservice/VstServiceLog.h"

using qmaudio::DSP;
using qmaudio::Result;
using namespace servicetest;

namespace {

// Samples in one ProcessBlock exchange. The impulse test below needs more than 148 of them, so
// that the delayed impulse still lands in the block it reads.
constexpr int kBlock = PcmBlockQueue::kBlock;

// A unit with a bool, an int, a data and 67 float parameters, for the
// parameter conversions and the 64-parameter report.
class TableProcessor final : public qmaudio::Processor {
 public:
  static constexpr int kParams = 70;
  TableProcessor() {
    for (int i = 0; i < kParams; ++i) {
      auto& d = descs_[i];
      std::snprintf(d.name, sizeof d.name, "p%d", i);
      d.type = i == 0 ? qmaudio::ParameterType::Bool
               : i == 1 ? qmaudio::ParameterType::Int
               : i == 2 ? qmaudio::ParameterType::Data
                        : qmaudio::ParameterType::Float;
      // The int spans -10 to 10, the data parameter has an empty range and the rest span 0 to 1.
      // These are only what the description reports: Set stores a value without clamping it.
      d.min = i == 1 ? -10.0f : 0.0f;
      d.max = i == 1 ? 10.0f : i == 2 ? 0.0f : 1.0f;
      // Every kind is kept as a float, with non-zero starting values (bool 1, int 5, others 0.25),
      // so a test can tell an untouched parameter from a cleared one.
      values_[i] = i == 0 ? 1.0f : i == 1 ? 5.0f : 0.25f;
    }
  }
  int type() const override { return qmaudio::kDspTypeUnknown; }
  const char* name() const override { return "table"; }
  std::span<const qmaudio::ParameterDesc> parameters() const override { return descs_; }
  bool prepare(const qm::dsp::StreamFormat&) override { return true; }
  // Copies the input through unchanged. The count covers all channels, hence frames times
  // channels.
  void process(const float* in, float* out, int frames, int channels) noexcept override {
    std::copy(in, in + frames * channels, out);
  }
  void reset() noexcept override {}
  // The typed setters and getters all go through Set and Get with their own type, so calling the
  // wrong one for a parameter returns false and changes nothing. The data parameter, index 2, can
  // be reached by none of them.
  bool setFloat(int i, float v) override { return Set(i, qmaudio::ParameterType::Float, v); }
  bool setInt(int i, int v) override { return Set(i, qmaudio::ParameterType::Int, float(v)); }
  bool setBool(int i, bool v) override { return Set(i, qmaudio::ParameterType::Bool, v ? 1.0f : 0.0f); }
  bool getFloat(int i, float* v) const override { return Get(i, qmaudio::ParameterType::Float, v); }
  bool getInt(int i, int* v) const override {
    float f;
    if (!Get(i, qmaudio::ParameterType::Int, &f)) return false;
    *v = int(f);
    return true;
  }
  bool getBool(int i, bool* v) const override {
    float f;
    if (!Get(i, qmaudio::ParameterType::Bool, &f)) return false;
    *v = f != 0.0f;
    return true;
  }

 private:
  // Checks the index before it looks up the description, since descs_ may not be read outside 0 to
  // 69.
  bool Set(int i, qmaudio::ParameterType t, float v) {
    if (i < 0 || i >= kParams || descs_[i].type != t) return false;
    values_[i] = v;
    return true;
  }
  bool Get(int i, qmaudio::ParameterType t, float* v) const {
    if (i < 0 || i >= kParams || descs_[i].type != t) return false;
    *v = values_[i];
    return true;
  }
  qmaudio::ParameterDesc descs_[kParams];
  float values_[kParams] = {};
};

// The service with the cache's capture open to the tests.
class Service : public FmodVstService {
 public:
  Service() : FmodVstService(Options{true}) {}
  using Sound::Capture;
};

class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is one instance for the whole process, so a test first stops whatever ran before,
    // then opens its own file ahead of Init.
    VstServiceLog::Instance().Stop();
    ASSERT_TRUE(VstServiceLog::Instance().Start(logPath));
    ASSERT_EQ(svc.Init(), 0u);
  }
  // Runs before the fixture's members are destroyed, so the log is stopped while its scratch
  // folder still exists.
  void TearDown() override { VstServiceLog::Instance().Stop(); }

  // The channel's units in index order. In the tests below, index 0 is not one of the voice's
  // units; those start at index 1. The checks are EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  std::vector<DSP*> Units() {
    int n = 0;
    EXPECT_EQ(svc.AudioChannel()->getNumDSPs(&n), Result::Ok);
    std::vector<DSP*> v;
    for (int i = 0; i < n; ++i) {
      DSP* d = nullptr;
      EXPECT_EQ(svc.AudioChannel()->getDSP(i, &d), Result::Ok);
      v.push_back(d);
    }
    return v;
  }
  // Null both for a type that is not in the cache and for a cache entry that holds nothing. The
  // lookup uses find, so asking never creates an entry.
  DSP* Cached(std::uint32_t type) {
    auto it = svc.DspCache().find(type);
    return it == svc.DspCache().end() || !it->second ? nullptr : it->second->dsp;
  }
  // The signal path from the fader up to the source.
  std::vector<DSP*> Path() {
    // Walks against the flow of the audio: from the head unit, which is left out of the list,
    // through input 0 of each unit until one has no input. What is processed last therefore comes
    // first.
    std::vector<DSP*> v;
    DSP* d = nullptr;
    svc.AudioChannel()->getDSP(qmaudio::DspHead, &d);
    while (d) {
      DSP* in = nullptr;
      if (d->getInput(0, &in) != Result::Ok) break;
      v.push_back(in);
      d = in;
    }
    return v;
  }
  // The native path of a plug-in file, for Instances and for copying. Voice entries name the same
  // file relative to the library folder, with a backslash.
  std::string Plugin(const char* name) { return folders.Library() + "/vst/" + name; }

  // The order of these members matters. Folders sets the environment that the service must find
  // when it is made, and logPath is built from it; destruction runs in reverse, so the service
  // goes before its folders.
  Folders folders;
  std::string logPath = folders.Scratch().File("service.log");
  Service svc;
};

TEST_F(Chain, AVoiceProcessesItsLastEntryFirst) {
  ASSERT_EQ(svc.SetVoice(Voice({Entry(kGain, kGainFile), Entry(kPolarity, kPolarityFile), Entry(kDelay, kDelayFile)})), 0u);
  const std::vector<DSP*> units = Units();
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(units[1], Cached(kGain));
  EXPECT_EQ(units[2], Cached(kPolarity));
  EXPECT_EQ(units[3], Cached(kDelay));
  const std::vector<DSP*> path = Path();
  EXPECT_EQ(path, (std::vector<DSP*>{svc.OutputDsp(), Cached(kGain), Cached(kPolarity), Cached(kDelay), svc.InputDsp()}));

  // An impulse comes back as -2 x the impulse, 48 samples later.
  std::vector<float> in(kBlock, 0.0f), out(kBlock), zeros(kBlock, 0.0f);
  // Traced through the chain: the delay moves the impulse from 100 to 148, polarity makes 0.25
  // into -0.25, and gain at its initial 0.5 multiplies by 4 x 0.5 = 2, giving -0.5.
  in[100] = 0.25f;
  // This call hands in the impulse and its output is not checked. The mix then runs the chain for
  // one block, and the second call, fed with zeros, collects the result.
  svc.ProcessBlock(in.data(), out.data());
  ASSERT_EQ(svc.AudioSystem()->mixBlocks(1), Result::Ok);
  ASSERT_EQ(svc.ProcessBlock(zeros.data(), out.data()), 0u);
  for (int i = 0; i < kBlock; ++i) ASSERT_FLOAT_EQ(out[i], i == 148 ? -0.5f : 0.0f) << i;
}

TEST_F(Chain, TypeRules) {
  const std::size_t before = Units().size();
  EXPECT_EQ(ResultKind(svc.AddDsp(Entry(37, kGainFile))), EngineResultKind::FAIL);
  // Type 0 without a file name succeeds but adds no unit.
  EXPECT_EQ(svc.AddDsp(Entry(0)), 0u);
  EXPECT_EQ(Units().size(), before);
  EXPECT_EQ(svc.AddDsp(Entry(0, u"anything")), 0u);   // a file name makes it the type-0 unit
  EXPECT_EQ(Units().size(), before + 1);
  EXPECT_NE(Cached(0), nullptr);
  // Entry 37 named the gain file too, yet was refused without an instance being made.
  EXPECT_EQ(Instances(Plugin("gain.dll")), 0);
}

TEST_F(Chain, AFailingEntryLeavesTheOthers) {
  EXPECT_EQ(svc.SetVoice(Voice({Entry(kGain, kGainFile), Entry(37), Entry(kPolarity, kPolarityFile)})), 0u);
  EXPECT_EQ(Units(), (std::vector<DSP*>{Units()[0], Cached(kGain), Cached(kPolarity)}));
  // The voice's result is its last entry's.
  const EngineResultCode rc = svc.SetVoice(Voice({Entry(kGain, kGainFile), Entry(kPolarity, kPolarityFile), Entry(37)}));
  EXPECT_EQ(ResultKind(rc), EngineResultKind::FAIL);
  // The failure at the end undoes nothing: index 0, gain and polarity are all there.
  EXPECT_EQ(Units().size(), 3u);
}

TEST_F(Chain, ACachedPluginIsResetNotLoadedAgain) {
  ASSERT_EQ(svc.SetVoice(Voice({Entry(kGain, kGainFile, {{0, 0.25f}})})), 0u);
  EXPECT_EQ(Instances(Plugin("gain.dll")), 1);
  float v = 0;
  ASSERT_EQ(svc.GetParamValue(kGain, 0, &v), 0u);
  EXPECT_FLOAT_EQ(v, 0.25f);
  // This entry gives gain no parameters, so the 0.25 of the first voice must be replaced by the
  // value captured when the plug-in was loaded, before that voice's own values were applied.
  ASSERT_EQ(svc.SetVoice(Voice({Entry(kPolarity, kPolarityFile), Entry(kGain, kGainFile)})), 0u);
  EXPECT_EQ(Instances(Plugin("gain.dll")), 1);
  ASSERT_EQ(svc.GetParamValue(kGain, 0, &v), 0u);
  EXPECT_FLOAT_EQ(v, 0.5f);   // its captured value
  EXPECT_NE(qm::testkit::ReadFile(logPath).find("VST plugin already exists, resetting parameters"), std::string::npos);
}

TEST_F(Chain, ARemovedPluginIsUnloadedThenLoadedAgain) {
  ASSERT_EQ(svc.SetVoice(Voice({Entry(kGain, kGainFile)})), 0u);
  const unsigned first = svc.PluginHandles().at(kGain);
  ASSERT_EQ(svc.RemoveDsp(kGain), 0u);
  EXPECT_EQ(Cached(kGain), nullptr);
  EXPECT_EQ(svc.PluginHandles().at(kGain), first);   // kept until the type loads again
  EXPECT_NE(ResultKind(svc.RemoveDsp(kGain)), EngineResultKind::OK);
  ASSERT_EQ(svc.AddDsp(Entry(kGain, kGainFile)), 0u);
  // The counter is a static inside the plug-in file, so reaching 2 also relies on the file staying
  // mapped across the reload; a fresh mapping would count from 0 again.
  EXPECT_EQ(Instances(Plugin("gain.dll")), 2);
  const unsigned second = svc.PluginHandles().at(kGain);
  EXPECT_NE(second, first);
  EXPECT_EQ(svc.AudioSystem()->unloadPlugin(first), Result::ErrInvalidHandle);   // already gone
}

TEST_F(Chain, PluginFilesStayInsideTheLibraryFolder) {
  namespace fs = std::filesystem;
  // A working plug-in, so a refusal can only come from where the file lies and not from what it
  // contains.
  const std::string outside = folders.Scratch().File("outside.dll");
  fs::copy_file(Plugin("delay.dll"), outside);
  // The link's own name is inside the library folder; only resolving it shows that the target is
  // not.
  fs::create_symlink(outside, folders.Library() + "/vst/link.dll");
  const std::u16string refused[] = {
      u"..\\outside.dll",
      u"vst/../../outside.dll",
      qm::platform::WideFromUtf8(outside),
      u"vst\\link.dll",
      u"vst\\missing.dll",
  };
  for (const auto& file : refused) {
    EXPECT_NE(svc.AddDsp(Entry(kDelay, file)), 0u) << qm::platform::WideToUtf8(file);
    EXPECT_EQ(Cached(kDelay), nullptr);
  }
  EXPECT_EQ(Instances(outside), 0);
  // A refused file leaves no handle behind, just as it leaves no cache entry.
  EXPECT_EQ(svc.PluginHandles().count(kDelay), 0u);
  EXPECT_NE(qm::testkit::ReadFile(logPath).find("Unsupported VST plugin: ..\\outside.dll"), std::string::npos);
}

TEST_F(Chain, AdjustParamValueConvertsByKind) {
  DSP* dsp = nullptr;
  ASSERT_EQ(qmaudio::createDSPFromProcessor(svc.AudioSystem(), std::make_unique<TableProcessor>(), &dsp), Result::Ok);
  constexpr std::uint32_t kType = 30;
  // Puts the unit in the cache under a type without placing it in the chain; the parameter calls
  // below need only the cache entry.
  ASSERT_EQ(svc.Capture(kType, dsp), 0u);
  ASSERT_EQ(svc.DspCache().at(kType)->defaults.size(), 69u);   // the data parameter is left out
  struct Case {
    // A slot counts the captured parameters, while index is the parameter's own number. With the
    // data parameter skipped, slots 0 and 1 match their index and each later slot is one lower.
    std::uint32_t slot;
    float value;
    int index;
    float expect;
  } cases[] = {
      {0, 0.00005f, 0, 0.0f}, {0, -0.5f, 0, 1.0f}, {0, 0.0002f, 0, 1.0f},
      {1, 2.9f, 1, 2.0f},     {1, -2.9f, 1, -2.0f},
      {2, 0.7f, 3, 0.7f},   // slot 2 is parameter 3
  };
  // A bool turns on by magnitude, so -0.5 is true and 0.00005 is false; an int is cut toward zero.
  // The cases share one unit, and the report further down reads what they leave: -2 in parameter 1
  // and 0.7 in parameter 3.
  for (const auto& c : cases) {
    ASSERT_EQ(svc.AdjustParamValue(kType, c.slot, c.value), 0u);
    float v = -1;
    ASSERT_EQ(svc.GetParamValue(kType, c.index, &v), 0u);
    EXPECT_FLOAT_EQ(v, c.expect) << "slot " << c.slot << " value " << c.value;
  }
  // The 69 captured parameters fill slots 0 to 68, so slot 69 is the first one past the end,
  // although a parameter with index 69 exists.
  EXPECT_EQ(ResultKind(svc.AdjustParamValue(kType, 69, 1.0f)), EngineResultKind::FAIL);
  EXPECT_EQ(ResultKind(svc.AdjustParamValue(99, 0, 1.0f)), EngineResultKind::FAIL);
  // The captured values stay as they were.
  EXPECT_EQ(svc.DspCache().at(kType)->defaults[0].value[0], 1);

  // The report: at most 64 parameters, by index, with today's values.
  VCVST info;
  ASSERT_EQ(svc.GetVstInfo(kType, info), 0u);
  EXPECT_EQ(info.type, kType);
  EXPECT_EQ(info.params.size(), 63u);   // 0..63 without the data parameter
  EXPECT_EQ(info.params.count(2), 0u);
  // The limit applies to the index and not to the number reported: the gap at 2 is not made up by
  // including parameter 64.
  EXPECT_EQ(info.params.rbegin()->first, 63u);
  EXPECT_FLOAT_EQ(info.params.at(3).AsFloat(), 0.7f);
  EXPECT_EQ(info.params.at(1).AsInt(), -2);
  EXPECT_EQ(info.params.at(1).kind, kVoiceValueInt);
}

TEST_F(Chain, GetVstInfoTakesTheVoicesEntry) {
  VCVST e = Entry(kGain, kGainFile, {{0, 0.75f}});
  qm::platform::CopyToFixed(e.presets, u"preset text");
  ASSERT_EQ(svc.SetVoice(Voice({e})), 0u);
  VCVST info;
  ASSERT_EQ(svc.GetVstInfo(kGain, info), 0u);
  EXPECT_EQ(qm::platform::FixedView(info.file), kGainFile);
  EXPECT_EQ(qm::platform::FixedView(info.presets), u"preset text");
  ASSERT_EQ(info.params.size(), 1u);
  EXPECT_FLOAT_EQ(info.params.at(0).AsFloat(), 0.75f);
  EXPECT_EQ(ResultKind(svc.GetVstInfo(kPolarity, info)), EngineResultKind::FAIL);
}

TEST_F(Chain, VoiceChangeSwitchAndEnable) {
  ASSERT_EQ(svc.SetVoice(Voice({Entry(kGain, kGainFile), Entry(3)})), 0u);
  ASSERT_EQ(svc.SetEnableVoiceChange(false, true), 0u);
  EXPECT_FALSE(svc.GetEnableVoiceChange());
  for (std::uint32_t t : {kGain, 3u}) {
    bool bypass = false;
    Cached(t)->getBypass(&bypass);
    EXPECT_TRUE(bypass) << t;
  }
  ASSERT_EQ(svc.AddDsp(Entry(kPolarity, kPolarityFile)), 0u);
  bool bypass = false;
  Cached(kPolarity)->getBypass(&bypass);
  EXPECT_TRUE(bypass);   // later insertions too
  // Switched on again so that the bypass checked at the end can come only from EnableDsp.
  ASSERT_EQ(svc.SetEnableVoiceChange(true, true), 0u);

  // Enabling a built-in type never added makes it; a plug-in type cannot be.
  EXPECT_EQ(svc.EnableDsp(5, true), 0u);
  ASSERT_NE(Cached(5), nullptr);
  EXPECT_EQ(Units().back(), Cached(5));
  // EnableDsp is given a type and no file name, so it has nothing to load this plug-in from. A
  // plug-in that is already cached can be enabled, as the next test shows.
  EXPECT_EQ(ResultKind(svc.EnableDsp(kDelay, true)), EngineResultKind::FAIL);
  EXPECT_EQ(svc.EnableDsp(kGain, false), 0u);
  Cached(kGain)->getBypass(&bypass);
  EXPECT_TRUE(bypass);
}

TEST_F(Chain, EnablingACachedTypeOutsideTheChainAddsItWithItsCapturedValues) {
  ASSERT_EQ(svc.SetVoice(Voice({Entry(kGain, kGainFile, {{0, 0.25f}}), Entry(kPolarity, kPolarityFile)})), 0u);
  // Leaving gain out of the new voice takes it out of the chain but keeps it in the cache, which
  // is the state this test needs.
  ASSERT_EQ(svc.SetVoice(Voice({Entry(kPolarity, kPolarityFile)})), 0u);
  ASSERT_EQ(Units().size(), 2u);
  ASSERT_EQ(svc.EnableDsp(kGain, true), 0u);
  EXPECT_EQ(Units().back(), Cached(kGain));   // at the tail
  float v = 0;
  ASSERT_EQ(svc.GetParamValue(kGain, 0, &v), 0u);
  EXPECT_FLOAT_EQ(v, 0.5f);
  EXPECT_EQ(Instances(Plugin("gain.dll")), 1);
  // Already in the chain: nothing is added.
  ASSERT_EQ(svc.EnableDsp(kGain, true), 0u);
  EXPECT_EQ(Units().size(), 3u);
}

TEST_F(Chain, AdjustDspToHead) {
  ASSERT_EQ(svc.SetVoice(Voice({Entry(kGain, kGainFile), Entry(kPolarity, kPolarityFile), Entry(kDelay, kDelayFile)})), 0u);
  ASSERT_EQ(svc.AdjustDspToHead(kDelay), 0u);
  // The head is index 1, behind the unit at index 0, and the others keep their order. By the path
  // checked in the first test, that is the place processed last.
  EXPECT_EQ(Units(), (std::vector<DSP*>{Units()[0], Cached(kDelay), Cached(kGain), Cached(kPolarity)}));
  const std::vector<DSP*> before = Units();
  EXPECT_EQ(svc.AdjustDspToHead(kDelay), 0u);   // already there
  EXPECT_EQ(Units(), before);
  // A type with no unit counts as success and leaves the chain alone.
  EXPECT_EQ(svc.AdjustDspToHead(7), 0u);        // never added
  EXPECT_EQ(Units(), before);
}

TEST_F(Chain, TheChainDumpNamesEveryUnit) {
  ASSERT_EQ(svc.SetVoice(Voice({Entry(kGain, kGainFile)})), 0u);
  const std::string log = qm::testkit::ReadFile(logPath);
  // The 2 units are the one at index 0 and the gain plug-in, which is why the gain line below is
  // #1.
  EXPECT_NE(log.find("FMOD Channel DSP chain dump (num=2, reason=AddVoiceDsp):"), std::string::npos);
  EXPECT_NE(log.find("#1 name='chain gain' bypass=0 active=1"), std::string::npos);
  EXPECT_NE(log.find("PostFX check: Fader.input[0]='dsp output tcp' (expect 'dsp output tcp')"), std::string::npos);
}

}  // namespace
