// The host class on our plug-ins and on small fixture files, and the
// library folder's path rule.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "FixtureLog.h"
#include "common/Log.h"
#include "vst/PluginPath.h"
#include "vst/VstPlugin.h"

namespace {

namespace fs = std::filesystem;
using qm::vst::VstPlugin;

const std::string kLibrary = QM_VST_LIBRARY_DIR;

// Kind 0 is a well-behaved mono gain, 1 to 5 are files that loading must refuse, and 6 and 7 load
// but report different counts afterwards. Fixture(4), for example, names fixture4.dll in the
// fixture folder.
std::string Fixture(int kind) {
  return std::string(QM_VST_FIXTURE_DIR) + "/fixture" + std::to_string(kind) + ".dll";
}

// Records a failure but still returns the null pointer, because gtest's ASSERT macros cannot be
// used in a function that returns a value. A caller stops its own test with ASSERT_TRUE before
// using the result.
std::unique_ptr<VstPlugin> LoadOrFail(const std::string& path) {
  std::string error;
  auto p = VstPlugin::Load(path, &error);
  EXPECT_TRUE(p) << path << ": " << error;
  return p;
}

// The length of `defaults` is also the expected parameter count, while `names` may cover only the
// first few keys: the geq31v row has 3 names against 31 defaults.
struct PluginTable {
  const char* file;
  const char* product;
  std::vector<const char*> names;
  std::vector<float> defaults;
};

TEST(VstPlugin, OurPluginsLoadWithTheirParameterTables) {
  const std::vector<PluginTable> table = {
      {"vst/RoVee.dll", "RoVee",
       {"Output", "Reserved 1", "Formant follow", "Reserved 3", "Mix", "Pitch", "Formant", "Reserved 7"},
       {0.5f, 0.0f, 0.0f, 0.0f, 1.0f, 0.5f, 0.5f, 0.0f}},
      {"vst/mutatorevo.dll", "mutatorevo",
       {"Pitch", "Formant follow", "Timbre up", "Timbre down", "Mix", "Output"},
       {0.5f, 0.0f, 0.5f, 0.5f, 1.0f, 0.5f}},
      {"vst/geq31v.dll", "geq31v", {"20 Hz", "25 Hz", "31.5 Hz"}, std::vector<float>(31, 0.5f)},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.file);
    auto p = LoadOrFail(kLibrary + "/" + row.file);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->product(), row.product);
    EXPECT_EQ(p->vendor(), "Quillmere");
    EXPECT_EQ(p->numInputs(), 2);
    EXPECT_EQ(p->numOutputs(), 2);
    // Fatal on a mismatch, since the loops below use the table's indices as parameter keys.
    ASSERT_EQ(p->numParameters(), static_cast<int>(row.defaults.size()));
    for (std::size_t i = 0; i < row.names.size(); ++i)
      EXPECT_EQ(p->parameterName(static_cast<int>(i)), row.names[i]);
    for (std::size_t i = 0; i < row.defaults.size(); ++i)
      EXPECT_FLOAT_EQ(p->getParameter(static_cast<int>(i)), row.defaults[i]) << "key " << i;
  }
  auto geq = LoadOrFail(kLibrary + "/vst/geq31v.dll");
  // Spot checks for keys the table's short name list leaves out, including the last one, 30.
  EXPECT_EQ(geq->parameterName(30), "20 kHz");
  EXPECT_EQ(geq->parameterName(17), "1 kHz");
  EXPECT_EQ(geq->latencyFrames(), 0);
  // The voice plug-ins report their shifter's delay: at most 40 ms.
  for (const char* f : {"vst/RoVee.dll", "vst/mutatorevo.dll"}) {
    auto p = LoadOrFail(kLibrary + "/" + f);
    EXPECT_GT(p->latencyFrames(), 0) << f;
    // 40 ms at 48 frames per millisecond is 1920 frames; this relies on a freshly loaded plug-in
    // running at 48 kHz.
    EXPECT_LE(p->latencyFrames(), 48 * 40) << f;
  }
}

