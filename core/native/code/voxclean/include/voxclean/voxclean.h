// voxclean: noise suppression, the second automatic gain controller and the
// high-pass filter of the audio-processing module, behind one exported class.
//
// Threads: a module serves one thread at a time; separate modules are
// independent. process_stream(float*, float*) is safe on the audio thread:
// no allocation, no I/O, and the only locks it takes are the module's own,
// which no other thread holds while that thread uses it. The constructor,
// the destructor, set_stream_format (it sets the module up for the format,
// allocating, and prints) and the vector form of process_stream (it
// allocates its result) are not.
#pragma once

#include <cstdint>
#include <vector>

#define VOXCLEAN_API __attribute__((visibility("default")))

// The module's configuration. Field order is part of the interface.
struct VOXCLEAN_API PreprocessingParams {
  PreprocessingParams();
  PreprocessingParams(const PreprocessingParams&) = default;
  PreprocessingParams& operator=(const PreprocessingParams& other);
  PreprocessingParams& operator=(PreprocessingParams&& other);

  bool ns_enable;
  int32_t ns_level;  // 0 low, 1 moderate, 2 high, 3 very high
  bool aux_enable;   // carried, never read
  int32_t aux_mode;  // carried, never read
  bool agc2_enable;
  float agc2_initial_gain_db;
  float agc2_max_gain_db;
  float agc2_headroom_db;
  float agc2_max_gain_change_db_per_second;
  float agc2_max_output_noise_level_dbfs;
  float agc2_fixed_digital_gain_db;
  bool high_pass_filter_enable;
  bool aux_flag;     // carried, never read
};

class VOXCLEAN_API AudioProcessingModule {
 public:
  // Builds the processor and applies the configuration. Input and output
  // start as 24000 Hz mono (240 frames per call).
  explicit AudioProcessingModule(PreprocessingParams params);
  ~AudioProcessingModule();
  AudioProcessingModule(const AudioProcessingModule&) = delete;
  AudioProcessingModule& operator=(const AudioProcessingModule&) = delete;

  // Each later call processes rate / 100 frames; prints
  // "<input frames>, <output frames>\n" to standard output.
  void set_stream_format(int in_rate, int in_channels, int out_rate, int out_channels);

  // One 10 ms frame, mono, from in to out (in is only read).
  void process_stream(float* in, float* out);
  // The same for a vector; returns a new vector of in's length.
  std::vector<float> process_stream(std::vector<float>& in);

 private:
  struct State;
  State* state_;
};
