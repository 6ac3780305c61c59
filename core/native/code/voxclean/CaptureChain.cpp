#include "CaptureChain.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "common_audio/include/audio_util.h"
#include "dsp/Finite.h"
#include "modules/audio_processing/include/audio_frame_view.h"
#include "system_wrappers/include/denormal_disabler.h"

namespace voxclean {

namespace {

using Config = webrtc::AudioProcessing::Config;

constexpr int kMinRate = 8000;
// The voice detector's most aggressive mode: steady noise, even loud, is
// not taken for speech.
constexpr int kDetectorMode = 3;
// The detector hears the frame at the gain controller's adaptive gain and
// this much more: enough for quiet speech, which it misses below about
// -30 dBFS, short of the fixed gain, which would lift loud noise into what
// it takes for speech.
constexpr float kDetectorLiftDb = 5.0f;

// Below this noise ceiling the gain controller's own check aborts the
// process.
constexpr float kLowestNoiseCeilingDbfs = -90.0f;

// Settings the gain controller validates but cannot run: a noise ceiling
// under its floor, or a starting gain that takes a full-scale sample past
// the float range (the audio turns to NaN, or the controller aborts).
bool GainRunnable(const Config::GainController2& g) {
  const auto& adaptive = g.adaptive_digital;
  return adaptive.max_output_noise_level_dbfs >= kLowestNoiseCeilingDbfs &&
         std::isfinite(webrtc::DbfsToFloatS16(adaptive.initial_gain_db));
}

bool Supported(const webrtc::StreamConfig& c) {
  return c.num_channels() == 1 && c.sample_rate_hz() >= kMinRate &&
         c.sample_rate_hz() <= int(webrtc::AudioBuffer::kMaxSampleRate);
}

// The rate the parts run at, as the module picks it: the lowest of 16, 32
// and 48 kHz that holds the lower of the two stream rates.
int ProcessingRate(const webrtc::StreamConfig& in, const webrtc::StreamConfig& out) {
  const int least = std::min(in.sample_rate_hz(), out.sample_rate_hz());
  for (int rate : {16000, 32000})
    if (rate >= least) return rate;
  return 48000;
}

// Float samples on the 16-bit scale; a NaN counts as silence.
int16_t ToPcm(float v) {
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  return v == v ? int16_t(v) : 0;
}

webrtc::NsConfig::SuppressionLevel Level(Config::NoiseSuppression::Level level) {
  using L = webrtc::NsConfig::SuppressionLevel;
  switch (level) {
    case Config::NoiseSuppression::kLow: return L::k6dB;
    case Config::NoiseSuppression::kHigh: return L::k18dB;
    case Config::NoiseSuppression::kVeryHigh: return L::k21dB;
    default: return L::k12dB;
  }
}

}  // namespace

float SpeechGate::Next(bool speech) {
  if (speech)
    hold_ = kHoldFrames;
  else if (hold_ > 0)
    --hold_;
  if (hold_ > 0)
    reach_ = std::min(1.0f, reach_ + 1.0f / kOpenFrames);
  else
    reach_ = std::max(0.0f, reach_ - 1.0f / kCloseFrames);
  return reach_;
}

CaptureChain::CaptureChain(const webrtc::StreamConfig& input, const webrtc::StreamConfig& output)
    : input_(input), output_(output) {}

CaptureChain::~CaptureChain() {
  if (detector_) WebRtcVad_Free(detector_);
}

std::unique_ptr<CaptureChain> CaptureChain::Build(const Config& config, const webrtc::StreamConfig& input,
                                                  const webrtc::StreamConfig& output) {
  if (!Supported(input) || !Supported(output)) return nullptr;
  try {
    std::unique_ptr<CaptureChain> c(new CaptureChain(input, output));
    const int rate = ProcessingRate(input, output);
    c->input_copy_.assign(input.num_frames(), 0.0f);
    c->buffer_ = std::make_unique<webrtc::AudioBuffer>(size_t(input.sample_rate_hz()), 1, size_t(rate), 1,
                                                       size_t(output.sample_rate_hz()), 1);
    // The suppressor always has the high-pass filter in front of it, and
    // either of them runs on split bands where the rate has them. (Where the
    // output is 48 kHz and the processing rate lower, the module's own path
    // designs this filter for 48 kHz and runs it at the lower rate; here it
    // is designed for the rate it runs at.)
    const bool suppress = config.noise_suppression.enabled;
    if (config.high_pass_filter.enabled || suppress) {
      c->high_pass_ = std::make_unique<webrtc::HighPassFilter>(rate, 1);
      c->split_ = rate == 32000 || rate == 48000;
    }
    if (suppress) {
      webrtc::NsConfig ns;
      ns.target_level = Level(config.noise_suppression.level);
      c->suppressor_ = std::make_unique<webrtc::NoiseSuppressor>(ns, size_t(rate), 1);
    }
    // Settings the gain controller refuses switch it off, as the module
    // does, and so do those it would accept but cannot run.
    if (config.gain_controller2.enabled && webrtc::GainController2::Validate(config.gain_controller2) &&
        GainRunnable(config.gain_controller2)) {
      // Its own voice detector answers a constant in this library build; it
      // is told what the module's classic detector hears instead.
      c->gain_ = std::make_unique<webrtc::GainController2>(config.gain_controller2, rate, 1,
                                                           /*use_internal_vad=*/false);
      c->detector_ = WebRtcVad_Create();
      c->detector_rate_ = rate;
      c->detector_scale_ =
          std::pow(10.0f, (kDetectorLiftDb - config.gain_controller2.fixed_digital.gain_db) / 20.0f);
      if (!c->detector_ || WebRtcVad_Init(c->detector_) != 0 ||
          WebRtcVad_set_mode(c->detector_, kDetectorMode) != 0 ||
          WebRtcVad_ValidRateAndFrameLength(rate, c->buffer_->num_frames()) != 0 ||
          c->buffer_->num_frames() > kMaxFrame)
        return nullptr;
    }
    return c;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void CaptureChain::Process(const float* in, float* out) {
  webrtc::DenormalDisabler denormals(true);
  // A NaN that reached the parts would make the gain controller abort the
  // process and leave the suppressor's estimates NaN for good.
  const float* src[1] = {qm::dsp::finiteInput(in, input_copy_.data(), input_copy_.size())};
  float* dst[1] = {out};
  buffer_->CopyFrom(src, input_);
  if (high_pass_) high_pass_->Process(buffer_.get(), /*use_split_band_data=*/false);
  if (split_) buffer_->SplitIntoFrequencyBands();
  if (suppressor_) {
    suppressor_->Analyze(*buffer_);
    suppressor_->Process(buffer_.get());
  }
  if (split_) buffer_->MergeFrequencyBands();
  if (gain_) ApplyGainOnSpeech();
  buffer_->CopyTo(output_, dst);
}

// The gain controller runs on every frame, so that its estimates follow the
// signal, but what it applies reaches the output only as far as the gate is
// open: pauses keep the level the suppressor left them. The detector listens
// to the frame as the controller made it, less most of the fixed gain (see
// kDetectorLiftDb); the controller hears the verdict a frame later.
void CaptureChain::ApplyGainOnSpeech() {
  float* x = buffer_->channels()[0];
  const size_t n = buffer_->num_frames();
  std::copy(x, x + n, before_gain_.begin());
  gain_->Process(speech_ ? 1.0f : 0.0f, /*input_volume_changed=*/false, buffer_.get());
  for (size_t i = 0; i < n; ++i) detector_frame_[i] = ToPcm(x[i] * detector_scale_);
  speech_ = WebRtcVad_Process(detector_, detector_rate_, detector_frame_.data(), n) == 1;
  const float from = gate_.reach();
  const float to = gate_.Next(speech_);
  if (from == 1.0f && to == 1.0f) return;
  for (size_t i = 0; i < n; ++i) {
    const float reach = from + (to - from) * float(i + 1) / float(n);
    x[i] = before_gain_[i] + reach * (x[i] - before_gain_[i]);
  }
}

}  // namespace voxclean
