// voxclean: noise suppression, the second automatic gain controller and the
// high-pass filter of the audio-processing module, behind one exported class.
// The module's parts run as its own capture path runs them (the suppressor
// always has the high-pass filter in front), except for the gain controller:
// it acts on speech only. A voice detector (the module's classic one; its
// neural detector answers a constant in this library build) opens the gain
// over 30 ms when it hears speech and closes it 250 ms after; in pauses the
// audio keeps the level the suppressor left it, so the gain, fixed part
// included, does not lift the noise.
//
// Threads: a module serves one thread at a time; separate modules are
// independent. The constructor and set_stream_format build everything a
// frame needs (they allocate; set_stream_format also prints). The destructor
// frees, and the vector form of process_stream allocates its result: none of
// these on the audio thread.
//
// process_stream(float*, float*) on the audio thread, from the first frame:
// no allocation, no mutex (the calling thread's operator new, malloc family
// and pthread_mutex_lock are counted in the tests: zero), no I/O, no system
// call. It sets the processor's flush-to-zero and denormals-are-zero flags
// for the call and restores them. The library's own periodic report from
// the gain controller (every 10 s; it would build a string and take the
// library's log mutex) is below the log level voxclean sets at creation.
// Without a processor (a format it cannot run: rates outside 8000-384000 Hz,
// anything but one channel) the input is copied to the output when both
// formats agree, and silence is written when they differ.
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
  // Builds the processor for the configuration. Input and output start as
  // 24000 Hz mono (240 frames per call). Gain-controller settings the module
  // refuses (a negative fixed gain, for one) leave the gain controller off,
  // as do those it cannot run: a noise ceiling below -90 dBFS, or a starting
  // gain that takes a full-scale sample past the float range.
  explicit AudioProcessingModule(PreprocessingParams params);
  ~AudioProcessingModule();
  AudioProcessingModule(const AudioProcessingModule&) = delete;
  AudioProcessingModule& operator=(const AudioProcessingModule&) = delete;

  // Each later call processes rate / 100 frames; rebuilds the processor for
  // the formats and prints "<input frames>, <output frames>\n" to standard
  // output.
  void set_stream_format(int in_rate, int in_channels, int out_rate, int out_channels);

  // One 10 ms frame, mono, from in to out (in is only read; a non-finite
  // sample counts as silence).
  void process_stream(float* in, float* out);
  // The same for a vector; returns a new vector of in's length.
  std::vector<float> process_stream(std::vector<float>& in);

 private:
  struct State;
  State* state_;
};
