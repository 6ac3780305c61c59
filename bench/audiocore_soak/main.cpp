// Soak of the audio core's playback on a private sound server: a continuous
// 1 kHz tone plays through the mixer to the "speaker" sink for a while, with
// every other core kept busy by stress-ng (started and bounded here); the
// sink's monitor is recorded and searched for gaps (silent stretches of 2 ms
// or more) and breaks (samples off the sine's own recurrence). Printed: gaps,
// breaks, the core's underrun counter, the mixer thread's scheduling, the
// playback stream's latency as the server reports it and the output's queue
// target (System::getOutputLatency) before and after.
//
// Usage: bench_audiocore_soak [seconds=60] [load-workers=cores-1] [rt]
//   load-workers 0: idle. rt: the server's threads run SCHED_FIFO, as a
//   desktop's sound server does (the private one runs at normal priority), so
//   that what remains is the core's own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audiocore/AudioCore.h"
#include "dsp/StreamFormat.h"

using namespace qmaudio;

namespace {

constexpr int kRate = qm::dsp::kSampleRate;
constexpr double kTone = 1000.0;   // whole cycles in one second: the loop is seamless
constexpr float kAmp = 0.5f;

pid_t Start(const std::vector<std::string>& argv, const char* out = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out) posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int e = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return e == 0 ? pid : -1;
}

int Wait(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Run(const std::vector<std::string>& argv, const char* out = nullptr) { return Wait(Start(argv, out)); }

std::string ReadAll(const std::string& path) {
  std::string s;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

std::vector<float> ReadFloats(const std::string& path) {
  std::vector<float> v;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    float buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, sizeof(float), 4096, f)) > 0) v.insert(v.end(), buf, buf + n);
    std::fclose(f);
  }
  return v;
}

bool WriteToneWav(const std::string& path) {
  std::vector<std::int16_t> pcm(kRate);
  for (int i = 0; i < kRate; ++i)
    pcm[std::size_t(i)] = std::int16_t(std::lround(32767.0 * kAmp * std::sin(2.0 * M_PI * kTone * i / kRate)));
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  auto u32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, f); };
  auto u16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, f); };
  const std::uint32_t bytes = std::uint32_t(pcm.size() * 2);
  std::fwrite("RIFF", 1, 4, f), u32(36 + bytes), std::fwrite("WAVEfmt ", 1, 8, f);
  u32(16), u16(1), u16(1), u32(kRate), u32(kRate * 2), u16(2), u16(16);
  std::fwrite("data", 1, 4, f), u32(bytes);
  std::fwrite(pcm.data(), 2, pcm.size(), f);
  return std::fclose(f) == 0;
}

struct Findings {
  int gaps = 0, breaks = 0;
  double longestGapMs = 0.0;
  double seconds = 0.0;
};

// Gaps: >= 2 ms below 1 % of the tone. Breaks: a sample more than 5 % of the
// tone off x[n] = 2cos(w) x[n-1] - x[n-2] (outside gaps), merged over 10 ms.
Findings Analyse(const std::vector<float>& x) {
  Findings f;
  std::size_t begin = 0;
  while (begin < x.size() && std::fabs(x[begin]) < 0.1f * kAmp) ++begin;
  begin += kRate / 2;   // past the start
  const std::size_t end = x.size() > std::size_t(kRate / 2) ? x.size() - kRate / 2 : 0;
  if (begin + 2 >= end) return f;
  f.seconds = double(end - begin) / kRate;
  const float c = float(2.0 * std::cos(2.0 * M_PI * kTone / kRate));
  const std::size_t minGap = std::size_t(kRate * 2 / 1000), merge = std::size_t(kRate / 100);
  std::size_t quiet = 0, lastBreak = 0;
  bool inGap = false;
  for (std::size_t n = begin; n < end; ++n) {
    if (std::fabs(x[n]) < 0.01f * kAmp) {
      if (++quiet == minGap) {
        ++f.gaps;
        inGap = true;
      }
      if (inGap) f.longestGapMs = std::max(f.longestGapMs, 1000.0 * double(quiet) / kRate);
      continue;
    }
    if (inGap) lastBreak = n;   // the edge of a gap is not a break of its own
    quiet = 0;
    inGap = false;
    if (n < begin + 2) continue;
    if (std::fabs(x[n] - (c * x[n - 1] - x[n - 2])) > 0.05f * kAmp && n > lastBreak + merge) {
      ++f.breaks;
      lastBreak = n;
    }
  }
  return f;
}

