// Wire-level behaviour the engine and the shell rely on.
#include <gtest/gtest.h>

#include <string>

#include "rudadazo.pb.h"

namespace {

// Each value is cut down to one byte. A 0 stays in the string as an ordinary byte, because
// push_back counts length and does not stop at NUL.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(Encoding, ZeroValuedMessagesAreEmptyOnTheWire) {
  EXPECT_EQ(rudadazo::EmptyRequest2().SerializeAsString(), "");
  EXPECT_EQ(rudadazo::DeviceQuery2().SerializeAsString(), "");
  rudadazo::CommandReply2 ok;
  ok.set_code(0);
  ok.set_message("");
  // Zero and the empty string are the defaults here and leave no bytes, so a reader cannot tell an
  // explicit code 0 from one that was not set.
  EXPECT_EQ(ok.SerializeAsString(), "");

  rudadazo::CommandReply2 read;
  ASSERT_TRUE(read.ParseFromString(""));
  EXPECT_EQ(read.code(), 0u);
}

TEST(Encoding, EventFlagsCarryPresenceOfZeroLevels) {
  rudadazo::EngineEvent2 plain;
  plain.set_event(3);
  plain.set_code(0);
  plain.set_data_bytes(4);
  // A tag byte is (field number << 3) | wire type: 0x08 is field 1 as a varint, 0x18 is field 3 as
  // a varint. The zero code adds nothing.
  EXPECT_EQ(plain.SerializeAsString(), Bytes({0x08, 3, 0x18, 4}));

  rudadazo::EngineEvent2 silent;
  silent.set_peak(0.0f);
  silent.set_has_peak(true);
  // Only has_peak (field 7, varint) is written; peak 0.0 is left out.
  EXPECT_EQ(silent.SerializeAsString(), Bytes({0x38, 1}));
}

TEST(Encoding, OpenEnumsKeepUnknownNumbers) {
  // RealtimeParamValue2 { kind = 7, within = 9 }
  rudadazo::RealtimeParamValue2 v;
  ASSERT_TRUE(v.ParseFromString(Bytes({0x10, 7, 0x18, 9})));
  EXPECT_EQ(static_cast<int>(v.kind()), 7);
  EXPECT_EQ(static_cast<int>(v.within()), 9);
  EXPECT_EQ(v.SerializeAsString(), Bytes({0x10, 7, 0x18, 9}));
}

TEST(Encoding, UndeclaredAndReservedFieldsAreIgnored) {
  // name = "a", field 5 (varint 1), field 6 ("zz"), volume (7) = 1.0f, field 99 varint.
  std::string wire = Bytes({0x0A, 1, 'a', 0x28, 1, 0x32, 2, 'z', 'z', 0x3D, 0x00, 0x00, 0x80, 0x3F});
  // The tag of field 99 is 99 << 3 = 792, too big for seven bits: the low group 0x18 goes first
  // with the continuation bit as 0x98, then 792 >> 7 = 6.
  wire += Bytes({0x98, 0x06, 5});
  rudadazo::RealtimeVoiceRequest2 req;
  ASSERT_TRUE(req.ParseFromString(wire));
  EXPECT_EQ(req.name(), "a");
  EXPECT_FLOAT_EQ(req.volume(), 1.0f);
  EXPECT_EQ(req.vsts_size(), 0);

  // A declared field arriving with another wire type is skipped too.
  rudadazo::ModeRequest2 mode;
  // 0x0A announces field 1 as length-delimited, while mode is a varint (tag 0x08), so parsing
  // succeeds and mode keeps its default.
  ASSERT_TRUE(mode.ParseFromString(Bytes({0x0A, 1, 'x'})));
  EXPECT_EQ(mode.mode(), 0);
}

TEST(Encoding, InvalidUtf8FailsTypedStringsButNotBytes) {
  // 0xC3 opens a two-byte UTF-8 sequence, whose second byte must lie in 0x80..0xBF; 0x28 does not.
  const std::string bad = Bytes({0x0A, 2, 0xC3, 0x28});
  rudadazo::DeviceSelectRequest2 typed;
  EXPECT_FALSE(typed.ParseFromString(bad));

  rudadazo::Request legacy;
  ASSERT_TRUE(legacy.ParseFromString(bad));
  EXPECT_EQ(legacy.data(), Bytes({0xC3, 0x28}));
}

TEST(Encoding, TruncatedInputFailsToParse) {
  rudadazo::SceneRequest2 s;
  // The length prefix promises 5 bytes and only 2 follow.
  EXPECT_FALSE(s.ParseFromString(Bytes({0x0A, 5, 'a', 'b'})));
}

TEST(Encoding, LastSingularValueWinsAndRepeatedKeepOrder) {
  rudadazo::ModeRequest2 m;
  ASSERT_TRUE(m.ParseFromString(Bytes({0x08, 1, 0x08, 5})));
  EXPECT_EQ(m.mode(), 5);

  rudadazo::FmodErrorsReply2 e;
  ASSERT_TRUE(e.ParseFromString(Bytes({0x12, 1, 'a', 0x12, 1, 'b', 0x12, 1, 'c'})));
  ASSERT_EQ(e.errors_size(), 3);
  EXPECT_EQ(e.errors(0), "a");
  EXPECT_EQ(e.errors(2), "c");
}

TEST(Encoding, NegativeInt32IsATenByteVarint) {
  rudadazo::I32ValueRequest2 r;
  r.set_value(-1);
  const std::string wire = r.SerializeAsString();
  ASSERT_EQ(wire.size(), 11u);  // tag + 10-byte varint
  // A negative int32 is sign-extended to 64 bits, which takes ten groups of seven: nine full ones
  // as 0xFF, then the one remaining bit as 0x01.
  EXPECT_EQ(wire, Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  rudadazo::I32ValueRequest2 back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.value(), -1);
}

}  // namespace
