/*
 * Checks the median-pitch tool from two sides: as a child process, where exit status, standard
 * output and standard error are compared, and in-process, by calling the sample loader, the
 * tracker and the median directly. Inputs are mostly built in memory, from a harmonic tone through
 * 16-bit samples to the bytes of a WAV file, then written to a scratch folder. Child processes go
 * through one runner that captures both streams and enforces a time limit. Pitch results are held
 * against the tone's known frequency or, for synthesized speech, against an independent
 * time-domain estimator that works on the same converted samples.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "PitchCalc.h"
#include "testkit/ScratchDir.h"
#include "convbridge/audio/SoxrResampler.h"

namespace pitchscan {
namespace {

namespace fs = std::filesystem;
using qm::convbridge::StreamingPitchModel;
using qm::convbridge::WavFile;

// Both paths are compiled in as macros. The runtime folder must hold libonnxruntime.so and
// model_v5.onnx, which the tests link to, copy or load.
const std::string kPitchscan = QM_PITCHSCAN;
const std::string kRuntime = QM_RUNTIME_DIR;

// ---- helpers ----

using qm::testkit::ScratchDir;
using qm::testkit::WriteFile;

struct Outcome {
  int code = -1;  // -1 also when the program was stopped for taking too long
  std::string out, err;
  bool timed_out = false;
};

// Runs argv[0] with its output captured; stops it with SIGKILL after `limit`.
Outcome RunProgram(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(120)) {
  int out[2], err[2];
  if (pipe(out) || pipe(err)) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
    // from the test process, which would otherwise run or be flushed a second time in the child.
    _exit(127);
  }
  // The parent has to drop its copies of the write ends. While one stays open, read never reports
  // end of file and the loop below would run until the limit.
  close(out[1]);
  close(err[1]);
  Outcome o;
  // One deadline covers the whole run, so a program that keeps printing does not extend its time.
  // The steady clock is unaffected by changes to the system time.
  const auto end = std::chrono::steady_clock::now() + limit;
  // Both streams are drained together. Reading one to its end first could hang: a child that fills
  // the other pipe blocks in write and never closes the first.
  std::vector<pollfd> open = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  while (!open.empty()) {
    // The cast cuts off fractions, so less than one millisecond left counts as zero and ends the
    // run as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      o.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(open.data(), open.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) std::abort();
    // Each ready stream gives up at most 4096 bytes per turn, and the rest waits for the next
    // poll. A hang-up also sets revents, which is how a closed pipe comes to be read and removed
    // from the list.
    std::erase_if(open, [&](const pollfd& p) {
      if (p.revents == 0) return false;
      char buf[4096];
      const ssize_t n = read(p.fd, buf, sizeof buf);
      if (n > 0) {
        (p.fd == out[0] ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
        return false;
      }
      // Zero is end of file. An interrupted read keeps the stream for another try; any other error
      // drops it, so that the loop can end.
      return n == 0 || errno != EINTR;
    });
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  // Also collects a child that was just killed, so no zombie process stays behind.
  waitpid(pid, &status, 0);
  // A program ended by a signal has no exit status and yields -1, so a crash cannot pass for one
  // of the tool's codes.
  o.code = !o.timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

Outcome Scan(const std::string& wav, const std::string& exe = kPitchscan) { return RunProgram({exe, wav}); }

// Appends the value's bytes as they lie in memory. WAV fields are little-endian, so the files come
// out right on a little-endian host.
void Put(std::string& s, const void* p, std::size_t n) { s.append(static_cast<const char*>(p), n); }
// The type argument sets how many bytes are written. Header fields name it explicitly, because an
// int deduced from an expression would write four bytes where the format has two.
template <typename T>
void Put(std::string& s, T v) {
  Put(s, &v, sizeof v);
}

// A PCM WAV file's bytes; `data` holds the sample bytes as stored.
std::string WavBytes(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, const std::string& data,
                     std::uint32_t declared_size = 0xFFFFFFFFu) {
  std::string s = "RIFF";
  // The RIFF size leaves out the first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8 for
  // the data chunk's header make 36. With 32000 data bytes the field holds 32036.
  Put<std::uint32_t>(s, static_cast<std::uint32_t>(36 + data.size()));
  s += "WAVEfmt ";
  Put<std::uint32_t>(s, 16);
  // Format tag 1 marks integer PCM.
  Put<std::uint16_t>(s, 1);
  Put<std::uint16_t>(s, channels);
  Put<std::uint32_t>(s, rate);
  Put<std::uint32_t>(s, rate * channels * bits / 8);
  Put<std::uint16_t>(s, static_cast<std::uint16_t>(channels * bits / 8));
  Put<std::uint16_t>(s, bits);
  s += "data";
  // The default 0xFFFFFFFF stands for the true size. Any other value goes in as given, so a test
  // can declare more data than it stores while the RIFF size above stays correct.
  Put<std::uint32_t>(s, declared_size == 0xFFFFFFFFu ? static_cast<std::uint32_t>(data.size()) : declared_size);
  return s + data;
}

std::string Pcm16(const std::vector<float>& x) {
  std::string d;
  // Clamping comes before scaling, since a value beyond full scale would not fit 16 bits. The
  // result spans -32767 to 32767; 0.3, for instance, becomes 9830.
  for (float v : x) Put<std::int16_t>(d, static_cast<std::int16_t>(std::lrint(std::clamp(v, -1.0f, 1.0f) * 32767)));
  return d;
}

// A harmonic tone: partials up to 4 kHz at 1/h, scattered phases.
std::vector<float> Tone(double f0, int rate, double seconds, float amp = 0.3f) {
  std::vector<float> x(static_cast<std::size_t>(rate * seconds));
  double peak = 0;
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    // Partials stop below both 4 kHz and half the sample rate, so none folds back as a false
    // frequency. At 150 Hz the last is h = 26 (3900 Hz). The phase grows with the square of h,
    // which keeps the partials from peaking together.
    for (int h = 1; h * f0 < 4000 && h * f0 < rate / 2.0; ++h) y[i] += std::sin(2 * M_PI * f0 * h * t + 0.3 * h * h) / h;
    peak = std::max(peak, std::abs(y[i]));
  }
  // Scales the largest absolute sample to amp, whatever the number of partials.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(y[i] / peak * amp);
  return x;
}

// The message goes in unescaped, so it suits only text without quotes, backslashes or control
// characters. The default pitch is the one expected with an error code.
std::string Json(int code, const std::string& message, const std::string& pitch = "0.0") {
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\",\"pitch\":" + pitch + "}";
}

// A folder holding a copy of pitchscan with the runtime linked beside it.
struct ToolFolder {
  explicit ToolFolder(const fs::path& dir, bool with_model) : exe((dir / "pitchscan").string()) {
    fs::create_directories(dir);
    // A copy rather than a link, so that the running program's own folder is this one. The model
    // is looked for beside the executable.
    fs::copy_file(kPitchscan, exe);
    // The link needs an absolute target: a relative one would be resolved from the new folder, not
    // from the working directory.
    fs::create_symlink(fs::canonical(kRuntime + "/libonnxruntime.so"), dir / "libonnxruntime.so");
    if (with_model) fs::copy_file(kRuntime + "/model_v5.onnx", dir / "model_v5.onnx");
  }
  std::string exe;
};

// ---- the command line ----

TEST(Pitchscan, ExitCodesAndOutputBytes) {
  ScratchDir dir;
  const std::string wav = dir.File("tone.wav");
  WriteFile(wav, WavBytes(1, 16000, 16, Pcm16(Tone(150, 16000, 1.0))));
  // 32000 zero bytes are one second of 16-bit silence. The file is valid but has no voiced frame,
  // so the failure comes from the median.
  WriteFile(dir.File("silence.wav"), WavBytes(1, 16000, 16, std::string(32000, '\0')));
  ToolFolder bare(fs::path(dir.path()) / "bare", false);
  ToolFolder junk(fs::path(dir.path()) / "junk", false);
  // The start-up check asks only whether something exists at the model's path. This file passes it
  // and fails on loading, which gives code 4 where the bare folder gives 3.
  WriteFile((fs::path(dir.path()) / "junk" / "model_v5.onnx").string(), "not a model");

  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string out;  // exact; empty: checked below
    std::string err;
  };
  const std::string usage = Json(1, "Usage: pitchscan <wavfile>");
  const std::string empty = Json(4, "Exception: Empty vector");
  // 8 KB of samples under rates the tool refuses, and a FIFO nobody writes.
  auto rate_file = [&](std::uint32_t rate) {
    const std::string path = dir.File("rate" + std::to_string(rate) + ".wav");
    WriteFile(path, WavBytes(1, rate, 16, std::string(8192, '\x10')));
    return path;
  };
  auto rate_refused = [](const std::string& rate) {
    return Json(4, "Exception: Unsupported sample rate: " + rate + " Hz (8000 to 384000 Hz)");
  };
  // Opening a FIFO for reading normally blocks until a writer appears. The tool has to turn it
  // down without waiting, and the 20-second limit below catches it if it does not.
  const std::string fifo = dir.File("fifo.wav");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The table also fixes the order of the checks: with both the input and the model missing, the
  // answer is code 2, for the input. The refused rates include the direct neighbours of the
  // accepted range, 7999 and 384001.
  const Case cases[] = {
      {{kPitchscan}, 1, usage, ""},
      {{kPitchscan, wav, wav}, 1, usage, ""},
      {{kPitchscan, dir.File("missing.wav")}, 2, Json(2, "File does not exist: "), ""},
      {{bare.exe, dir.File("missing.wav")}, 2, Json(2, "File does not exist: "), ""},  // model missing too
      {{bare.exe, wav}, 3, Json(3, "PitchCalc init failed!"), ""},
      {{kPitchscan, dir.File("silence.wav")}, 4, empty, ""},
      {{kPitchscan, dir.path()}, 4, empty, "Something went wrong in in open\n"},
      {{kPitchscan, fifo}, 4, empty, "Something went wrong in in open\n"},
      {{kPitchscan, rate_file(1)}, 4, rate_refused("1"), ""},
      {{kPitchscan, rate_file(7999)}, 4, rate_refused("7999"), ""},
      {{kPitchscan, rate_file(384001)}, 4, rate_refused("384001"), ""},
      {{kPitchscan, rate_file(0xFFFFFFFFu)}, 4, rate_refused("4294967295"), ""},
  };
  for (const Case& c : cases) {
    const Outcome o = RunProgram(c.argv, std::chrono::seconds(20));
    EXPECT_FALSE(o.timed_out) << c.argv.back();
    EXPECT_EQ(o.code, c.code) << c.argv.back();
    EXPECT_EQ(o.out, c.out) << c.argv.back();
    EXPECT_EQ(o.err, c.err) << c.argv.back();
  }
  const Outcome bad = Scan(wav, junk.exe);
  EXPECT_EQ(bad.code, 4);
  // rfind with position 0 tests for a prefix. The wording after it belongs to the model loader, so
  // it is only required not to be empty.
  EXPECT_EQ(bad.out.rfind("{\"code\":4,\"message\":\"Exception: ", 0), 0u) << bad.out;
  EXPECT_GT(bad.out.size(), Json(4, "Exception: ").size());

  const Outcome ok = Scan(wav);
  EXPECT_EQ(ok.code, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.out.rfind("{\"code\":0,\"message\":\"sucessed!\",\"pitch\":", 0), 0u) << ok.out;
  EXPECT_EQ(ok.out.back(), '}');
  // The pitch is the last field, so the text after the last colon is the number and the closing
  // brace, where stod stops.
  const double pitch = std::stod(ok.out.substr(ok.out.rfind(':') + 1));
  EXPECT_NEAR(pitch, 150.0, 1.5);

  // The ends of the accepted rate range.
  for (const std::uint32_t rate : {PitchCalc::kMinRate, PitchCalc::kMaxRate}) {
    const std::string path = dir.File("edge" + std::to_string(rate) + ".wav");
    WriteFile(path, WavBytes(1, rate, 16, Pcm16(Tone(150, static_cast<int>(rate), 1.0))));
    const Outcome edge = Scan(path);
    ASSERT_EQ(edge.code, 0) << rate << ": " << edge.out << edge.err;
    EXPECT_NEAR(std::stod(edge.out.substr(edge.out.rfind(':') + 1)), 150.0, 1.5) << rate;
  }
}

TEST(Pitchscan, LongExecutablePaths) {
  ScratchDir dir;
  fs::path deep = dir.path();
  // Six names of 50 characters plus separators exceed 300 characters, while each name stays within
  // the usual 255-byte limit. A path cut short on the way would lead to the wrong folder, and the
  // model would not be found.
  for (int i = 0; i < 6; ++i) deep /= std::string(50, static_cast<char>('a' + i));
  ToolFolder tool(deep, true);
  ASSERT_GT(tool.exe.size(), 300u);
  const std::string wav = dir.File("t.wav");
  WriteFile(wav, WavBytes(1, 16000, 16, Pcm16(Tone(200, 16000, 0.5))));
  const Outcome o = Scan(wav, tool.exe);
  EXPECT_EQ(o.code, 0) << o.out;
}

// `cmake --install` lays the build's bin/ out under a prefix. Moved elsewhere
// afterwards, the tree still holds everything the build made (benchmarks
// aside), no link in it leads outside (but for the system's own media tools,
// which a move leaves in place), and pitchscan runs from it.
TEST(Pitchscan, RunsFromAMovedInstallTree) {
  ScratchDir dir;
  const fs::path installed = fs::path(dir.path()) / "installed", moved = fs::path(dir.path()) / "moved";
  const Outcome install = RunProgram({QM_CMAKE_COMMAND, "--install", QM_BUILD_DIR, "--prefix", installed.string()});
  ASSERT_EQ(install.code, 0) << install.out << install.err;
  // After the move the old prefix no longer exists, so an absolute link into it is left dangling
  // and fails the check below.
  fs::rename(installed, moved);

  const fs::path bin = QM_BIN_DIR;
  for (const auto& entry : fs::recursive_directory_iterator(bin)) {
    if (entry.is_directory() || entry.path().filename().string().rfind("bench_", 0) == 0) continue;
    const fs::path rel = entry.path().lexically_relative(bin);
    // symlink_status does not follow links, so a link counts as installed even if it dangles.
    // Where links lead is tested in the next loop.
    EXPECT_TRUE(fs::exists(fs::symlink_status(moved / rel))) << rel << " is not installed";
  }
  // The link targets are canonical, so the root must be too; otherwise a scratch folder reached
  // through a link would make inner targets look foreign.
  const fs::path root = fs::canonical(moved);
  for (const auto& entry : fs::recursive_directory_iterator(moved)) {
    if (!entry.is_symlink()) continue;
    std::error_code ec;
    const fs::path target = fs::canonical(entry.path(), ec);
    ASSERT_FALSE(ec) << entry.path() << " leads nowhere";
    if (target.parent_path() == "/usr/bin") continue;
    // Compares path components, not characters: the target lies inside when all of the root's
    // components match. A plain string prefix would also accept a sibling such as "moved2" for
    // "moved".
    EXPECT_EQ(std::mismatch(root.begin(), root.end(), target.begin(), target.end()).first, root.end())
        << entry.path() << " -> " << target;
  }

  const std::string wav = dir.File("tone.wav");
  WriteFile(wav, WavBytes(1, 16000, 16, Pcm16(Tone(150, 16000, 1.0))));
  const Outcome o = Scan(wav, (moved / "core/runtime/pitchscan").string());
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.out.rfind("{\"code\":0,\"message\":\"sucessed!\",\"pitch\":", 0), 0u) << o.out;
  EXPECT_NEAR(std::stod(o.out.substr(o.out.rfind(':') + 1)), 150.0, 1.5) << o.out;
}

TEST(Pitchscan, ResultJson) {
  struct Case {
    int code;
    std::string message;
    float pitch;
    std::string json;
  };
  // The float is widened to double before printing, so 123.45f shows the digits it really holds,
  // and a whole number keeps its ".0". Valid UTF-8 passes through unescaped.
  const Case cases[] = {
      {0, "sucessed!", 220.5f, R"({"code":0,"message":"sucessed!","pitch":220.5})"},
      {0, "sucessed!", 123.45f, R"({"code":0,"message":"sucessed!","pitch":123.44999694824219})"},
      {0, "sucessed!", 200.0f, R"({"code":0,"message":"sucessed!","pitch":200.0})"},
      {4, "Exception: a \"b\" \\ c\n\x01", 0.0f, R"({"code":4,"message":"Exception: a \"b\" \\ c\n\u0001","pitch":0.0})"},
      {4, "Exception: caf\xc3\xa9", 0.0f, "{\"code\":4,\"message\":\"Exception: caf\xc3\xa9\",\"pitch\":0.0}"},
      {4, "Exception: bad \xff byte", 0.0f, "{\"code\":4,\"message\":\"Exception: bad \xef\xbf\xbd byte\",\"pitch\":0.0}"},
  };
  for (const Case& c : cases) EXPECT_EQ(PitchResultJson(c.code, c.message, c.pitch), c.json);
}

TEST(Pitchscan, VoicedMedian) {
  const float nan = std::nanf("");
  struct Case {
    std::vector<float> f0;
    float median;
  };
  // Even counts average the middle pair: 100, 200, 300, 400 gives (200 + 300) / 2 = 250. In the
  // third case 49.9 and NaN drop out and 50 itself stays, so the limit is inclusive.
  const Case cases[] = {
      {{100, 200, 300, 400}, 250.0f}, {{100, 300, 200}, 200.0f}, {{0, 49.9f, nan, 50}, 50.0f},
      {{0, 120, 0, 0}, 120.0f},       {{101, 102}, 101.5f},
  };
  for (const Case& c : cases) EXPECT_EQ(VoicedMedian(c.f0), c.median);
  for (const std::vector<float>& none : {std::vector<float>{}, std::vector<float>{0, 49.99f, nan, -100}}) {
    try {
      VoicedMedian(none);
      // Reached only when nothing was thrown.
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Empty vector");
    }
  }
}

// ---- samples ----

std::vector<float> Load(const std::string& bytes, std::string* err = nullptr) {
  ScratchDir dir;
  WriteFile(dir.File("in.wav"), bytes);
  testing::internal::CaptureStderr();
  std::vector<float> x = PitchCalc::LoadSamples16k(dir.File("in.wav"));
  const std::string e = testing::internal::GetCapturedStderr();
  if (err) *err = e;
  return x;
}

TEST(PitchscanSamples, ConversionTable) {
  std::string d8 = {'\x80', '\xff', '\x00', '\x7f'};
  std::string d16, d32;
  for (std::int16_t v : {0, 32767, -32768, 16384}) Put(d16, v);
  // The lowest 32-bit value is written as a subtraction because 2147483648 does not fit an int.
  for (std::int32_t v : {0, 2147483647, -2147483647 - 1, 1 << 30}) Put(d32, v);
  // 8-bit samples are unsigned with 128 as zero, and the distance from it is divided by 127: 255
  // gives 1, while 0 gives -128/127, slightly below -1.
  EXPECT_EQ(Load(WavBytes(1, 16000, 8, d8)), (std::vector<float>{0.0f, 127.0f / 127.0f, -128.0f / 127.0f, -1.0f / 127.0f}));
  EXPECT_EQ(Load(WavBytes(1, 16000, 16, d16)),
            (std::vector<float>{0.0f, 1.0f, -32768.0f / 32767.0f, 16384.0f / 32767.0f}));
  const std::vector<float> x32 = Load(WavBytes(1, 16000, 32, d32));
  ASSERT_EQ(x32.size(), 4u);
  EXPECT_EQ(x32[0], 0.0f);
  EXPECT_NEAR(x32[1], 1.0f, 1e-6);
  EXPECT_EQ(x32[2], -1.0f);
  // 2^30 comes out as exactly 0.5, so 32-bit samples are scaled by 2^31 in float, whereas the
  // 16-bit ones above are divided by 32767.
  EXPECT_EQ(x32[3], 0.5f);
  // An 8-bit file of 128s is silence.
  for (float v : Load(WavBytes(1, 16000, 8, std::string(1000, '\x80')))) ASSERT_EQ(v, 0.0f);
}

TEST(PitchscanSamples, RatesAndChannels) {
  // 16 kHz is used unchanged; 48 kHz is converted to a third of the samples.
  const std::vector<float> t16 = Tone(220, 16000, 0.5);
  const std::string pcm16 = Pcm16(t16);
  std::vector<float> direct;
  for (std::size_t i = 0; i < t16.size(); ++i) {
    std::int16_t v;
    std::memcpy(&v, pcm16.data() + 2 * i, 2);
    direct.push_back(static_cast<float>(v) / 32767.0f);
  }
  // Exact equality shows that no filter touched the 16 kHz samples; even a transparent conversion
  // would change low bits.
  EXPECT_EQ(Load(WavBytes(1, 16000, 16, pcm16)), direct);
  const std::vector<float> x48 = Load(WavBytes(1, 48000, 16, Pcm16(Tone(220, 48000, 0.5))));
  EXPECT_NEAR(static_cast<double>(x48.size()), 8000.0, 2.0);

  // Channels are mixed down to one before conversion.
  std::string stereo;
  const std::vector<float> l = Tone(220, 48000, 0.5);
  for (float v : l) {
    Put<std::int16_t>(stereo, static_cast<std::int16_t>(std::lrint(v * 32767)));
    Put<std::int16_t>(stereo, static_cast<std::int16_t>(std::lrint(-v * 16383)));
  }
  const std::vector<float> mono = Load(WavBytes(2, 48000, 16, stereo));
  // The file has 24000 frames, a third of which is 8000. Taking its 48000 interleaved samples for
  // one channel would give about 16000.
  EXPECT_NEAR(static_cast<double>(mono.size()), 8000.0, 2.0);
  EXPECT_EQ(MixToMono({1.0f, 3.0f, -2.0f, 0.0f, 5.0f, 5.0f}, 2), (std::vector<float>{2.0f, -1.0f, 5.0f}));
  // Seven values make two whole frames of three, with means 2 and 5; the seventh value is dropped.
  EXPECT_EQ(MixToMono({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f}, 3), (std::vector<float>{2.0f, 5.0f}));
}

TEST(PitchscanSamples, DamagedHeaders) {
  std::string err;
  // No channels: refused rather than divided by.
  EXPECT_TRUE(Load(WavBytes(0, 16000, 16, std::string(640, '\x01')), &err).empty());
  EXPECT_EQ(err, "Something went wrong in read\n");
  // A data chunk that claims more than the file holds counts as far as it goes.
  EXPECT_EQ(Load(WavBytes(1, 16000, 16, std::string(640, '\0'), 1000000), &err).size(), 320u);
  // An overstated size is no error: the 640 stored bytes give 320 samples and nothing is reported.
  EXPECT_EQ(err, "");
  // A trailing partial frame is not read.
  EXPECT_EQ(Load(WavBytes(2, 16000, 16, std::string(643, '\0')), &err).size(), 160u);
  EXPECT_TRUE(Load("RIFF", &err).empty());
  EXPECT_EQ(err, "Something went wrong in in open\n");
  // Empty data at another rate: the converter says so too.
  EXPECT_TRUE(Load(WavBytes(1, 48000, 16, ""), &err).empty());
  EXPECT_EQ(err, "Invalid input parameters\n");
}

TEST(PitchscanSamples, ReadFramesFromThePosition) {
  ScratchDir dir;
  std::string d;
  // Ten 16-bit values make five stereo frames.
  for (std::int16_t v = 0; v < 10; ++v) Put(d, v);
  WriteFile(dir.File("a.wav"), WavBytes(2, 16000, 16, d));
  WavFile wav;
  ASSERT_EQ(wav.Open(dir.File("a.wav"), 0), 0);
  EXPECT_EQ(WavSamplePosition(wav), 0u);
  std::vector<float> out;
  EXPECT_EQ(WavReadSamples(wav, 2, nullptr, out), 0);
  EXPECT_EQ(out.size(), 4u);
  // The position counts single samples, not frames: two stereo frames move it by 4.
  EXPECT_EQ(WavSamplePosition(wav), 4u);
  // The refused read must leave the position alone, since the next one still gets all three
  // remaining frames.
  EXPECT_EQ(WavReadSamples(wav, 4, nullptr, out), 3);  // 3 frames left
  // A lambda converts to the plain function pointer of ByteHook only without captures, and a
  // static can be used without one. It is reset separately because it keeps its value when the
  // test is repeated in one process.
  static int seen;
  seen = 0;
  EXPECT_EQ(WavReadSamples(wav, 3, [](std::uint8_t*, std::size_t n) { seen += static_cast<int>(n); }, out), 0);
  // The hook counts bytes: 3 frames of 2 channels at 2 bytes each.
  EXPECT_EQ(seen, 12);
  EXPECT_EQ(out.back(), 9.0f / 32767.0f);
  WavFile closed;
  EXPECT_EQ(WavReadSamples(closed, 1, nullptr, out), 2);
  EXPECT_EQ(WavSamplePosition(closed), 0u);
}

// Truncated and mutated files end with samples or an empty list, never a
// crash (run under AddressSanitizer too).
TEST(PitchscanSamples, HostileFiles) {
  const std::string seed = WavBytes(2, 22050, 16, Pcm16(Tone(300, 22050, 0.05)));
  // A fixed seed gives the same 300 files on each run, so a failure can be repeated.
  std::mt19937 rng(5);
  ScratchDir dir;
  const std::string path = dir.File("f.wav");
  for (int i = 0; i < 300; ++i) {
    std::string b = seed;
    if (i % 3 == 0) b.resize(rng() % b.size());
    // Up to three bytes change within the first 48, which are the 44-byte header and the first
    // four data bytes. The test for an empty string prevents a remainder by zero after truncation
    // to nothing.
    for (int j = 0; j < 3 && !b.empty(); ++j) b[rng() % std::min<std::size_t>(b.size(), 48)] = static_cast<char>(rng());
    WriteFile(path, b);
    testing::internal::CaptureStderr();
    std::vector<float> x;
    try {
      x = PitchCalc::LoadSamples16k(path);
    } catch (const std::out_of_range& e) {  // a rate the tool refuses
      EXPECT_EQ(std::string(e.what()).rfind("Unsupported sample rate: ", 0), 0u) << e.what();
    }
    // Placed after the try block so that capturing also ends when the rate was refused; the next
    // round could not start a new capture otherwise.
    testing::internal::GetCapturedStderr();
    // Bounds the growth a damaged rate can cause. The lowest accepted rate, 8 kHz, doubles the
    // count, so even one-byte samples stay well under four per file byte.
    ASSERT_LE(x.size(), 4u * seed.size());
  }
}

// ---- the estimator ----

class PitchTrack : public testing::Test {
 protected:
  // Runs before each test, so none inherits a model that another has used. If loading throws, the
  // test fails without running its body.
  void SetUp() override { model_.LoadOrThrow(kRuntime + "/model_v5.onnx", 1, false); }
  StreamingPitchModel model_;
};

TEST_F(PitchTrack, TwoValuesPerWholeChunk) {
  // 650 samples are two whole chunks of 320 and 10 left over, hence 2 x 2 values.
  EXPECT_EQ(PitchCalc::Track(model_, Tone(200, 16000, 650.0 / 16000)).size(), 4u);  // the last 10 samples unused
  EXPECT_EQ(PitchCalc::Track(model_, std::vector<float>(319, 0.1f)).size(), 0u);
  EXPECT_EQ(PitchCalc::Track(model_, std::vector<float>(16000, 0.0f)).size(), 100u);
}

TEST_F(PitchTrack, RatesAndChannelsGiveTheSamePitch) {
  // A stereo file read as one interleaved channel would halve the pitch.
  std::string stereo, mono48;
  for (float v : Tone(220, 48000, 1.0)) {
    Put<std::int16_t>(stereo, static_cast<std::int16_t>(std::lrint(v * 32767)));
    Put<std::int16_t>(stereo, static_cast<std::int16_t>(std::lrint(v * 16383)));
    Put<std::int16_t>(mono48, static_cast<std::int16_t>(std::lrint(v * 32767)));
  }
  const std::string mono16 = Pcm16(Tone(220, 16000, 1.0));
  for (const std::string& bytes : {WavBytes(2, 48000, 16, stereo), WavBytes(1, 48000, 16, mono48),
                                   WavBytes(1, 16000, 16, mono16)}) {
    // The tolerance is one percent, far from the octave error that mistaken channels would cause.
    EXPECT_NEAR(VoicedMedian(PitchCalc::Track(model_, Load(bytes))), 220.0f, 2.2f);
  }
}

// Reference F0: YIN on 40 ms windows every 10 ms, threshold 0.15,
// parabolic interpolation; frames below -40 dBFS RMS are unvoiced.
std::vector<float> ReferenceF0(const std::vector<float>& x) {
  // At 16 kHz the window of 640 samples is 40 ms, and the longest lag of 400 samples corresponds
  // to 40 Hz. The loop needs window and lag together, 1040 samples, to fit into the input.
  constexpr std::size_t W = 640, kMaxLag = 400;
  std::vector<float> f0;
  std::vector<double> d(kMaxLag + 1), cm(kMaxLag + 1);
  for (std::size_t start = 0; start + W + kMaxLag <= x.size(); start += 160) {
    double energy = 0;
    for (std::size_t i = 0; i < W; ++i) energy += x[start + i] * x[start + i];
    if (std::sqrt(energy / W) < 0.01) {
      f0.push_back(0);
      continue;
    }
    double running = 0;
    cm[0] = 1;
    for (std::size_t tau = 1; tau <= kMaxLag; ++tau) {
      double s = 0;
      for (std::size_t i = 0; i < W; ++i) {
        const double e = x[start + i] - x[start + i + tau];
        s += e * e;
      }
      d[tau] = s;
      running += s;
      // Divides the difference by its mean over all lags so far, which keeps small lags near 1 and
      // lets a true period dip towards 0. A constant window has a zero sum and gets 1, meaning no
      // period.
      cm[tau] = running > 0 ? s * static_cast<double>(tau) / running : 1;
    }
    std::size_t tau = 0;
    // The search starts at lag 20 (800 Hz) and takes the first dip under the threshold, walking
    // down to its bottom. Taking the first keeps multiples of the period from winning. The lag
    // stays at 399 or less, so reading its right neighbour below is within bounds.
    for (std::size_t t = 20; t < kMaxLag; ++t) {
      if (cm[t] < 0.15) {
        while (t + 1 < kMaxLag && cm[t + 1] < cm[t]) ++t;
        tau = t;
        break;
      }
    }
    if (!tau) {
      f0.push_back(0);
      continue;
    }
    const double a = cm[tau - 1], b = cm[tau], c = cm[tau + 1];
    const double den = a - 2 * b + c;
    // Offset of the lowest point of a parabola through three neighbours. With 0.10, 0.04 and 0.06
    // around lag 72 it is 0.5 x 0.04 / 0.08 = 0.25, so the pitch is 16000 / 72.25 = 221.5 Hz
    // instead of 222.2.
    const double shift = den != 0 ? 0.5 * (a - c) / den : 0;
    f0.push_back(static_cast<float>(16000.0 / (static_cast<double>(tau) + shift)));
  }
  return f0;
}

TEST_F(PitchTrack, HarmonicTones) {
  std::printf("tone        truth   pitchscan   error\n");
  for (double f : {100.0, 150.0, 220.0, 330.0, 123.4, 261.6}) {
    const float median = VoicedMedian(PitchCalc::Track(model_, Tone(f, 16000, 1.0)));
    std::printf("tone       %6.1f  %9.2f  %+6.2f %%\n", f, median, 100.0 * (median / f - 1));
    EXPECT_NEAR(median, f, 0.03 * f);
  }
  // Unvoiced input: white noise and silence give no pitch.
  std::mt19937 rng(1);
  std::normal_distribution<float> n(0.0f, 0.1f);
  std::vector<float> noise(16000);
  for (float& v : noise) v = n(rng);
  // The median throws only when no value reaches 50 Hz, so a single voiced frame among the 100
  // would fail this test.
  EXPECT_THROW(VoicedMedian(PitchCalc::Track(model_, noise)), std::invalid_argument);
  EXPECT_THROW(VoicedMedian(PitchCalc::Track(model_, std::vector<float>(16000, 0.0f))), std::invalid_argument);
}

// espeak-ng speech with a flat intonation at set pitches, through the whole
// program (22.05 kHz WAV, conversion, model, median) against the reference.
TEST(PitchscanAccuracy, SpeechAtSetPitches) {
  ScratchDir dir;
  const std::string text =
      "<speak><prosody range=\"x-low\">Please call Stella. Ask her to bring these things with her "
      "from the store: six spoons of fresh snow peas and five thick slabs of blue cheese."
      "</prosody></speak>";
  struct Voice {
    const char* voice;
    const char* pitch;
  };
  const Voice voices[] = {{"en-us", "20"}, {"en-us", "50"}, {"en-us", "80"},
                          {"en-us+f3", "20"}, {"en-us+f3", "50"}, {"en-us+f3", "90"}};
  std::printf("voice        -p   truth   pitchscan   error\n");
  for (const Voice& v : voices) {
    const std::string wav = dir.File(std::string(v.voice) + "_" + v.pitch + ".wav");
    // execv does not search PATH, hence the full path. The -m option makes espeak-ng interpret the
    // markup in the text instead of reading it out.
    const Outcome e = RunProgram({"/usr/bin/espeak-ng", "-m", "-v", v.voice, "-p", v.pitch, "-s", "160", "-w", wav, text});
    ASSERT_EQ(e.code, 0) << "espeak-ng: " << e.err;
    const Outcome o = Scan(wav);
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    const double got = std::stod(o.out.substr(o.out.rfind(':') + 1));
    // The reference runs on the tool's own converted samples, so a difference comes from the
    // estimators and not from the resampling. Its zeros for unvoiced frames fall out in the
    // median.
    const double truth = VoicedMedian(ReferenceF0(PitchCalc::LoadSamples16k(wav)));
    std::printf("%-10s  %3s  %6.1f  %9.2f  %+6.2f %%\n", v.voice, v.pitch, truth, got, 100.0 * (got / truth - 1));
    // Three percent is about half a semitone.
    EXPECT_NEAR(got, truth, 0.03 * truth) << v.voice << " -p " << v.pitch;
  }
}

}  // namespace
}  // namespace pitchscan
