// Noise reduction of one player: five noise profiles (0 "none", 1 "normal",
// 2 "vvc", 3 "qrtvc", 4 "b2") from ai_config.json beside the executable (or
// the built-in text), each running the legacy suppressor (webrtc_version 1),
// a voxclean module (2), DeepFilterNet (10) or nothing, then a fixed gain.
//
// Threads: Process runs on the mixer thread (one thread at a time): it takes
// no lock, allocates and frees nothing and does no I/O. It reads one profile
// set (the profiles, their modules and suppressors, the DeepFilterNet state),
// which Build and SetDeepFilterEnabled build whole on a control thread and
// publish through an atomic pointer, also while Process runs. A replaced set
// is handed to the retirer (e.g. the audio system's retire, freed once the
// mixer has left the block that may use it); without one, the manager frees
// it itself on a later Build, SetDeepFilterEnabled or its destruction, once
// it has seen no Process running since the set was replaced. Build,
// SetDeepFilterEnabled, Profiles and the level holder are for control (RPC)
// threads; they may allocate, read files and print.
#pragma once

#include "EngineResult.h"
#include "deepfilter/deep_filter.h"
#include "dsp/StreamFormat.h"
#include "voxclean/voxclean.h"
#include "webrtc/WebRtcReduction_v1.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
  static constexpr size_t kBlock = qm::dsp::kNoiseFrames;

  // Takes a replaced profile set and frees it once no Process can still be
  // reading it, never on the mixer thread: the audio system's retire when
  // Process runs in one of its DSP callbacks.
  using Retirer = std::function<void(std::shared_ptr<void>)>;

  explicit NoiseReductionManager(std::string config_path = EngineAiConfigPath(), Retirer retire = {});
  // No Process may run or start once destruction begins.
  ~NoiseReductionManager();
  NoiseReductionManager(const NoiseReductionManager&) = delete;
  NoiseReductionManager& operator=(const NoiseReductionManager&) = delete;

  // Rereads the profiles and publishes a new set: every module and
  // suppressor new (the suppressors at format.sampleRate, the modules always
  // at the engine rate, mono), the DeepFilterNet state kept. The level holder
  // goes back to level 4. Returns 0.
  EngineResultCode Build(const qm::dsp::StreamFormat& format);
  EngineResultCode Build(int sample_rate) { return Build(qm::dsp::StreamFormat{sample_rate, qm::dsp::kBlockFrames, 1}); }

  // Cleans count samples (whole 480-sample blocks; a shorter tail is copied)
  // with the profile; profiles outside 0..4, or no set built yet, copy. in
  // and out may alias. Mixer thread.
  void Process(const float* in, float* out, uint32_t count, int32_t profile) noexcept;

  // Holds a DeepFilterNet exactly when wanted and some profile uses it
  // (publishing a new set when that changes).
  void SetDeepFilterEnabled(bool wanted);

  // The suppressor that keeps the player's noise-reduction level (no audio
  // passes through it). The same object for the manager's whole life.
  webrtc_v1::CWebRtcReduction& LevelHolder() { return *level_holder_; }

  // The published profiles (a copy).
  std::vector<NoiseProfile> Profiles() const;

 private:
  struct ProfileSet;

  // control_ held. Publishes next and retires the set it replaces.
  void Publish(std::shared_ptr<ProfileSet> next);
  // control_ held. Frees the unpublished sets once no Process is running.
  void FreeUnused();

  const std::string config_path_;
  const Retirer retire_;
  mutable std::mutex control_;  // Build, SetDeepFilterEnabled, Profiles; never Process
  std::shared_ptr<ProfileSet> owned_;                  // the published set (control_)
  std::vector<std::shared_ptr<ProfileSet>> unused_;    // replaced, not yet freed (control_)
  std::atomic<const ProfileSet*> current_{nullptr};    // what Process reads
  std::atomic<uint32_t> running_{0};                   // Process calls in progress
  static_assert(std::atomic<const ProfileSet*>::is_always_lock_free);
  static_assert(std::atomic<uint32_t>::is_always_lock_free);
  const std::unique_ptr<webrtc_v1::CWebRtcReduction> level_holder_;
};