TEST(VstPlugin, ParametersAreClampedAndOutOfRangeKeysRefused) {
  auto p = LoadOrFail(kLibrary + "/vst/RoVee.dll");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->setParameter(5, 1.0f));
  EXPECT_FLOAT_EQ(p->getParameter(5), 1.0f);
  // Key 5 spans 24 semitones around its middle: 24 * 1.0 - 12 = +12.00.
  EXPECT_EQ(p->parameterDisplay(5), "+12.00");
  EXPECT_EQ(p->parameterLabel(5), "st");
  // Finite values outside 0..1 are accepted and clamped, so the call still returns true.
  EXPECT_TRUE(p->setParameter(5, 1.7f));
  EXPECT_FLOAT_EQ(p->getParameter(5), 1.0f);
  EXPECT_TRUE(p->setParameter(6, -3.0f));
  EXPECT_FLOAT_EQ(p->getParameter(6), 0.0f);
  // Key 6 spans 12 semitones: 12 * 0.0 - 6 = -6.00.
  EXPECT_EQ(p->parameterDisplay(6), "-6.00");
  // NaN has no nearest valid value, so it is refused and the earlier 1.0 has to survive.
  EXPECT_FALSE(p->setParameter(5, std::nanf("")));
  EXPECT_FLOAT_EQ(p->getParameter(5), 1.0f);
  // RoVee has keys 0 to 7, so 8 is the first one past the end. Reading such a key gives 0 and an
  // empty name rather than an error.
  EXPECT_FALSE(p->setParameter(8, 0.5f));
  EXPECT_FALSE(p->setParameter(-1, 0.5f));
  EXPECT_EQ(p->getParameter(8), 0.0f);
  EXPECT_EQ(p->parameterName(8), "");
  // The 1.2468374e-28 of the preset set is kept as given.
  const float tiny = 1.2468374e-28f;
  EXPECT_TRUE(p->setParameter(1, tiny));
  EXPECT_EQ(p->getParameter(1), tiny);
}

TEST(VstPlugin, DispatcherCallsFollowTheLifecycle) {
  using namespace qm::vst;
  FixtureLog log(Fixture(0));  // keeps the file loaded after the host lets go
  ASSERT_TRUE(log.handle && log.read && log.clear && log.hostRate);
  // Empties the log so that the next take() starts with the calls made by Load.
  log.clear();

  auto p = LoadOrFail(Fixture(0));
  ASSERT_TRUE(p);
  EXPECT_EQ(log.hostRate(), 48000) << "the host answers while the entry point runs";
  using Calls = std::vector<std::pair<int, long>>;
  // Each pair is an opcode and its integer value. The sample rate travels in the dispatcher's
  // float argument, so its pair shows 0 and the rate is checked separately below. take() also
  // empties the log, so each later comparison sees only new calls.
  EXPECT_EQ(log.take(), (Calls{{kOpOpen, 0}, {kOpSetSampleRate, 0}, {kOpSetBlockSize, 960},
                               {kOpMainsChanged, 1}, {kOpStartProcess, 0}}));
  EXPECT_EQ(p->sampleRate(), 48000);
  EXPECT_EQ(p->blockSize(), 960);

  // A running plug-in has to be stopped and suspended before its rate and block size change, then
  // resumed, which is why the two shutdown calls come first.
  ASSERT_TRUE(p->prepare({44100, 512, 2}));
  EXPECT_EQ(log.take(), (Calls{{kOpStopProcess, 0}, {kOpMainsChanged, 0}, {kOpSetSampleRate, 0},
                               {kOpSetBlockSize, 512}, {kOpMainsChanged, 1}, {kOpStartProcess, 0}}));
  EXPECT_FALSE(p->prepare({0, 512, 2}));
  EXPECT_FALSE(p->prepare({48000, 0, 2}));
  // An invalid format is turned down before any dispatcher call, so the running plug-in is left
  // undisturbed.
  EXPECT_TRUE(log.take().empty());

  // Clearing the state is just a suspend and a resume; the rate and block size are not sent again.
  p->reset();
  EXPECT_EQ(log.take(), (Calls{{kOpMainsChanged, 0}, {kOpMainsChanged, 1}}));

  // A plug-in that writes a name far past the short limit stays inside the
  // host's buffer.
  EXPECT_EQ(p->parameterName(0), std::string(100, 'x'));
  EXPECT_EQ(p->parameterLabel(0), "x2");
  EXPECT_EQ(p->effectName(), "fixture gain");
  // Drops whatever the name and label queries logged, so the last check sees the teardown alone.
  log.take();

  // This resets the unique_ptr and so destroys the host object, unlike the `p->reset()` above. The
  // log can still be read because `log` holds its own handle on the file.
  p.reset();
  EXPECT_EQ(log.take(), (Calls{{kOpStopProcess, 0}, {kOpMainsChanged, 0}, {kOpClose, 0}}));
}

