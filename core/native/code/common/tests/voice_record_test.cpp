/*
 * Pins the byte layout of a voice record and the way the reader treats input of any length or
 * content. Records are built by hand or from a protobuf request, turned into bytes by
 * SerializeVoice and read back with Deserialize. The layout is a fixed part of 3,709 bytes
 * followed by entries, each with a 4-byte length, a fixed part of its own and 20-byte parameters.
 * Odd input is not reported as an error: Deserialize still returns true and keeps what it could
 * read.
 */
#include "VoiceRecord.h"
#include "VoiceRecordRequest.h"

#include "platform/Text.h"
#include "rudadazo.pb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

std::vector<std::uint8_t> Bytes(const VoiceRecord& r) {
  eu_buffer_setter b;
  EXPECT_TRUE(SerializeVoice(r, b));
  return std::vector<std::uint8_t>(b.data(), b.data() + b.length());
}

std::uint32_t U32At(const std::vector<std::uint8_t>& b, std::size_t at) {
  // Copied with memcpy because the offsets used here, such as 3709, are not aligned for a 32-bit
  // read.
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

VoiceRecord Read(const std::vector<std::uint8_t>& b) {
  VoiceRecord r;
  EXPECT_TRUE(r.Deserialize(b.data(), b.size()));
  return r;
}

// Takes the kind as a plain int so that a test can send numbers outside the enum, such as 7.
rudadazo::RealtimeParamValue2* AddParam(rudadazo::RealtimeVst2* vst, std::uint32_t key, int kind) {
  auto* p = vst->add_values();
  p->set_key(key);
  p->set_kind(static_cast<rudadazo::RealtimeValueKind2>(kind));
  return p;
}

}  // namespace

TEST(VoiceRecord, EmptyRecordIs3709ZeroBytes) {
  VoiceRecord r;
  eu_buffer_setter b;
  ASSERT_TRUE(SerializeVoice(r, b));
  EXPECT_EQ(b.length(), 3709u);
  // 3,709 bytes plus 24 spare; a buffer that had grown step by step would be likely to end at
  // another capacity.
  EXPECT_EQ(b.capacity(), 3733u);  // sized once
  for (std::uint64_t i = 0; i < b.length(); ++i) ASSERT_EQ(b.data()[i], 0) << i;
  EXPECT_EQ(r.SerializedSize(), 3709u);
}

