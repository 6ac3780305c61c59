#include "FakeConvBridge.h"

#include "interfaces/ConvBridge.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// The mutex guards every field except `live`, which is atomic because objects are created and
// released without taking the lock.
struct State {
  std::mutex mutex;
  std::condition_variable released;
  std::vector<std::string> calls;
  bool logging = true;
  std::map<std::string, std::int32_t> answers;
  std::map<std::string, int> delays;
  float gain = 0.5f;
  bool writes = true;
  bool hold = false;
  int process_calls = 0;
  std::vector<std::uint32_t> sizes;
  int factory_mode = 0;
  std::atomic<int> live{0};
};

State& S() {
  static State state;
  return state;
}

// Stream formatting keeps logged numbers short: 0.2f gives "0.2", where std::to_string would give
// "0.200000" and break comparisons with expected log lines.
std::string Num(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// A process that loads the double without linking it (the engine) shows its
// calls to a test through this file, one line each.
void AppendToLogFile(const std::string& line) {
  // The variable is read once, at the first logged call, so setting it later in the process has no
  // effect.
  static const char* const path = std::getenv("QM_FAKE_CONV_BRIDGE_LOG");
  if (!path || !*path) return;
  // The temporary stream closes at the end of the statement, so each line has left this process's
  // buffers before the call goes on.
  std::ofstream(path, std::ios::app) << line << "\n";
}

// Logs the call, sleeps its delay and gives its answer.
std::int32_t Call(const std::string& slot, const std::string& args, std::int32_t fallback = 0) {
  State& s = S();
  int delay = 0;
  std::int32_t answer = fallback;
  {
    // The lock ends before the sleep below, so a delayed slot does not hold up the control
    // functions or other slots.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.logging) {
      s.calls.push_back(slot + "(" + args + ")");
      AppendToLogFile(s.calls.back());
    }
    if (auto it = s.delays.find(slot); it != s.delays.end()) delay = it->second;
    if (auto it = s.answers.find(slot); it != s.answers.end()) answer = it->second;
  }
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return answer;
}

// The destructor is private, so a bridge can be destroyed only through Release, as the interface's
// callers do it.
class FakeBridge final : public IConvBridge64 {
 public:
  FakeBridge() { S().live.fetch_add(1); }

