// The recorder: WAV layout and sizes, MP3 readable by ffprobe, the error
// rules, finishing on reopen and destruction, a killed recorder's WAV, and a
// Write that allocates nothing and never lands after Close.
#include "LameEncoder.h"
#include "noise_test_support.h"
#include "platform/Text.h"
#include "testkit/AllocationHook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using noise_test::ScratchDir;

// A file that cannot be opened gives an empty vector, because the iterator of a failed stream
// already equals the end iterator. U32 and S16 do no bounds check of their own on the result.
std::vector<unsigned char> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Little-endian read. Each byte is widened before the shift, since a plain int shifted by 24 could
// run into the sign bit. Bytes 24 77 01 00 give 0x17724, or 96036.
std::uint32_t U32(const std::vector<unsigned char>& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}
// Little-endian and signed: bytes FF 1F give 8191, and 01 80 give 0x8001, which the cast turns
// into -32767.
std::int16_t S16(const std::vector<unsigned char>& b, std::size_t at) {
  return static_cast<std::int16_t>(b[at] | b[at + 1] << 8);
}
// Collects standard output only, unless the command redirects its error stream. The exit status is
// dropped and a failed popen gives an empty string, so callers judge by the text.
std::string CommandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}
std::u16string Wide(const std::string& s) { return qm::platform::WideFromUtf8(s); }

// Blocks of a 440 Hz tone, stereo.
std::vector<float> Tone(std::uint32_t frames, std::uint32_t channels, std::uint32_t offset = 0) {
  std::vector<float> v(std::size_t(frames) * channels);
  // `offset` is the index of the first frame. Passing i * 960 for block i makes consecutive blocks
  // join without a jump in phase, and all channels carry the same sample.
  for (std::uint32_t i = 0; i < frames; ++i)
    for (std::uint32_t c = 0; c < channels; ++c)
      v[std::size_t(i) * channels + c] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * float(i + offset) / 48000.0f);
  return v;
}

