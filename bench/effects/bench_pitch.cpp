// Pitch shifters compared on synthetic speech (espeak-ng) and test tones:
// our PitchShifter, Rubber Band (R2 and R3, real-time) and SoundTouch.
// Every shifter runs as it would in the mixer: mono 960-frame blocks in and
// out, output buffered until the first full block is ready.
//
// Figures: cost (processing time / audio time, one thread), added latency
// (envelope cross-correlation, ms), pitch error on voiced speech frames
// (semitones), non-harmonic residue on a harmonic tone (dB), level ripple
// on a steady tone (dB), spectral-envelope distance to the input (dB).
// Each cost on the male speech is measured beside Rubber Band's real-time
// mode and SoundTouch shifting the same speech in the same run, and printed
// with the ratio ours / reference.
#include <sndfile.h>
#include <soxr.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/PitchShifter.h"
#include "bench/PitchMeasure.h"
#include "bench/ReferenceShifters.h"
#include "bench/SameRun.h"

// Handed to posix_spawnp so that espeak-ng runs with this process's environment.
extern char** environ;

namespace {

constexpr int kRate = qm::dsp::kSampleRate;
constexpr int kBlock = qm::dsp::kBlockFrames;
constexpr double kPi = std::numbers::pi;

// ------------------------------------------------------------ shifters
using qmbench::Shifter;
using qmbench::f0At;

class OwnShifter final : public Shifter {
 public:
  // Pitch and formant mode are set before prepare, which fixes the format to mono blocks of kBlock
  // frames; process must be called with that layout.
  OwnShifter(double semis, bool formants) {
    ps_.setPitchSemitones(static_cast<float>(semis));
    ps_.setPreserveFormants(formants);
    ps_.prepare({kRate, kBlock, 1});
  }
  void process(const float* in, float* out, int n) override { ps_.process(in, out, n, 1); }

 private:
  qm::dsp::PitchShifter ps_;
};

// A named factory rather than a shifter: every measurement makes a fresh instance, so no buffered
// audio or phase carries over from one signal or pitch to the next.
struct Variant {
  const char* name;
  std::function<std::unique_ptr<Shifter>(double semis)> make;
};

// ------------------------------------------------------------ signals
std::vector<float> resample(const std::vector<float>& x, double from, double to) {
  // Room for the expected length plus a margin of 16; soxr reports how many samples it really
  // wrote and the vector is cut to that. 960 samples from 48 kHz to 12 kHz get 256 places for
  // about 240 results.
  std::vector<float> y(static_cast<size_t>(std::ceil(static_cast<double>(x.size()) * to / from)) + 16);
  size_t done = 0;
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_oneshot(from, to, 1, x.data(), x.size(), nullptr, y.data(), y.size(), &done, nullptr, &q, nullptr);
  y.resize(done);
  return y;
}

// 16-bit PCM mono WAV, as espeak-ng writes it.
bool readWav(const std::string& path, std::vector<float>* out, int* rate) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> d((std::istreambuf_iterator<char>(f)), {});
  if (d.size() < 44 || std::memcmp(d.data(), "RIFF", 4) != 0) return false;
  // Chunks start after the 12 bytes of "RIFF", the file size and the form type. The loop walks
  // them until it has read a data chunk, so the format chunk must come first for its channel count
  // to apply.
  size_t p = 12;
  int channels = 1;
  while (p + 8 <= d.size()) {
    uint32_t len;
    std::memcpy(&len, &d[p + 4], 4);
    if (std::memcmp(&d[p], "fmt ", 4) == 0) {
      uint16_t ch;
      // The chunk's body starts at p + 8 with a two-byte format tag, which puts the channel count
      // at p + 10 and the sample rate at p + 12.
      std::memcpy(&ch, &d[p + 10], 2);
      std::memcpy(rate, &d[p + 12], 4);
      channels = ch;
    } else if (std::memcmp(&d[p], "data", 4) == 0) {
      // A length larger than what is left of the file is cut to the bytes present, so the sample
      // loop stays inside the buffer.
      len = static_cast<uint32_t>(std::min<size_t>(len, d.size() - p - 8));
      const size_t n = len / 2 / static_cast<size_t>(channels);
      out->resize(n);
      for (size_t i = 0; i < n; ++i) {
        int16_t s;
        // With several channels, only the first sample of each frame is taken.
        std::memcpy(&s, &d[p + 8 + i * 2 * static_cast<size_t>(channels)], 2);
        (*out)[i] = static_cast<float>(s) / 32768.0f;
      }
      return true;
    }
    // RIFF pads chunks to an even length: a body of 5 bytes moves p by 8 + 5 + 1 = 14.
    p += 8 + len + (len & 1);
  }
  return false;
}

