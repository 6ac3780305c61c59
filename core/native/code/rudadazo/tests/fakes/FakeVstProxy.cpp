/*
 * Every proxy object and every fake_vst control works on one process-wide State, so a test can
 * script and observe an engine that holds its own proxy pointer. Objects carry no data of their
 * own. Most slots pass through Call, which logs, looks up the scripted delay and answer by slot
 * name, and sleeps after unlocking. ProcAudioBuffer does its own lookups, stays out of the log and
 * can be parked until HoldProcess(false) or Reset wakes it. The mutex is not recursive, so a
 * method must not hold it while it calls Call or IsAliveNow.
 */
#include "FakeVstProxy.h"

#include "interfaces/VstProxy.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

// The mutex guards the plain fields. Only live is atomic, because constructors and destructors
// change it without the lock.
struct State {
  // A process that loads the library at run time (the engine) has no
  // controls: QM_FAKE_VST_START_ANSWER scripts start()'s answer there.
  State() {
    // Read once, when State is built, so Reset drops this answer too. With the value -3, start()
    // returns -3 and revives nothing; text without a number gives 0, the normal answer.
    if (const char* answer = std::getenv("QM_FAKE_VST_START_ANSWER")) answers["start"] = std::atoi(answer);
  }
  std::mutex mutex;
  std::condition_variable released;
  std::vector<std::string> calls;
  bool logging = true;
  // Keyed by the bare method name, such as "start". A name that matches no slot is stored but
  // changes nothing.
  std::map<std::string, std::int32_t> answers;
  std::map<std::string, int> delays;
  bool alive = true;
  bool start_revives = true;
  float gain = 0.5f;
  bool hold = false;
  // Counts exchanges that passed the argument checks and ran to their end, failed ones included.
  int process_calls = 0;
  std::vector<char> last_voice;
  int factory_mode = 0;
  // Reset leaves this alone, since objects may still be alive at that moment.
  std::atomic<int> live{0};
};

// A function-local static is built on first use, and C++ makes that thread-safe, so the factory
// and the controls may come in any order.
State& S() {
  static State state;
  return state;
}

std::int32_t Call(const std::string& slot, const std::string& args, std::int32_t fallback = 0) {
  State& s = S();
  int delay = 0;
  std::int32_t answer = fallback;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Logged before the delay, so a test can see a call that is still sleeping.
    if (s.logging) s.calls.push_back(slot + "(" + args + ")");
    if (auto it = s.delays.find(slot); it != s.delays.end()) delay = it->second;
    if (auto it = s.answers.find(slot); it != s.answers.end()) answer = it->second;
  }
  // Sleeps without the mutex; otherwise a slow slot would block the controls and every other slot.
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return answer;
}

bool IsAliveNow() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().alive;
}

class FakeProxy final : public IVstProxy {
 public:
  FakeProxy() { S().live.fetch_add(1); }
  ~FakeProxy() override { S().live.fetch_sub(1); }

