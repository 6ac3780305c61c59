// The exported module over the audio-processing library (built in, hidden).
#include "voxclean/voxclean.h"

#include <cstdio>
#include <mutex>

#include "modules/audio_processing/include/audio_processing.h"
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

// Every field written out, so the configuration does not drift with the
// library's own defaults.
Config MakeConfig(const PreprocessingParams& p) {
  Config c;
  c.pipeline.maximum_internal_processing_rate = 48000;
  c.pipeline.multi_channel_render = false;
  c.pipeline.multi_channel_capture = false;

  c.pre_amplifier.enabled = false;
  c.pre_amplifier.fixed_gain_factor = 1.0f;

  c.capture_level_adjustment.enabled = false;
  c.capture_level_adjustment.pre_gain_factor = 1.0f;
  c.capture_level_adjustment.post_gain_factor = 1.0f;
  c.capture_level_adjustment.analog_mic_gain_emulation.enabled = false;
  c.capture_level_adjustment.analog_mic_gain_emulation.initial_level = 255;

  c.echo_canceller.enabled = false;
  c.echo_canceller.mobile_mode = false;
  c.echo_canceller.export_linear_aec_output = false;
  c.echo_canceller.enforce_high_pass_filtering = true;

  c.transient_suppression.enabled = false;

  auto& g1 = c.gain_controller1;
  g1.enabled = false;
  g1.mode = Config::GainController1::kAdaptiveAnalog;
  g1.target_level_dbfs = 3;
  g1.compression_gain_db = 9;
  g1.enable_limiter = true;
  auto& analog = g1.analog_gain_controller;
  analog.enabled = true;
  analog.startup_min_volume = 0;
  analog.clipped_level_min = 70;
  analog.enable_digital_adaptive = true;
  analog.clipped_level_step = 15;
  analog.clipped_ratio_threshold = 0.1f;
  analog.clipped_wait_frames = 300;
  auto& predictor = analog.clipping_predictor;
  predictor.enabled = false;
  predictor.window_length = 5;
  predictor.reference_window_length = 5;
  predictor.reference_window_delay = 5;
  predictor.clipping_threshold = -1.0f;
  predictor.crest_factor_margin = 3.0f;
  predictor.use_predicted_step = true;

  c.high_pass_filter.enabled = p.high_pass_filter_enable;
  c.high_pass_filter.apply_in_full_band = true;

  c.noise_suppression.enabled = p.ns_enable;
  c.noise_suppression.level = p.ns_enable ? NsLevel(p.ns_level) : Config::NoiseSuppression::kModerate;
  c.noise_suppression.analyze_linear_aec_output_when_available = false;

  auto& g2 = c.gain_controller2;
  auto& adaptive = g2.adaptive_digital;
  if (p.agc2_enable) {
    g2.enabled = true;
    adaptive.enabled = true;
    adaptive.headroom_db = p.agc2_headroom_db;
    adaptive.max_gain_db = p.agc2_max_gain_db;
    adaptive.initial_gain_db = p.agc2_initial_gain_db;
    adaptive.max_gain_change_db_per_second = p.agc2_max_gain_change_db_per_second;
    adaptive.max_output_noise_level_dbfs = p.agc2_max_output_noise_level_dbfs;
    g2.fixed_digital.gain_db = p.agc2_fixed_digital_gain_db;
  } else {
    g2.enabled = false;
    adaptive.enabled = false;
    adaptive.headroom_db = 5.0f;
    adaptive.max_gain_db = 50.0f;
    adaptive.initial_gain_db = 15.0f;
    adaptive.max_gain_change_db_per_second = 6.0f;
    adaptive.max_output_noise_level_dbfs = -50.0f;
    g2.fixed_digital.gain_db = 0.0f;
  }
  return c;
}

// The library logs its configuration at info level; keep only real trouble.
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
  rtc::scoped_refptr<webrtc::AudioProcessing> processor;
  webrtc::StreamConfig input{24000, 1};
  webrtc::StreamConfig output{24000, 1};
  PreprocessingParams params;
};

AudioProcessingModule::AudioProcessingModule(PreprocessingParams params) : state_(new State) {
  QuietLibraryLog();
  state_->params = params;
  state_->processor = webrtc::AudioProcessingBuilder().Create();
  if (state_->processor) state_->processor->ApplyConfig(MakeConfig(params));
}

AudioProcessingModule::~AudioProcessingModule() { delete state_; }

void AudioProcessingModule::set_stream_format(int in_rate, int in_channels, int out_rate,
                                              int out_channels) {
  state_->input = webrtc::StreamConfig(in_rate, in_channels > 0 ? size_t(in_channels) : 0);
  state_->output = webrtc::StreamConfig(out_rate, out_channels > 0 ? size_t(out_channels) : 0);
  // Set up for the format here, so the first process_stream does not.
  if (state_->processor) {
    webrtc::ProcessingConfig formats;
    formats.input_stream() = state_->input;
    formats.output_stream() = state_->output;
    formats.reverse_input_stream() = state_->output;
    formats.reverse_output_stream() = state_->output;
    state_->processor->Initialize(formats);
  }
  std::printf("%zu, %zu\n", state_->input.num_frames(), state_->output.num_frames());
  std::fflush(stdout);
}

void AudioProcessingModule::process_stream(float* in, float* out) {
  // One channel pointer each way: anything but mono would read past them.
  if (!state_->processor || !in || !out || state_->input.num_channels() != 1 ||
      state_->output.num_channels() != 1)
    return;
  const float* src[1] = {in};
  float* dst[1] = {out};
  state_->processor->ProcessStream(src, state_->input, state_->output, dst);
}

std::vector<float> AudioProcessingModule::process_stream(std::vector<float>& in) {
  std::vector<float> result(in.size(), 0.0f);
  // Both buffers hold in.size() samples; a shorter vector than one frame of
  // either format would be read or written past its end.
  if (in.size() >= state_->input.num_frames() && in.size() >= state_->output.num_frames())
    process_stream(in.data(), result.data());
  return result;
}
