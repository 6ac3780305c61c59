/*
 * Loads noise-reduction profiles from JSON, builds the processing objects for each one and runs
 * audio through the profile the caller picks. Control calls assemble a complete ProfileSet, and
 * Publish swaps it in through the atomic current_. Process takes no lock: it counts itself in
 * running_, reads current_ and works on that set until it returns. owned_ keeps the live set
 * alive, while replaced sets go to the Retirer or wait in unused_ until no Process runs. The
 * control_ mutex orders the control calls among themselves. Until the first Build, Process only
 * copies its input.
 */
#include "NoiseReductionManager.h"

#include "platform/Paths.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sys/stat.h>
#include <thread>
#include <utility>

using nlohmann::json;

// LoadNoiseProfiles parses this text when the file cannot be opened or parsed. It must stay valid
// JSON, since a parse error in the fallback would reach the caller. No profile here uses version
// 10, so with these settings SetDeepFilterEnabled creates no filter.
const char* const DefaultAiConfigText = R"({
  "webrtc": {
    "none": {
      "webrtc_version": 1, "ns_enable": false, "agc2_enable": true,
      "high_pass_filter_enable": false, "agc2_fixed_digital_gain_db": 10.0,
      "fixed_gain_pre": 1, "fixed_gain_post": 1,
      "rnnoise_before_webrtc": true, "rnnoise_after_webrtc": false
    },
    "normal": {
      "webrtc_version": 1, "ns_enable": true, "agc2_enable": true,
      "high_pass_filter_enable": true, "agc2_fixed_digital_gain_db": 10.0,
      "fixed_gain_pre": 1, "fixed_gain_post": 1,
      "rnnoise_before_webrtc": true, "rnnoise_after_webrtc": false
    },
    "vvc": {
      "webrtc_version": 1, "ns_enable": true, "agc2_enable": true,
      "high_pass_filter_enable": true, "agc2_fixed_digital_gain_db": 10.0,
      "fixed_gain_pre": 1, "fixed_gain_post": 1,
      "rnnoise_before_webrtc": true, "rnnoise_after_webrtc": false
    },
    "qrtvc": {
      "webrtc_version": 1, "ns_enable": true, "agc2_enable": true,
      "high_pass_filter_enable": true, "agc2_fixed_digital_gain_db": 10.0,
      "fixed_gain_pre": 1, "fixed_gain_post": 1,
      "rnnoise_before_webrtc": true, "rnnoise_after_webrtc": false
    },
    "b2": {
      "webrtc_version": 1, "ns_enable": true, "agc2_enable": true,
      "high_pass_filter_enable": true, "agc2_fixed_digital_gain_db": 10.0,
      "fixed_gain_pre": 1, "fixed_gain_post": 1,
      "rnnoise_before_webrtc": true, "rnnoise_after_webrtc": false
    }
  }
}
)";

namespace {

// Bool keys take JSON booleans only.
void ReadBool(const json& j, bool& field) {
  // A number such as 1 is rejected here, although the number readers accept booleans. The throw
  // ends the reading of the whole profile in ParseNoiseProfile.
  if (!j.is_boolean()) throw json::type_error::create(302, "type must be boolean", &j);
  field = j.get<bool>();
}

// Numbers or booleans (true is 1); a fraction is dropped; values beyond the
// 32-bit range are held at its ends.
void ReadI32(const json& j, int32_t& field) {
  constexpr auto lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  if (j.is_boolean()) {
    field = j.get<bool>() ? 1 : 0;
  } else if (j.is_number_unsigned()) {
    // Tested before is_number_integer, which is true for unsigned values as well: 2^63 read as
    // int64_t would turn negative and end up at lo instead of hi.
    auto v = j.get<uint64_t>();
    field = v > uint64_t(hi) ? hi : int32_t(v);
  } else if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    field = v < lo ? lo : v > hi ? hi : int32_t(v);
  } else if (j.is_number_float()) {
    // Rounds toward zero, so 2.9 gives 2 and -2.9 gives -2. The range check comes before the cast,
    // because converting an out-of-range double to int32_t is undefined.
    double v = std::trunc(j.get<double>());
    field = v < double(lo) ? lo : v > double(hi) ? hi : int32_t(v);
  } else {
    throw json::type_error::create(302, "type must be number", &j);
  }
}