// 50 blocks of 960 mono frames make 48000 frames, one second, and at two bytes each 96000 data
// bytes behind a 44-byte header.
TEST(LameEncoder, WavHeaderAndSizesAfterClose) {
  ScratchDir dir;
  const std::string path = dir.File("take_SoundCalibration_Mono.wav");
  LameEncoder rec;
  ASSERT_EQ(rec.Open(Wide(path)), 0u);
  const std::vector<float> block(960, 0.25f);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(rec.Write(block.data(), 960, 1), 0u);
  ASSERT_EQ(rec.Close(), 0u);

  const auto b = ReadBytes(path);
  ASSERT_EQ(b.size(), 44u + 96000u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  // The RIFF size leaves out its own tag and size field: 96044 - 8 = 96036.
  EXPECT_EQ(U32(b, 4), 96036u);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(U32(b, 16), 16u);
  EXPECT_EQ(U32(b, 20), 1u | 1u << 16);  // PCM, one channel
  EXPECT_EQ(U32(b, 24), 48000u);
  EXPECT_EQ(U32(b, 28), 96000u);
  // Two 16-bit fields in one read: 2 bytes per frame in the low half, 16 bits per sample in the
  // high half.
  EXPECT_EQ(U32(b, 32), 2u | 16u << 16);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(U32(b, 40), 96000u);
  EXPECT_EQ(S16(b, 44), 8191);  // 0.25 x 32767 truncated
}

TEST(LameEncoder, WavSampleConversion) {
  struct Case {
    std::vector<float> frame;
    std::uint32_t channels;
    std::int16_t expected;
  };
  // The expected value is the mean of the first two channels, limited to full scale, times 32767
  // and truncated toward zero. {0.5, 1.0} gives 0.75 and so 24575; the 9.0 in a third channel has
  // no effect. A sample that is not finite counts as 0 before the mean is taken, so {INFINITY,
  // 1.0} gives 0.5 and 16383, not full scale.
  const Case cases[] = {
      {{0.5f, 1.0f}, 2, 24575},  {{1.5f}, 1, 32767},   {{-2.0f}, 1, -32767}, {{-0.5f, -0.5f, 9.0f}, 3, -16383},
      {{NAN}, 1, 0},             {{INFINITY, 1.0f}, 2, 16383},
  };
  ScratchDir dir;
  const std::string path = dir.File("x_SoundCalibration_Mono.wav");
  for (const Case& c : cases) {
    LameEncoder rec;
    ASSERT_EQ(rec.Open(Wide(path)), 0u);
    ASSERT_EQ(rec.Write(c.frame.data(), 1, c.channels), 0u);
    ASSERT_EQ(rec.Close(), 0u);
    const auto b = ReadBytes(path);
    // The header plus one 16-bit sample. The cases share one path, so this also shows that Open
    // starts the file afresh instead of appending.
    ASSERT_EQ(b.size(), 46u);
    EXPECT_EQ(S16(b, 44), c.expected) << "first sample " << c.frame[0];
  }
}

TEST(LameEncoder, OtherPathsGiveMp3ThatDecodesWithItsDuration) {
  ScratchDir dir;
  // Ends in .wav but lacks the marker; a short path is never WAV either.
  for (const std::string name : {"voice.wav", "a.mp3"}) {
    const std::string path = dir.File(name);
    LameEncoder rec;
    ASSERT_EQ(rec.Open(Wide(path)), 0u);
    // 150 blocks of 960 frames are 144000 frames, which is 3 s at 48 kHz.
    for (std::uint32_t i = 0; i < 150; ++i) {  // 3 s
      const auto block = Tone(960, 2, i * 960);
      ASSERT_EQ(rec.Write(block.data(), 960, 2), 0u);
    }
    ASSERT_EQ(rec.Close(), 0u);
    const std::string probe = CommandOutput("ffprobe -v error -show_entries stream=codec_name,channels,sample_rate:format=duration "
                                  "-of default=nw=1 '" + path + "'");
    EXPECT_NE(probe.find("codec_name=mp3"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;
    const auto at = probe.find("duration=");
    ASSERT_NE(at, std::string::npos) << probe;
    // The 9 skips the text "duration=". An MP3 holds whole frames of 1152 samples, 24 ms each
    // here, plus encoder padding, so the length can only be near 3 s.
    EXPECT_NEAR(std::atof(probe.c_str() + at + 9), 3.0, 0.06) << probe;
  }
}

TEST(LameEncoder, ErrorRules) {
  ScratchDir dir;
  LameEncoder rec;
  EXPECT_EQ(rec.Close(), 0u);  // nothing open

  // A file that cannot be opened: the code carries errno and line 31, and
  // every later Write and Close answers it until the next Open.
  const EngineResultCode failed = rec.Open(Wide(dir.File("missing/dir/out.mp3")));
  EXPECT_EQ(ResultKind(failed), EngineResultKind::FAIL);
  EXPECT_EQ(ResultLine(failed), 31u);
  // The parent folder does not exist, so the system's own reason must survive inside the result
  // code.
  EXPECT_EQ(ResultOsError(failed), std::uint32_t(ENOENT));
  const std::vector<float> block(960 * 2, 0.1f);
  EXPECT_EQ(rec.Write(block.data(), 960, 2), failed);
  EXPECT_EQ(rec.Close(), failed);
  EXPECT_EQ(rec.Close(), failed);
  // A failed Open is answered by Write and Close but is not a pending error; that value belongs to
  // SetError on an open MP3.
  EXPECT_EQ(rec.PendingError(), 0u);

  // SetError reaches only an open MP3 recording, which it freezes.
  ASSERT_EQ(rec.Open(Wide(dir.File("calib_SoundCalibration_Mono.wav"))), 0u);
  rec.SetError(0x31);
  EXPECT_EQ(rec.PendingError(), 0u);
  EXPECT_EQ(rec.Write(block.data(), 960, 2), 0u);
  EXPECT_EQ(rec.Close(), 0u);

  ASSERT_EQ(rec.Open(Wide(dir.File("rec.mp3"))), 0u);
  rec.SetError(0x31);
  EXPECT_EQ(rec.PendingError(), 0x31u);
  EXPECT_EQ(rec.Write(block.data(), 960, 2), 0x31u);
  // Close hands back the error that was set and then clears it, so PendingError reads 0
  // afterwards.
  EXPECT_EQ(rec.Close(), 0x31u);
  EXPECT_EQ(rec.PendingError(), 0u);

  // More than the ring holds at once is refused with an error, never dropped
  // in silence; the file is frozen.
  ASSERT_EQ(rec.Open(Wide(dir.File("big_SoundCalibration_Mono.wav"))), 0u);
  // Built from the recorder's own constants, so the block stays too large for the ring if either
  // of them changes.
  const std::uint32_t tooMany = LameEncoder::kRate * LameEncoder::kRingSeconds * 2 + 1;
  const std::vector<float> huge(tooMany, 0.1f);
  const EngineResultCode overrun = rec.Write(huge.data(), tooMany, 1);
  EXPECT_EQ(ResultKind(overrun), EngineResultKind::NO_MEMORY);
  EXPECT_EQ(ResultLine(overrun), LameEncoder::kLineOverrun);
  EXPECT_EQ(rec.Write(block.data(), 960, 2), overrun);
  EXPECT_EQ(rec.Close(), overrun);

  // A pipe nobody reads is refused at once instead of blocking the caller,
  // which holds the lock the event stream polls, for good.
  const std::string fifo = dir.File("pipe.mp3");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Open runs on a second thread so that a blocking call shows up as a failure after two seconds
  // instead of hanging the whole test run.
  auto opening = std::async(std::launch::async, [&] { return rec.Open(Wide(fifo)); });
  if (opening.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    ADD_FAILURE() << "Open blocked on a pipe without a reader";
    // A non-blocking open for reading succeeds without a writer, and its arrival releases a writer
    // that is stuck in open.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets it return
    // Wait for Open to return before Close, so that two threads do not use the recorder at once.
    // The reader is closed last, because writing to a pipe without a reader raises SIGPIPE.
    opening.wait();
    rec.Close();
    ::close(reader);
  } else {
    const EngineResultCode code = opening.get();
    EXPECT_EQ(ResultLine(code), LameEncoder::kLineOpen);
    // ENXIO is what a non-blocking open for writing reports on a pipe that has no reader.
    EXPECT_EQ(ResultOsError(code), std::uint32_t(ENXIO));
  }
}

TEST(LameEncoder, ReopenAndDestructionFinishTheOpenFile) {
  ScratchDir dir;
  const std::string first = dir.File("first_SoundCalibration_Mono.wav");
  const std::string second = dir.File("second_SoundCalibration_Mono.wav");
  const std::vector<float> block(960, 0.5f);
  {
    LameEncoder rec;
    ASSERT_EQ(rec.Open(Wide(first)), 0u);
    for (int i = 0; i < 10; ++i) rec.Write(block.data(), 960, 1);
    // There is no Close in between: the second Open itself has to finish the first file, header
    // sizes included.
    ASSERT_EQ(rec.Open(Wide(second)), 0u);
    for (int i = 0; i < 5; ++i) rec.Write(block.data(), 960, 1);
  }  // destroyed while recording
  const auto a = ReadBytes(first);
  const auto b = ReadBytes(second);
  // A block of 960 mono frames takes 1920 bytes, so ten blocks give 19200 data bytes and five give
  // 9600.
  ASSERT_EQ(a.size(), 44u + 10 * 1920);
  EXPECT_EQ(U32(a, 40), 10u * 1920);
  ASSERT_EQ(b.size(), 44u + 5 * 1920);
  EXPECT_EQ(U32(b, 40), 5u * 1920);
  EXPECT_EQ(U32(b, 4), 5u * 1920 + 36);

  // An MP3 left open at destruction still gets its final frames.
  const std::string mp3 = dir.File("left_open.mp3");
  {
    LameEncoder rec;
    ASSERT_EQ(rec.Open(Wide(mp3)), 0u);
    for (std::uint32_t i = 0; i < 50; ++i) {
      const auto tone = Tone(960, 1, i * 960);
      rec.Write(tone.data(), 960, 1);
    }
  }
  const std::string probe = CommandOutput("ffprobe -v error -show_entries format=duration -of default=nw=1 '" + mp3 + "'");
  const auto at = probe.find("duration=");
  ASSERT_NE(at, std::string::npos) << probe;
  EXPECT_NEAR(std::atof(probe.c_str() + at + 9), 1.0, 0.06) << probe;
}

// SIGKILL cannot be caught, so neither Close nor a destructor runs in the child. The header can
// only be right if it was brought up to date while recording went on.
TEST(LameEncoder, KilledRecorderLeavesAPlayableWav) {
  ScratchDir dir;
  const std::string path = dir.File("killed_SoundCalibration_Mono.wav");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LameEncoder rec;
    // The child leaves through _exit, because returning or asserting here would carry on with the
    // parent's tests in a second process.
    if (rec.Open(Wide(path)) != 0) _exit(2);
    const std::vector<float> block(960, 0.25f);
    for (;;) {  // real time, until killed
      rec.Write(block.data(), 960, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);

  const auto b = ReadBytes(path);
  ASSERT_GT(b.size(), 44u);
  const std::uint32_t data = U32(b, 40);
  EXPECT_GE(data, 48000u * 2);  // at least a second is declared
  // The file may hold more audio than the header declares, the part written since the last update,
  // but not less.
  EXPECT_LE(std::size_t(data) + 44, b.size());
  EXPECT_EQ(U32(b, 4), data + 36);
  EXPECT_EQ(data % 2, 0u);
  // The error stream is merged in, so a complaint from sox appears in the failure text and atof
  // reads it as 0.
  const std::string info = CommandOutput("sox --i -D '" + path + "' 2>&1");
  EXPECT_GE(std::atof(info.c_str()), 1.0) << info;
}

TEST(LameEncoder, WriteAllocatesNothingAndNeverLandsAfterClose) {
  ScratchDir dir;
  LameEncoder rec;
  std::atomic<bool> run{true};
  std::atomic<long> accepted{0};
  const std::vector<float> block(960 * 2, 0.25f);
  std::thread mixer([&] {
    // Counting is switched on from inside the mixer thread, since the main loop allocates strings
    // and vectors of its own.
    qm::testkit::CountOnThisThread(true);
    while (run.load()) {
      // The result is ignored on purpose: many calls fall between two recordings, when no file is
      // open.
      rec.Write(block.data(), 960, 2);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    qm::testkit::CountOnThisThread(false);
  });
  for (int i = 0; i < 20; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "t%d_SoundCalibration_Mono.wav", i);
    const std::string path = dir.File(name);
    ASSERT_EQ(rec.Open(Wide(path)), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    ASSERT_EQ(rec.Close(), 0u);
    const auto b = ReadBytes(path);
    // Whole blocks only, and the header agrees with the file.
    EXPECT_EQ((b.size() - 44) % 1920, 0u) << path;
    // The mixer is still writing while the file is read. A block that landed after Close would
    // make the file longer than its header says.
    EXPECT_EQ(U32(b, 40), b.size() - 44) << path;
    accepted += long((b.size() - 44) / 1920);
  }
  // The thread is stopped and joined before the counts are read, so they are final. At least one
  // accepted block is required, or the test would pass with nothing recorded.
  run = false;
  mixer.join();
  EXPECT_GT(accepted.load(), 0);
  EXPECT_EQ(qm::testkit::Counts().news, 0);
}

}  // namespace