TEST(VstPlugin, ChannelsMapBetweenTheBlockAndThePlugin) {
  // Mono fixture (gain 2v) on stereo interleaved blocks longer than the
  // prepared block: input from channel 0, its output on both channels.
  auto p = LoadOrFail(Fixture(0));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->setParameter(0, 0.25f));
  // More than two blocks of 960 and not a multiple of it: 960 + 960 + 580.
  const int frames = 2500;
  std::vector<float> block(2 * frames);
  for (int i = 0; i < frames; ++i) {
    block[2 * i] = static_cast<float>(i);
    // A marker that must not reach the output. Frame 10 has to give 0.5 * 10 = 5 on both channels,
    // and any share of the right input would pull it far negative.
    block[2 * i + 1] = -1000.0f;
  }
  // Input and output are the same buffer, so this covers processing in place as well.
  p->process(block.data(), block.data(), frames, 2);
  for (int i = 0; i < frames; ++i) {
    ASSERT_FLOAT_EQ(block[2 * i], 0.5f * static_cast<float>(i)) << i;
    ASSERT_FLOAT_EQ(block[2 * i + 1], 0.5f * static_cast<float>(i)) << i;
  }

  // Stereo plug-in (flat equaliser: exact) on mono blocks.
  auto geq = LoadOrFail(kLibrary + "/vst/geq31v.dll");
  ASSERT_TRUE(geq);
  std::vector<float> mono(1500), out(1500);
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = std::sin(0.01f * static_cast<float>(i));
  geq->process(mono.data(), out.data(), static_cast<int>(mono.size()), 1);
  // Exact equality without an offset works only because all bands sit at their 0.5 default and the
  // equaliser reports no latency.
  EXPECT_EQ(out, mono);
}

TEST(VstPlugin, ChannelCountsChangedAfterLoadingKeepTheHostsLayout) {
  // The fixture claims two inputs and outputs once resumed but is still the
  // mono gain: the host keeps the layout it checked and allocated for.
  auto p = LoadOrFail(Fixture(6));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->setParameter(0, 0.25f));
  // The first round runs on the resume done by Load, the second on the one done by prepare. In the
  // second, 600 frames also exceed the prepared 256, and the gain of 0.25 has to survive the
  // prepare because it is not set again.
  for (int round = 0; round < 2; ++round) {
    std::vector<float> block(2 * 600);
    for (int i = 0; i < 600; ++i) {
      block[2 * i] = static_cast<float>(i);
      block[2 * i + 1] = -1000.0f;
    }
    p->process(block.data(), block.data(), 600, 2);
    for (int i = 0; i < 600; ++i) {
      ASSERT_FLOAT_EQ(block[2 * i], 0.5f * static_cast<float>(i)) << i;
      ASSERT_FLOAT_EQ(block[2 * i + 1], 0.5f * static_cast<float>(i)) << i;
    }
    // Again after a prepare that resumes the plug-in anew.
    ASSERT_TRUE(p->prepare({44100, 256, 2}));
  }
}

