// The byte forms the handlers build: the AI voice record (legacy defaults,
// the whole record or nothing, texts kept inside their fields, typed texts
// cut at 259 units) and the soundboard play block (typed fields at their
// offsets, the legacy block taken whole or not at all), and the check of
// paths the engine writes.
#include "HandlerRecords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/Text.h"
#include "rudadazo.pb.h"
#include "testkit/ScratchDir.h"

namespace {

using engine::SoundBoardPlayBlock;
using qm::platform::FixedView;

template <class T>
void Put(std::string& bytes, std::size_t offset, const T& value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

void PutText(std::string& bytes, std::size_t offset, std::u16string_view text) {
  std::memcpy(bytes.data() + offset, text.data(), text.size() * 2);
}

TEST(AiVoiceRecordBytes, LegacyPayloadIsTakenWholeOrLeavesTheDefaults) {
  std::string full(engine::kAiVoiceRecordBytes, '\0');
  PutText(full, 520, u"m2.onnx");
  PutText(full, 1040, u"m3.onnx");
  PutText(full, 2080, u"idx");
  Put(full, 2600, 80.0f);
  Put(full, 2604, -2.5f);
  Put(full, 2608, std::uint32_t{32000});
  Put(full, 2612, std::uint32_t{2});
  Put(full, 2616, std::int32_t{3});

  for (const std::size_t extra : {0u, 100u}) {
    const AiVoiceRecord r = engine::AiVoiceRecordFromPayload(full + std::string(extra, 'x'));
    EXPECT_EQ(FixedView(r.model), u"m2.onnx");
    EXPECT_EQ(FixedView(r.model_qrtvc), u"m3.onnx");
    EXPECT_EQ(FixedView(r.model_idx), u"idx");
    EXPECT_EQ(r.volume, 80.0f);
    EXPECT_EQ(r.pitch, -2.5f);
    EXPECT_EQ(r.sample_rate, 32000u);
    EXPECT_EQ(r.version, 2u);
    EXPECT_EQ(r.model_type, 3);
  }

  const AiVoiceRecord d = engine::AiVoiceRecordFromPayload(full.substr(0, engine::kAiVoiceRecordBytes - 1));
  EXPECT_EQ(FixedView(d.model), u"");
  EXPECT_EQ(d.volume, 60.0f);
  EXPECT_EQ(d.pitch, 0.0f);
  EXPECT_EQ(d.sample_rate, 40000u);
  EXPECT_EQ(d.version, 1u);
  EXPECT_EQ(d.model_type, 0);
}

TEST(AiVoiceRecordBytes, TextsEndInsideTheirFields) {
  // Every text unit non-zero: nothing in the payload terminates them.
  std::string full(engine::kAiVoiceRecordBytes, 'a');
  const AiVoiceRecord r = engine::AiVoiceRecordFromPayload(full);
  for (const auto* field : {r.audition, r.model, r.model_qrtvc, r.model_b2, r.model_idx}) {
    EXPECT_EQ(qm::platform::FixedLength(field, AiVoiceRecord::kUnits), AiVoiceRecord::kUnits - 1);
  }
}

TEST(AiVoiceRecordBytes, TypedRequestFillsEveryFieldAndCutsLongTexts) {
  rudadazo::AiVoiceRequest2 req;
  req.set_model(std::string(300, 'm'));
  req.set_model_b2("b2.onnx");
  req.set_model_idx("h\xC3\xA9");  // UTF-8 converted
  req.set_volume(0.0f);
  req.set_pitch(3.9f);
  req.set_samplerate(48000);
  req.set_version(2);
  req.set_model_type(4);
  const AiVoiceRecord r = engine::AiVoiceRecordFromRequest(req);
  EXPECT_EQ(FixedView(r.model), std::u16string(259, u'm'));
  EXPECT_EQ(FixedView(r.model_b2), u"b2.onnx");
  EXPECT_EQ(FixedView(r.model_idx), u"h\u00e9");
  EXPECT_EQ(FixedView(r.audition), u"");
  EXPECT_EQ(r.volume, 0.0f);  // no legacy default in a typed call
  EXPECT_EQ(r.pitch, 3.9f);
  EXPECT_EQ(r.sample_rate, 48000u);
  EXPECT_EQ(r.version, 2u);
  EXPECT_EQ(r.model_type, 4);
}

TEST(SoundBoardPlayBlockBytes, TypedRequestLandsAtTheBlockOffsets) {
  rudadazo::SoundBoardPlayRequest2 req;
  req.set_id(0x1122334455667788ull);
  req.set_key(std::string(300, 'k'));
  req.set_name("clip");
  req.set_file("/sounds/a.wav");
  req.set_volume(75.0f);
  req.set_duration_ms(5000);
  req.set_loop(true);
  req.set_mute_micphone(true);
  req.set_is_cmu(true);
  const SoundBoardPlayBlock block = SoundBoardPlayBlock::FromRequest(req);
  const auto& b = block.bytes();
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };

  EXPECT_EQ(block.Text(SoundBoardPlayBlock::kKey), std::u16string(259, u'k'));
  EXPECT_EQ(b[SoundBoardPlayBlock::kKey + 518], 0);  // the terminator of the cut key
  EXPECT_EQ(block.Text(SoundBoardPlayBlock::kName), u"clip");
  EXPECT_EQ(u32(SoundBoardPlayBlock::kReserved100), 100u);
  EXPECT_EQ(u32(SoundBoardPlayBlock::kDuration), 5000u);
  EXPECT_EQ(b[SoundBoardPlayBlock::kReservedOne], 1);
  EXPECT_EQ(b[SoundBoardPlayBlock::kStopOthers], 0);

  const SoundBoardPlayRecord r = block.Record();
  EXPECT_EQ(r.id, 0x1122334455667788ull);
  EXPECT_EQ(FixedView(r.file), u"/sounds/a.wav");
  EXPECT_EQ(r.volume, 75.0f);
  EXPECT_EQ(r.range_start, 0u);
  EXPECT_EQ(r.range_end, 5000u);  // the duration is the range
  EXPECT_TRUE(r.loop);
  EXPECT_FALSE(r.stop_others);
  EXPECT_TRUE(r.mute_mic);
  EXPECT_TRUE(r.is_cmu);

  // The same bytes as a legacy payload give the same record.
  const std::string payload(reinterpret_cast<const char*>(b.data()), b.size());
  const SoundBoardPlayRecord again = SoundBoardPlayBlock::FromPayload(payload + "trailing").Record();
  EXPECT_EQ(again.id, r.id);
  EXPECT_EQ(FixedView(again.file), FixedView(r.file));
  EXPECT_EQ(again.range_end, r.range_end);

  // One byte short: all zero.
  const SoundBoardPlayRecord zero = SoundBoardPlayBlock::FromPayload(payload.substr(0, payload.size() - 1)).Record();
  EXPECT_EQ(zero.id, 0u);
  EXPECT_EQ(FixedView(zero.file), u"");
  EXPECT_EQ(zero.volume, 0.0f);
  EXPECT_FALSE(zero.loop);
}

TEST(SoundBoardPlayBlockBytes, UnterminatedLegacyFileEndsInsideItsField) {
  std::string payload(SoundBoardPlayBlock::kBytes, 'f');
  const SoundBoardPlayRecord r = SoundBoardPlayBlock::FromPayload(payload).Record();
  EXPECT_EQ(qm::platform::FixedLength(r.file, SoundBoardPlayRecord::kFileUnits), SoundBoardPlayRecord::kFileUnits - 1);
}

TEST(OutputPath, AbsoluteWithAnExistingFolder) {
  qm::testkit::ScratchDir dir;
  const std::u16string base = qm::platform::WideFromUtf8(dir.path());
  struct Case {
    std::u16string path;
    bool ok;
  } cases[] = {
      {u"", true},  // the operation answers an empty path itself
      {base + u"/out.mp3", true},
      {u"/out.mp3", true},
      {base + u"/out.mp3" + std::u16string(1, u'\0') + u"/missing/x", true},  // up to the first zero
      {u"out.mp3", false},
      {u"./out.mp3", false},
      {base + u"/missing/out.mp3", false},
      {base + u"/out.mp3/x.mp3", false},  // the folder is not a folder
  };
  qm::testkit::WriteFile(dir.File("out.mp3"), std::string("x"));
  for (const Case& c : cases) {
    const EngineResultCode code = engine::CheckOutputPath(c.path, 77, __FILE__);
    if (c.ok) {
      EXPECT_EQ(code, 0u) << qm::platform::WideToUtf8(c.path);
    } else {
      EXPECT_EQ(ResultKind(code), EngineResultKind::INVALID_PARAMS) << qm::platform::WideToUtf8(c.path);
      EXPECT_EQ(ResultLine(code), 77u);
    }
  }
}

}  // namespace
