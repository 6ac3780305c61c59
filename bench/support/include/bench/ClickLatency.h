// Click-train latency on a private sound server (tools/test-sound-server.sh):
// a click train is played into "mic-feed" ("Test Microphone" records its
// monitor); two capture streams on the mic-feed monitor and the speaker
// monitor, time-stamped on the monotonic clock with the server's latency
// reports, give each click's arrival before and after whatever carries it
// from the microphone to "speaker" meanwhile. Beside it, one plain libpulse
// hop on the same server: from handing each click to the playback stream on
// "mic-feed" (which asks for the buffer the audio core's playback stream asks
// for) to its arrival on that sink's monitor. Shared by the loop-through
// benchmarks; needs libpulse-simple.
#pragma once

#include <pulse/error.h>
#include <pulse/simple.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "dsp/StreamFormat.h"

extern char** environ;

namespace qmbench::clicks {

inline constexpr int kRate = 48000;
inline constexpr double kClickPeriod = 0.25;   // s
inline constexpr double kSeconds = 8.0;

inline double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

inline int RunScript(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A float stream asking for latencyMs of buffer (playback: tlength; record:
// fragsize). With `likeCore`, a playback stream starts with one block queued
// and is refilled in quarter blocks, as the core's playback stream is.
inline pa_simple* Open(pa_stream_direction_t dir, const char* device, int channels, unsigned latencyMs,
                bool likeCore = false) {
  pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, kRate, std::uint8_t(channels)};
  pa_buffer_attr attr{};
  const std::uint32_t bytes = std::uint32_t(kRate * channels * 4 * latencyMs / 1000);
  attr.maxlength = std::uint32_t(-1);
  attr.tlength = bytes;
  const std::uint32_t block = std::uint32_t(qm::dsp::kBlockFrames * channels * 4);
  attr.prebuf = likeCore ? block : std::uint32_t(-1);
  attr.minreq = likeCore ? block / 4 : std::uint32_t(-1);
  attr.fragsize = bytes;
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "qm-bench", dir, device, "bench", &ss, nullptr, &attr, &err);
  if (!s) std::fprintf(stderr, "pa_simple_new(%s): %s\n", device, pa_strerror(err));
  return s;
}

// A capture stream with a monotonic time for every sample index.
struct Capture {
  pa_simple* s = nullptr;
  std::vector<float> mono;
  std::vector<double> offsets;   // capture time of sample 0, one estimate per read
  std::atomic<bool> stop{false};
  void run() {
    std::vector<float> buf(240);
    while (!stop.load()) {
      int err = 0;
      if (pa_simple_read(s, buf.data(), buf.size() * sizeof(float), &err) < 0) break;
      const double t = Now();
      const pa_usec_t lat = pa_simple_get_latency(s, &err);
      mono.insert(mono.end(), buf.begin(), buf.end());
      // The last sample read was captured `lat` before now.
      offsets.push_back(t - double(lat) * 1e-6 - double(mono.size() - 1) / kRate);
    }
  }
  double base() const {
    std::vector<double> o(offsets.begin() + std::ptrdiff_t(offsets.size() / 10), offsets.end());
    std::nth_element(o.begin(), o.begin() + std::ptrdiff_t(o.size() / 2), o.end());
    return o[o.size() / 2];
  }
  // Onsets of the clicks: first sample above the threshold after a quiet gap.
  std::vector<double> onsets() const {
    std::vector<double> t;
    const double b = base();
    std::size_t quiet = 0;
    for (std::size_t i = 0; i < mono.size(); ++i) {
      if (std::fabs(mono[i]) > 0.1f) {
        if (quiet > std::size_t(kRate / 20)) t.push_back(b + double(i) / kRate);
        quiet = 0;
      } else {
        ++quiet;
      }
    }
    return t;
  }
};

struct Stats {
  double median = 0, mean = 0, min = 0, max = 0;
  std::size_t clicks = 0;
};

// Latencies in ms, the first second (drift control settling) left out.
inline bool Summarise(std::vector<double> lat, Stats* stats) {
  if (lat.size() < 8) return false;
  lat.erase(lat.begin(), lat.begin() + 4);
  std::sort(lat.begin(), lat.end());
  double mean = 0;
  for (double v : lat) mean += v;
  *stats = {lat[lat.size() / 2], mean / double(lat.size()), lat.front(), lat.back(), lat.size()};
  return true;
}

// Each time of `from` paired with the first of `to` after it, in ms.
inline std::vector<double> Pair(const std::vector<double>& from, const std::vector<double>& to) {
  std::vector<double> lat;
  for (double t : from) {
    auto it = std::lower_bound(to.begin(), to.end(), t);
    if (it != to.end() && *it - t < kClickPeriod * 0.8) lat.push_back((*it - t) * 1000.0);
  }
  return lat;
}

// Plays the click train into mic-feed and times each click from the
// mic-feed monitor to the speaker monitor, through whatever carries it
// meanwhile (`loop`), and from its write into the playback stream to the
// mic-feed monitor (`hop`). False when too few clicks came through.
inline bool MeasureClicks(Stats* loop, Stats* hop) {
  Capture ref, out;
  ref.s = Open(PA_STREAM_RECORD, "mic-feed.monitor", 1, 5);
  out.s = Open(PA_STREAM_RECORD, "speaker.monitor", 1, 5);
  pa_simple* inject = Open(PA_STREAM_PLAYBACK, "mic-feed", 1, 90, true);
  if (!ref.s || !out.s || !inject) {
    for (pa_simple* s : {ref.s, out.s, inject})
      if (s) pa_simple_free(s);
    return false;
  }
  std::thread t1([&] { ref.run(); }), t2([&] { out.run(); });

  // The click train: 2 ms bursts of 2 kHz every 250 ms, each handed over
  // once the stream took the period before it.
  std::vector<float> period(std::size_t(kRate * kClickPeriod), 0.0f);
  for (int i = 0; i < kRate / 500; ++i) period[std::size_t(i)] = float(0.8 * std::sin(2 * M_PI * 2000.0 * i / kRate));
  std::vector<double> handed;
  for (int k = 0; k < int(kSeconds / kClickPeriod); ++k) {
    int err = 0;
    handed.push_back(Now());
    pa_simple_write(inject, period.data(), period.size() * sizeof(float), &err);
  }
  int err = 0;
  pa_simple_drain(inject, &err);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ref.stop.store(true);
  out.stop.store(true);
  t1.join();
  t2.join();
  pa_simple_free(inject);
  pa_simple_free(ref.s);
  pa_simple_free(out.s);

  const auto a = ref.onsets();
  if (!Summarise(Pair(a, out.onsets()), loop) || !Summarise(Pair(handed, a), hop)) {
    std::fprintf(stderr, "too few clicks came through (%zu sent)\n", handed.size());
    return false;
  }
  return true;
}

inline void PrintStats(const char* what, const Stats& s) {
  std::printf("%-34s median %5.1f ms, mean %5.1f ms, min %5.1f ms, max %5.1f ms (%zu clicks)\n", what, s.median,
              s.mean, s.min, s.max, s.clicks);
}


}  // namespace qmbench::clicks
