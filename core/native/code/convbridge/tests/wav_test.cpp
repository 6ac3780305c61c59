/*
 * Builds WAV files byte by byte in memory and checks how WavFile writes and reads them. The small
 * helpers nest: format fields go into a chunk body, chunks go into a RIFF container, and the tests
 * write the result to a scratch folder and open it. Expected offsets and sizes are worked out by
 * hand from the chunk layout, so a change to a helper shifts the numbers in the tests. Later tests
 * cover refused files, paths that are not regular files, and randomly damaged input.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "convbridge/audio/WavFile.h"
#include "test_util.h"

namespace qm::convbridge {
namespace {

// Appends the value in the host's byte order. RIFF fields are little-endian, so the files built
// here are right on a little-endian host.
void Put32(std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void Put16(std::string& s, std::uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); }

// The size field counts the body alone, without the 8 bytes of id and size. No pad byte follows an
// odd body, so the bodies used here have even lengths.
std::string Chunk(const char* id, const std::string& body) {
  std::string s(id, 4);
  Put32(s, static_cast<std::uint32_t>(body.size()));
  return s + body;
}

// Gives the 16-byte body of a PCM-style fmt chunk. The byte rate and block size are derived: 44100
// Hz, mono, 16 bits gives 88200 bytes per second and 2 bytes per frame.
std::string Fmt(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  std::string b;
  Put16(b, format);
  Put16(b, channels);
  Put32(b, rate);
  Put32(b, rate * channels * bits / 8);
  Put16(b, static_cast<std::uint16_t>(channels * bits / 8));
  Put16(b, bits);
  return b;
}

// The RIFF size leaves out its own 8-byte header but counts the 4 bytes of "WAVE", hence the + 4.
// With 96 bytes of chunks the field holds 100 and the file has 108 bytes.
std::string Riff(const std::string& chunks) {
  std::string s = "RIFF";
  Put32(s, static_cast<std::uint32_t>(chunks.size() + 4));
  return s + "WAVE" + chunks;
}

// With its fmt chunk first, the samples start at 12 + 24 + 8 = 44. The data bytes are nonzero, so
// they differ from the zero filler used elsewhere.
std::string Canonical(std::uint16_t format = 1, std::uint16_t bits = 16, std::size_t data = 64) {
  return Riff(Chunk("fmt ", Fmt(format, 1, 16000, bits)) + Chunk("data", std::string(data, '\x01')));
}

TEST(WavFile, WritesTheDefaultHeader) {
  testkit::ScratchDir dir;
  const std::string path = dir.File("out.wav");
  {
    // The inner scope ends the writer before the file is read back, so buffered output has reached
    // the disk.
    WavFile w;
    ASSERT_EQ(w.Open(path, WavFile::kWrite), 0);
    EXPECT_EQ(w.data_offset(), 44u);
  }
  std::string expected = "RIFF";
  // With no samples the size is 4 for "WAVE", 24 for the fmt chunk and 8 for the data chunk
  // header.
  Put32(expected, 36);
  expected += "WAVE";
  expected += Chunk("fmt ", Fmt(1, 1, 44100, 16));
  expected += "data";
  Put32(expected, 0);
  EXPECT_EQ(test::ReadFile(path), expected);
}

TEST(WavFile, HeaderFieldsFollowTheFormat) {
  testkit::ScratchDir dir;
  WavFile w;
  w.SetChannels(2);
  w.SetSampleRate(48000);
  w.SetBitsPerSample(16);
  ASSERT_EQ(w.Open(dir.File("a.wav"), WavFile::kWrite), 0);
  // The argument counts frames, not bytes: 960 frames of 2 channels at 2 bytes each make 1920
  // bytes, and 1920 + 36 gives the RIFF size.
  ASSERT_EQ(w.WriteHeader(960), 0);
  EXPECT_EQ(w.header().block_align, 4);
  EXPECT_EQ(w.header().byte_rate, 192000u);
  EXPECT_EQ(w.header().data_size, 1920u);
  EXPECT_EQ(w.header().riff_size, 1956u);

  // The engine's capture file: 24 kHz, 32-bit, mono, no samples.
  WavFile c;
  c.SetSampleRate(24000);
  c.SetBitsPerSample(32);
  c.SetChannels(1);
  ASSERT_EQ(c.Open(dir.File("capture_24000.wav"), WavFile::kWrite), 0);
  const WavHeader& h = c.header();
  EXPECT_EQ(h.riff_size, 36u);
  EXPECT_EQ(h.byte_rate, 96000u);
  EXPECT_EQ(h.block_align, 4);
  EXPECT_EQ(h.data_size, 0u);
}

TEST(WavFile, RewritingTheHeaderKeepsAppending) {
  testkit::ScratchDir dir;
  const std::string path = dir.File("a.wav");
  {
    WavFile w;
    ASSERT_EQ(w.Open(path, WavFile::kWrite), 0);
    w.output().write("\x01\x02\x03\x04", 4);
    // Two mono 16-bit frames cover the 4 bytes written so far. The header sits at the front of the
    // file, so the write position has to return to the end or the next write would land on old
    // samples.
    ASSERT_EQ(w.WriteHeader(2), 0);
    w.output().write("\x05\x06\x07\x08", 4);
  }
  const std::string bytes = test::ReadFile(path);
  ASSERT_EQ(bytes.size(), 52u);
  EXPECT_EQ(bytes.substr(44), "\x01\x02\x03\x04\x05\x06\x07\x08");
  WavFile r;
  ASSERT_EQ(r.Open(path, 0), 0);
  // The header still tells of the 4 bytes known at its last rewrite, although 8 bytes of samples
  // follow it.
  EXPECT_EQ(r.header().data_size, 4u);
  EXPECT_EQ(r.data_offset(), 44u);
  EXPECT_EQ(r.input().tellg(), 44);
}

TEST(WavFile, ReadsChunksWhereverTheyStand) {
  testkit::ScratchDir dir;
  struct Case {
    std::string bytes;
    int result;
    std::uint64_t data_offset;
  };
  const std::string fmt = Chunk("fmt ", Fmt(1, 2, 22050, 8));
  const std::string data = Chunk("data", std::string(10, '\x80'));
  std::string long_fmt_body = Fmt(1, 1, 8000, 32) + std::string(4, '\0');
  // Each offset is the sum of what precedes the samples. In the second case that is 12 + 24 + (8 +
  // 26) + 8 = 78, in the third 12 + (8 + 4) + 24 + 8 = 56, and the 20-byte fmt body of the fourth
  // gives 12 + 28 + 8 = 48.
  const Case cases[] = {
      {Canonical(), 0, 44},
      {Riff(fmt + Chunk("LIST", std::string(26, 'x')) + data), 0, 78},
      {Riff(Chunk("LIST", std::string(4, 'x')) + fmt + data), 0, 56},
      {Riff(Chunk("fmt ", long_fmt_body) + data), 0, 48},
      {Canonical(1, 32), 0, 44},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File("in.wav");
    test::WriteFile(path, c.bytes);
    WavFile r;
    EXPECT_EQ(r.Open(path, 0), c.result);
    EXPECT_EQ(r.data_offset(), c.data_offset);
    // A caller may read samples straight after opening, so the stream has to stand on the first
    // one.
    EXPECT_EQ(r.input().tellg(), static_cast<std::streamoff>(c.data_offset));
  }
  WavFile r;
  test::WriteFile(dir.File("in.wav"), Riff(fmt + data));
  ASSERT_EQ(r.Open(dir.File("in.wav"), 0), 0);
  EXPECT_EQ(r.header().channels, 2);
  EXPECT_EQ(r.SampleRate(), 22050u);
  EXPECT_EQ(r.header().bits_per_sample, 8);
  EXPECT_EQ(r.header().data_size, 10u);
}

TEST(WavFile, RefusesInvalidFiles) {
  testkit::ScratchDir dir;
  std::string oversize = "RIFF";
  Put32(oversize, 100);
  oversize += "WAVE";
  oversize += "LIST";
  Put32(oversize, 0xFFFFFFF0u);  // runs far past the end of the file
  // Well-formed chunks follow, but the length declared by LIST covers them, so the file still has
  // to be refused.
  oversize += Chunk("fmt ", Fmt(1, 1, 16000, 16)) + Chunk("data", std::string(8, '\0'));
  std::string wrapping = "RIFF";
  Put32(wrapping, 100);
  wrapping += "WAVE";
  // A walk that advanced by size plus header in 32 bits would stay on this chunk forever.
  wrapping += "JUNK";
  Put32(wrapping, 0xFFFFFFF8u);  // + 8 wraps to 0 in 32 bits
  wrapping += std::string(40, '\0');
  std::string no_wave = Canonical();
  std::memcpy(&no_wave[8], "AVI ", 4);
  // The first case is one byte short of the 44-byte minimum. The cases lacking a chunk are padded
  // past that length, so their size alone cannot explain the refusal. The fmt chunk cut to 20
  // bytes keeps 12 bytes of its body, so its block size and bit depth are read from the zeros
  // behind it.
  const std::string cases[] = {
      Canonical().substr(0, 43),
      Canonical(3, 32),  // IEEE float
      Canonical(1, 24),
      Canonical(1, 12),
      Riff(Chunk("fmt ", Fmt(1, 1, 16000, 16)) + std::string(20, '\0')),  // no data chunk
      Riff(Chunk("data", std::string(40, '\0'))),                          // no fmt chunk
      Riff(Chunk("fmt ", Fmt(1, 1, 16000, 16)).substr(0, 20) + std::string(40, '\0')),
      std::string(64, '\0'),
      oversize,
      wrapping,
      no_wave,
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string path = dir.File("bad.wav");
    test::WriteFile(path, cases[i]);
    WavFile r;
    EXPECT_EQ(r.Open(path, 0), WavFile::kInvalidHeader) << "case " << i;
  }
  // A data chunk without samples is valid: this file has exactly 44 bytes, one more than the first
  // refused case.
  test::WriteFile(dir.File("empty_data.wav"), Canonical(1, 16, 0));
  WavFile r;
  EXPECT_EQ(r.Open(dir.File("empty_data.wav"), 0), 0);
}

TEST(WavFile, OpenAndStreamErrors) {
  testkit::ScratchDir dir;
  WavFile w;
  // Opening for writing does not create missing folders.
  EXPECT_EQ(w.Open(dir.File("no/such/folder/a.wav"), WavFile::kWrite), WavFile::kCannotOpen);
  WavFile r;
  EXPECT_EQ(r.Open(dir.File("missing.wav"), 0), WavFile::kCannotOpen);
  WavFile idle;
  EXPECT_EQ(idle.WriteHeader(1), WavFile::kNotOpen);
  EXPECT_EQ(idle.ReadHeader(), WavFile::kNotOpen);
  EXPECT_FALSE(idle.FindChunk("data").has_value());
}

// Only regular files are read: a folder, a device, and a FIFO whose open
// would wait for a writer are refused at once.
TEST(WavFile, NonRegularPathsCannotBeOpened) {
  using namespace std::chrono_literals;
  testkit::ScratchDir dir;
  const std::string fifo = dir.File("fifo.wav");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {dir.path(), std::string("/dev/null"), fifo}) {
    // Shared by the test thread and the helper thread, hence atomic.
    std::atomic<bool> returned{false};
    // Should the open wait after all, a writer comes after 3 s and ends the
    // wait, so that the test fails instead of hanging.
    std::thread writer([&] {
      for (int i = 0; i < 300 && !returned.load(); ++i) std::this_thread::sleep_for(10ms);
      if (returned.load()) return;
      // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody reads it, so the
      // helper itself cannot hang.
      const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
    });
    const auto start = std::chrono::steady_clock::now();
    WavFile r;
    // EXPECT rather than ASSERT, since leaving the function before the join would destroy a
    // running std::thread and terminate the program.
    EXPECT_EQ(r.Open(path, 0), WavFile::kCannotOpen) << path;
    returned.store(true);
    // The limit lies below the helper's 3 s, so an open that needed its rescue fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << path;
    writer.join();
  }
}

// Truncations and byte flips of valid files: every read ends with a result,
// never a crash or an endless walk (run under AddressSanitizer too).
TEST(WavFile, HostileFilesEndWithAResult) {
  testkit::ScratchDir dir;
  const std::string path = dir.File("fuzz.wav");
  const std::string seeds[] = {
      Canonical(),
      Riff(Chunk("fmt ", Fmt(1, 2, 48000, 16)) + Chunk("LIST", std::string(26, 'x')) +
           Chunk("data", std::string(32, 'y'))),
  };
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(11);
  for (int i = 0; i < 1500; ++i) {
    std::string bytes = seeds[i % 2];
    // Every third round cuts the file to a length from 0 to its full size. As the seeds alternate
    // by twos, both get cut.
    if (i % 3 == 0) bytes.resize(rng() % (bytes.size() + 1));
    const int flips = 1 + static_cast<int>(rng() % 4);
    // An empty file has no byte to change, and the modulus would divide by zero.
    for (int j = 0; j < flips && !bytes.empty(); ++j) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    test::WriteFile(path, bytes);
    WavFile r;
    const int result = r.Open(path, 0);
    ASSERT_TRUE(result == 0 || result == 3) << result;
    if (result == 0) {
      // Equality is allowed: the samples may start right at the end of the file when there are
      // none.
      ASSERT_LE(r.data_offset(), bytes.size());
    }
  }
}

}  // namespace
}  // namespace qm::convbridge