  std::int32_t Reserved1() override { return 0; }
  std::int32_t SetModel(const char* model, const char* hubert, std::uint32_t version, std::uint32_t rate,
                        std::int32_t backend) override {
    // A null path is refused before anything is stored or logged, so such a call leaves no trace
    // in Calls().
    if (!model || !hubert) return -1;
    model_ = model;
    hubert_ = hubert;
    version_ = static_cast<std::int32_t>(version);
    rate_ = static_cast<std::int32_t>(rate);
    return Call("SetModel", model_ + "," + hubert_ + "," + std::to_string(version) + "," + std::to_string(rate) +
                                "," + std::to_string(backend));
  }
  std::int32_t SetPitch(std::int32_t semitones) override { return Call("SetPitch", std::to_string(semitones)); }
  std::int32_t Reserved2() override { return 0; }
  std::int32_t SetF0Method(const char* name) override { return Call("SetF0Method", name ? name : ""); }
  std::int32_t Reserved3() override { return 0; }
  std::int32_t SetBlockTime(float v) override { return Call("SetBlockTime", Num(v)); }
  std::int32_t SetCrossFadeTime(float v) override { return Call("SetCrossFadeTime", Num(v)); }
  std::int32_t SetSolaSearchTime(float v) override { return Call("SetSolaSearchTime", Num(v)); }
  std::int32_t SetDelayTime(float v) override { return Call("SetDelayTime", Num(v)); }
  std::int32_t SetExtraTime(float v) override { return Call("SetExtraTime", Num(v)); }
  std::int32_t SetNoiseScale(float v) override { return Call("SetNoiseScale", Num(v)); }
  std::int32_t SetInputEnhancement(float v) override { return Call("SetInputEnhancement", Num(v)); }
  std::int32_t SetNoiseReduce(std::int32_t v) override { return Call("SetNoiseReduce", std::to_string(v)); }
  std::int32_t SetGpuNo(std::uint32_t v) override { return Call("SetGpuNo", std::to_string(v)); }
  std::int32_t SetCrossFadeWindow(std::uint32_t v) override { return Call("SetCrossFadeWindow", std::to_string(v)); }
  std::int32_t SetSpareLevel(std::int32_t v) override { return Call("SetSpareLevel", std::to_string(v)); }
  std::int32_t EnableVolume(std::int32_t v) override { return Call("EnableVolume", std::to_string(v)); }
  std::int32_t Restart() override { return Call("Restart", ""); }
  std::int32_t GetModelPaths(char* model, std::uint32_t* model_len, char* hubert, std::uint32_t* hubert_len) override {
    // Each length is the buffer's capacity on entry and the path's size on return; no terminator
    // is written. A six-character path needs a length of at least 6 and returns 6. Both are
    // checked before either copy, so a refusal leaves the buffers untouched.
    if (!model || !model_len || !hubert || !hubert_len || *model_len < model_.size() ||
        *hubert_len < hubert_.size()) {
      return -1;
    }
    std::memcpy(model, model_.data(), model_.size());
    std::memcpy(hubert, hubert_.data(), hubert_.size());
    *model_len = static_cast<std::uint32_t>(model_.size());
    *hubert_len = static_cast<std::uint32_t>(hubert_.size());
    return 0;
  }
  std::int32_t GetModelInfo(char* model, std::uint32_t* model_len, char* hubert, std::uint32_t* hubert_len,
                            std::int32_t* version, std::int32_t* rate) override {
    // Logged before the lookup, which overwrites both lengths, so the log shows the capacities the
    // caller passed in.
    Call("GetModelInfo", std::to_string(model_len ? *model_len : 0) + "," +
                             std::to_string(hubert_len ? *hubert_len : 0));
    if (GetModelPaths(model, model_len, hubert, hubert_len) != 0 || !version || !rate) return -1;
    *version = version_;
    *rate = rate_;
    return 0;
  }
  std::int32_t GetPitch(std::int32_t* out) override {
    if (out) *out = 0;
    return 0;
  }
  std::int32_t Reserved4() override { return 0; }
  std::int32_t GetExtraTime(float* out) override {
    if (out) *out = 0;
    return 0;
  }
  std::int32_t Reserved5() override { return 0; }
  std::int32_t GetF0Method(char*, std::uint32_t* len) override {
    if (len) *len = 0;
    return 0;
  }
  std::int32_t GetSpareText(char*, std::uint32_t* len) override {
    if (len) *len = 0;
    return 0;
  }
  bool IsAvailable() override { return true; }
  std::int32_t Start() override { return Call("Start", ""); }
  // -10 is only the fallback; an answer set for "Stop" replaces it.
  std::int32_t Stop() override { return Call("Stop", "", -10); }
  std::int32_t ProcAudioBuffer(std::int32_t channel, std::uint32_t count, const float* in, float* out) override {
    State& s = S();
    // Call takes the same non-recursive mutex, so it must finish before the lock below. The call
    // is therefore logged, and its answer fixed, before any hold begins.
    const std::int32_t answer = Call("ProcAudioBuffer", std::to_string(channel) + "," + std::to_string(count));
    bool writes = true;
    float gain = 0;
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      // Waiting gives up the mutex, so a test can still change settings or release the hold. Gain
      // and the write switch are read after the wakeup, so changes made during the hold apply to
      // this block.
      s.released.wait(lock, [&] { return !s.hold; });
      writes = s.writes;
      gain = s.gain;
    }
    if (!in || !out) return -1;
    // A nonzero scripted answer leaves `out` as the caller had it. Otherwise an input of 0.8 at
    // gain 0.5 comes out as 0.4.
    if (answer == 0 && writes) {
      for (std::uint32_t i = 0; i < count; ++i) out[i] = in[i] * gain;
    }
    // Counted only after the output is written, so a test that sees the count rise knows that the
    // block is done. With logging off the count still grows but the sizes do not.
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.process_calls;
    if (s.logging) s.sizes.push_back(count);
    return answer;
  }
  void Release() override {
    // There is no reference count: one Release ends the object, and the caller must not touch it
    // afterwards.
    Call("Release", "");
    S().live.fetch_sub(1);
    delete this;
  }
  // std::to_string promotes the byte to an integer, so a flag of 1 is logged as "1" and not as a
  // control character.
  std::int32_t SwitchMode(std::uint8_t flag) override { return Call("SwitchMode", std::to_string(flag)); }

 private:
  ~FakeBridge() = default;
  std::string model_;
  std::string hubert_;
  std::int32_t version_ = 0;
  std::int32_t rate_ = 0;
};

}  // namespace

// C linkage and default visibility keep the plain name exported, so a run-time lookup by name
// finds it.
extern "C" __attribute__((visibility("default"))) IConvBridge64* CreateConvBridge() {
  int mode = 0;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    mode = S().factory_mode;
  }
  if (mode == 1) return nullptr;
  if (mode == 2) throw std::runtime_error("fake bridge: factory refused");
  return new FakeBridge;
}

namespace fake_conv {

// `live` is left alone, since it counts objects that still exist; zeroing it would send it
// negative at their release.
void Reset() {
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
    s.logging = true;
    s.answers.clear();
    s.delays.clear();
    s.gain = 0.5f;
    s.writes = true;
    s.hold = false;
    s.process_calls = 0;
    s.sizes.clear();
    s.factory_mode = 0;
  }
  // Clearing `hold` does not wake a waiting ProcAudioBuffer by itself; this does.
  s.released.notify_all();
}

std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().calls;
}
// Clears the log and the block sizes but not the ProcAudioBuffer count, which only Reset returns
// to zero.
void ClearCalls() {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().calls.clear();
  S().sizes.clear();
}
void SetLogging(bool on) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().logging = on;
}
void SetAnswer(const std::string& slot, std::int32_t answer) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().answers[slot] = answer;
}
void SetDelay(const std::string& slot, int ms) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().delays[slot] = ms;
}
void SetGain(float gain) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().gain = gain;
}
void SetWritesOutput(bool writes) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().writes = writes;
}
void HoldProcess(bool hold) {
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().hold = hold;
  }
  // Also harmless when a hold begins: a woken waiter checks `hold` again and goes back to waiting.
  S().released.notify_all();
}
int ProcessCalls() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().process_calls;
}
std::vector<std::uint32_t> ProcessSizes() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().sizes;
}
void SetFactoryMode(int mode) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().factory_mode = mode;
}
int LiveObjects() { return S().live.load(); }

}  // namespace fake_conv
