// End to end: the engine program with a WAV file as its microphone; a
// built-in voice applied by gRPC; the speaker's capture holds the voice an
// octave up.
#include <filesystem>
#include <thread>

#include "TestSupport.h"
#include "engine_run_support.h"

namespace {

using namespace engine_rpc;

constexpr int kRate = 48000;

// The speaker captures of every system the engine made; the loudest is the
// real-time chain's (the other players stay silent).
std::vector<float> LoudestSpeakerCapture(const std::string& folder) {
  std::vector<float> best;
  double best_rms = -1;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("system", 0) != 0 || name.find("-Speakers__Test_.wav") == std::string::npos) continue;
    const qmtest::Wav wav = qmtest::ReadWav(entry.path().string());
    if (!wav.channels) continue;
    std::vector<float> left = wav.channel(0);
    const double rms = qmtest::Rms(left);
    if (rms > best_rms) {
      best_rms = rms;
      best = std::move(left);
    }
  }
  return best;
}

TEST(EngineVoice, TheMicrophoneReachesTheSpeakerThroughABuiltInVoice) {
  EngineRun engine;
  const std::string capture = engine.File("capture");
  std::filesystem::create_directories(capture);
  ASSERT_TRUE(qmtest::WriteWav(engine.File("voice.wav"), qmtest::Sine(220, 0.3, kRate, 2.0), kRate, 1));
  engine.Backend({"output = Speakers (Test)",
                  "input = Mic (Test) | wav \"" + engine.File("voice.wav") + "\" loop",
                  "capture = " + capture});
  ASSERT_TRUE(engine.Start());

  // A steady tone is what a suppressor takes for noise: reduction off.
  rudadazo::NoiseReductionRequest2 noise;
  noise.set_level(4);
  ASSERT_EQ(engine.Call(&Stub::SetNoiseReduction2, noise).code(), 0u);
  rudadazo::RealtimeVoiceRequest2 voice;
  voice.set_name("Octave up");
  voice.set_volume(100.0f);
  const auto add = [&](std::uint32_t type, const char* file, std::uint32_t key, float value) {
    rudadazo::RealtimeVst2* vst = voice.add_vsts();
    vst->set_type(type);
    vst->set_file(file);
    rudadazo::RealtimeParamValue2* p = vst->add_values();
    p->set_key(key);
    p->set_kind(rudadazo::REALTIME_VALUE_KIND2_FLOAT);
    p->set_float_value(value);
  };
  add(40, "vst/RoVee.dll", 5, 1.0f);    // +12 semitones
  add(41, "vst/geq31v.dll", 17, 0.75f);
  ASSERT_EQ(engine.Call(&Stub::SetVoice2, voice).code(), 0u);
  rudadazo::FloatValueRequest2 volume;
  volume.set_value(100.0f);
  ASSERT_EQ(engine.Call(&Stub::SetVoiceVolume2, volume).code(), 0u);
  std::this_thread::sleep_for(2500ms);
  ASSERT_EQ(engine.Stop(), 0);  // the captures are complete once the engine has gone

  const std::vector<float> speaker = LoudestSpeakerCapture(capture);
  std::size_t end = speaker.size();
  while (end > 0 && std::fabs(speaker[end - 1]) <= 1e-6f) --end;
  ASSERT_GT(end, std::size_t(kRate));
  const std::vector<float> heard(speaker.begin() + std::ptrdiff_t(end - 3 * kRate / 4),
                                 speaker.begin() + std::ptrdiff_t(end - kRate / 4));
  // 220 Hz in, 440 Hz out, give or take the drift control's 2 %.
  EXPECT_NEAR(qmtest::PeakFrequency(heard, kRate), 440.0, 12.0);
  EXPECT_GT(qmtest::RmsDb(heard), -60.0);  // well above digital silence
}

}  // namespace
