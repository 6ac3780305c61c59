// Parameter tables of the built-in effect types: the preset contract.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "Effect.h"
#include "EffectBase.h"
#include "EffectTypes.h"

using namespace qmaudio::fx;

namespace {

// type, parameter count, kinds in index order (f float, i int, b bool, d data).
struct TableCase {
  int type;
  const char* kinds;
};

const TableCase kTables[] = {
    {kTypeMixer, ""},
    {kTypeOscillator, "if"},
    {kTypeLowpass, "ff"},
    {kTypeClassicLowpass, "ff"},
    {kTypeHighpass, "ff"},
    {kTypeEcho, "ffff"},
    {kTypeFader, "f"},
    {kTypeFlange, "fff"},
    {kTypeDistortion, "f"},
    {kTypeNormalize, "fff"},
    {kTypeLimiter, "fffb"},
    {kTypeParamEq, "fff"},
    {kTypePitchShift, "fbff"},
    {kTypeChorus, "ffff"},
    {kTypeVstPlugin, ""},
    {kTypeLegacyPlugin, ""},
    {kTypeClassicEcho, "ffffb"},
    {kTypeCompressor, "fffffb"},
    {kTypeRoomReverb, "fffffffffffff"},
    {kTypeSimpleLowpass, "f"},
    {kTypeDelay, "ffffffff"},
    {kTypeTremolo, "ffif"},
    {kTypeLadspaPlugin, ""},
    {kTypeSend, "if"},
    {kTypeReturn, "ii"},
    {kTypeSimpleHighpass, "f"},
    {kTypePan, "ff"},
    {kTypeThreeEq, "fffff"},
    {kTypeFft, "iid"},
    {kTypeLoudnessMeter, "ifd"},
    {kTypeEnvelopeFollower, "fffb"},
    {kTypeConvolutionReverb, "dffb"},
    {kTypeChannelMix, "iffffffff"},
    {kTypeTransceiver, "bfii"},
    {kTypeObjectPan, "dfff"},
    {kTypeMultibandEq, nullptr},
};

char kindLetter(ParamKind k) {
  switch (k) {
    case ParamKind::Float: return 'f';
    case ParamKind::Int: return 'i';
    case ParamKind::Bool: return 'b';
    case ParamKind::Data: return 'd';
  }
  return '?';
}

float readAsFloat(const Effect& fx, int i) {
  const ParamInfo& p = fx.params()[static_cast<size_t>(i)];
  float f = 0;
  int n = 0;
  bool b = false;
  switch (p.kind) {
    case ParamKind::Float: EXPECT_TRUE(fx.getFloat(i, &f)); return f;
    case ParamKind::Int: EXPECT_TRUE(fx.getInt(i, &n)); return static_cast<float>(n);
    case ParamKind::Bool: EXPECT_TRUE(fx.getBool(i, &b)); return b ? 1.0f : 0.0f;
    case ParamKind::Data: break;
  }
  return 0.0f;
}

}  // namespace

TEST(EffectTypes, EveryTypeFrom1To36ExistsAndOthersAreRefused) {
  for (int t = 1; t < kTypeCount; ++t) {
    auto fx = createEffect(t);
    ASSERT_NE(fx, nullptr) << t;
    EXPECT_EQ(fx->type(), t);
    ASSERT_NE(effectTypeName(t), nullptr);
    EXPECT_GT(std::strlen(effectTypeName(t)), 0u);
  }
  for (int t : {-1, 0, kTypeCount, 38, 1000}) {
    EXPECT_EQ(createEffect(t), nullptr) << t;
    EXPECT_EQ(effectTypeName(t), nullptr) << t;
  }
  EXPECT_STREQ(effectTypeName(kTypePitchShift), "Pitch Shift");
}

TEST(EffectTypes, TablesHaveTheContractedCountsAndKinds) {
  ASSERT_EQ(std::size(kTables), static_cast<size_t>(kTypeCount - 1));
  // The multiband table is 5 bands of (int, float, float, float).
  std::string multiband;
  for (int b = 0; b < 5; ++b) multiband += "ifff";
  for (const auto& tc : kTables) {
    auto fx = createEffect(tc.type);
    ASSERT_NE(fx, nullptr);
    std::string kinds;
    for (const auto& p : fx->params()) kinds += kindLetter(p.kind);
    const std::string expected = tc.kinds ? tc.kinds : multiband;
    EXPECT_EQ(kinds, expected) << effectTypeName(tc.type);
  }
}

