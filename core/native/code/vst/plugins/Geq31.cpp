// geq31v: 31-band graphic equaliser on the ISO third-octave centres from
// 20 Hz to 20 kHz. Key i is the gain of band i, 24v-12 dB (0.5 = 0 dB).
// Bell filters (trapezoidal state-variable form, Q of a third octave) in
// series, one chain per channel. Gains glide over about 20 ms; a band at
// 0 dB is left out, so the flat setting passes the signal bit for bit.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "PluginKit.h"
#include "dsp/Filters.h"

namespace qm::vst::kit {
namespace {

namespace dsp = qm::dsp;

// Length of the centre, name and parameter tables and of the band array, which share one index.
// The parameter store behind PluginProcessor is sized for kMaxParams (64), so the count has to
// stay within that.
constexpr int kBands = 31;
constexpr float kCentres[kBands] = {20,   25,   31.5f, 40,   50,   63,   80,    100,  125,  160,  200,
                                    250,  315,  400,   500,  630,  800,  1000,  1250, 1600, 2000, 2500,
                                    3150, 4000, 5000,  6300, 8000, 10000, 12500, 16000, 20000};
// Q of a band one third of an octave wide.
const float kQ = std::sqrt(std::exp2(1.0f / 3.0f)) / (std::exp2(1.0f / 3.0f) - 1.0f);
// Frames between two gain steps. Coefficients are recomputed at most once per band in each
// sub-block; a shorter remainder at the end of a chunk still takes a full glide step.
constexpr int kSubBlock = 32;

constexpr std::array<qmaudio::ParameterDesc, kBands> MakeParams() {
  constexpr const char* kNames[kBands] = {
      "20 Hz",   "25 Hz",   "31.5 Hz", "40 Hz",   "50 Hz",    "63 Hz",    "80 Hz",   "100 Hz",
      "125 Hz",  "160 Hz",  "200 Hz",  "250 Hz",  "315 Hz",   "400 Hz",   "500 Hz",  "630 Hz",
      "800 Hz",  "1 kHz",   "1.25 kHz", "1.6 kHz", "2 kHz",   "2.5 kHz",  "3.15 kHz", "4 kHz",
      "5 kHz",   "6.3 kHz", "8 kHz",   "10 kHz",  "12.5 kHz", "16 kHz",   "20 kHz"};
  std::array<qmaudio::ParameterDesc, kBands> p{};
  // Position i must name the same band as kCentres[i]. The default 0.5 maps to 24 * 0.5 - 12 = 0
  // dB, so a fresh instance is flat.
  for (int i = 0; i < kBands; ++i) p[static_cast<std::size_t>(i)] = FloatParam(kNames[i], "dB", 0.5f);
  return p;
}
constexpr std::array<qmaudio::ParameterDesc, kBands> kParams = MakeParams();

inline float GainDb(float v) { return 24.0f * v - 12.0f; }

class Geq31 final : public PluginProcessor {
 public:
  Geq31() : PluginProcessor("geq31v graphic equaliser", kParams) {}

  bool prepare(const dsp::StreamFormat& format) override {
    if (!format.valid()) return false;
    rate_ = static_cast<float>(format.sampleRate);
    for (auto& b : buf_) b.assign(static_cast<std::size_t>(format.maxBlockFrames), 0.0f);
    // Per sub-block glide of about 20 ms.
    glide_ = 1.0f - std::exp(-static_cast<float>(kSubBlock) / (0.02f * rate_));
    for (int b = 0; b < kBands; ++b) band_[b].currentDb = GainDb(param(b));
    // Runs after rate_ is set, because reset computes the coefficients from it.
    reset();
    return true;
  }

  // Jumps each gain straight to its parameter instead of gliding, and clears the filter memory, so
  // the next block starts settled at the current settings.
  void reset() noexcept override {
    for (int b = 0; b < kBands; ++b) {
      Band& band = band_[b];
      band.currentDb = GainDb(param(b));
      band.coefs = dsp::makeSvf(dsp::SvfType::Bell, kCentres[b], kQ, band.currentDb, rate_);
      for (auto& s : band.state) s.clear();
    }
  }

  // Channel 0 and 1 run through one chain each (a mono block through the
  // first); further channels pass through.
  void process(const float* in, float* out, int frames, int channels) noexcept override {
    // Before prepare the buffers are empty; a block size of 0 would keep the loop below from ever
    // advancing.
    if (!in || !out || frames <= 0 || channels <= 0 || buf_[0].empty()) return;
    const int block = static_cast<int>(buf_[0].size());
    for (int at = 0; at < frames; at += block) {
      const int n = std::min(block, frames - at);
      // Offset in samples, not frames: frame 512 of a stereo block starts at sample 1024.
      const std::size_t offset = static_cast<std::size_t>(at) * static_cast<std::size_t>(channels);
      processChunk(in + offset, out + offset, n, channels);
    }
  }