std::vector<float> speech(const char* voice, double seconds) {
  static const char* kText =
      "The quick brown fox jumps over the lazy dog. A voice changer must keep speech clear and natural, "
      "whether the speaker talks slowly or quickly. Yesterday we measured how every pitch shifter behaves "
      "on ordinary sentences, on long vowels such as aaah and oooh, and on hissing sounds like sss and shh. "
      "Numbers help too: one, two, three, four, five, six, seven, eight, nine, ten. How are you today? "
      "I am fine, thank you, and the weather outside is bright and sunny.";
  // A writable array, because mkdtemp replaces the X characters in place with the name it made.
  char dir[] = "/tmp/qm-bench-XXXXXX";
  if (!mkdtemp(dir)) return {};
  const std::string wav = std::string(dir) + "/speech.wav";
  std::vector<std::string> args = {"espeak-ng", "-v", voice, "-s", "165", "-w", wav, kText};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until the spawn. The
  // list has to end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  std::vector<float> x;
  int rate = 22050;
  if (posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // The file is read only after a normal exit with status 0. In every other case x stays empty,
    // the temporary files are still removed, and the caller gets an empty vector to test for.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) readWav(wav, &x, &rate);
  }
  unlink(wav.c_str());
  rmdir(dir);
  if (x.empty()) return {};
  auto y = resample(x, rate, kRate);
  // Loop the passage to the length asked for.
  std::vector<float> out;
  while (out.size() < static_cast<size_t>(seconds * kRate)) out.insert(out.end(), y.begin(), y.end());
  out.resize(static_cast<size_t>(seconds * kRate));
  return out;
}

// Sums the harmonics below 8 kHz with amplitudes falling as 1/h; 140 Hz gives 57 of them, the last
// at 7,980 Hz. The phase grows with the square of h, which keeps the harmonics from all peaking at
// the same instant.
std::vector<float> harmonicTone(double f0, double seconds) {
  std::vector<float> x(static_cast<size_t>(seconds * kRate), 0.0f);
  for (int h = 1; h * f0 < 8000.0; ++h)
    for (size_t i = 0; i < x.size(); ++i)
      x[i] += static_cast<float>(0.3 / h * std::sin(2 * kPi * h * f0 * static_cast<double>(i) / kRate + 0.7 * h * h));
  return x;
}

// ------------------------------------------------------------ running
struct Run {
  // As long as the input. Only whole blocks are processed, so a remainder shorter than a block
  // stays zero at the end.
  std::vector<float> out;
  double cost = 0;
  std::vector<double> referenceCosts;   // one per reference, same order
  std::vector<double> referenceRatios;  // ours / each reference, CPU time
};

// Runs s over in, block by block; with references, they shift the same
// blocks interleaved with s in 1 s slices (their output is dropped).
Run run(Shifter& s, const std::vector<float>& in, std::vector<qmbench::NamedShifter>* references = nullptr) {
  Run r;
  r.out.assign(in.size(), 0.0f);
  std::vector<float> scratch(kBlock);
  // At 48 kHz with 960-frame blocks a slice is 50 blocks, that is 1 s of audio.
  const size_t blocks = in.size() / kBlock, perSlice = kRate / kBlock;
  // Feeds one slice to a shifter. Shifters carry state from block to block, so each must receive
  // its slices in rising order. The inner limit stops a shorter last slice at the final whole
  // block.
  auto sliceOf = [&](Shifter& x, bool keep, size_t slice) {
    for (size_t b = slice * perSlice; b < std::min(blocks, (slice + 1) * perSlice); ++b)
      x.process(in.data() + b * kBlock, keep ? r.out.data() + b * kBlock : scratch.data(), kBlock);
  };
  // The shifter under test is task 0 and the references follow in their own order; the loop over
  // the timings below relies on this.
  std::vector<std::function<void(size_t)>> tasks = {[&](size_t slice) { sliceOf(s, true, slice); }};
  if (references)
    for (auto& ref : *references) tasks.push_back([&](size_t slice) { sliceOf(*ref.shifter, false, slice); });
  // The slice count is rounded up so that a partial last slice still runs: 1,500 blocks make 30
  // slices, 1,510 make 31.
  const std::vector<qmbench::Timing> t = qmbench::TimeInterleaved((blocks + perSlice - 1) / perSlice, tasks);
  const double audio = static_cast<double>(in.size()) / kRate;
  r.cost = t[0].wall / audio;
  // Costs come from wall time, ratios from CPU time, so a printed ratio need not equal the
  // quotient of the two printed costs.
  for (size_t k = 1; k < t.size(); ++k) {
    r.referenceCosts.push_back(t[k].wall / audio);
    r.referenceRatios.push_back(qmbench::CpuRatio(t[0], t[k]));
  }
  return r;
}