TEST(EffectTypes, DefaultsLieInRangeAndAreReadBack) {
  for (int t = 1; t < kTypeCount; ++t) {
    auto fx = createEffect(t);
    const auto params = fx->params();
    ASSERT_LE(params.size(), static_cast<size_t>(EffectBase::kMaxParams));
    for (size_t i = 0; i < params.size(); ++i) {
      const ParamInfo& p = params[i];
      SCOPED_TRACE(std::string(effectTypeName(t)) + " / " + p.name);
      ASSERT_NE(p.name, nullptr);
      ASSERT_NE(p.unit, nullptr);
      ASSERT_NE(p.description, nullptr);
      if (p.kind == ParamKind::Data) {
        EXPECT_EQ(p.min, 0.0f);
        EXPECT_EQ(p.max, 0.0f);
        continue;
      }
      if (p.kind == ParamKind::Bool) {
        EXPECT_EQ(p.min, 0.0f);
        EXPECT_EQ(p.max, 1.0f);
      }
      EXPECT_LE(p.min, p.defaultValue);
      EXPECT_GE(p.max, p.defaultValue);
      if (p.kind == ParamKind::Int) { EXPECT_EQ(p.defaultValue, std::floor(p.defaultValue)); }
      EXPECT_EQ(readAsFloat(*fx, static_cast<int>(i)), p.defaultValue);
    }
  }
}

TEST(EffectTypes, OutOfRangeValuesClampAndWrongKindsAreRefused) {
  for (int t = 1; t < kTypeCount; ++t) {
    auto fx = createEffect(t);
    const auto params = fx->params();
    for (size_t i = 0; i < params.size(); ++i) {
      const ParamInfo& p = params[i];
      const int idx = static_cast<int>(i);
      SCOPED_TRACE(std::string(effectTypeName(t)) + " / " + p.name);
      float f = 0;
      int n = 0;
      bool b = false;
      switch (p.kind) {
        case ParamKind::Float:
          EXPECT_TRUE(fx->setFloat(idx, p.max + 1e6f));
          fx->getFloat(idx, &f);
          EXPECT_EQ(f, p.max);
          EXPECT_TRUE(fx->setFloat(idx, p.min - 1e6f));
          fx->getFloat(idx, &f);
          EXPECT_EQ(f, p.min);
          EXPECT_FALSE(fx->setFloat(idx, std::nanf("")));
          fx->getFloat(idx, &f);
          EXPECT_EQ(f, p.min);
          EXPECT_FALSE(fx->setInt(idx, 1));
          EXPECT_FALSE(fx->setBool(idx, true));
          EXPECT_FALSE(fx->getInt(idx, &n));
          break;
        case ParamKind::Int:
          EXPECT_TRUE(fx->setInt(idx, static_cast<int>(p.max) + 1000));
          fx->getInt(idx, &n);
          EXPECT_EQ(n, static_cast<int>(p.max));
          EXPECT_TRUE(fx->setInt(idx, static_cast<int>(p.min) - 1000));
          fx->getInt(idx, &n);
          EXPECT_EQ(n, static_cast<int>(p.min));
          EXPECT_FALSE(fx->setFloat(idx, 1.0f));
          EXPECT_FALSE(fx->getBool(idx, &b));
          break;
        case ParamKind::Bool:
          EXPECT_TRUE(fx->setBool(idx, true));
          fx->getBool(idx, &b);
          EXPECT_TRUE(b);
          EXPECT_FALSE(fx->setFloat(idx, 0.0f));
          EXPECT_FALSE(fx->setInt(idx, 0));
          break;
        case ParamKind::Data:
          EXPECT_FALSE(fx->setFloat(idx, 0.0f));
          EXPECT_FALSE(fx->setInt(idx, 0));
          EXPECT_FALSE(fx->setBool(idx, false));
          EXPECT_FALSE(fx->getFloat(idx, &f));
          break;
      }
    }
    const int bad = static_cast<int>(params.size());
    float f;
    EXPECT_FALSE(fx->setFloat(bad, 0.0f));
    EXPECT_FALSE(fx->setFloat(-1, 0.0f));
    EXPECT_FALSE(fx->getFloat(bad, &f));
    EXPECT_FALSE(fx->getInt(-1, nullptr));
  }
}

TEST(EffectTypes, ResetRestoresEveryDefault) {
  for (int t = 1; t < kTypeCount; ++t) {
    auto fx = createEffect(t);
    const auto params = fx->params();
    for (size_t i = 0; i < params.size(); ++i) {
      const ParamInfo& p = params[i];
      const int idx = static_cast<int>(i);
      if (p.kind == ParamKind::Float) fx->setFloat(idx, p.defaultValue == p.max ? p.min : p.max);
      if (p.kind == ParamKind::Int) fx->setInt(idx, static_cast<int>(p.defaultValue == p.max ? p.min : p.max));
      if (p.kind == ParamKind::Bool) fx->setBool(idx, p.defaultValue == 0.0f);
    }
    std::vector<float> block(960 * 2, 0.25f);
    fx->process(block.data(), block.data(), 960, 2);
    fx->reset();
    for (size_t i = 0; i < params.size(); ++i) {
      if (params[i].kind == ParamKind::Data) continue;
      EXPECT_EQ(readAsFloat(*fx, static_cast<int>(i)), params[i].defaultValue)
          << effectTypeName(t) << " / " << params[i].name;
    }
  }
}
