// The dock's live microphone meter through the real program: a private sound
// server, the fake engine listing that server's "Test Microphone" and
// speaker, and a tone played into the microphone lights the dock's dots.
#include <cstdio>
#include <cstdlib>

#include "platform/DeviceGuid.h"

#include "../../devices/tests/SoundServer.h"
#include "DeskHarness.h"

namespace desk_harness {
namespace {

using qm::shell::devices::test::RunCapture;

// Where two screenshots differ beyond a small fuzz: how many pixels, and
// the box around them.
struct Difference {
  int pixels = 0, width = 0, height = 0, x = 0, y = 0;
};

Difference Compare(const std::string& a, const std::string& b) {
  const std::vector<std::string> mask{"convert", a, b, "-compose", "difference", "-composite",
                                      "-colorspace", "gray", "-threshold", "8%"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> argv = mask;
    argv.insert(argv.end(), tail.begin(), tail.end());
    return RunCapture(argv);
  };
  Difference d;
  d.pixels = std::atoi(with({"-format", "%[fx:round(mean*w*h)]", "info:"}).c_str());
  if (d.pixels > 0) {
    std::sscanf(with({"-trim", "-format", "%w %h %X %Y", "info:"}).c_str(), "%d %d %d %d", &d.width, &d.height, &d.x,
                &d.y);
  }
  return d;
}

std::string Describe(const Difference& d) {
  return std::to_string(d.pixels) + " pixels in " + std::to_string(d.width) + "x" + std::to_string(d.height) + "+" +
         std::to_string(d.x) + "+" + std::to_string(d.y);
}

class DeskMeterTest : public DeskTest {
 protected:
  void SetUp() override {
    DeskTest::SetUp();
    if (IsSkipped()) return;
    sound_ = std::make_unique<qm::shell::devices::test::SoundServer>();
    ASSERT_TRUE(sound_->ok()) << "the private sound server did not start";
  }
  void TearDown() override {
    sound_.reset();
    DeskTest::TearDown();
  }
  std::string Shot(Window w, const std::string& name) {
    Screenshot(w, name);
    return std::string(QM_SCREENSHOT_DIR) + "/" + name;
  }

  std::unique_ptr<qm::shell::devices::test::SoundServer> sound_;
};

TEST_F(DeskMeterTest, ToneIntoTheMicrophoneLightsTheDockDots) {
  const std::string calls = dir_.File("engine-calls");
  UseFakeEngine(calls);
  qm::testkit::WriteFile(dir_.File("library/conf/voices.json"), R"({"voices": []})");
  env_.Set("QUILLMERE_VOICE_CATALOG_JSON", std::nullopt);
  env_.Set("QM_FAKE_ENGINE_MICROPHONE", "test_microphone=Test Microphone");
  env_.Set("QM_FAKE_ENGINE_SPEAKER", "speaker=speaker");
  const std::string mic_id = std::to_string([] {
    const auto guid = qm::platform::DeviceGuidFromName("test_microphone");
    return qm::platform::Crc64Guid(&guid);
  }());

  auto desk = Desk();
  const auto w = ShownWindow(desk->Pid());
  ASSERT_TRUE(w) << "no window";
  const std::string selected = "SetMicphone2 id: \"" + mic_id + "\"";
  ASSERT_TRUE(WaitUntil([&] { return ReadText(calls).find(selected) != std::string::npos; }, 60s))
      << "the listed microphone was not applied:\n"
      << ReadText(calls) << "\n"
      << Log();
  // In silence the page comes to rest (the bind, the first level frames, the
  // boot's toast gone): two screenshots longer apart than a toast shows are
  // the same.
  const std::string silent = dir_.File("silent.png");
  const bool still = WaitUntil(
      [&] {
        const std::string before = Shot(w->id, "desk-meter-silent.png");
        std::filesystem::copy_file(before, silent, std::filesystem::copy_options::overwrite_existing);
        std::this_thread::sleep_for(4s);
        return Compare(silent, Shot(w->id, "desk-meter-silent.png")).pixels == 0;
      },
      40s);
  ASSERT_TRUE(still) << "the page never came to rest in silence";

  // A sine into the sink under the microphone, then one into the speaker.
  const auto tone_into = [&](const char* sink) {
    int code = 1;
    const std::string module =
        sound_->Pactl({"load-module", "module-sine", std::string("sink=") + sink, "frequency=440"}, &code);
    EXPECT_EQ(code, 0) << module;
    return module.substr(0, module.find_first_of("\r\n"));
  };
  const std::string mic_tone = tone_into("mic-feed");
  std::this_thread::sleep_for(1500ms);
  const std::string tone = Shot(w->id, "desk-meter.png");
  const std::string speaker_tone = tone_into("speaker");
  std::this_thread::sleep_for(1500ms);
  const std::string both = Shot(w->id, "desk-meter-both.png");
  sound_->Pactl({"unload-module", mic_tone});
  sound_->Pactl({"unload-module", speaker_tone});
  std::this_thread::sleep_for(1500ms);
  const std::string after = Shot(w->id, "desk-meter-after.png");

  RequestClose(w->id);
  EXPECT_EQ(desk->Wait(30s), 0);

  // The microphone's tone changes only a small strip (its dots); the
  // speaker's lights a second one right of it, the dock's order; silence
  // again restores the page.
  const Difference lit = Compare(silent, tone);
  EXPECT_GT(lit.pixels, 0) << "the tone changed nothing on the page";
  EXPECT_LT(lit.width, 80) << Describe(lit);
  EXPECT_LT(lit.height, 24) << Describe(lit);
  const Difference lit_both = Compare(silent, both);
  EXPECT_EQ(lit_both.x, lit.x) << Describe(lit_both) << " against " << Describe(lit);
  EXPECT_GT(lit_both.x + lit_both.width, lit.x + lit.width + 20) << Describe(lit_both) << " against " << Describe(lit);
  EXPECT_LT(lit_both.height, 24) << Describe(lit_both);
  const Difference quiet = Compare(silent, after);
  EXPECT_EQ(quiet.pixels, 0) << Describe(quiet);
}

}  // namespace
}  // namespace desk_harness