TEST(VstPlugin, AParameterCountOutOfRangeAfterLoadingDescribesNoParameters) {
  auto p = LoadOrFail(Fixture(7));
  ASSERT_TRUE(p);
  // The raw count is passed on as the plug-in reports it; the calls below have to cope with the
  // negative number and refuse even key 0.
  ASSERT_EQ(p->numParameters(), -1);
  EXPECT_TRUE(p->parameters().empty());
  float v = 0.0f;
  EXPECT_FALSE(p->getFloat(0, &v));
  EXPECT_FALSE(p->setFloat(0, 0.5f));
  EXPECT_STREQ(p->name(), "fixture gain");
}

TEST(VstPlugin, BrokenFilesAreRefused) {
  qm::test::ScratchDir dir;
  const fs::path scratch = dir.path();
  // The temporary stream closes at the end of this statement, so the text is on disk before Load
  // opens the file.
  std::ofstream(scratch / "text.dll") << "not a shared object";
  struct Case {
    std::string path;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {Fixture(1), "no VST 2 entry point"},
      {Fixture(2), "made no effect"},
      {Fixture(3), "not a VST 2 effect record"},
      {Fixture(4), "cannot process replacing"},
      {Fixture(5), "effect record out of range"},
      {(scratch / "missing.dll").string(), "cannot load"},
      {(scratch / "text.dll").string(), "cannot load"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(VstPlugin::Load(c.path, &error)) << c.path;
    // Looks for the reason as a substring, so the message may carry further detail around it.
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.path << ": " << error;
  }
  // A refused record that the plug-in made is closed again.
  FixtureLog log(Fixture(4));
  ASSERT_TRUE(log.handle);
  log.clear();
  // Passing no error string must work too.
  EXPECT_FALSE(VstPlugin::Load(Fixture(4), nullptr));
  const auto calls = log.take();
  // Fatal when empty, because back() on an empty vector is undefined.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().first, qm::vst::kOpClose);
}

// ------------------------------------------------------------ path rule

class PluginPath : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path();
    lib_ = root_ + "/lib";
    fs::create_directories(lib_ + "/vst");
    fs::create_directories(root_ + "/outside");
    fs::copy_file(kLibrary + "/vst/RoVee.dll", lib_ + "/vst/RoVee.dll");
    // A real copy rather than a link gives this file its own identity for the loader, so the
    // RTLD_NOLOAD probe further down cannot match a RoVee.dll loaded from elsewhere.
    fs::copy_file(kLibrary + "/vst/RoVee.dll", root_ + "/outside/Other.dll");
    // A relative target is resolved from the link's own folder, so this leads to
    // lib/vst/RoVee.dll.
    fs::create_symlink("RoVee.dll", lib_ + "/vst/inner.dll");
    fs::create_symlink(root_ + "/outside/Other.dll", lib_ + "/vst/escape.dll");
    // Here a folder in the middle of the path is the link, not the file at its end.
    fs::create_symlink(root_ + "/outside", lib_ + "/linked");
    fs::create_directory_symlink(lib_, root_ + "/lib-link");
    // The engine log goes into the scratch folder.
    setenv("LOCALAPPDATA", (root_ + "/local").c_str(), 1);
    setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
    mkdir((root_ + "/tmp").c_str(), 0700);
  }

  // Returns an empty string if the log does not exist, so searches in it fail and no error is
  // thrown.
  std::string DebugLog() const {
    std::ifstream in(root_ + "/local/orvena/Quillmere/logs/QuillmereEngine.debug.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  qm::test::ScratchDir scratch_;
  std::string root_, lib_;
};

TEST_F(PluginPath, FilesInsideTheLibraryFolderAreAccepted) {
  // Canonical, because the accepted path comes back with links resolved and the scratch folder may
  // itself lie behind one.
  const std::string real = fs::canonical(lib_ + "/vst/RoVee.dll").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {lib_, "vst/RoVee.dll"},
      {lib_, "vst\\RoVee.dll"},
      {lib_, "./vst//RoVee.dll"},
      {lib_, "vst/inner.dll"},  // a link that stays inside
      {lib_, lib_ + "/vst/RoVee.dll"},
      {root_ + "/lib-link", "vst/RoVee.dll"},  // the folder itself reached by a link
  };
  for (const auto& [dir, file] : cases) {
    const auto c = qm::vst::ResolvePluginPath(dir, file);
    EXPECT_TRUE(c.ok) << file << ": " << c.reason;
    EXPECT_EQ(c.path, real) << file;
  }
}

