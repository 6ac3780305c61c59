// The exported module over the audio-processing library (built in, hidden).
#include "voxclean/voxclean.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "CaptureChain.h"
#include "rtc_base/logging.h"

namespace {

using Config = webrtc::AudioProcessing::Config;

Config::NoiseSuppression::Level NsLevel(int32_t level) {
  switch (level) {
    case 0: return Config::NoiseSuppression::kLow;
    case 2: return Config::NoiseSuppression::kHigh;
    case 3: return Config::NoiseSuppression::kVeryHigh;
    default: return Config::NoiseSuppression::kModerate;
  }
}

// The settings the capture chain reads, every one written out, so that
// nothing drifts with the library's own defaults.
Config MakeConfig(const PreprocessingParams& p) {
  Config c;
  c.high_pass_filter.enabled = p.high_pass_filter_enable;
  c.high_pass_filter.apply_in_full_band = true;
  c.noise_suppression.enabled = p.ns_enable;
  c.noise_suppression.level = NsLevel(p.ns_level);

  auto& g2 = c.gain_controller2;
  auto& adaptive = g2.adaptive_digital;
  g2.enabled = p.agc2_enable;
  adaptive.enabled = p.agc2_enable;
  adaptive.dry_run = false;
  adaptive.headroom_db = p.agc2_headroom_db;
  adaptive.max_gain_db = p.agc2_max_gain_db;
  adaptive.initial_gain_db = p.agc2_initial_gain_db;
  adaptive.max_gain_change_db_per_second = p.agc2_max_gain_change_db_per_second;
  adaptive.max_output_noise_level_dbfs = p.agc2_max_output_noise_level_dbfs;
  adaptive.adjacent_speech_frames_threshold = 12;
  g2.fixed_digital.gain_db = p.agc2_fixed_digital_gain_db;
  return c;
}

// Samples in one call of a format; none for a rate that has no meaning.
size_t Frames(const webrtc::StreamConfig& c) { return c.sample_rate_hz() > 0 ? c.num_frames() : 0; }

// The library reports at info level, the gain controller every ten seconds
// from the audio thread (a report allocates and locks); keep only trouble.
void QuietLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { rtc::LogMessage::LogToDebug(rtc::LS_WARNING); });
}

}  // namespace

PreprocessingParams::PreprocessingParams()
    : ns_enable(false),
      ns_level(1),
      aux_enable(false),
      aux_mode(3),
      agc2_enable(false),
      agc2_initial_gain_db(15.0f),
      agc2_max_gain_db(30.0f),
      agc2_headroom_db(5.0f),
      agc2_max_gain_change_db_per_second(6.0f),
      agc2_max_output_noise_level_dbfs(-50.0f),
      agc2_fixed_digital_gain_db(10.0f),
      high_pass_filter_enable(false),
      aux_flag(false) {}

PreprocessingParams& PreprocessingParams::operator=(const PreprocessingParams& other) = default;
PreprocessingParams& PreprocessingParams::operator=(PreprocessingParams&& other) = default;

struct AudioProcessingModule::State {
  Config config;
  webrtc::StreamConfig input{24000, 1};
  webrtc::StreamConfig output{24000, 1};
  std::unique_ptr<voxclean::CaptureChain> chain;  // null: the audio passes through
};

AudioProcessingModule::AudioProcessingModule(PreprocessingParams params) : state_(new State) {
  QuietLibraryLog();
  state_->config = MakeConfig(params);
  state_->chain = voxclean::CaptureChain::Build(state_->config, state_->input, state_->output);
}

AudioProcessingModule::~AudioProcessingModule() { delete state_; }

void AudioProcessingModule::set_stream_format(int in_rate, int in_channels, int out_rate,
                                              int out_channels) {
  state_->input = webrtc::StreamConfig(in_rate, in_channels > 0 ? size_t(in_channels) : 0);
  state_->output = webrtc::StreamConfig(out_rate, out_channels > 0 ? size_t(out_channels) : 0);
  state_->chain.reset();
  state_->chain = voxclean::CaptureChain::Build(state_->config, state_->input, state_->output);
  std::printf("%zu, %zu\n", state_->input.num_frames(), state_->output.num_frames());
  std::fflush(stdout);
}

void AudioProcessingModule::process_stream(float* in, float* out) {
  if (!in || !out) return;
  if (state_->chain) {
    state_->chain->Process(in, out);
    return;
  }
  // Nothing to process with: the input comes through where the formats
  // agree, silence where they cannot. One channel is read and written.
  const size_t n = Frames(state_->output);
  if (state_->input == state_->output) {
    if (in != out) std::copy(in, in + n, out);
  } else {
    std::fill(out, out + n, 0.0f);
  }
}

std::vector<float> AudioProcessingModule::process_stream(std::vector<float>& in) {
  std::vector<float> result(in.size(), 0.0f);
  // Both buffers hold in.size() samples; a shorter vector than one frame of
  // either format would be read or written past its end.
  if (in.size() >= Frames(state_->input) && in.size() >= Frames(state_->output))
    process_stream(in.data(), result.data());
  return result;
}
