// Real-time factor of pitchscan: seconds of work per second of audio, for the
// whole program (process start, runtime and model load, file, conversion,
// model) and for the analysis alone (conversion and model runs), beside the
// plain read of the same file (libsndfile) and its resampling to 16 kHz
// (libsoxr) in the same run, and the ratio of each to that reference.
#include <sndfile.h>
#include <soxr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PitchCalc.h"
#include "bench/SameRun.h"

namespace {

using qmbench::Clock;
using qmbench::SecondsSince;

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

// The reference: the file read whole with libsndfile, mixed to mono and
// resampled to the pitch model's 16 kHz with libsoxr (high quality) in one
// call. Returns the number of samples made, 0 on failure.
std::size_t ReadAndResample(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return 0;
  const std::size_t channels = static_cast<std::size_t>(info.channels);
  std::vector<float> frames(static_cast<std::size_t>(info.frames) * channels);
  const sf_count_t got = sf_readf_float(f, frames.data(), info.frames);
  sf_close(f);
  std::vector<float> mono(static_cast<std::size_t>(got));
  for (std::size_t i = 0; i < mono.size(); ++i) {
    float sum = 0;
    for (std::size_t c = 0; c < channels; ++c) sum += frames[i * channels + c];
    mono[i] = sum / static_cast<float>(channels);
  }
  constexpr int kTo = qm::convbridge::StreamingPitchModel::kModelRate;
  const double ratio = static_cast<double>(kTo) / info.samplerate;
  std::vector<float> out(static_cast<std::size_t>(std::ceil(static_cast<double>(mono.size()) * ratio)) + 16);
  std::size_t done = 0;
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  if (soxr_oneshot(info.samplerate, kTo, 1, mono.data(), mono.size(), nullptr, out.data(), out.size(), &done,
                   nullptr, &q, nullptr))
    return 0;
  return done;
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

  qm::convbridge::StreamingPitchModel model;
  model.LoadOrThrow(QM_PITCH_MODEL, 1, false);
  auto analyse = [&] {
    return pitchscan::VoicedMedian(pitchscan::PitchCalc::Track(model, pitchscan::PitchCalc::LoadSamples16k(wav)));
  };
  if (ReadAndResample(wav) == 0) {
    std::fprintf(stderr, "libsndfile or libsoxr failed on %s\n", wav.c_str());
    return 1;
  }
  // Warm-up passes. The reference then repeats within each round until it
  // spans about as long as the analysis, so that both meet the load alike.
  auto t0 = Clock::now();
  analyse();
  const double analysis_once = SecondsSince(t0);
  t0 = Clock::now();
  ReadAndResample(wav);
  const int passes = std::max(1, static_cast<int>(analysis_once / std::max(SecondsSince(t0), 1e-6)));

  // Rounds of the whole program, the analysis alone (conversion to 16 kHz
  // and the chunk loop) and the reference, in turning order; figures are
  // the means of the rounds.
  constexpr std::size_t kRounds = 7;
  bool failed = false;
  float median = 0;
  const std::vector<qmbench::Timing> t = qmbench::TimeInterleaved(
      kRounds, {[&](std::size_t) { failed = failed || RunQuiet({QM_PITCHSCAN, wav}) != 0; },
                [&](std::size_t) { median = analyse(); },
                [&](std::size_t) {
                  for (int k = 0; k < passes; ++k) ReadAndResample(wav);
                }});
  if (failed) {
    std::fprintf(stderr, "pitchscan failed on %s\n", wav.c_str());
    return 1;
  }
  const double program = t[0].wall / kRounds, analysis = t[1].wall / kRounds,
               reference = t[2].wall / kRounds / passes;
  auto ratio = [&](std::size_t task) { return qmbench::Ratio(t[task].cpu, t[2].cpu / passes); };

  std::printf("pitchscan on %.1f s of speech (median %.1f Hz); reference: read (libsndfile) and resample\n", seconds,
              median);
  std::printf("to 16 kHz (libsoxr) of the same file, %d passes a round, %zu rounds, same run;\n", passes, kRounds);
  std::printf("ratio = ours / reference in CPU time (the program's: its process's)\n");
  std::printf("  %-16s %16s %10s %10s\n", "", "real-time factor", "seconds", "ratio");
  std::printf("  %-16s %16.4f %10.3f %10.1f\n", "whole program", program / seconds, program, ratio(0));
  std::printf("  %-16s %16.4f %10.3f %10.1f\n", "analysis alone", analysis / seconds, analysis, ratio(1));
  std::printf("  %-16s %16.5f %10.4f %10s\n", "read + resample", reference / seconds, reference, "1");
  if (!temp_dir.empty()) std::filesystem::remove_all(temp_dir);
  return 0;
}