TEST(VoiceRecord, FromRequestLayoutAndRules) {
  rudadazo::RealtimeVoiceRequest2 req;
  // Longer than the field, which holds 260 UTF-16 units with its terminator, so the name is cut to
  // 259.
  req.set_name(std::string(300, 'n'));
  req.set_category("Fun \xC3\xA9");
  req.set_icon_md5("abc123");
  req.set_volume(80.5f);
  req.set_scene_volume(20.0f);
  auto* vst = req.add_vsts();
  vst->set_type(38);
  vst->set_file("vst/RoVee.dll");
  vst->set_presets("p1");
  // The parameters arrive with keys 9, 2, 5, 9, 5. A later one replaces an earlier one with the
  // same key, and they are written in key order, so 2, 5 and 9 remain, with the values true, 11
  // and 1.5.
  AddParam(vst, 9, 2)->set_float_value(0.25f);
  auto* b = AddParam(vst, 2, 0);
  b->set_bool_value(true);
  b->set_within(static_cast<rudadazo::RealtimeValueWithin2>(9));  // out of range -> 0
  AddParam(vst, 5, 1)->set_int_value(-7);
  AddParam(vst, 9, 7)->set_float_value(1.5f);  // same key: replaces, kind 7 -> float
  auto* common = AddParam(vst, 5, 1);           // same key again
  common->set_int_value(11);
  common->set_within(rudadazo::REALTIME_VALUE_WITHIN2_TUNE);

  eu_ptr<VoiceRecord> rec = VoiceRecordFromRequest2(req);
  ASSERT_TRUE(rec.valid());
  EXPECT_EQ(rec->Name(), std::u16string(259, u'n'));
  EXPECT_EQ(rec->DisplayName(), rec->Name());  // empty display name -> name
  EXPECT_EQ(rec->header[VoiceRecord::kMarkerOffset], 1);

  const auto bytes = Bytes(*rec);
  // An entry takes 1,048 bytes before its parameters: the length (4), the type (4) and two texts
  // of 520 bytes each.
  ASSERT_EQ(bytes.size(), 3709u + 1048 + 20 * 3);  // 3 distinct keys: 4,817 bytes
  EXPECT_EQ(bytes.size(), 4817u);
  EXPECT_EQ(bytes[2654], 1);
  EXPECT_EQ(bytes[32], 'n');
  EXPECT_EQ(bytes[32 + 2 * 259], 0);  // terminator after 259 units
  EXPECT_EQ(bytes[2661], 'F');
  // Texts are stored as UTF-16, so the fifth character of "Fun é" starts 8 bytes into the field,
  // although it took two bytes in the UTF-8 request.
  EXPECT_EQ(bytes[2661 + 8], 0xE9);   // U+00E9 little-endian
  float vol;
  std::memcpy(&vol, bytes.data() + 3701, 4);
  EXPECT_EQ(vol, 80.5f);
  const std::size_t entry = 3709;
  // The length does not count its own 4 bytes: 3,709 + 4 + 1,104 = 4,817.
  EXPECT_EQ(U32At(bytes, entry), 1104u);  // L = 1,044 + 20 x 3
  EXPECT_EQ(U32At(bytes, entry + 4), 38u);
  EXPECT_EQ(bytes[entry + 8], 'v');
  const std::size_t params = entry + 1048;
  struct P { std::uint32_t key, kind, within; std::uint8_t value[4]; };
  const P expect[] = {{2, 0, 0, {1, 0, 0, 0}}, {5, 1, 2, {11, 0, 0, 0}}, {9, 2, 0, {0, 0, 0xC0, 0x3F}}};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t at = params + 20 * i;
    EXPECT_EQ(U32At(bytes, at), expect[i].key);
    EXPECT_EQ(U32At(bytes, at + 4), expect[i].kind);
    EXPECT_EQ(U32At(bytes, at + 8), expect[i].within);
    // The key is written twice, in front of the parameter and again inside it, before the 4 value
    // bytes.
    EXPECT_EQ(U32At(bytes, at + 12), expect[i].key);
    EXPECT_EQ(std::memcmp(bytes.data() + at + 16, expect[i].value, 4), 0) << "param " << i;
  }
}

