/*
 * Checks a reader that takes typed fields from a raw byte payload, and functions that turn
 * optional environment text into a port and a switch. The reader moves through the bytes as fields
 * are taken, and a field that does not fit gives zero, false or empty text instead of an error, so
 * the order of the reads matters. The environment functions get their text as arguments, so their
 * tables run without touching the real environment.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "LaunchEnv.h"
#include "LegacyPayload.h"

namespace {

using engine::PayloadReader;

// Copies the bytes as they lie in memory, which is little-endian only on a little-endian machine.
std::string Le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string Utf16(const std::u16string& s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

TEST(LegacyPayload, FieldsThatDoNotFitReadZeroAndKeepThePosition) {
  struct Case {
    std::string data;
    uint32_t vst, key;
    float value;
  };
  float one = 1.0f;
  const std::string f(reinterpret_cast<const char*>(&one), 4);
  const Case cases[] = {
      {"", 0, 0, 0.0f},
      {Le32(7), 7, 0, 0.0f},
      {Le32(7) + Le32(9), 7, 9, 0.0f},
      {Le32(7) + Le32(9) + f, 7, 9, 1.0f},
      {Le32(7) + Le32(9) + f + "trailing", 7, 9, 1.0f},
      {"\x01\x02", 0, 0, 0.0f},
  };
  // With only 7 in the data, the first read takes all four bytes and the next two find nothing and
  // give 0.
  for (const auto& c : cases) {
    PayloadReader r(c.data);
    EXPECT_EQ(r.U32(), c.vst);
    EXPECT_EQ(r.U32(), c.key);
    EXPECT_EQ(r.F32(), c.value);
  }
}

TEST(LegacyPayload, BooleansAndShortIdRecords) {
  EXPECT_FALSE(PayloadReader(std::string_view()).Bool());
  const std::string two("\x02", 1), zero("\x00", 1), one("\x01", 1);
  EXPECT_TRUE(PayloadReader(two).Bool());
  EXPECT_FALSE(PayloadReader(zero).Bool());

  // One byte: the 8-byte id cannot be taken, the flag comes from byte 0.
  PayloadReader pause(one);
  EXPECT_EQ(pause.U64(), 0u);
  EXPECT_TRUE(pause.Bool());
  EXPECT_EQ(pause.position(), 1u);

  // A device record is taken only whole.
  unsigned char record[560];
  // Filled with 0xAB first, so the zeros checked below prove that a refused record clears the
  // caller's buffer.
  std::memset(record, 0xAB, sizeof(record));
  const std::string eight(8, '\x11');
  PayloadReader shortRecord(eight);
  EXPECT_FALSE(shortRecord.Record(record, sizeof(record)));
  for (unsigned char b : record) ASSERT_EQ(b, 0);
}

TEST(LegacyPayload, PathFieldsAreCutAndTerminated) {
  const std::u16string name = u"C:/sounds/clip.wav";
  // Path after a u32 and a boolean (offset 5), the SetEnableDsp layout.
  const std::string dsp = Le32(12) + std::string("\x01", 1) + Utf16(name);
  PayloadReader r(dsp);
  EXPECT_EQ(r.U32(), 12u);
  EXPECT_TRUE(r.Bool());
  EXPECT_EQ(r.PathAt(5), name);

  EXPECT_EQ(PayloadReader(std::string_view()).PathAt(0), u"");
  const std::string four = Le32(1);
  EXPECT_EQ(PayloadReader(four).PathAt(8), u"");

  // Over-long and unterminated: cut to 259 units.
  const std::string longName = Utf16(std::u16string(1000, u'x'));
  EXPECT_EQ(PayloadReader(longName).PathAt(0), std::u16string(259, u'x'));

  // An odd trailing byte and an embedded zero.
  const std::string odd = Utf16(u"ab") + "c";
  // The lone last byte becomes a unit whose high byte is zero: 0x63 reads as 'c'.
  EXPECT_EQ(PayloadReader(odd).PathAt(0), std::u16string(u"ab") + char16_t('c'));
  const std::string embedded = Utf16(std::u16string(u"ab\0cd", 5));
  EXPECT_EQ(PayloadReader(embedded).PathAt(0), u"ab");
}

TEST(LegacyPayload, FixedTextNeedsTheWholeField) {
  std::string field = Utf16(u"param");
  // A text field is 260 units of two bytes, 520 in all. A read with fewer bytes left gives empty
  // text and does not move.
  field.resize(520, '\0');
  const std::string both = field + Utf16(u"cfg");
  PayloadReader r(both);
  EXPECT_EQ(r.FixedText(), u"param");
  EXPECT_EQ(r.FixedText(), u"");  // only 6 bytes left
  EXPECT_EQ(r.position(), 520u);

  // No terminator within the field: the last unit is dropped.
  const std::string full = Utf16(std::u16string(260, u'y'));
  EXPECT_EQ(PayloadReader(full).FixedText(), std::u16string(259, u'y'));
}

TEST(LaunchEnv, PortTable) {
  struct Case {
    const char* text;  // nullptr: unset
    int port;
  };
  // Leading blanks, a plus sign and trailing letters are accepted. Unset text, text without a
  // number and values outside 1 to 65535 give 45145.
  const Case cases[] = {
      {nullptr, 45145}, {"0", 45145},     {"65536", 45145},      {"abc", 45145},
      {"1234567890123456", 45145},        {"8080", 8080},        {"8080x", 8080},
      {"65535", 65535}, {"  +8081", 8081}, {"-8080", 45145},     {"1", 1},
      {"123456789012345", 45145},
  };
  for (const auto& c : cases) {
    std::optional<std::string> t;
    if (c.text) t = c.text;
    EXPECT_EQ(engine::ParseGrpcPort(t), c.port) << (c.text ? c.text : "(unset)");
  }
}

TEST(LaunchEnv, VstServiceSwitch) {
  using engine::VstServiceEnabled;
  // The first text wins when set: exactly "0", "false" or "FALSE" enables the service, anything
  // else disables it, even "False" or a row of zeros. When it is unset, a set second text disables
  // the service.
  const std::optional<std::string> unset;
  EXPECT_TRUE(VstServiceEnabled(unset, unset));
  EXPECT_FALSE(VstServiceEnabled(unset, std::string("app")));
  for (const char* on : {"0", "false", "FALSE"}) {
    EXPECT_TRUE(VstServiceEnabled(std::string(on), std::string("app"))) << on;
  }
  for (const char* off : {"False", "true", "1", "no", "0000000000000000"}) {
    EXPECT_FALSE(VstServiceEnabled(std::string(off), unset)) << off;
  }
}

}  // namespace