// ------------------------------------------------------------ measurements
std::vector<double> envelope(const std::vector<float>& x, size_t hop, size_t win) {
  // RMS over windows of win samples, one value every hop samples. Only complete windows count, so
  // a signal shorter than win gives an empty result.
  std::vector<double> e;
  for (size_t i = 0; i + win <= x.size(); i += hop) {
    double s = 0;
    for (size_t k = i; k < i + win; ++k) s += static_cast<double>(x[k]) * x[k];
    e.push_back(std::sqrt(s / static_cast<double>(win)));
  }
  return e;
}

// Delay of out against in, ms, from 1 ms envelopes.
double latencyMs(const std::vector<float>& in, const std::vector<float>& out) {
  // A hop of 48 samples is 1 ms at 48 kHz, so an index difference is directly a delay in ms. The
  // windows are 5 ms long. Envelopes are compared instead of waveforms because the shift changes
  // the waveform but leaves the loudness contour largely in place.
  const auto a = envelope(in, 48, 240), b = envelope(out, 48, 240);
  int best = 0;
  double bestV = -1;
  for (int lag = 0; lag <= 300; ++lag) {
    double s = 0, na = 0, nb = 0;
    for (size_t i = 0; i + static_cast<size_t>(lag) < b.size() && i < a.size(); ++i) {
      s += a[i] * b[i + static_cast<size_t>(lag)];
      na += a[i] * a[i];
      nb += b[i + static_cast<size_t>(lag)] * b[i + static_cast<size_t>(lag)];
    }
    // Dividing by the energies of the overlapping parts keeps long lags, which overlap less,
    // comparable with short ones, and makes the level of the output irrelevant. The small constant
    // prevents a division by zero on silence.
    const double v = s / std::sqrt(na * nb + 1e-30);
    if (v > bestV) { bestV = v; best = lag; }
  }
  return best;
}

// The median and p90 cover only frames within 1 semitone; gross is the percentage of voiced frames
// beyond that. They belong together: if every frame is gross, the median and p90 stay 0. The frame
// count is the number of frames voiced in both signals.
struct PitchStats { double median, p90, gross; int frames; };

PitchStats pitchError(const std::vector<float>& in, const std::vector<float>& out, double semis, double latMs) {
  const auto a = resample(in, kRate, 12000), b = resample(out, kRate, 12000);
  // Both copies are at 12 kHz, 12 samples per ms, so a latency of 50 ms becomes an offset of 600
  // samples into the output.
  const size_t shift = static_cast<size_t>(latMs * 12.0);
  std::vector<double> errs;
  int gross = 0, voiced = 0;
  // Starts 1 s in, past the shifter's start-up, and steps by 10 ms. The 800 samples held back
  // leave f0At material to look at near the end.
  for (size_t s = 12000; s + shift + 800 < b.size(); s += 120) {
    const double fi = f0At(a, s), fo = f0At(b, s + shift);
    if (fi <= 0 || fo <= 0) continue;
    ++voiced;
    // At +5 st an input frame of 120 Hz should come out at 160.2 Hz. If the output reads 80.1 Hz,
    // an octave low, the measured shift is -7 st, the error is 12 and the frame counts as gross.
    const double e = std::fabs(12 * std::log2(fo / fi) - semis);
    if (e > 1.0) ++gross;
    else errs.push_back(e);
  }
  std::sort(errs.begin(), errs.end());
  PitchStats p{};
  p.frames = voiced;
  if (!errs.empty()) {
    p.median = errs[errs.size() / 2];
    p.p90 = errs[errs.size() * 9 / 10];
  }
  p.gross = voiced ? 100.0 * gross / voiced : 0;
  return p;
}

