// Parameter tables of the built-in effect types: the preset contract.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "EffectBase.h"
#include "EffectTypes.h"
#include "PreparedEffect.h"

using namespace qmaudio::fx;
using qmaudio::ParameterDesc;
using qmaudio::ParameterType;
using qmaudio::Processor;

namespace {

// type, parameter count, kinds in index order (f float, i int, b bool, d data).
struct TableCase {
  int type;
  // Null marks the multiband equaliser, whose long, repeating string is built in the test.
  const char* kinds;
};

// Row order is free, because each row names its type, but the letters in a row must follow the
// parameter indices. A new effect type needs a row here, or the size check in the table test
// fails.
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

// The switch has no default, which lets compilers warn about an enumerator that is not handled. A
// value outside the four kinds becomes '?', a letter no table row uses, so the comparison fails
// visibly.
char kindLetter(ParameterType k) {
  switch (k) {
    case ParameterType::Float: return 'f';
    case ParameterType::Int: return 'i';
    case ParameterType::Bool: return 'b';
    case ParameterType::Data: return 'd';
  }
  return '?';
}

// The declared kind picks the getter, because the effects refuse a read through the wrong one.
// Returning a float for every kind lets callers compare directly with defaultValue. The index must
// be valid, since it is used on the table without a check.
float readAsFloat(const Processor& fx, int i) {
  const ParameterDesc& p = fx.parameters()[static_cast<size_t>(i)];
  float f = 0;
  int n = 0;
  bool b = false;
  switch (p.type) {
    // EXPECT is needed here because the ASSERT macros work only in functions returning void. After
    // a failed read the test carries on with the value left in the local variable.
    case ParameterType::Float: EXPECT_TRUE(fx.getFloat(i, &f)); return f;
    case ParameterType::Int: EXPECT_TRUE(fx.getInt(i, &n)); return static_cast<float>(n);
    case ParameterType::Bool: EXPECT_TRUE(fx.getBool(i, &b)); return b ? 1.0f : 0.0f;
    case ParameterType::Data: break;
  }
  return 0.0f;
}

}  // namespace

TEST(EffectTypes, EveryTypeFrom1To36ExistsAndOthersAreRefused) {
  for (int t = 1; t < kTypeCount; ++t) {
    auto fx = createEffect(t);
    // Later lines call through this pointer, so a null result has to end the test here.
    ASSERT_NE(fx, nullptr) << t;
    EXPECT_EQ(fx->type(), t);
    ASSERT_NE(effectTypeName(t), nullptr);
    EXPECT_GT(std::strlen(effectTypeName(t)), 0u);
  }
  // The refused values cover both sides of the valid range: a negative number, zero, the first
  // number past the last type, and two further out.
  for (int t : {-1, 0, kTypeCount, 38, 1000}) {
    EXPECT_EQ(createEffect(t), nullptr) << t;
    EXPECT_EQ(effectTypeName(t), nullptr) << t;
  }
  EXPECT_STREQ(effectTypeName(kTypePitchShift), "Pitch Shift");
}

TEST(EffectTypes, TablesHaveTheContractedCountsAndKinds) {
  // The enumeration starts at 1, so kTypeCount is one more than the number of types.
  ASSERT_EQ(std::size(kTables), static_cast<size_t>(kTypeCount - 1));
  // The multiband table is 5 bands of (int, float, float, float).
  std::string multiband;
  // Five rounds of four letters give 20 parameters, with the bands starting at indices 0, 4, 8, 12
  // and 16.
  for (int b = 0; b < 5; ++b) multiband += "ifff";
  for (const auto& tc : kTables) {
    auto fx = createEffect(tc.type);
    ASSERT_NE(fx, nullptr);
    std::string kinds;
    for (const auto& p : fx->parameters()) kinds += kindLetter(p.type);
    const std::string expected = tc.kinds ? tc.kinds : multiband;
    EXPECT_EQ(kinds, expected) << effectTypeName(tc.type);
  }
}

TEST(EffectTypes, DefaultsLieInRangeAndAreReadBack) {
  for (int t = 1; t < kTypeCount; ++t) {
    auto fx = createEffect(t);
    const auto params = fx->parameters();
    ASSERT_LE(params.size(), static_cast<size_t>(EffectBase::kMaxParams));
    for (size_t i = 0; i < params.size(); ++i) {
      const ParameterDesc& p = params[i];
      SCOPED_TRACE(std::string(effectTypeName(t)) + " / " + p.name);
      ASSERT_NE(p.name, nullptr);
      ASSERT_NE(p.label, nullptr);
      ASSERT_NE(p.description, nullptr);
      // A data parameter has no numeric value, so its range must be 0 to 0, and the default and
      // read-back checks below are skipped.
      if (p.type == ParameterType::Data) {
        EXPECT_EQ(p.min, 0.0f);
        EXPECT_EQ(p.max, 0.0f);
        continue;
      }
      // Bool parameters go on to the shared checks below, which then hold their default between 0
      // and 1.
      if (p.type == ParameterType::Bool) {
        EXPECT_EQ(p.min, 0.0f);
        EXPECT_EQ(p.max, 1.0f);
      }
      EXPECT_LE(p.min, p.defaultValue);
      EXPECT_GE(p.max, p.defaultValue);
      // Defaults are stored as floats even for Int parameters. A default of 2.5 could not survive
      // the trip through getInt and would fail the exact read-back below.
      if (p.type == ParameterType::Int) { EXPECT_EQ(p.defaultValue, std::floor(p.defaultValue)); }
      EXPECT_EQ(readAsFloat(*fx, static_cast<int>(i)), p.defaultValue);
    }
  }
}

