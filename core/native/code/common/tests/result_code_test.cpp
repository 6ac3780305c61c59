/*
 * Pins how a kind, a source line and an OS error are packed into one 64-bit code and read back,
 * and which kinds have a name.
 */
#include "EngineResult.h"

#include <gtest/gtest.h>

TEST(EngineResult, BitLayout) {
  struct Case {
    EngineResultKind kind;
    std::uint32_t line, os_error;
    EngineResultCode code;
  };
  const Case cases[] = {
      {EngineResultKind::FAIL, 18, 0, 0x120001},
      {EngineResultKind::NO_MEMORY, 24, 12, 0x0000000C00180004ull},
      {EngineResultKind::FMOD_FAILED, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFFFFFF0030ull},
      {EngineResultKind::DEVICE_NOT_FOUND, 924, 2, 0x00000002039C001Aull},
  };
  for (const auto& c : cases) {
    const EngineResultCode code = MakeEngineResult(c.kind, c.line, c.os_error);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(ResultKind(code), c.kind);
    EXPECT_EQ(ResultLine(code), c.line);
    EXPECT_EQ(ResultOsError(code), c.os_error);
    EXPECT_EQ(ResultLow(code), static_cast<std::uint32_t>(c.code));
  }
  EXPECT_EQ(MakeEngineResult(EngineResultKind::OK, 0, 0), 0u);
}

TEST(EngineResult, KindNamesFollowTheShellTable) {
  EXPECT_EQ(EngineResultKindName(EngineResultKind::FAIL), "FAIL");
  EXPECT_EQ(EngineResultKindName(EngineResultKind::NOT_INIT), "NOT_INIT");
  EXPECT_EQ(EngineResultKindName(EngineResultKind::WITHOUT_FREE_SPACE), "WITHOUT_FREE_SPACE");
  EXPECT_EQ(EngineResultKindName(EngineResultKind::FMOD_FAILED), "UNKNOWN");
  EXPECT_EQ(EngineResultKindName(EngineResultKind::EXPORT_FINISHED), "UNKNOWN");
}