std::vector<std::complex<double>> spectrum(const std::vector<float>& x, size_t from, size_t len) {
  // Plain radix-2 FFT of a Hann-windowed span (len a power of two).
  std::vector<std::complex<double>> a(len);
  // The span must lie inside x: from + len may not exceed its size, and nothing here checks it.
  for (size_t i = 0; i < len; ++i) a[i] = x[from + i] * (0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / static_cast<double>(len)));
  // Reorders the input by bit-reversed index, with j counting in reverse bit order: for len 8 it
  // runs 4, 2, 6, 1, 5, 3, 7. Swapping only when i < j exchanges each pair once; without that test
  // the second visit would undo the first.
  for (size_t i = 1, j = 0; i < len; ++i) {
    size_t bit = len >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Merges transforms of length l / 2 into ones of length l, doubling until the whole span is
  // covered. wn steps through the twiddle factors by repeated multiplication.
  for (size_t l = 2; l <= len; l <<= 1) {
    const auto w = std::polar(1.0, -2 * kPi / static_cast<double>(l));
    for (size_t i = 0; i < len; i += l) {
      std::complex<double> wn = 1;
      for (size_t k = 0; k < l / 2; ++k) {
        const auto u = a[i + k], v = a[i + k + l / 2] * wn;
        a[i + k] = u + v;
        a[i + k + l / 2] = u - v;
        wn *= w;
      }
    }
  }
  return a;
}

// Energy away from the expected harmonics, relative to all, in dB.
double nonHarmonicDb(const std::vector<float>& out, double f0) {
  // 131,072 samples, about 2.7 s from the middle of the signal, give bins of 0.37 Hz. The output
  // must be at least that long; the 4 s tone is, and its middle keeps clear of the start-up.
  const size_t len = 1 << 17;
  const auto s = spectrum(out, out.size() / 2 - len / 2, len);
  const double bin = static_cast<double>(kRate) / len;
  double harm = 0, total = 0;
  for (size_t k = static_cast<size_t>(50 / bin); k < static_cast<size_t>(8000 / bin); ++k) {
    const double e = std::norm(s[k]);
    total += e;
    const double f = static_cast<double>(k) * bin;
    // Each bin is held against its nearest harmonic and counts as harmonic within 8 Hz. For f0 =
    // 176.4 Hz, a bin at 360 Hz is 7.2 Hz from the second harmonic and belongs to it; one at 365
    // Hz is 12.2 Hz away and is residue. Requiring h >= 1 keeps energy near zero frequency out of
    // the harmonics.
    const double h = std::round(f / f0);
    if (h >= 1 && std::fabs(f - h * f0) < 8.0) harm += e;
  }
  return 10 * std::log10(std::max(total - harm, 1e-30) / total);
}

// Peak-to-trough of the 50 ms RMS (5 ms steps) of a steady tone, dB.
double rippleDb(const std::vector<float>& out) {
  // Drops the first second and the last half second, where starting up or running out would pass
  // for ripple. The signal must therefore last longer than 1.55 s, or there is no window to
  // compare. An RMS that moves between 0.34 and 0.36 gives about 0.5 dB.
  const auto e = envelope(std::vector<float>(out.begin() + kRate, out.end() - kRate / 2), 240, 2400);
  const auto [lo, hi] = std::minmax_element(e.begin(), e.end());
  return 20 * std::log10(*hi / std::max(*lo, 1e-12));
}