TEST(EffectTypes, OutOfRangeValuesClampAndWrongKindsAreRefused) {
  for (int t = 1; t < kTypeCount; ++t) {
    auto fx = createEffect(t);
    const auto params = fx->parameters();
    for (size_t i = 0; i < params.size(); ++i) {
      const ParameterDesc& p = params[i];
      const int idx = static_cast<int>(i);
      SCOPED_TRACE(std::string(effectTypeName(t)) + " / " + p.name);
      float f = 0;
      int n = 0;
      bool b = false;
      switch (p.type) {
        case ParameterType::Float:
          // Going past a limit counts as success: the setter returns true and stores the limit
          // itself. The getter's result is not checked here, but f has to equal the limit exactly.
          EXPECT_TRUE(fx->setFloat(idx, p.max + 1e6f));
          fx->getFloat(idx, &f);
          EXPECT_EQ(f, p.max);
          EXPECT_TRUE(fx->setFloat(idx, p.min - 1e6f));
          fx->getFloat(idx, &f);
          EXPECT_EQ(f, p.min);
          // NaN compares false with both limits, so clamping cannot place it and it has to be
          // refused. The previous call left p.min stored, and the read below shows that the
          // refusal did not disturb it.
          EXPECT_FALSE(fx->setFloat(idx, std::nanf("")));
          fx->getFloat(idx, &f);
          EXPECT_EQ(f, p.min);
          // A setter of another kind must fail rather than convert, even where the number would
          // fit.
          EXPECT_FALSE(fx->setInt(idx, 1));
          EXPECT_FALSE(fx->setBool(idx, true));
          EXPECT_FALSE(fx->getInt(idx, &n));
          break;
        case ParameterType::Int:
          // The limits are floats, so they are cast first and the overshoot is added in integer
          // arithmetic.
          EXPECT_TRUE(fx->setInt(idx, static_cast<int>(p.max) + 1000));
          fx->getInt(idx, &n);
          EXPECT_EQ(n, static_cast<int>(p.max));
          EXPECT_TRUE(fx->setInt(idx, static_cast<int>(p.min) - 1000));
          fx->getInt(idx, &n);
          EXPECT_EQ(n, static_cast<int>(p.min));
          EXPECT_FALSE(fx->setFloat(idx, 1.0f));
          EXPECT_FALSE(fx->getBool(idx, &b));
          break;
        case ParameterType::Bool:
          // A Bool has no range to exceed, so only storing a value and refusing the other kinds
          // are checked.
          EXPECT_TRUE(fx->setBool(idx, true));
          fx->getBool(idx, &b);
          EXPECT_TRUE(b);
          EXPECT_FALSE(fx->setFloat(idx, 0.0f));
          EXPECT_FALSE(fx->setInt(idx, 0));
          break;
        case ParameterType::Data:
          EXPECT_FALSE(fx->setFloat(idx, 0.0f));
          EXPECT_FALSE(fx->setInt(idx, 0));
          EXPECT_FALSE(fx->setBool(idx, false));
          EXPECT_FALSE(fx->getFloat(idx, &f));
          break;
      }
    }
    // The table size is the first index past the end, and for a type without parameters that is 0.
    // The last call below also passes a null pointer, so a bad index has to be refused before
    // anything is written.
    const int bad = static_cast<int>(params.size());
    float f;
    EXPECT_FALSE(fx->setFloat(bad, 0.0f));
    EXPECT_FALSE(fx->setFloat(-1, 0.0f));
    EXPECT_FALSE(fx->getFloat(bad, &f));
    EXPECT_FALSE(fx->getInt(-1, nullptr));
  }
}

TEST(EffectTypes, ResetKeepsEveryParameter) {
  for (int t = 1; t < kTypeCount; ++t) {
    // This test processes audio, so the effect must be prepared, unlike the plain createEffect
    // objects in the tests above.
    auto fx = makePrepared(t);
    const auto params = fx->parameters();
    for (size_t i = 0; i < params.size(); ++i) {
      const ParameterDesc& p = params[i];
      const int idx = static_cast<int>(i);
      // Each parameter moves to its maximum, or to its minimum if the maximum is already the
      // default. With a range of 0 to 1 and a default of 1 the new value is 0, so it differs from
      // the default whenever the range is not empty.
      if (p.type == ParameterType::Float) fx->setFloat(idx, p.defaultValue == p.max ? p.min : p.max);
      if (p.type == ParameterType::Int) fx->setInt(idx, static_cast<int>(p.defaultValue == p.max ? p.min : p.max));
      if (p.type == ParameterType::Bool) fx->setBool(idx, p.defaultValue == 0.0f);
    }
    // One block is run in place before the reset, so that reset() acts on an effect that has
    // already processed signal with the moved values.
    std::vector<float> block(960 * 2, 0.25f);
    fx->process(block.data(), block.data(), 960, 2);
    std::vector<float> before;
    // Data parameters add a 0 here, which keeps the positions in this vector equal to the
    // parameter indices.
    for (size_t i = 0; i < params.size(); ++i) before.push_back(readAsFloat(*fx, static_cast<int>(i)));
    fx->reset();
    for (size_t i = 0; i < params.size(); ++i) {
      if (params[i].type == ParameterType::Data) continue;
      // If the setters had had no effect, a reset that restores defaults would still pass the next
      // check. This line rules that out.
      EXPECT_NE(before[i], params[i].defaultValue) << effectTypeName(t) << " / " << params[i].name;
      EXPECT_EQ(readAsFloat(*fx, static_cast<int>(i)), before[i]) << effectTypeName(t) << " / " << params[i].name;
    }
  }
}