TEST(VoiceRecord, RoundTripKeepsEveryField) {
  VoiceRecord r;
  // The emoji lies outside the 16-bit range and takes two UTF-16 units, which must both survive.
  r.SetName(u"Robot \U0001F916");
  r.SetDisplayName(u"Robot");
  r.header[1072] = 'x';  // text slots and reserved bytes travel unchanged
  r.header[2646] = 0x5A;
  r.reserved = 0xDEADBEEF;
  qm::platform::CopyToFixed(r.category, u"cat");
  qm::platform::CopyToFixed(r.icon_digest, u"d41d8cd98f00b204e9800998ecf8427e");
  r.volume = 123.25f;
  r.scene_volume = -1.0f;
  for (std::uint32_t e = 0; e < 3; ++e) {
    VCVST v;
    v.type = 10 + e;
    qm::platform::CopyToFixed(v.file, e == 1 ? u"vst/a.dll" : u"");
    qm::platform::CopyToFixed(v.presets, u"preset");
    // The three entries get 0, 4 and 8 parameters, so an entry without any is covered, as are all
    // three kinds.
    for (std::uint32_t k = 0; k < e * 4; ++k) {
      VoiceParamValue p;
      p.kind = k % 3;
      p.within = k % 2;
      p.key = k * 7;
      if (p.kind == 0) p.SetBool(k & 1); else if (p.kind == 1) p.SetInt(-static_cast<int>(k)); else p.SetFloat(k * 0.5f);
      v.params[p.key] = p;
    }
    r.entries.push_back(v);
  }
  const auto bytes = Bytes(r);
  const VoiceRecord back = Read(bytes);
  EXPECT_EQ(back.Name(), r.Name());
  EXPECT_EQ(back.DisplayName(), u"Robot");
  EXPECT_EQ(std::memcmp(back.header, r.header, VoiceRecord::kHeaderBytes), 0);
  EXPECT_EQ(back.reserved, r.reserved);
  EXPECT_EQ(back.volume, r.volume);
  EXPECT_EQ(back.scene_volume, r.scene_volume);
  EXPECT_EQ(qm::platform::FixedView(back.icon_digest), qm::platform::FixedView(r.icon_digest));
  ASSERT_EQ(back.entries.size(), 3u);
  for (std::size_t e = 0; e < 3; ++e) {
    EXPECT_EQ(back.entries[e].type, r.entries[e].type);
    EXPECT_EQ(qm::platform::FixedView(back.entries[e].file), qm::platform::FixedView(r.entries[e].file));
    ASSERT_EQ(back.entries[e].params.size(), r.entries[e].params.size());
    for (const auto& [key, p] : r.entries[e].params) {
      const auto& q = back.entries[e].params.at(key);
      EXPECT_EQ(q.kind, p.kind);
      EXPECT_EQ(q.within, p.within);
      EXPECT_EQ(std::memcmp(q.value, p.value, 4), 0);
    }
  }
  // Writing the copy again and comparing all bytes also covers the fields not checked one by one
  // above, such as the presets and the category.
  EXPECT_EQ(Bytes(back), bytes);
}

TEST(VoiceRecord, ReadingRuleOnShortAndOddInputs) {
  VoiceRecord one;
  one.entries.emplace_back();
  one.entries[0].type = 4;
  const auto base = Bytes(one);

  // Fewer than 4 bytes cannot hold another length, so they must not create an entry.
  for (std::size_t extra = 1; extra <= 3; ++extra) {  // trailing bytes ignored
    auto b = base;
    b.insert(b.end(), extra, 0xAA);
    const VoiceRecord r = Read(b);
    ASSERT_EQ(r.entries.size(), 1u) << extra;
    EXPECT_EQ(r.entries[0].type, 4u);
  }

  {  // a length past the end: empty entry, then the next 4 bytes are a length
    auto b = Bytes(VoiceRecord());
    // As little-endian lengths this reads 0xFFFF, 0 and 8. The first is more than the 16 bytes
    // that follow it, so it yields an empty entry and reading goes on right behind the length
    // instead of skipping ahead.
    const std::uint8_t tail[] = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 7, 0, 0, 0, 1, 2, 3, 4};
    b.insert(b.end(), std::begin(tail), std::end(tail));
    const VoiceRecord r = Read(b);
    // 0xFFFF: empty; 0: entry of no bytes; 8: type 7 and 4 bytes too few for
    // the file, read as nothing further.
    ASSERT_EQ(r.entries.size(), 3u);
    EXPECT_EQ(r.entries[0].type, 0u);
    EXPECT_EQ(r.entries[2].type, 7u);
    EXPECT_TRUE(r.entries[2].params.empty());
  }

  {  // shorter than the header block: the later fields read from the start
    // A field that does not fit is skipped without moving the read position. The header needs more
    // than these 10 bytes, so the reserved number takes the first four (1), the texts are skipped,
    // the volume takes the next four (0x3F800000, which is 1.0), and the two left over are too few
    // for the scene volume.
    std::vector<std::uint8_t> b = {1, 0, 0, 0, 0, 0, 0x80, 0x3F, 9, 9};
    const VoiceRecord r = Read(b);
    EXPECT_EQ(r.reserved, 1u);
    EXPECT_EQ(r.volume, 1.0f);
    EXPECT_EQ(r.scene_volume, 0.0f);
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(r.header[0], 0);
  }

  {  // an entry shorter than its fixed part reads what fits, rest as params
    VCVST v;
    // 51 bytes: the type takes 4 and neither 520-byte text fits, so the other 47 are read as two
    // parameters of 20 bytes with 7 left over.
    std::vector<std::uint8_t> e(4 + 20 * 2 + 7, 0);
    e[0] = 3;              // type
    e[4] = 42;             // first "parameter" key lies inside the file text
    ASSERT_TRUE(v.Deserialize(e.data(), e.size()));
    EXPECT_EQ(v.type, 3u);
    EXPECT_EQ(v.params.size(), 2u);  // keys 42 and 0; 7 bytes ignored
    EXPECT_EQ(v.params.count(42), 1u);
  }

  VoiceRecord none;
  // A null pointer counts as empty input, even with a length that says otherwise.
  EXPECT_TRUE(none.Deserialize(nullptr, 100));
  EXPECT_TRUE(none.entries.empty());
}

