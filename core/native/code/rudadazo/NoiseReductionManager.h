// Noise reduction of one player: five noise profiles (0 "none", 1 "normal",
// 2 "vvc", 3 "qrtvc", 4 "b2") from ai_config.json beside the executable (or
// the built-in text), each running the legacy suppressor (webrtc_version 1),
// a voxclean module (2), DeepFilterNet (10) or nothing, then a fixed gain.
//
// Threads: Process runs on the mixer thread: no allocation, no I/O; it takes
// references to existing objects and the legacy suppressor's own mutex (held
// elsewhere only briefly). SetDeepFilterEnabled and the level holder are for
// RPC threads (they may create a DeepFilterNet state and print). Build
// replaces everything without a lock: call it only while no Process runs.
#pragma once

#include "common/EngineResult.h"
#include "deepfilter/deep_filter.h"
#include "voxclean/voxclean.h"
#include "webrtc/WebRtcReduction_v1.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One profile: a voxclean configuration and how the engine uses it.
struct NoiseProfile {
  PreprocessingParams params;
  bool rnnoise_before_webrtc = true;   // read, used by nothing
  bool rnnoise_after_webrtc = false;   // read, used by nothing
  int32_t webrtc_version = 1;
  int32_t fixed_gain_pre = 1;
  int32_t fixed_gain_post = 1;         // read, used by nothing
};

inline constexpr int kNoiseProfileCount = 5;
inline constexpr const char* kNoiseProfileNames[kNoiseProfileCount] = {"none", "normal", "vvc",
                                                                       "qrtvc", "b2"};
extern const char* const DefaultAiConfigText;

// "<executable folder>/ai_config.json".
std::string EngineAiConfigPath();
// The file's lines, each followed by "\n"; nothing when it cannot be opened.
std::optional<std::string> ReadAiConfigText(const std::string& path);
// The five profiles from the file at path, or from the built-in text when
// the file is missing or does not parse (the parser's message is printed).
std::vector<NoiseProfile> LoadNoiseProfiles(const std::string& path);
// Profile `name` of section "webrtc"; a key of the wrong type ends the
// reading there, keeping what was read.
NoiseProfile ParseNoiseProfile(const nlohmann::json& document, const char* name);

// The DeepFilterNet model archive: beside the executable when it is there,
// else the bare name (the working folder).
inline constexpr const char* kDeepFilterModelFile = "DeepFilterNet3_onnx.tar.gz";
std::string DeepFilterModelPath();

// A DeepFilterNet state (null when creation failed) and its frame length.
class MyDeepFilterNet {
 public:
  explicit MyDeepFilterNet(const std::string& model_path = DeepFilterModelPath());
  ~MyDeepFilterNet();
  MyDeepFilterNet(const MyDeepFilterNet&) = delete;
  MyDeepFilterNet& operator=(const MyDeepFilterNet&) = delete;

  DFState* state() const { return state_; }
  size_t frame_length() const { return frame_length_; }

 private:
  DFState* state_ = nullptr;
  size_t frame_length_ = 0;
};

class NoiseReductionManager {
 public:
  static constexpr size_t kBlock = 480;

  explicit NoiseReductionManager(std::string config_path = EngineAiConfigPath());
  ~NoiseReductionManager();
  NoiseReductionManager(const NoiseReductionManager&) = delete;
  NoiseReductionManager& operator=(const NoiseReductionManager&) = delete;

  // Rereads the profiles and rebuilds every module and suppressor (the
  // suppressors for sample_rate; the modules always for 48000 Hz mono), and
  // a new level holder at level 4. Returns 0.
  EngineResultCode Build(int sample_rate);

  // Cleans count samples (whole 480-sample blocks; a shorter tail is copied)
  // with the profile; profiles outside 0..4 copy. in and out may alias.
  void Process(const float* in, float* out, uint32_t count, int32_t profile);

  // Holds a DeepFilterNet exactly when wanted and some profile uses it.
  void SetDeepFilterEnabled(bool wanted);

  // The suppressor that keeps the player's noise-reduction level (no audio
  // passes through it).
  webrtc_v1::CWebRtcReduction& LevelHolder() { return *level_holder_; }

  const std::vector<NoiseProfile>& Profiles() const { return profiles_; }

 private:
  std::string config_path_;
  std::vector<NoiseProfile> profiles_;
  std::vector<std::shared_ptr<AudioProcessingModule>> modules_;
  std::vector<std::shared_ptr<webrtc_v1::CWebRtcReduction>> reductions_;
  std::unique_ptr<webrtc_v1::CWebRtcReduction> level_holder_;
  std::atomic<std::shared_ptr<MyDeepFilterNet>> deep_filter_;
};