// "Buffer Latency" and "Sink Latency" of our stream, from pactl (usec).
std::string StreamLatency(const std::string& dir) {
  const std::string out = dir + "/sink-inputs.txt";
  Run({"pactl", "list", "sink-inputs"}, out.c_str());
  const std::string s = ReadAll(out);
  std::string line;
  for (const char* key : {"Buffer Latency: ", "Sink Latency: "}) {
    const std::size_t at = s.find(key);
    if (at == std::string::npos) continue;
    const double us = std::atof(s.c_str() + at + std::strlen(key));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*s %.1f ms  ", int(std::strlen(key) - 1), key, us / 1000.0);
    line += buf;
  }
  return line.empty() ? "unknown" : line;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const int cores = int(std::thread::hardware_concurrency());
  const int workers = argc > 2 ? std::atoi(argv[2]) : std::max(0, cores - 1);
  const bool rtServer = argc > 3 && std::string(argv[3]) == "rt";
  char tmpl[] = "/tmp/qm-bench-soak-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string script = QM_TEST_SOUND_SERVER_SCRIPT;
  if (Run({script, "start", dir}) != 0) {
    std::fprintf(stderr, "could not start the private sound server\n");
    return 1;
  }
  setenv("PULSE_SERVER", ("unix:" + dir + "/native").c_str(), 1);
  if (rtServer && Run({"chrt", "-f", "-a", "-p", "5", std::to_string(std::atoi(ReadAll(dir + "/pid").c_str()))}) != 0)
    std::fprintf(stderr, "could not make the server real-time\n");
  unsetenv("QUILLMERE_AUDIO_TEST_BACKEND");
  const std::string tone = dir + "/tone.wav", raw = dir + "/captured.raw";
  int rc = 1;
  pid_t load = -1, rec = -1;
  [&] {
    if (!WriteToneWav(tone)) return;
    System* sys = nullptr;
    if (System_Create(&sys) != Result::Ok) return;
    sys->setDSPBufferSize(unsigned(qm::dsp::kBlockFrames), 4);
    sys->setSoftwareFormat(kRate, SpeakerMode::Stereo, 2);
    sys->setOutput(OutputType::SoundServer);
    if (sys->init(32, InitNormal, nullptr) != Result::Ok) {
      std::fprintf(stderr, "init failed\n");
      sys->release();
      return;
    }
    Sound* s = nullptr;
    Channel* ch = nullptr;
    if (sys->createSound(tone.c_str(), ModeLoopNormal, nullptr, &s) != Result::Ok ||
        sys->playSound(s, nullptr, false, &ch) != Result::Ok) {
      std::fprintf(stderr, "could not play the tone\n");
      sys->release();
      return;
    }
    rec = Start({"parecord", "--raw", "--format=float32le", "--rate=48000", "--channels=1", "--latency-msec=20",
                 "--device=speaker.monitor", raw});
    if (workers > 0) {
      // Bounded: it ends by itself a little after the soak.
      load = Start({"stress-ng", "--cpu", std::to_string(workers), "--timeout",
                    std::to_string(int(seconds) + 10) + "s", "--quiet"});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    unsigned under0 = 0;
    sys->getUnderruns(&under0);
    Result worst = Result::Ok;
    std::string latency;
    unsigned queuedStart = 0, queuedEnd = 0;
    sys->getOutputLatency(&queuedStart);
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(seconds)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      Result r = sys->update();
      if (r != Result::Ok) worst = r;
      if (latency.empty() && std::chrono::steady_clock::now() - t0 > std::chrono::seconds(2))
        latency = StreamLatency(dir);
    }
    if (load > 0) {
      kill(load, SIGTERM);
      Wait(load);
      load = -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    unsigned under = 0;
    sys->getUnderruns(&under);
    sys->getOutputLatency(&queuedEnd);
    Scheduling how{};
    int prio = 0;
    char text[512] = {};
    sys->getSchedulingInfo(&how, &prio, text, sizeof text);
    kill(rec, SIGINT);
    Wait(rec);
    rec = -1;
    sys->release();

    const Findings f = Analyse(ReadFloats(raw));
    std::printf("audiocore soak: %.0f s of a %g Hz tone to a private sound server, %d load workers on %d cores\n",
                f.seconds, kTone, workers, cores);
    std::printf("mixer thread: %s\n", text);
    std::printf("sound server: %s priority\n", rtServer ? "real-time" : "normal");
    std::printf("playback stream: %s\n", latency.c_str());
    std::printf("output queue target: %u ms at the start, %u ms at the end\n", queuedStart, queuedEnd);
    std::printf("gaps (>= 2 ms silent): %d (longest %.1f ms), breaks: %d, underruns counted: %u (%u in the first 0.5 s)\n",
                f.gaps, f.longestGapMs, f.breaks, under, under0);
    std::printf("update(): %s\n", resultString(worst));
    rc = f.seconds > 0.0 ? 0 : 1;
  }();
  if (load > 0) {
    kill(load, SIGTERM);
    Wait(load);
  }
  if (rec > 0) {
    kill(rec, SIGINT);
    Wait(rec);
  }
  Run({script, "stop", dir});
  return rc;
}
