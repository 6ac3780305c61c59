// The synthetic content model maps the mel input through a fixed matrix
// whose first 80 rows are the identity and next 80 minus the identity, and
// adds 1 to every cache: its features show what mel input it was given, its
// caches count its runs.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

#include "convbridge/frontend/ContentModelRunner.h"
#include "convbridge/ort/OrtRuntime.h"

namespace qm::convbridge {
namespace {

std::string Model(const char* name) { return std::string(QM_FRONTEND_MODELS_DIR) + "/" + name; }

std::vector<float> Speechy(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> d(0.0f, 0.05f);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = d(gen) + 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * i / 16000.0));
  return x;
}

// Features expected from the mel of `signal` (T frames).
void ExpectFeaturesOf(const ContentFeatures& got, const std::vector<float>& signal, int T) {
  const MelFrames mel = ComputeMelSpectrogram(signal, 16000, 640, 320, "hann", false, "reflect",
                                              1.0f, 80, 0, 8000);
  ASSERT_EQ(mel.size(), static_cast<std::size_t>(T));
  ASSERT_EQ(got.features.size(), static_cast<std::size_t>(256 * T));
  EXPECT_EQ(got.status, 0);
  for (int m = 0; m < 80; ++m) {
    for (int t = 0; t < T; ++t) {
      const float v = mel[std::size_t(t)][std::size_t(m)];
      ASSERT_NEAR(got.features[std::size_t(m * T + t)], v, 1e-4) << "band " << m << " frame " << t;
      ASSERT_NEAR(got.features[std::size_t((80 + m) * T + t)], -v, 1e-4) << m << " " << t;
    }
  }
}

void ExpectCachesAt(const ContentModelRunner& r, float value) {
  const ContentModelCaches& c = r.caches();
  ASSERT_EQ(c.mel_context.size(), 800u);
  ASSERT_EQ(c.first_state.size(), 768u);
  ASSERT_EQ(c.second_state.size(), 30720u);
  for (const auto* cache : {&c.mel_context, &c.first_state, &c.second_state}) {
    for (float v : *cache) ASSERT_EQ(v, value);
  }
}

TEST(ContentModelRunner, AnalysesThePreviousHopAndTheChunk) {
  ContentModelRunner runner;
  ASSERT_EQ(runner.Load(Model("content.onnx"), 4, false), 0);
  EXPECT_EQ(runner.chunk_frames(), 4);

  // Right after a load the previous chunk is zeros: the first 320 samples of
  // the mel input are silence.
  const std::vector<float> chunk = Speechy(1280, 1);
  std::vector<float> signal(320, 0.0f);
  signal.insert(signal.end(), chunk.begin(), chunk.end());
  ASSERT_EQ(signal.size(), 1600u);
  ExpectFeaturesOf(runner.Run(chunk, std::vector<float>(1280, 0.0f)), signal, 4);

  // Later: the last 320 samples of the previous chunk, then the chunk.
  const std::vector<float> next = Speechy(1280, 2);
  signal.assign(chunk.end() - 320, chunk.end());
  signal.insert(signal.end(), next.begin(), next.end());
  ExpectFeaturesOf(runner.Run(next, chunk), signal, 4);

  // A previous chunk of exactly 320 samples is enough.
  signal.assign(next.end() - 320, next.end());
  signal.insert(signal.end(), chunk.begin(), chunk.end());
  ExpectFeaturesOf(runner.Run(chunk, std::vector<float>(next.end() - 320, next.end())), signal, 4);
}

TEST(ContentModelRunner, OtherChunkLengths) {
  ContentModelRunner runner;
  ASSERT_EQ(runner.Load(Model("content.onnx"), 2, false), 0);
  const std::vector<float> chunk = Speechy(640, 3);
  const std::vector<float> previous = Speechy(640, 4);
  std::vector<float> signal(previous.end() - 320, previous.end());
  signal.insert(signal.end(), chunk.begin(), chunk.end());
  ExpectFeaturesOf(runner.Run(chunk, previous), signal, 2);

  struct Case {
    std::size_t chunk, previous;
  };
  for (const Case c : {Case{1280, 640}, Case{639, 640}, Case{641, 640}, Case{640, 319}, Case{640, 0}}) {
    EXPECT_THROW(runner.Run(std::vector<float>(c.chunk), std::vector<float>(c.previous)),
                 std::invalid_argument)
        << c.chunk << " " << c.previous;
  }
  ExpectCachesAt(runner, 1.0f);
}

TEST(ContentModelRunner, CachesSurviveReloads) {
  ContentModelRunner runner;
  ExpectCachesAt(runner, 0.0f);
  ASSERT_EQ(runner.Load(Model("content.onnx"), 4, false), 0);
  const std::vector<float> chunk = Speechy(1280, 5);
  runner.Run(chunk, chunk);
  runner.Run(chunk, chunk);
  ExpectCachesAt(runner, 2.0f);

  ASSERT_EQ(runner.Load(Model("content.onnx"), 4, false), 0);
  ExpectCachesAt(runner, 2.0f);
  runner.Run(chunk, chunk);
  ExpectCachesAt(runner, 3.0f);

  // A failed load keeps the previous session.
  EXPECT_NE(runner.Load(Model("no_such_model.onnx"), 4, false), 0);
  EXPECT_TRUE(runner.loaded());
  runner.Run(chunk, chunk);
  ExpectCachesAt(runner, 4.0f);
}

TEST(ContentModelRunner, RefusesOutputsOfOtherSizes) {
  const std::vector<float> chunk = Speechy(1280, 6);
  for (const char* bad : {"content_big_context.onnx", "content_small_state.onnx",
                          "content_three_outputs.onnx"}) {
    ContentModelRunner runner;
    ASSERT_EQ(runner.Load(Model("content.onnx"), 4, false), 0);
    runner.Run(chunk, chunk);
    ASSERT_EQ(runner.Load(Model(bad), 4, false), 0) << bad;
    EXPECT_THROW(runner.Run(chunk, chunk), ort::Error) << bad;
    ExpectCachesAt(runner, 1.0f);
  }
}

// The "not loaded" failure, not an argument complaint.
void ExpectNotLoaded(ContentModelRunner& runner, const std::vector<float>& chunk) {
  try {
    runner.Run(chunk, chunk);
    ADD_FAILURE() << "a run without a session returned";
  } catch (const std::invalid_argument& e) {
    ADD_FAILURE() << "argument refused instead: " << e.what();
  } catch (const std::logic_error&) {
  }
}

TEST(ContentModelRunner, RunWithoutSessionThrows) {
  ContentModelRunner runner;
  const std::vector<float> chunk(1280, 0.0f);
  ExpectNotLoaded(runner, chunk);
  EXPECT_NE(runner.Load(Model("no_such_model.onnx"), 4, false), 0);
  EXPECT_FALSE(runner.loaded());
  ExpectNotLoaded(runner, chunk);
  ExpectCachesAt(runner, 0.0f);
}

}  // namespace
}  // namespace qm::convbridge
