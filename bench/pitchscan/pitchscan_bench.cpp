// Real-time factor of pitchscan: seconds of work per second of audio, for the
// whole program (process start, runtime and model load, file, conversion,
// model) and for the analysis alone (conversion and model runs).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PitchCalc.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

int RunQuiet(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 30 s of espeak-ng speech at 22.05 kHz: the synthesised text, repeated and
// cut to length.
bool MakeSpeech(const std::string& path) {
  const std::string raw = path + ".raw.wav";
  const std::string text =
      "The birch canoe slid on the smooth planks. Glue the sheet to the dark blue background. "
      "It is easy to tell the depth of a well. These days a chicken leg is a rare dish. "
      "Rice is often served in round bowls. The juice of lemons makes fine punch.";
  if (RunQuiet({"/usr/bin/espeak-ng", "-v", "en-us", "-s", "160", "-w", raw, text}) != 0) return false;
  qm::convbridge::WavFile in;
  if (in.Open(raw, 0) != 0 || in.header().bits_per_sample != 16 || in.header().channels != 1) return false;
  std::vector<char> data(in.header().data_size);
  in.input().read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.input().gcount()) & ~std::size_t{1});
  std::filesystem::remove(raw);
  if (data.empty()) return false;
  const std::uint32_t rate = in.SampleRate();
  const std::size_t want = static_cast<std::size_t>(rate) * 30;
  qm::convbridge::WavFile out;
  out.SetSampleRate(rate);
  out.SetBitsPerSample(16);
  out.SetChannels(1);
  if (out.Open(path, qm::convbridge::WavFile::kWrite) != 0) return false;
  for (std::size_t done = 0; done < want;) {
    const std::size_t n = std::min(data.size() / 2, want - done);
    out.output().write(data.data(), static_cast<std::streamsize>(2 * n));
    done += n;
  }
  return out.WriteHeader(static_cast<std::uint32_t>(want)) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string wav;
  std::string temp_dir;
  if (argc > 1) {
    wav = argv[1];
  } else {
    std::string t = (std::filesystem::temp_directory_path() / "qm-pitch-bench-XXXXXX").string();
    if (!mkdtemp(t.data())) return 1;
    temp_dir = t;
    wav = temp_dir + "/speech30.wav";
    if (!MakeSpeech(wav)) {
      std::fprintf(stderr, "cannot make the speech file with espeak-ng\n");
      return 1;
    }
  }
  qm::convbridge::WavFile probe;
  if (probe.Open(wav, 0) != 0) return 1;
  const double seconds = static_cast<double>(probe.header().data_size) /
                         (probe.header().bits_per_sample / 8) / probe.header().channels / probe.SampleRate();

  // The whole program, best of 5 runs.
  double best_program = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    if (RunQuiet({QM_PITCHSCAN, wav}) != 0) {
      std::fprintf(stderr, "pitchscan failed on %s\n", wav.c_str());
      return 1;
    }
    best_program = std::min(best_program, Seconds(t0, Clock::now()));
  }

  // The analysis alone: conversion to 16 kHz and the chunk loop.
  qm::convbridge::StreamingPitchModel model;
  model.LoadOrThrow(QM_PITCH_MODEL, 1, false);
  double best_analysis = 1e9;
  float median = 0;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    const std::vector<float> x = pitchscan::PitchCalc::LoadSamples16k(wav);
    median = pitchscan::VoicedMedian(pitchscan::PitchCalc::Track(model, x));
    best_analysis = std::min(best_analysis, Seconds(t0, Clock::now()));
  }

  std::printf("pitchscan on %.1f s of speech (median %.1f Hz)\n", seconds, median);
  std::printf("  whole program   real-time factor %.4f  (%.3f s)\n", best_program / seconds, best_program);
  std::printf("  analysis alone  real-time factor %.4f  (%.3f s)\n", best_analysis / seconds, best_analysis);
  if (!temp_dir.empty()) std::filesystem::remove_all(temp_dir);
  return 0;
}