// Mean distance between cepstrally smoothed log spectra of matching voiced
// frames (46 ms), dB: how well the spectral envelope (formants) is kept.
double envelopeDistanceDb(const std::vector<float>& in, const std::vector<float>& out, double latMs) {
  const size_t len = 2048, lag = static_cast<size_t>(latMs * 48.0);
  auto env = [&](const std::vector<float>& x, size_t at) {
    auto s = spectrum(x, at, len);
    std::vector<std::complex<double>> l(len);
    // The small offset keeps the logarithm finite in empty bins.
    for (size_t k = 0; k < len; ++k) l[k] = std::log(std::abs(s[k]) + 1e-9);
    // Cepstrum by the same FFT (the log spectrum is real and even), liftered.
    std::vector<float> re(len);
    for (size_t k = 0; k < len; ++k) re[k] = static_cast<float>(l[k].real());
    auto c = spectrum(re, 0, len);  // windowed: a smooth lifter of its own
    std::vector<double> e(len / 2);
    for (size_t k = 0; k < len / 2; ++k) {
      std::complex<double> acc = 0;
      // Rebuilds the log spectrum from the first 40 cepstral coefficients. The finest ripple kept
      // is about 48,000 / 39 = 1,230 Hz wide, so the harmonics of a voice, 100 to 300 Hz apart,
      // vanish and the formant shape remains. Coefficients above 0 count twice to stand for their
      // mirror images at the far end of the cepstrum.
      for (size_t q = 0; q < 40; ++q) acc += c[q] * std::polar(1.0, 2 * kPi * static_cast<double>(q * k) / len) * (q ? 2.0 : 1.0);
      // The factor is 20 / ln 10, which turns natural logarithms of amplitude into dB.
      e[k] = acc.real() / len * 8.685889638;
    }
    return e;
  };
  double sum = 0;
  int n = 0;
  // One frame every 0.25 s from 1 s on, until 60 have been counted. Frames skipped as quiet do not
  // use up that number.
  for (size_t at = kRate; at + lag + len < out.size() && n < 60; at += kRate / 4) {
    double energy = 0;
    for (size_t i = at; i < at + len; ++i) energy += static_cast<double>(in[i]) * in[i];
    // A mean power below 1e-4, an RMS of 0.01 or -40 dBFS, is treated as a pause, whose envelope
    // says nothing about formants.
    if (energy / len < 1e-4) continue;
    const auto a = env(in, at), b = env(out, at + lag);
    double d = 0, ma = 0, mb = 0;
    const size_t hi = static_cast<size_t>(5000.0 / kRate * len);
    // Compares bins 2 to 212, roughly 47 Hz to 5 kHz. The mean of each envelope is subtracted
    // before the difference, so an output that is merely 6 dB louder has distance 0.
    for (size_t k = 2; k < hi; ++k) { ma += a[k]; mb += b[k]; }
    ma /= static_cast<double>(hi - 2); mb /= static_cast<double>(hi - 2);
    for (size_t k = 2; k < hi; ++k) d += (a[k] - ma - (b[k] - mb)) * (a[k] - ma - (b[k] - mb));
    sum += std::sqrt(d / static_cast<double>(hi - 2));
    ++n;
  }
  return n ? sum / n : 0;
}


// ------------------------------------------------------------ recorded speech
// Phrases of a game's voice packs (package hedgewars-data), mono at 48 kHz,
// 0.3 s of pause before each (so every phrase starts with an onset), the
// whole scaled to peak at -1 dBFS. The packs' voices are high; played at
// half speed (an octave down) they span adult male voices.
const char* const kVoicePacks = "/usr/share/games/hedgewars/Data/Sounds/voices";

std::vector<float> recordedSpeech(const char* voice) {
  static const char* kPhrases[] = {"Byebye", "Comeonthen", "Coward", "Enemydown", "Firstblood", "Flawless",
                                   "Hello", "Hurry", "Illgetyou", "Incoming", "Reinforcements", "Sameteam",
                                   "Stupid", "Takecover", "Traitor", "Victory", "Watchit", "Yessir"};
  std::vector<float> all;
  for (const char* phrase : kPhrases) {
    const std::string path = std::string(kVoicePacks) + "/" + voice + "/" + phrase + ".ogg";
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) continue;
    std::vector<float> x(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    // Cut to the frames actually decoded, which may be fewer than the header announces.
    x.resize(static_cast<size_t>(sf_readf_float(f, x.data(), info.frames)) * static_cast<size_t>(info.channels));
    sf_close(f);
    std::vector<float> mono(x.size() / static_cast<size_t>(info.channels), 0.0f);
    for (size_t i = 0; i < mono.size(); ++i)
      for (int c = 0; c < info.channels; ++c) mono[i] += x[i * static_cast<size_t>(info.channels) + static_cast<size_t>(c)] / static_cast<float>(info.channels);
    all.insert(all.end(), static_cast<size_t>(0.3 * kRate), 0.0f);
    // Declaring half the true rate plays the phrase at half speed: a 44.1 kHz file is taken as
    // 22.05 kHz, so it lasts twice as long and a 200 Hz voice becomes 100 Hz.
    const auto y = resample(mono, info.samplerate * 0.5, kRate);
    all.insert(all.end(), y.begin(), y.end());
  }
  // Trailing silence gives a delayed output time to bring out the last phrase before the input
  // ends.
  all.insert(all.end(), static_cast<size_t>(0.5 * kRate), 0.0f);
  float p = 0;
  for (float v : all) p = std::max(p, std::fabs(v));
  // A room's noise floor (-60 dB against the peak) under everything, as a
  // microphone gives it; digital silence would hide what happens at onsets.
  uint32_t seed = 12345;
  // The test avoids dividing by a zero peak.
  if (p > 0)
    for (float& v : all) {
      // The fixed seed repeats the same noise on every call, so all shifters get identical input.
      // The top 24 bits, which a float holds exactly, map to -0.5 up to 0.5; scaled by 0.0035 that
      // is an RMS of about 0.001, or -60 dB.
      seed = seed * 1664525u + 1013904223u;
      const float noise = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.0035f;
      v = v * 0.891f / p + noise;
    }
  return all;
}