  void display(int index, float v, char* text, std::size_t size) const override {
    (void)index;
    std::snprintf(text, size, "%+.1f", static_cast<double>(GainDb(v)));
  }

 private:
  void processChunk(const float* in, float* out, int frames, int channels) noexcept {
    dsp::DenormalGuard guard;
    const std::size_t ch = static_cast<std::size_t>(channels);
    const std::size_t chains = std::min<std::size_t>(ch, 2);
    float* l = buf_[0].data();
    float* r = buf_[1].data();
    if (ch == 2) {
      for (int i = 0; i < frames; ++i) {
        l[i] = in[2 * i];
        r[i] = in[2 * i + 1];
      }
    } else {
      for (int i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < chains; ++c) buf_[c][static_cast<std::size_t>(i)] = in[static_cast<std::size_t>(i) * ch + c];
    }
    // Targets are read once per chunk, so a parameter set from another thread during the chunk is
    // picked up at the next one.
    for (int b = 0; b < kBands; ++b) band_[b].targetDb = GainDb(param(b));
    for (int at = 0; at < frames; at += kSubBlock) {
      const int n = std::min(kSubBlock, frames - at);
      for (int b = 0; b < kBands; ++b) {
        Band& band = band_[b];
        if (band.currentDb != band.targetDb) {
          band.currentDb += (band.targetDb - band.currentDb) * glide_;
          // The glide alone only creeps towards its target. Snapping within 0.005 dB ends the
          // recomputation and lets a band reach exactly 0 dB, which the skip below tests for. At
          // 48000 Hz, going from 6 dB to 0 takes about 213 steps, or 142 ms.
          if (std::fabs(band.targetDb - band.currentDb) < 0.005f) band.currentDb = band.targetDb;
          band.coefs = dsp::makeSvf(dsp::SvfType::Bell, kCentres[b], kQ, band.currentDb, rate_);
          // The band is skipped from here on, so its memory would go stale; cleared, it starts
          // from silence when the gain next leaves 0 dB.
          if (band.currentDb == 0.0f)
            for (auto& s : band.state) s.clear();
        }
        // An exact comparison works because 0.5 maps to exactly 0 in float.
        if (band.currentDb == 0.0f) continue;
        // Both channels in one pass: two independent chains overlap.
        float* bl = l + at;
        float* br = r + at;
        dsp::SvfState& sl = band.state[0];
        dsp::SvfState& sr = band.state[1];
        const dsp::SvfCoefs c = band.coefs;
        // Filters in place, so each band takes the output of the band before it.
        for (int i = 0; i < n; ++i) {
          bl[i] = sl.tick(c, bl[i]);
          br[i] = sr.tick(c, br[i]);
        }
      }
    }
    if (ch == 2) {
      for (int i = 0; i < frames; ++i) {
        out[2 * i] = l[i];
        out[2 * i + 1] = r[i];
      }
      return;
    }
    for (int i = 0; i < frames; ++i) {
      const std::size_t k = static_cast<std::size_t>(i) * ch;
      for (std::size_t c = 0; c < chains; ++c) out[k + c] = buf_[c][static_cast<std::size_t>(i)];
      // When in and out are the same buffer, the channels beyond the chains already hold their
      // input.
      if (in != out)
        for (std::size_t c = chains; c < ch; ++c) out[k + c] = in[k + c];
    }
  }

  // coefs belong to currentDb at rate_, so whatever changes either must rebuild them. state holds
  // one filter memory per channel.
  struct Band {
    float currentDb = 0.0f, targetDb = 0.0f;
    dsp::SvfCoefs coefs;
    dsp::SvfState state[2];
  };

  float rate_ = static_cast<float>(dsp::kSampleRate);
  // Share of the remaining distance covered per sub-block: at 48000 Hz, 1 - exp(-32 / 960), about
  // 0.033.
  float glide_ = 1.0f;
  Band band_[kBands];
  // One planar work buffer per chain, sized in prepare; its length is also the chunk size used by
  // process.
  std::vector<float> buf_[2];
};

// Plugin keeps a reference to this record, so it needs static storage.
constexpr PluginInfo kInfo{"geq31v", FourCc('Q', 'm', 'E', 'q'), 1000};

}  // namespace
}  // namespace qm::vst::kit

QM_VST_PLUGIN_ENTRY(qm::vst::kit::kInfo, qm::vst::kit::Geq31)