void ReadF32(const json& j, float& field) {
  constexpr double big = std::numeric_limits<float>::max();
  if (j.is_boolean()) {
    field = j.get<bool>() ? 1.0f : 0.0f;
  } else if (j.is_number()) {
    double v = j.get<double>();
    // Held within the finite float range first, as converting a double beyond it is undefined;
    // 1e300 becomes the largest float.
    field = float(v < -big ? -big : v > big ? big : v);
  } else {
    throw json::type_error::create(302, "type must be number", &j);
  }
}

// A missing key leaves the field at its default. A key that is present with null is not missing:
// the reader throws on it.
template <typename T, typename Reader>
void ReadKey(const json& profile, const char* key, T& field, Reader read) {
  auto it = profile.find(key);
  if (it != profile.end()) read(*it, field);
}

}  // namespace

std::string EngineAiConfigPath() {
  return qm::platform::JoinPath(qm::platform::ExecutableDir(), "ai_config.json");
}

// Returns nullopt only when the file cannot be opened. An empty file gives an empty string, which
// then fails to parse in LoadNoiseProfiles and also leads to the built-in text, but with a
// message.
std::optional<std::string> ReadAiConfigText(const std::string& path) {
  std::ifstream file(path);
  if (!file.is_open()) return std::nullopt;
  std::string text, line;
  while (std::getline(file, line)) {
    text += line;
    text += '\n';
  }
  return text;
}

NoiseProfile ParseNoiseProfile(const json& document, const char* name) {
  NoiseProfile p;
  try {
    // The throws in this block do not leave the function; they lead to the catch below, and the
    // caller gets a profile of defaults.
    if (!document.is_object()) throw json::type_error::create(306, "document is not an object", &document);
    const json webrtc = document.value("webrtc", json::object());
    if (!webrtc.is_object()) throw json::type_error::create(306, "\"webrtc\" is not an object", &webrtc);
    auto it = webrtc.find(name);
    if (it == webrtc.end() || !it->is_object()) return p;
    const json& j = *it;
    PreprocessingParams& q = p.params;
    // The order of these reads decides what survives a bad value. If agc2_enable holds a number,
    // ns_enable and ns_level are kept, and everything from agc2_enable down, webrtc_version
    // included, stays at its default.
    ReadKey(j, "ns_enable", q.ns_enable, ReadBool);
    ReadKey(j, "ns_level", q.ns_level, ReadI32);
    ReadKey(j, "agc2_enable", q.agc2_enable, ReadBool);
    ReadKey(j, "agc2_initial_gain_db", q.agc2_initial_gain_db, ReadF32);
    ReadKey(j, "agc2_max_gain_db", q.agc2_max_gain_db, ReadF32);
    ReadKey(j, "agc2_headroom_db", q.agc2_headroom_db, ReadF32);
    ReadKey(j, "agc2_max_gain_change_db_per_second", q.agc2_max_gain_change_db_per_second, ReadF32);
    ReadKey(j, "agc2_max_output_noise_level_dbfs", q.agc2_max_output_noise_level_dbfs, ReadF32);
    ReadKey(j, "agc2_fixed_digital_gain_db", q.agc2_fixed_digital_gain_db, ReadF32);
    ReadKey(j, "high_pass_filter_enable", q.high_pass_filter_enable, ReadBool);
    ReadKey(j, "webrtc_version", p.webrtc_version, ReadI32);
    ReadKey(j, "rnnoise_before_webrtc", p.rnnoise_before_webrtc, ReadBool);
    ReadKey(j, "rnnoise_after_webrtc", p.rnnoise_after_webrtc, ReadBool);
    ReadKey(j, "fixed_gain_pre", p.fixed_gain_pre, ReadI32);
    ReadKey(j, "fixed_gain_post", p.fixed_gain_post, ReadI32);
  } catch (const std::exception&) {
    // The profile keeps what was read before the bad key.
  }
  return p;
}

// The result follows the order of kNoiseProfileNames, and Process uses its profile argument as an
// index into it. Valid JSON of the wrong shape does not bring in the built-in text: the profiles
// then hold NoiseProfile's own defaults.
std::vector<NoiseProfile> LoadNoiseProfiles(const std::string& path) {
  auto text = ReadAiConfigText(path);
  json document;
  try {
    document = json::parse(text ? *text : std::string(DefaultAiConfigText));
  } catch (const std::exception& e) {
    std::printf(" webrt init error: %s\n", e.what());
    std::fflush(stdout);
    // A broken file must not leave the player without its five profiles.
    document = json::parse(DefaultAiConfigText);
  }
  std::vector<NoiseProfile> profiles;
  profiles.reserve(kNoiseProfileCount);
  for (const char* name : kNoiseProfileNames) profiles.push_back(ParseNoiseProfile(document, name));
  return profiles;
}