// Peak over RMS, in dB; a sine gives about 3 dB. A rise after shifting means the energy has been
// gathered into sharper peaks.
double crestDb(const std::vector<float>& x) {
  double p = 0, e = 0;
  for (float v : x) { p = std::max(p, static_cast<double>(std::fabs(v))); e += static_cast<double>(v) * v; }
  return 20 * std::log10(p / std::sqrt(e / static_cast<double>(x.size()) + 1e-30) + 1e-30);
}

// An octave up: energy left at the odd multiples of the input's f0 (the old
// pitch) against the energy at its even multiples (the new harmonics), over
// the input's voiced stretches, 43 ms frames up to 4 kHz, dB.
double oldPitchResidualDb(const std::vector<float>& in, const std::vector<float>& out, double latMs) {
  const auto a = resample(in, kRate, 12000);
  const size_t lag = static_cast<size_t>(latMs * 48.0), len = 2048;
  const double bin = static_cast<double>(kRate) / len;
  double odd = 0, even = 0;
  for (size_t at = 0; at + lag + len < out.size(); at += len / 2) {
    // f0 at the frame's centre, from the 12 kHz copy.
    const size_t c = (at + len / 2) / 4;
    // c is the frame's centre in 12 kHz samples, and the analysis starts 240 samples (20 ms)
    // before it. Earlier centres are skipped because the unsigned subtraction would wrap.
    if (c < 240) continue;
    const double f0 = f0At(a, c - 240);
    if (f0 <= 0) continue;
    const auto s = spectrum(out, at + lag, len);
    // After an octave up, the new harmonics sit at the even multiples of the input's f0. Each band
    // reaches a quarter of f0 to either side, so neighbours stay apart: for 100 Hz, 75 to 125 Hz
    // counts as old pitch and 175 to 225 Hz as new.
    for (int h = 1; h * f0 < 4000.0; ++h) {
      double e = 0;
      const double f = h * f0;
      for (size_t k = static_cast<size_t>(std::max(1.0, (f - 0.25 * f0) / bin)); k <= static_cast<size_t>((f + 0.25 * f0) / bin); ++k)
        e += std::norm(s[k]);
      (h % 2 ? odd : even) += e;
    }
  }
  // Negative values mean the new harmonics dominate. The sums run over all frames before the
  // division, so loud frames weigh more.
  return 10 * std::log10((odd + 1e-30) / (even + 1e-30));
}

double medianF0(const std::vector<float>& x) {
  const auto a = resample(x, kRate, 12000);
  std::vector<double> f;
  for (size_t s = 0; s + 800 < a.size(); s += 120)
    if (const double v = f0At(a, s); v > 0) f.push_back(v);
  if (f.empty()) return 0;
  // Only the middle element is needed, so a partial ordering does. Unvoiced frames were left out
  // above, and with no voiced frame at all the result is 0.
  std::nth_element(f.begin(), f.begin() + static_cast<long>(f.size() / 2), f.end());
  return f[f.size() / 2];
}