TEST_F(PluginPath, EscapesAndNonFilesAreRefused) {
  // Parent folders are refused on the text alone: vst/../vst/RoVee.dll would end up inside the
  // library and still fails. Links are judged by where they lead. The NUL case needs its explicit
  // length, 13 + 1 + 3 = 17; without it the string would end at the NUL and become a valid path.
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"", "empty file name"},
      {"../outside/Other.dll", "parent folder in path"},
      {"vst/../vst/RoVee.dll", "parent folder in path"},
      {"vst\\..\\..\\outside\\Other.dll", "parent folder in path"},
      {"..", "parent folder in path"},
      {root_ + "/outside/Other.dll", "outside the library folder"},
      {"/etc/passwd", "outside the library folder"},
      {"vst/escape.dll", "outside the library folder"},
      {"linked/Other.dll", "outside the library folder"},
      {"vst/missing.dll", "no such file"},
      {"vst", "not a regular file"},
      {std::string("vst/RoVee.dll\0.so", 17), "NUL in path"},
  };
  for (const auto& [file, reason] : cases) {
    const auto c = qm::vst::ResolvePluginPath(lib_, file);
    EXPECT_FALSE(c.ok) << file;
    EXPECT_EQ(c.reason, reason) << file;
  }
  EXPECT_EQ(qm::vst::ResolvePluginPath("", "vst/RoVee.dll").reason, "no library folder");
  EXPECT_EQ(qm::vst::ResolvePluginPath(root_ + "/none", "vst/RoVee.dll").reason,
            "library folder not found");
}

TEST_F(PluginPath, RefusedFileIsLoggedAndNeverLoaded) {
  const std::string outside = root_ + "/outside/Other.dll";
  std::string error;
  EXPECT_FALSE(qm::vst::OpenLibraryPlugin(lib_, "vst/escape.dll", &error));
  EXPECT_EQ(error, "outside the library folder");
  EXPECT_FALSE(qm::vst::OpenLibraryPlugin(lib_, "../outside/Other.dll", &error));
  // RTLD_NOLOAD returns a handle only if the file is already in the process, so null shows that
  // neither refusal loaded it.
  EXPECT_EQ(dlopen(outside.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the outside file was loaded";

  const std::string log = DebugLog();
  // In the raw string, the doubled backslash reaches the regex as an escape and matches a single
  // one. The e and l numbers may vary, but the hex value must be upper case and end in 0006.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(B\(c=0x1, e=\d+, l=\d+\) var=0x[0-9A-F]+0006, \S*vst\\PluginPath)")))
      << log;
  EXPECT_NE(log.find("vst plug-in path refused: vst/escape.dll (outside the library folder)"),
            std::string::npos)
      << log;
  // The log shows the name as the caller gave it, not a resolved path.
  EXPECT_NE(log.find("vst plug-in path refused: ../outside/Other.dll (parent folder in path)"),
            std::string::npos)
      << log;

  auto p = qm::vst::OpenLibraryPlugin(lib_, "vst\\RoVee.dll", &error);
  ASSERT_TRUE(p) << error;
  EXPECT_EQ(p->numParameters(), 8);
  // The plug-in was asked for with a backslash, yet it reports the resolved path it was opened
  // from.
  EXPECT_EQ(p->path(), fs::canonical(lib_ + "/vst/RoVee.dll").string());
}

}  // namespace
