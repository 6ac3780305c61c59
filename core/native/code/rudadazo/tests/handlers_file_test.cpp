// The file handlers against the built engine on the scripted backend: a
// generated WAV opened, given a voice and exported to MP3 by gRPC with its
// progress polled to the end; progress before, during and after an export
// and after a cancel; the paths the engine agrees to write; the recorder.
#include <cmath>
#include <cstring>
#include <thread>

#include "TestSupport.h"
#include "engine_run_support.h"

namespace engine_rpc {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kKindCancelled = 7;
constexpr std::uint32_t kKindFinished = 8;
constexpr std::uint32_t kLineCancelled = 107;
constexpr std::uint32_t kLineExportEmptyPath = 163;

class FileHandlers : public EngineRpc {
 protected:
  void Open(const std::string& name, double seconds) {
    ASSERT_TRUE(qmtest::WriteWav(File(name), qmtest::Sine(440, 0.3, 48000, seconds), 48000, 1));
    rudadazo::FilePathRequest2 req;
    req.set_path(File(name));
    ASSERT_EQ(Call(&Stub::FileCreateSound2, req).code(), 0u);
  }

  std::uint64_t Export(const std::string& path) {
    rudadazo::FilePathRequest2 req;
    req.set_path(path);
    return Call(&Stub::FileExport2, req).code();
  }

  rudadazo::FileExportProgressReply2 Progress() { return Call(&Stub::FileGetExportProgress2, rudadazo::EmptyRequest2()); }

  // Polls until the export says it is finished; every answer on the way.
  std::vector<rudadazo::FileExportProgressReply2> PollToEnd(std::chrono::seconds limit) {
    std::vector<rudadazo::FileExportProgressReply2> seen;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      seen.push_back(Progress());
      if (seen.back().finished() && Kind(seen.back().code()) == kKindFinished) break;
      std::this_thread::sleep_for(10ms);
    }
    return seen;
  }
};

TEST_F(FileHandlers, ExportOfAGeneratedWavWithAVoiceIsAnMp3OfItsDuration) {
  ASSERT_TRUE(Start());
  Open("in.wav", 2.0);

  // Before any export: nothing to report, and no NaN.
  const rudadazo::FileExportProgressReply2 idle = Progress();
  EXPECT_EQ(idle.code(), 0u);
  EXPECT_EQ(idle.progress(), 0.0f);
  EXPECT_FALSE(idle.finished());

  rudadazo::RealtimeVoiceRequest2 voice;
  voice.set_name("lowpass");
  voice.set_volume(100.0f);
  rudadazo::RealtimeVst2* lowpass = voice.add_vsts();
  lowpass->set_type(3);
  rudadazo::RealtimeParamValue2* cutoff = lowpass->add_values();
  cutoff->set_key(0);
  cutoff->set_kind(rudadazo::REALTIME_VALUE_KIND2_FLOAT);
  cutoff->set_float_value(800.0f);
  ASSERT_EQ(Call(&Stub::FileSetVoice2, voice).code(), 0u);
  rudadazo::NoiseReductionRequest2 off;
  off.set_level(4);
  ASSERT_EQ(Call(&Stub::FileSetNoiseReduction2, off).code(), 0u);

  const std::string mp3 = File("out.mp3");
  ASSERT_EQ(Export(mp3), 0u);
  const auto seen = PollToEnd(30s);
  ASSERT_FALSE(seen.empty());
  float last = 0.0f;
  for (const auto& p : seen) {
    ASSERT_TRUE(std::isfinite(p.progress()));
    EXPECT_GE(p.progress(), last);
    EXPECT_LE(p.progress(), 1.0f);
    last = p.progress();
    if (!p.finished()) {
      EXPECT_EQ(p.code(), 0u);  // running
    }
  }
  EXPECT_EQ(Kind(seen.back().code()), kKindFinished);
  EXPECT_TRUE(seen.back().finished());

  // The legacy form answers the same code and the progress as 4 bytes.
  const rudadazo::Reply legacy = Legacy(&Stub::FileGetExportProgress);
  EXPECT_EQ(legacy.code(), seen.back().code());
  ASSERT_EQ(legacy.data().size(), 4u);
  float progress = -1.0f;
  std::memcpy(&progress, legacy.data().data(), 4);
  EXPECT_EQ(progress, seen.back().progress());

  EXPECT_NEAR(ProbeSeconds(mp3), 2.0, 0.1);
}

