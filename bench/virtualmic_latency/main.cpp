// Latency from the engine's feed (IAudioDrive::WritePcm, 20 ms blocks at the
// mixer's pace) to the moment the sound appears in what parec records from
// the virtual microphone, on a private sound server.
//
// Two ways of publishing the capture endpoint are measured:
//   pipe     the driver host's own: module-pipe-source fed by the capture
//            stream (QuillmereVirtualMic --sound-server);
//   nullsink a null sink played by a client at the capture stream's pace,
//            its monitor remapped into a source (the host with
//            --capture-fifo, pacat playing the FIFO into the sink).
// Each trial writes a 20 ms burst into the silence, one a second, and times
// its onset in parec's output (read time less the write time: parec's own
// 10 ms fragment is part of the figure). Prints median, 90th percentile,
// min, max, the first and the last burst's (the driver's ring keeps what a
// late writer makes up for, so a stall raises the latency for good), how
// many of the bursts arrived, and the cost of WritePcm
// per block on the writing thread.
//
//   bench_virtualmic_latency [trials]   (default 30)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "interfaces/AudioDrive.h"
#include "platform/DynamicLibrary.h"

namespace {

using Clock = std::chrono::steady_clock;
using Env = std::vector<std::pair<std::string, std::string>>;

constexpr int kRate = 48000;
constexpr int kBlockFrames = 960;
constexpr int kParecLatencyMs = 10;

// Starts argv with `env` added; stdin and stdout as given (-1: inherited).
pid_t Spawn(const std::vector<std::string>& argv, const Env& env, int in = -1, int out = -1) {
  pid_t pid = fork();
  if (pid == 0) {
    if (in >= 0) dup2(in, 0);
    if (out >= 0) dup2(out, 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int Run(const std::vector<std::string>& argv, const Env& env, std::string* output = nullptr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = Spawn(argv, env, -1, fds[1]);
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

bool WaitFor(const std::function<bool()>& check, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

struct Stats {
  double median = 0, p90 = 0, min = 0, max = 0, first = 0, last = 0;
  int count = 0;
};

Stats Summarise(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  s.first = v.front();
  s.last = v.back();
  std::sort(v.begin(), v.end());
  s.count = static_cast<int>(v.size());
  s.median = v[v.size() / 2];
  s.p90 = v[std::min(v.size() - 1, v.size() * 9 / 10)];
  s.min = v.front();
  s.max = v.back();
  return s;
}

// Feeds `drive` in real time and times each burst's onset in the recording
// read from `fd`.
std::vector<double> Measure(IAudioDrive* drive, int fd, int trials, std::vector<double>* writeUs) {
  std::vector<Clock::time_point> sent;
  std::mutex sentLock;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<float> silence(2 * kBlockFrames, 0.0f), burst(2 * kBlockFrames);
    for (int i = 0; i < kBlockFrames; ++i) {
      burst[2 * i] = burst[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * i / kRate));
    }
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    // 50 blocks (1 s) between bursts, after 1 s of silence to settle.
    for (int block = 0; !done && block < 50 + 50 * trials; ++block) {
      const bool isBurst = block >= 50 && (block - 50) % 50 == 0;
      const auto t = Clock::now();
      drive->WritePcm(isBurst ? burst.data() : silence.data(), 2 * kBlockFrames);
      writeUs->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
      if (isBurst) {
        std::lock_guard<std::mutex> lock(sentLock);
        sent.push_back(t);
      }
      next.tv_nsec += 20000000;
      if (next.tv_nsec >= 1000000000) {
        next.tv_nsec -= 1000000000;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
  });

  std::vector<double> latencies;
  std::vector<std::uint8_t> carry;
  bool inBurst = false;
  int quiet = 0;
  std::size_t onsets = 0;
  const auto end = Clock::now() + std::chrono::milliseconds(1000 + 1000 * trials + 2000);
  std::uint8_t buf[4096];
  while (Clock::now() < end && onsets < static_cast<std::size_t>(trials)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    const auto t = Clock::now();
    carry.insert(carry.end(), buf, buf + n);

    const std::size_t frames = carry.size() / 4;
    for (std::size_t i = 0; i < frames; ++i) {
      std::int16_t left;
      std::memcpy(&left, &carry[i * 4], 2);
      if (!inBurst && std::abs(left) > 4000) {
        inBurst = true;
        // The burst it belongs to: the last one sent before it was read. A
        // path that loses bursts, or lags by more than their spacing, shows
        // as fewer bursts or as latencies near the spacing.
        std::lock_guard<std::mutex> lock(sentLock);
        if (!sent.empty()) {
          auto it = std::upper_bound(sent.begin(), sent.end(), t);
          if (it != sent.begin()) {
            latencies.push_back(std::chrono::duration<double, std::milli>(t - *std::prev(it)).count());
          }
        }
        ++onsets;
      }
      // A burst ends after 50 quiet samples in a row.
      if (inBurst) {
        quiet = std::abs(left) < 200 ? quiet + 1 : 0;
        if (quiet > 50) {
          inBurst = false;
          quiet = 0;
        }
      }
    }
    carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(frames * 4));
  }
  done = true;
  writer.join();
  return latencies;
}

std::string Pactl(const Env& env, std::vector<std::string> args) {
  args.insert(args.begin(), "pactl");
  std::string out;
  Run(args, env, &out);
  return out;
}

pid_t StartParec(const Env& env, const std::string& source, int* fd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = Spawn({"parec", "-d", source, "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                     "--latency-msec=" + std::to_string(kParecLatencyMs)},
                    env, -1, fds[1]);
  close(fds[1]);
  *fd = fds[0];
  return pid;
}

// Waits for the host's "ready" line on `fd`.
bool HostReady(int fd) {
  std::string text;
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.find('\n') != std::string::npos) return text.rfind("ready ", 0) == 0;
  }
  return false;
}

void Print(const char* what, const Stats& s, int trials) {
  std::printf("%-10s latency write -> parec: median %6.1f ms  p90 %6.1f ms  min %6.1f ms  max %6.1f ms"
              "  first %6.1f ms  last %6.1f ms  (%d of %d bursts)\n",
              what, s.median, s.p90, s.min, s.max, s.first, s.last, s.count, trials);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int trials = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/qm-vmic-latency-XXXXXX";
  const char* dirp = mkdtemp(tmpl);
  if (!dirp) return 1;
  const std::string dir = dirp;
  const std::string pa = dir + "/pa";
  if (Run({"bash", QM_TEST_SOUND_SERVER_SCRIPT, "start", pa}, {}) != 0) {
    std::fprintf(stderr, "no private sound server\n");
    return 1;
  }
  const Env env = {{"PULSE_SERVER", "unix:" + pa + "/native"}, {"HOME", pa + "/home"}};
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);

  qm::platform::DynamicLibrary library;
  if (!library.Load(QM_MICCLIENT_LIBRARY)) {
    std::fprintf(stderr, "%s\n", library.Error().c_str());
    return 1;
  }
  auto build = library.Function<BuildImpFunction>(kBuildImpSymbol);
  int result = 0;

  auto runMode = [&](const char* name, bool pipeSource) {
    const std::string runtime = dir + "/rt-" + name;
    mkdir(runtime.c_str(), 0700);
    Env hostEnv = env;
    hostEnv.push_back({"XDG_RUNTIME_DIR", runtime});
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    int hostOut[2];
    if (pipe2(hostOut, O_CLOEXEC) != 0) return;
    pid_t host = -1, player = -1, recorder = -1;
    std::string source;
    const std::string fifo = runtime + "/feed.fifo";
    if (pipeSource) {
      host = Spawn({QM_VIRTUALMIC_EXE, "--sound-server"}, hostEnv, -1, hostOut[1]);
      source = "quillmere_virtual_mic";
    } else {
      mkfifo(fifo.c_str(), 0600);
      Pactl(env, {"load-module", "module-null-sink", "sink_name=qm_vmic_sink", "format=s16le", "rate=48000",
                  "channels=2", "sink_properties=device.description=qm_vmic_sink"});
      Pactl(env, {"load-module", "module-remap-source", "source_name=qm_vmic_remap", "master=qm_vmic_sink.monitor",
                  "source_properties=device.description=qm_vmic_remap"});
      host = Spawn({QM_VIRTUALMIC_EXE, "--capture-fifo", fifo}, hostEnv, -1, hostOut[1]);
      source = "qm_vmic_remap";
    }
    close(hostOut[1]);
    if (!HostReady(hostOut[0])) {
      std::fprintf(stderr, "%s: the driver host did not start\n", name);
      result = 1;
      Stop(host);
      close(hostOut[0]);
      return;
    }
    int fd = -1;
    if (!pipeSource) {
      // A new null sink renders 2 s blocks until a low-latency client has
      // been there for one: the recorder comes first, the player after that.
      recorder = StartParec(env, source, &fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      const int in = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      fcntl(in, F_SETFL, 0);
      player = Spawn({"pacat", "--playback", "-d", "qm_vmic_sink", "--raw", "--format=s16le", "--rate=48000",
                      "--channels=2", "--latency-msec=10"},
                     env, in, -1);
      close(in);
    }
    WaitFor([&] { return Pactl(env, {"list", "sources", "short"}).find(source) != std::string::npos; }, 5000);
    if (recorder < 0) recorder = StartParec(env, source, &fd);
    IAudioDrive* drive = build ? build() : nullptr;
    if (!drive || !drive->IsOpen() || drive->SetFormat(2, kRate) != 0) {
      std::fprintf(stderr, "%s: MicClient did not open the device\n", name);
      result = 1;
    } else {
      // Let the recorder open the stream and the sinks settle.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::vector<double> writeUs;
      Print(name, Summarise(Measure(drive, fd, trials, &writeUs)), trials);
      // What the engine's mixer thread spends in WritePcm per 20 ms block.
      const Stats w = Summarise(writeUs);
      std::printf("%-10s WritePcm, 960 stereo frames at 48 kHz: median %.1f us  p90 %.1f us  max %.1f us"
                  "  = %.3f%% / %.3f%% of the 20 ms block\n",
                  name, w.median, w.p90, w.max, 100.0 * w.median / 20000.0, 100.0 * w.p90 / 20000.0);
      std::fflush(stdout);
    }
    if (drive) drive->Release();
    Stop(recorder);
    if (fd >= 0) close(fd);
    Stop(player);
    Stop(host);
    close(hostOut[0]);
  };
  runMode("pipe", true);
  runMode("nullsink", false);

  Run({"bash", QM_TEST_SOUND_SERVER_SCRIPT, "stop", pa}, {});
  Run({"rm", "-rf", dir}, {});
  return result;
}
