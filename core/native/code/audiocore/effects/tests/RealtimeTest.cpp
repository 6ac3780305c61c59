// Real-time behaviour of every effect type: no allocation while processing,
// any channel count in place, finite output, click-free gain changes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "EffectTypes.h"
#include "PreparedEffect.h"
#include "testkit/AllocationHook.h"

using namespace qmaudio::fx;

namespace {

// Sets every non-data parameter to its maximum (or minimum when the default
// is the maximum).
void moveAllParams(qmaudio::Processor& fx) {
  const auto params = fx.parameters();
  for (size_t i = 0; i < params.size(); ++i) {
    const qmaudio::ParameterDesc& p = params[i];
    const int idx = static_cast<int>(i);
    const float v = p.defaultValue == p.max ? p.min : p.max;
    if (p.type == qmaudio::ParameterType::Float) fx.setFloat(idx, v);
    if (p.type == qmaudio::ParameterType::Int) fx.setInt(idx, static_cast<int>(v));
    if (p.type == qmaudio::ParameterType::Bool) fx.setBool(idx, p.defaultValue == 0.0f);
  }
}

}  // namespace

TEST(Realtime, ProcessAndResetDoNotAllocate) {
  for (int t = 1; t < kTypeCount; ++t) {
    auto fx = makePrepared(t);
    std::vector<float> block(960 * 2);
    qm::testkit::ResetCounts();
    qm::testkit::CountOnThisThread(true);
    for (int b = 0; b < 60; ++b) {
      for (size_t i = 0; i < block.size(); ++i) block[i] = 0.3f * std::sin(0.05f * static_cast<float>(i + static_cast<size_t>(b) * 960));
      if (b == 20) moveAllParams(*fx);
      if (b == 40) fx->reset();
      fx->process(block.data(), block.data(), 960, 2);
    }
    qm::testkit::CountOnThisThread(false);
    EXPECT_EQ(qm::testkit::Counts().news, 0) << effectTypeName(t);
  }
}

TEST(Realtime, EveryTypeHandlesChannelCountsInPlaceWithFiniteOutput) {
  for (int t = 1; t < kTypeCount; ++t) {
    for (int prepared : {1, 2, 6}) {
      auto fx = createEffect(t);
      fx->prepare({44100, 512, prepared});
      for (int channels : {1, 2, 6, 8}) {
        std::vector<float> block(static_cast<size_t>(1000 * channels));
        for (int pass = 0; pass < 8; ++pass) {
          for (size_t i = 0; i < block.size(); ++i) block[i] = (i % 97 == 0) ? 1.0f : 0.1f * std::sin(0.01f * static_cast<float>(i));
          if (pass == 4) moveAllParams(*fx);
          // 1000 frames against a 512-frame preparation: the effect splits the block.
          fx->process(block.data(), block.data(), 1000, channels);
          for (float v : block) ASSERT_TRUE(std::isfinite(v)) << effectTypeName(t) << " " << channels;
        }
        if (channels > prepared) {
          // Channels beyond the prepared count pass through unchanged.
          std::vector<float> in(static_cast<size_t>(960 * channels), 0.25f), out(in.size());
          fx->process(in.data(), out.data(), 960, channels);
          EXPECT_EQ(in, out) << effectTypeName(t);
        }
      }
    }
  }
}

// A NaN sample, then a block of infinities, reach each type with its default
// parameters and with every parameter moved: the output is the same as for
// silence in their place, finite throughout.
TEST(Realtime, NonFiniteInputIsTakenAsSilence) {
  constexpr int kFrames = 960;
  const float inf = std::numeric_limits<float>::infinity();
  for (int t = 1; t < kTypeCount; ++t) {
    for (bool moved : {false, true}) {
      auto poisoned = makePrepared(t);
      auto clean = makePrepared(t);
      if (moved) {
        moveAllParams(*poisoned);
        moveAllParams(*clean);
      }
      for (int b = 0; b < 12; ++b) {
        std::vector<float> a(kFrames * 2);
        for (size_t i = 0; i < a.size(); ++i) a[i] = 0.3f * std::sin(0.05f * static_cast<float>(i + static_cast<size_t>(b) * a.size()));
        std::vector<float> z = a;
        if (b == 4) a[301] = z[301] = std::numeric_limits<float>::quiet_NaN();
        if (b == 5)
          for (size_t i = 0; i < a.size(); ++i) a[i] = (i % 3 == 0) ? inf : (i % 3 == 1 ? -inf : a[i]);
        for (size_t i = 0; i < a.size(); ++i)
          if (!std::isfinite(a[i])) z[i] = 0.0f;
        std::vector<float> out(a.size());
        poisoned->process(a.data(), out.data(), kFrames, 2);
        clean->process(z.data(), z.data(), kFrames, 2);
        for (size_t i = 0; i < out.size(); ++i) {
          ASSERT_TRUE(std::isfinite(out[i])) << effectTypeName(t) << (moved ? " moved" : "") << " block " << b;
          ASSERT_EQ(out[i], z[i]) << effectTypeName(t) << (moved ? " moved" : "") << " block " << b << " sample " << i;
        }
      }
    }
  }
}

TEST(Realtime, GainJumpsAreSmoothed) {
  // type, float parameter jumped, its new value; a parameter set beforehand.
  struct Case { int type; int index; float to; int preIndex; float preValue; };
  const Case cases[] = {{kTypeFader, 0, -80.0f, 0, 0.0f},      {kTypePan, 0, 100.0f, 0, 0.0f},
                        {kTypeLowpass, 0, 100.0f, 0, 5000.0f}, {kTypeThreeEq, 1, -80.0f, 1, 0.0f},
                        {kTypeRoomReverb, 12, -80.0f, 12, 0.0f}, {kTypeTremolo, 1, 0.0f, 1, 100.0f},
                        {kTypeEcho, 2, -80.0f, 0, 10.0f},       {kTypePitchShift, 3, 0.0f, 3, 100.0f},
                        {kTypeChannelMix, 1, -80.0f, 1, 0.0f}};
  for (const auto& c : cases) {
    auto fx = makePrepared(c.type);
    fx->setFloat(c.preIndex, c.preValue);
    // A constant input: any step in the output comes from the gain change.
    std::vector<float> block(960 * 2, 0.5f);
    double maxStep = 0;
    float last = 0.0f;
    for (int b = 0; b < 40; ++b) {
      std::fill(block.begin(), block.end(), 0.5f);
      if (b == 20) fx->setFloat(c.index, c.to);
      fx->process(block.data(), block.data(), 960, 2);
      if (b >= 19)
        for (size_t i = 0; i < 960; ++i) {
          if (b > 19 || i > 0) maxStep = std::max(maxStep, static_cast<double>(std::fabs(block[i * 2] - last)));
          last = block[i * 2];
        }
      else last = block[959 * 2];
    }
    EXPECT_LT(maxStep, 0.02) << effectTypeName(c.type);
  }
}