TEST_F(FileHandlers, ProgressDuringAnExportAfterACancelAndAfterAClose) {
  // The silent output runs in real time: the export takes as long as the file.
  ASSERT_TRUE(Start());
  Open("long.wav", 10.0);
  ASSERT_EQ(Export(File("cancelled.mp3")), 0u);
  std::this_thread::sleep_for(600ms);
  const rudadazo::FileExportProgressReply2 running = Progress();
  EXPECT_EQ(running.code(), 0u);
  EXPECT_GT(running.progress(), 0.0f);
  EXPECT_LT(running.progress(), 0.5f);
  EXPECT_FALSE(running.finished());

  EXPECT_EQ(Call(&Stub::FileExportCancel2, rudadazo::EmptyRequest2()).code(), 0u);
  for (int i = 0; i < 2; ++i) {  // until the next export
    const rudadazo::FileExportProgressReply2 cancelled = Progress();
    EXPECT_EQ(Kind(cancelled.code()), kKindCancelled);
    EXPECT_EQ(Line(cancelled.code()), kLineCancelled);
    EXPECT_EQ(cancelled.progress(), 0.0f);
    EXPECT_FALSE(cancelled.finished());
    const rudadazo::Reply legacy = Legacy(&Stub::FileGetExportProgress);
    EXPECT_EQ(Kind(legacy.code()), kKindCancelled);
    EXPECT_EQ(legacy.data(), std::string(4, '\0'));
    std::this_thread::sleep_for(100ms);
  }

  // A new export clears the cancel; closing the file ends it before its
  // end: not finished, and the file holds what was written.
  std::uint64_t code = 1;
  for (int i = 0; i < 50 && code; ++i) {  // the cancelled worker ends first
    code = Export(File("closed.mp3"));
    if (code) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(code, 0u);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(Progress().code(), 0u);
  EXPECT_EQ(Call(&Stub::FileFileClose2, rudadazo::EmptyRequest2()).code(), 0u);
  rudadazo::FileExportProgressReply2 closed;
  for (int i = 0; i < 250 && closed.code() == 0; ++i) {
    std::this_thread::sleep_for(20ms);
    closed = Progress();
  }
  EXPECT_EQ(Kind(closed.code()), 1u);
  EXPECT_FALSE(closed.finished());
  EXPECT_NEAR(ProbeSeconds(File("closed.mp3")), 0.6, 0.3);
}

TEST_F(FileHandlers, TheEngineWritesOnlyAbsolutePathsInExistingFolders) {
  ASSERT_TRUE(Start());
  Open("in.wav", 0.5);
  struct Case {
    std::string path;
    std::uint32_t kind;
    std::uint32_t line;  // 0: any
  } cases[] = {
      {"", 1, kLineExportEmptyPath},
      {"relative.mp3", 2, 0},
      {"./relative.mp3", 2, 0},
      {File("missing/out.mp3"), 2, 0},
      {File("in.wav/out.mp3"), 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::uint64_t typed = Export(c.path);
    EXPECT_EQ(Kind(typed), c.kind);
    if (c.line) {
      EXPECT_EQ(Line(typed), c.line);
    }
    const std::string field = Utf16Bytes(c.path);
    EXPECT_EQ(Kind(Legacy(&Stub::FileExport, field).code()), c.kind);
    if (c.kind == 2) {
      rudadazo::FilePathRequest2 req;
      req.set_path(c.path);
      EXPECT_EQ(Kind(Call(&Stub::RecordStart2, req).code()), 2u);
      EXPECT_EQ(Kind(Legacy(&Stub::RecordStart, field).code()), 2u);
    }
  }
  EXPECT_EQ(Progress().code(), 0u);  // nothing started
}

TEST_F(FileHandlers, RecordingTheLiveVoiceGivesAPlayableFile) {
  ASSERT_TRUE(Start());
  for (const std::string name : {"voice.mp3", "level_SoundCalibration_Mono.wav"}) {
    SCOPED_TRACE(name);
    rudadazo::FilePathRequest2 req;
    req.set_path(File(name));
    ASSERT_EQ(Call(&Stub::RecordStart2, req).code(), 0u);
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(Call(&Stub::RecordStop2, rudadazo::EmptyRequest2()).code(), 0u);
    EXPECT_NEAR(ProbeSeconds(File(name)), 1.0, 0.3);
  }
  const qmtest::Wav wav = qmtest::ReadWav(File("level_SoundCalibration_Mono.wav"));
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(wav.rate, 48000);
  EXPECT_GT(qmtest::Rms(wav.samples), 0.01);  // the test microphone's tone
  // Stopping again with nothing open answers 0.
  EXPECT_EQ(Legacy(&Stub::RecordStop).code(), 0u);
}

TEST_F(FileHandlers, PlayerOperationsNeedAnOpenFile) {
  ASSERT_TRUE(Start());
  rudadazo::U32ValueRequest2 seek;
  seek.set_value(100);
  rudadazo::BoolValueRequest2 play;
  play.set_value(false);
  EXPECT_EQ(Kind(Call(&Stub::FilePlaySeek2, seek).code()), 1u);
  EXPECT_EQ(Kind(Call(&Stub::FilePlayPaused2, play).code()), 1u);
  Open("in.wav", 1.0);
  EXPECT_EQ(Call(&Stub::FilePlaySeek2, seek).code(), 0u);
  EXPECT_EQ(Call(&Stub::FilePlayPaused2, play).code(), 0u);
  // Legacy: 3 bytes seek to 0, no byte resumes.
  EXPECT_EQ(Legacy(&Stub::FilePlaySeek, std::string(3, '\x10')).code(), 0u);
  EXPECT_EQ(Legacy(&Stub::FilePlayPaused).code(), 0u);
  EXPECT_EQ(Legacy(&Stub::FileFileClose).code(), 0u);
  EXPECT_EQ(Kind(Call(&Stub::FilePlaySeek2, seek).code()), 1u);  // closed
}

}  // namespace
}  // namespace engine_rpc