TEST(VoiceRecord, HostileInputsAreCapped) {
  {  // every 4 bytes a length past the end: at most 256 entries
    auto b = Bytes(VoiceRecord());
    b.resize(b.size() + (1 << 20), 0xFF);
    const VoiceRecord r = Read(b);
    EXPECT_EQ(r.entries.size(), VoiceRecord::kMaxEntries);
  }
  {  // a huge entry of parameters stays bounded by the bytes given
    auto b = Bytes(VoiceRecord());
    const std::uint32_t length = 1044 + 20 * 5000;
    b.resize(b.size() + 4 + length, 0);
    std::memcpy(b.data() + 3709, &length, 4);
    // Each parameter gets its own key from 0 to 4999; with equal keys they would fall together
    // into one in the map. The cap on entries does not apply to parameters.
    for (std::uint32_t k = 0; k < 5000; ++k) std::memcpy(b.data() + 3709 + 4 + 1044 + 20 * k, &k, 4);
    const VoiceRecord r = Read(b);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].params.size(), 5000u);
  }
  {  // length 0xFFFFFFFF with almost as many bytes never wraps
    auto b = Bytes(VoiceRecord());
    // This is 0xFFFFFFFC: adding the 4 bytes of the length field in 32 bits would give 0 and pass
    // a careless bounds check.
    const std::uint8_t len[] = {0xFC, 0xFF, 0xFF, 0xFF};
    b.insert(b.end(), std::begin(len), std::end(len));
    b.resize(b.size() + 64, 0);
    EXPECT_EQ(Read(b).entries.size(), 17u);  // one empty entry, then 16 zero lengths
  }
  {  // unterminated texts get a terminator in their last unit
    auto b = Bytes(VoiceRecord());
    // Fills all 260 units of the category, leaving no terminator; the reader overwrites the last
    // unit, so 259 remain.
    std::memset(b.data() + 2661, 'A', 520);
    const VoiceRecord r = Read(b);
    EXPECT_EQ(qm::platform::FixedView(r.category).size(), 259u);
  }
}

TEST(VoiceRecord, RandomBytesNeverBreakTheReader) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(12345);
  const auto base = Bytes(VoiceRecord());
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> b;
    // Odd rounds put the noise behind a valid fixed part, where it is read as entries; even rounds
    // start with noise, so the fixed fields are hit as well.
    if (round % 2) b = base;  // half past the fixed part
    const std::size_t extra = rng() % 6000;
    for (std::size_t i = 0; i < extra; ++i) {
      // Small lengths are likelier, so entries really parse.
      b.push_back(static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : rng() % 8));
    }
    VoiceRecord r;
    ASSERT_TRUE(r.Deserialize(b.data(), b.size()));
    ASSERT_LE(r.entries.size(), VoiceRecord::kMaxEntries);
    eu_buffer_setter out;
    ASSERT_TRUE(SerializeVoice(r, out));
    // Whatever was read must also be writable, and the size computed in advance must match the
    // bytes written.
    ASSERT_EQ(out.length(), r.SerializedSize());
  }
}
