// A stand-in for the outside voice-conversion library libb2.so: one
// IVCInterface object that halves the signal and records every call. The
// test reaches its record and its load gate through the extern "C"
// functions below (looked up with dlsym on the loaded copy).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "convbridge/bridge/VCInterface.h"
#include "platform/Text.h"

namespace {

struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  std::string calls;
  bool hold_load = false;
  bool in_load = false;
};

Record& R() {
  static Record record;
  return record;
}

void Note(const std::string& call) {
  std::lock_guard<std::mutex> lock(R().mutex);
  R().calls += call + ";";
}

// Waits here while the test holds the gate.
void Gate() {
  std::unique_lock<std::mutex> lock(R().mutex);
  R().in_load = true;
  R().changed.notify_all();
  R().changed.wait(lock, [] { return !R().hold_load; });
  R().in_load = false;
}

std::string Narrow(const char16_t* text) { return qm::platform::WideToUtf8(text); }

class TestB2 final : public IVCInterface {
 public:
  const char* GetName() override {
    Note("GetName");
    return "TestB2";
  }
  std::int32_t Construct(std::int32_t, std::uint32_t rate, std::uint32_t block, std::uint32_t fade,
                         std::uint32_t search, std::uint32_t delay, std::uint32_t extra) override {
    Note("Construct(" + std::to_string(rate) + "," + std::to_string(block) + "," + std::to_string(fade) + "," +
         std::to_string(search) + "," + std::to_string(delay) + "," + std::to_string(extra) + ")");
    return 0;
  }
  std::int32_t ReleaseKernel() override {
    Note("ReleaseKernel");
    return 0;
  }
  std::int32_t Destroy() override {
    Note("Destroy");
    return 0;
  }
  std::int32_t LoadModel(const char16_t* model, const char16_t* hubert, const char16_t* f0, std::uint32_t rate,
                         std::uint32_t hop, std::uint32_t hidden, std::int32_t speakers, std::int32_t provider,
                         std::int32_t threads, std::uint32_t device) override {
    Note("LoadModel(" + Narrow(model) + "," + Narrow(hubert) + "," + Narrow(f0) + "," + std::to_string(rate) +
         "," + std::to_string(hop) + "," + std::to_string(hidden) + "," + std::to_string(speakers) + "," +
         std::to_string(provider) + "," + std::to_string(threads) + "," + std::to_string(device) + ")");
    Gate();
    return 0;
  }
  std::int32_t SetProcessFns(PreprocessFn pre, PostprocessFn post) override {
    Note(std::string("SetProcessFns(") + (pre ? "fn" : "null") + "," + (post ? "fn" : "null") + ")");
    return 0;
  }
  std::int32_t Infer(const float* in, float* out, std::uint32_t n) override {
    for (std::uint32_t i = 0; i < n; ++i) out[i] = 0.5f * in[i];
    return 0;
  }
  std::int32_t EnableSola(bool on) override {
    Note(std::string("EnableSola(") + (on ? "1" : "0") + ")");
    return 0;
  }
  std::int32_t EnableVolume(bool on) override {
    Note(std::string("EnableVolume(") + (on ? "1" : "0") + ")");
    return 0;
  }
  std::int32_t ChangeParams(std::int64_t seed, float noise, float pitch, std::uint32_t speaker) override {
    char text[96];
    std::snprintf(text, sizeof text, "ChangeParams(%lld,%g,%g,%u)", static_cast<long long>(seed),
                  static_cast<double>(noise), static_cast<double>(pitch), speaker);
    Note(text);
    Gate();
    return 0;
  }
  std::int32_t ChangeCrossFadeWindow(std::int32_t type) override {
    Note("ChangeCrossFadeWindow(" + std::to_string(type) + ")");
    return 0;
  }
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::int32_t CreateInterface(IVCInterface** out) {
  Note("CreateInterface");
  static TestB2 object;
  if (out) *out = &object;
  return 0;
}

// The calls so far, each followed by ';' (copied into `buffer`).
__attribute__((visibility("default"))) void TestB2Calls(char* buffer, std::size_t size) {
  std::lock_guard<std::mutex> lock(R().mutex);
  std::snprintf(buffer, size, "%s", R().calls.c_str());
}

// true: LoadModel and ChangeParams wait inside until released with false.
__attribute__((visibility("default"))) void TestB2Hold(bool hold) {
  std::lock_guard<std::mutex> lock(R().mutex);
  R().hold_load = hold;
  R().changed.notify_all();
}

// Waits until a call is held inside (true) or 5 s passed (false).
__attribute__((visibility("default"))) bool TestB2WaitHeld() {
  std::unique_lock<std::mutex> lock(R().mutex);
  return R().changed.wait_for(lock, std::chrono::seconds(5), [] { return R().in_load; });
}

}