  std::int32_t setServer(const char* ip, int port, std::uint32_t which) override {
    // Only the low 16 bits of the port count: 65536 & 0xFFFF is 0 and is refused like port 0.
    // Refused calls return before Call, so they leave no log entry.
    if (!ip || (port & 0xFFFF) == 0) return -1;
    if (which > 1) return -2;
    return Call("setServer", std::string(ip) + "," + std::to_string(port) + "," + std::to_string(which));
  }
  std::int32_t addVst(const VstInfo* info) override {
    if (!info) return -1;
    std::ostringstream args;
    // strnlen stops at the array's end when the name fills it without a terminator.
    args << info->type << "," << std::string(info->name, strnlen(info->name, sizeof info->name)) << ",[";
    for (std::uint32_t i = 0; i < info->count && i < VstInfo::kMaxParams; ++i) {
      // The value is printed as a float whatever its kind, and a kind other than 2 is appended:
      // index 1 with 0.5 logs "1:0.5" for kind 2 and "1:0.5k1" for kind 1.
      args << (i ? " " : "") << info->params[i].index << ":" << info->params[i].value.f;
      if (info->params[i].kind != 2) args << "k" << info->params[i].kind;
    }
    args << "]";
    return Call("addVst", args.str());
  }
  std::int32_t removeVst(std::uint32_t type) override { return Call("removeVst", std::to_string(type)); }
  std::int32_t enableVst(std::uint32_t type, bool enabled) override {
    return Call("enableVst", std::to_string(type) + "," + (enabled ? "1" : "0"));
  }
  std::int32_t setParam(std::uint32_t type, std::int32_t index, float value) override {
    std::ostringstream args;
    args << type << "," << index << "," << value;
    return Call("setParam", args.str());
  }
  std::int32_t moveVstToHead(std::int32_t type) override { return Call("moveVstToHead", std::to_string(type)); }
  std::int32_t setVoice(const char* data, int size) override {
    {
      // The bytes are kept even when the scripted answer is a failure. The lock ends before Call,
      // which takes the same mutex.
      std::lock_guard<std::mutex> lock(S().mutex);
      S().last_voice.assign(data, data + (size > 0 ? size : 0));
    }
    return Call("setVoice", std::to_string(size));
  }
  std::int32_t clearVoice() override { return Call("clearVoice", ""); }
  std::int32_t getVstInfo(std::uint32_t, VstInfo*) override { return -1; }
  std::int32_t getVstParam(std::uint32_t, std::int32_t, float*) override { return -1; }
  bool isAlive() override {
    // The flag is read after Call, so a SetAlive during a scripted delay still shows. A non-zero
    // answer means false even while the service is alive.
    const std::int32_t answer = Call("isAlive", "");
    return IsAliveNow() && answer == 0;
  }
  std::int32_t start() override {
    const std::int32_t answer = Call("start", "");
    std::lock_guard<std::mutex> lock(S().mutex);
    if (answer == 0 && S().start_revives) S().alive = true;
    return answer;
  }
  std::int32_t stop() override {
    const std::int32_t answer = Call("stop", "");
    std::lock_guard<std::mutex> lock(S().mutex);
    // The service dies whatever answer is scripted, unlike start, which revives only on answer 0.
    S().alive = false;
    return answer;
  }
  // Channels are only range-checked; samples is the total number of floats handled, so 960 with
  // two channels touches 960 floats, not 1920.
  std::int32_t ProcAudioBuffer(std::uint32_t channels, int samples, const float* in, float* out) override {
    if (channels < 1 || channels > 8 || samples <= 0 || !in || !out) return -1;
    State& s = S();
    int delay = 0;
    std::int32_t answer = 0;
    float gain = 0;
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      if (auto it = s.delays.find("ProcAudioBuffer"); it != s.delays.end()) delay = it->second;
      if (auto it = s.answers.find("ProcAudioBuffer"); it != s.answers.end()) answer = it->second;
      // A scripted answer wins over -2. The outcome is fixed here, before the delay and the hold,
      // so killing the service meanwhile does not change this call.
      if (!s.alive && answer == 0) answer = -2;
    }
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      // The wait gives up the mutex while parked, so the controls keep working. The gain is read
      // afterwards, so one set during the hold applies.
      s.released.wait(lock, [&] { return !s.hold; });
      gain = s.gain;
    }
    if (answer != 0) {
      // memmove because in and out may be the same buffer.
      std::memmove(out, in, std::size_t(samples) * sizeof(float));
    } else {
      for (int i = 0; i < samples; ++i) out[i] = in[i] * gain;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.process_calls;
    return answer;
  }
  std::int32_t clearBuffers() override { return Call("clearBuffers", ""); }
  void release() override {
    Call("release", "");
    delete this;
  }
};

}  // namespace

// C linkage keeps the symbol name unmangled and default visibility exports it, so a run-time
// lookup by name finds it.
extern "C" __attribute__((visibility("default"))) IVstProxy* CreateVstProxy() {
  int mode = 0;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    mode = S().factory_mode;
  }
  return mode == 1 ? nullptr : new FakeProxy;
}

namespace fake_vst {

void Reset() {
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
    s.logging = true;
    s.answers.clear();
    s.delays.clear();
    s.alive = true;
    s.start_revives = true;
    s.gain = 0.5f;
    s.hold = false;
    s.process_calls = 0;
    s.last_voice.clear();
    s.factory_mode = 0;
  }
  // Without the wake-up, a parked exchange could sleep on although hold is already false.
  s.released.notify_all();
}
std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().calls;
}
void ClearCalls() {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().calls.clear();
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
void SetAlive(bool alive) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().alive = alive;
}
bool Alive() { return IsAliveNow(); }
void SetStartRevives(bool revives) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().start_revives = revives;
}
void SetGain(float gain) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().gain = gain;
}
void HoldProcess(bool hold) {
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().hold = hold;
  }
  S().released.notify_all();
}
int ProcessCalls() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().process_calls;
}
std::vector<char> LastVoice() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().last_voice;
}
void SetFactoryMode(int mode) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().factory_mode = mode;
}
int LiveObjects() { return S().live.load(); }

}  // namespace fake_vst