std::string DeepFilterModelPath() {
  std::string beside = qm::platform::JoinPath(qm::platform::ExecutableDir(), kDeepFilterModelFile);
  struct stat st {};
  if (::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return beside;
  // Without a regular file beside the executable, the bare name is returned, which resolves
  // against the working directory.
  return kDeepFilterModelFile;
}

MyDeepFilterNet::MyDeepFilterNet(const std::string& model_path) {
  state_ = df_create(model_path.c_str(), 13.0f, "info");
  // The object stays usable after a failure: state_ is null, the destructor skips df_free, and
  // Process copies the audio instead of filtering it.
  if (!state_) {
    std::fputs("failed to create df state\n", stderr);
    return;
  }
  frame_length_ = df_get_frame_length(state_);
  static std::atomic<bool> announced{false};
  // The exchange lets only the first successful construction in the process print, even when
  // several threads construct at once.
  if (!announced.exchange(true)) {
    std::printf("Using frame length: %zu\n", frame_length_);
    std::fflush(stdout);
  }
}

MyDeepFilterNet::~MyDeepFilterNet() {
  if (state_) df_free(state_);
}

// Everything Process reads, made whole before it is published and not
// changed afterwards (the modules and suppressors keep their own signal
// state). A DeepFilterNet toggle makes a new set that shares the others'
// objects.
struct NoiseReductionManager::ProfileSet {
  // The three vectors run in parallel: entry i of each belongs to profile i. Process checks its
  // index against profiles alone, so they must have equal lengths.
  std::vector<NoiseProfile> profiles;
  std::vector<std::shared_ptr<AudioProcessingModule>> modules;
  std::vector<std::shared_ptr<webrtc_v1::CWebRtcReduction>> reductions;
  std::shared_ptr<MyDeepFilterNet> deep_filter;  // null while off
};

NoiseReductionManager::NoiseReductionManager(std::string config_path, Retirer retire)
    : config_path_(std::move(config_path)),
      retire_(std::move(retire)),
      level_holder_(std::make_unique<webrtc_v1::CWebRtcReduction>()) {}

NoiseReductionManager::~NoiseReductionManager() {
  current_.store(nullptr);
  // A Process that began before the store ends before anything goes.
  while (running_.load() != 0) std::this_thread::yield();
  std::lock_guard lock(control_);
  unused_.clear();
  owned_.reset();
}

// Call with control_ held. The new pointer is stored before owned_ lets go of the old set, so
// current_ never points to a set without an owner.
void NoiseReductionManager::Publish(std::shared_ptr<ProfileSet> next) {
  current_.store(next.get());
  std::shared_ptr<ProfileSet> old = std::exchange(owned_, std::move(next));
  if (!old) return;
  if (retire_) {
    retire_(std::move(old));
    return;
  }
  // When a Process is still running, the set stays here, and the next Build or
  // SetDeepFilterEnabled tries again.
  unused_.push_back(std::move(old));
  FreeUnused();
}

// Every set in unused_ was unpublished before this load. A Process that may
// have read one counted itself in before reading current_, so it is counted
// here until it ends; none counted means none can still reach them.
void NoiseReductionManager::FreeUnused() {
  if (!unused_.empty() && running_.load() == 0) unused_.clear();
}

EngineResultCode NoiseReductionManager::Build(const qm::dsp::StreamFormat& format) {
  // The file is read and the objects are made before the lock is taken, so other control calls do
  // not wait for this slow part.
  auto set = std::make_shared<ProfileSet>();
  set->profiles = LoadNoiseProfiles(config_path_);
  for (const NoiseProfile& p : set->profiles) {
    auto module = std::make_shared<AudioProcessingModule>(p.params);
    // The modules run on one channel at the fixed engine rate, while the suppressors below are set
    // up for the rate in format.
    module->set_stream_format(qm::dsp::kSampleRate, 1, qm::dsp::kSampleRate, 1);
    set->modules.push_back(std::move(module));
    auto reduction = std::make_shared<webrtc_v1::CWebRtcReduction>();
    reduction->Init(format.sampleRate);
    reduction->SetLevel(p.params.ns_level);
    set->reductions.push_back(std::move(reduction));
  }
  std::lock_guard lock(control_);
  FreeUnused();
  // Read under the lock, so a toggle that finished while the set was being made is not lost.
  // Sharing the object also keeps its loaded model and signal state across a rebuild.
  if (owned_) set->deep_filter = owned_->deep_filter;
  Publish(std::move(set));
  level_holder_->SetLevel(webrtc_v1::CWebRtcReduction::kLevelOff);
  level_holder_->Init(format.sampleRate);
  return 0;
}

// Returns a copy, so the caller can use it without the lock while a Build replaces the set.
std::vector<NoiseProfile> NoiseReductionManager::Profiles() const {
  std::lock_guard lock(control_);
  return owned_ ? owned_->profiles : std::vector<NoiseProfile>{};
}

void NoiseReductionManager::Process(const float* in, float* out, uint32_t count, int32_t profile) noexcept {
  // Counted in before current_ is read, out after the set's last use.
  struct Running {
    std::atomic<uint32_t>& n;
    // Sequentially consistent, like the store in Publish and the load in FreeUnused: either
    // FreeUnused sees this count, or the load of current_ below already sees the new set.
    explicit Running(std::atomic<uint32_t>& c) : n(c) { n.fetch_add(1); }
    ~Running() { n.fetch_sub(1); }
  } running(running_);
  const ProfileSet* set = current_.load();

  auto copy = [](const float* from, float* to, size_t n) {
    if (from != to) std::memmove(to, from, n * sizeof(float));
  };
  // Before the first Build, or with an index outside the profiles, the audio passes through
  // without any gain. In-place calls, where in equals out, need no copy.
  if (!set || profile < 0 || size_t(profile) >= set->profiles.size()) {
    copy(in, out, count);
    return;
  }
  const NoiseProfile& p = set->profiles[size_t(profile)];
  AudioProcessingModule& module = *set->modules[size_t(profile)];
  webrtc_v1::CWebRtcReduction& reduction = *set->reductions[size_t(profile)];
  DFState* df = set->deep_filter ? set->deep_filter->state() : nullptr;
  // A linear factor, not decibels, applied to each block after the switch has filled dst: 2
  // doubles every sample, and 1 skips the loop.
  const float gain = float(p.fixed_gain_pre);

  const size_t blocks = count / kBlock;
  for (size_t b = 0; b < blocks; ++b) {
    const float* src = in + b * kBlock;
    float* dst = out + b * kBlock;
    switch (p.webrtc_version) {
      case 1:
        reduction.Process(src, dst);
        break;
      case 2:
        // The module only reads its input.
        module.process_stream(const_cast<float*>(src), dst);
        break;
      case 10:
        // df is null while the filter is off or when its creation failed; the block then passes
        // unfiltered.
        if (df)
          df_process_frame(df, const_cast<float*>(src), dst);
        else
          copy(src, dst, kBlock);
        break;
      default:
        copy(src, dst, kBlock);
        break;
    }
    if (p.fixed_gain_pre != 1)
      for (size_t i = 0; i < kBlock; ++i) dst[i] *= gain;
  }
  // Callers pass whole blocks; a tail gets the gain only.
  const size_t done = blocks * kBlock;
  copy(in + done, out + done, count - done);
  if (p.fixed_gain_pre != 1)
    for (size_t i = done; i < count; ++i) out[i] *= gain;
}

// Holds a filter only when it is wanted and some profile has version 10. A call before the first
// Build does nothing and is not remembered.
void NoiseReductionManager::SetDeepFilterEnabled(bool wanted) {
  std::lock_guard lock(control_);
  FreeUnused();
  if (!owned_) return;
  bool used = false;
  for (const NoiseProfile& p : owned_->profiles) used = used || p.webrtc_version == 10;
  const bool hold = wanted && used;
  const bool holding = owned_->deep_filter != nullptr;
  // Compares against the object, not its state, so repeating a request neither reloads the model
  // nor resets the signal state.
  if (hold == holding) return;
  auto set = std::make_shared<ProfileSet>(*owned_);
  // The model loads with control_ held, so Build's final step and Profiles wait for it. Process
  // does not, and keeps using the old set until Publish.
  set->deep_filter = hold ? std::make_shared<MyDeepFilterNet>() : nullptr;
  Publish(std::move(set));
}