void recordedTable(const std::vector<Variant>& variants, const char* only) {
  const char* voices[] = {"British", "Classic", "Default", "Mobster", "Surfer"};
  std::printf("\nrecorded speech (hedgewars-data voice packs at half speed, phrases after 0.3 s of -60 dB noise, peak -1 dBFS)\n");
  std::printf("+12 st: output peak dBFS, crest factor change dB, %% frames an octave low, old pitch residual dB;\n");
  std::printf("-5 st: %% frames off by more than 1 st, %% of voiced frames still voiced\n");
  std::printf("%-24s %-12s | %7s %6s %6s %7s | %6s %6s | %7s\n", "shifter", "voice", "peak", "crest", "oct", "resid",
              "gross", "voiced", "cost");
  for (const auto& v : variants) {
    // A filter given by the caller matches any part of the shifter's name; a null pointer selects
    // all.
    if (only && std::string(v.name).find(only) == std::string::npos) continue;
    for (const char* voice : voices) {
      const auto x = recordedSpeech(voice);
      if (x.empty()) { std::printf("%s: not found under %s\n", voice, kVoicePacks); return; }
      auto up = v.make(12.0);
      const Run u = run(*up, x);
      // Each direction measures its own latency, since the delay may differ with the pitch; the
      // statistics and the residual need the output aligned with the input.
      const double latU = latencyMs(x, u.out);
      const qmbench::ShiftStats su = qmbench::shiftStats(resample(x, kRate, 12000), resample(u.out, kRate, 12000), 12.0, latU);
      auto down = v.make(-5.0);
      const Run d = run(*down, x);
      const double latD = latencyMs(x, d.out);
      const qmbench::ShiftStats sd = qmbench::shiftStats(resample(x, kRate, 12000), resample(d.out, kRate, 12000), -5.0, latD);
      double pk = 0;
      for (float s : u.out) pk = std::max(pk, static_cast<double>(std::fabs(s)));
      char label[32];
      std::snprintf(label, sizeof label, "%s %.0f", voice, medianF0(x));
      std::printf("%-24s %-12s | %7.2f %6.2f %5.2f%% %7.1f | %5.1f%% %5.1f%% | %7.4f\n", v.name, label,
                  20 * std::log10(pk + 1e-30), crestDb(u.out) - crestDb(x), su.octave, oldPitchResidualDb(x, u.out, latU),
                  sd.gross, sd.voiced, (u.cost + d.cost) / 2);
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Variant> variants = {
      {"own phase vocoder", [](double s) { return std::make_unique<OwnShifter>(s, false); }},
      {"own + formants", [](double s) { return std::make_unique<OwnShifter>(s, true); }},
      {"rubberband R2", [](double s) { return std::make_unique<qmbench::RubberBandShifter>(s, false, false, false); }},
      {"rubberband R2 formants", [](double s) { return std::make_unique<qmbench::RubberBandShifter>(s, true, false, false); }},
      {"rubberband R2 short", [](double s) { return std::make_unique<qmbench::RubberBandShifter>(s, false, false, true); }},
      {"rubberband R3", [](double s) { return std::make_unique<qmbench::RubberBandShifter>(s, false, true, false); }},
      {"rubberband R3 formants", [](double s) { return std::make_unique<qmbench::RubberBandShifter>(s, true, true, false); }},
      {"soundtouch", [](double s) { return std::make_unique<qmbench::SoundTouchShifter>(s, false); }},
      {"soundtouch low-latency", [](double s) { return std::make_unique<qmbench::SoundTouchShifter>(s, true); }},
  };
  std::vector<Variant> formantModes;  // and SoundTouch, which has none, for scale
  for (const auto& v : variants)
    if (std::string(v.name).find("formants") != std::string::npos || std::string(v.name) == "soundtouch") formantModes.push_back(v);
  // With "recorded" as first argument only that table is made, optionally limited to shifters
  // whose name contains the second. This path returns before any speech is synthesised, so it does
  // not need espeak-ng.
  if (argc > 1 && std::string(argv[1]) == "recorded") {
    recordedTable(formantModes, argc > 2 ? argv[2] : nullptr);
    return 0;
  }
  const auto male = speech("en", 30.0);
  const auto female = speech("en+f3", 30.0);
  if (male.empty() || female.empty()) {
    std::fprintf(stderr, "espeak-ng did not produce speech\n");
    return 1;
  }
  const auto tone = harmonicTone(140.0, 4.0);
  // 4 s, like the tone, which leaves rippleDb 2.5 s after its trimming.
  std::vector<float> sine(static_cast<size_t>(4 * kRate));
  for (size_t i = 0; i < sine.size(); ++i) sine[i] = static_cast<float>(0.5 * std::sin(2 * kPi * 220.0 * static_cast<double>(i) / kRate));

  std::printf("30 s of espeak-ng speech at 48 kHz, mono 960-frame blocks, one thread.\n");
  std::printf("cost = processing time / audio time; pitch error in semitones over voiced frames (median, 90th pct,\n");
  std::printf("gross > 1 st in %%); residue = energy off the shifted harmonics of a 140 Hz tone at +4 st;\n");
  std::printf("ripple = level ripple (50 ms RMS) of a 220 Hz sine at +0.5 st; envelope = spectral-envelope distance to the input.\n\n");
  std::printf("%-24s %7s %7s | %-24s | %-24s | %8s %7s | %9s %9s\n", "shifter", "cost", "lat ms", "male +5 st: med p90 gross",
              "female -5 st: med p90 gr", "residue", "ripple", "env m +5", "env f -5");
  struct CostRow {
    const char* name;
    double cost;
    std::vector<double> references, ratios;
  };
  std::vector<CostRow> costRows;
  std::vector<const char*> referenceNames;
  for (const auto& v : variants) {
    auto s1 = v.make(5.0);
    // Fresh references for every shifter, at the same +5 st as the male run. Only that run is
    // timed against them; the later runs go without, to keep the benchmark shorter in work per
    // shifter.
    auto references = qmbench::ReferenceShifters(5.0);
    const Run m = run(*s1, male, &references);
    costRows.push_back({v.name, m.cost, m.referenceCosts, m.referenceRatios});
    // The names are taken once, as the order is the same for each shifter. The pointers are used
    // after this vector is gone, so they must refer to storage that outlives it, such as string
    // literals.
    if (referenceNames.empty())
      for (const auto& ref : references) referenceNames.push_back(ref.name);
    const double latM = latencyMs(male, m.out);
    const PitchStats pm = pitchError(male, m.out, 5.0, latM);
    auto s2 = v.make(-5.0);
    const Run f = run(*s2, female);
    const double latF = latencyMs(female, f.out);
    const PitchStats pf = pitchError(female, f.out, -5.0, latF);
    auto s3 = v.make(4.0);
    const Run t = run(*s3, tone);
    auto s4 = v.make(0.5);
    const Run r = run(*s4, sine);
    std::printf("%-24s %7.4f %7.1f | %6.3f %6.3f %6.1f%%      | %6.3f %6.3f %6.1f%%      | %6.1f dB %5.2f dB | %6.2f dB %6.2f dB\n",
                v.name, m.cost, latM, pm.median, pm.p90, pm.gross, pf.median, pf.p90, pf.gross,
                nonHarmonicDb(t.out, 140.0 * std::exp2(4.0 / 12.0)), rippleDb(r.out),
                envelopeDistanceDb(male, m.out, latM), envelopeDistanceDb(female, f.out, latF));
    std::fflush(stdout);
  }
  // The input against itself: the floor of the pitch and envelope measures.
  const PitchStats self = pitchError(male, male, 0.0, 0.0);
  std::printf("%-24s %7s %7s | %6.3f %6.3f %6.1f%%      |\n", "(input vs itself)", "-", "-", self.median, self.p90, self.gross);

  // The costs beside the references' on the same speech, same moments.
  std::printf("\ncost beside the references shifting the same male speech +5 st, interleaved in 1 s slices;\n");
  std::printf("ratio = cost / the reference's, in CPU time\n");
  std::printf("%-24s %7s", "shifter", "cost");
  for (const char* n : referenceNames) std::printf(" | %14s %6s", n, "ratio");
  std::printf("\n");
  for (const CostRow& c : costRows) {
    std::printf("%-24s %7.4f", c.name, c.cost);
    // Column k relies on the costs, the ratios and the header names all following the order of the
    // reference list.
    for (size_t k = 0; k < c.references.size(); ++k) std::printf(" | %14.4f %6.3f", c.references[k], c.ratios[k]);
    std::printf("\n");
  }
  recordedTable(formantModes, nullptr);
  return 0;
}
