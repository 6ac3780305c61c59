/*
 * Sets up and measures RealtimeChanger runs for tests. UseEngineFolders points the process at a
 * scratch folder, MakeChain then builds the chain, and OctaveUpVoice supplies a two-effect record
 * to play through it. WaitUntil, CaptureLeft, Left and Slice turn what comes out into sample
 * vectors that a test can measure. Missing data comes back as an empty vector or pointer, so
 * callers check before using it.
 */
#include "realtime_test_support.h"

#include "TestSupport.h"
#include "platform/Text.h"

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <thread>

namespace realtime_test {

// The last argument of 1 overwrites values left by an earlier test. The environment belongs to the
// whole process, so the folders stay in force until they are set again.
void UseEngineFolders(const qm::testkit::ScratchDir& scratch, const std::string& library_dir) {
  ::setenv("QUILLMERE_DESK_PROGRAM_DATA_DIR", scratch.path().c_str(), 1);
  ::setenv("QUILLMERE_DESK_MATERIALS_DIR", scratch.path().c_str(), 1);
  ::setenv("QUILLMERE_DESK_LIBRARY_DIR", library_dir.c_str(), 1);
}

namespace {
// The key goes into the value as well as the map index, and the two must agree.
void SetKey(VCVST& entry, std::uint32_t key, float value) {
  VoiceParamValue p;
  p.kind = kVoiceValueFloat;
  p.key = key;
  p.SetFloat(value);
  entry.params[key] = p;
}
}  // namespace

eu_ptr<VoiceRecord> OctaveUpVoice(float volume) {
  auto voice = eu_make<VoiceRecord>();
  voice->volume = volume;
  VCVST rovee;
  rovee.type = 40;
  qm::platform::CopyToFixed(rovee.file, u"vst\\RoVee.dll");
  SetKey(rovee, 5, 1.0f);
  SetKey(rovee, 6, 0.5f);
  VCVST eq;
  eq.type = 41;
  qm::platform::CopyToFixed(eq.file, u"vst\\geq31v.dll");
  SetKey(eq, 17, 0.75f);
  voice->entries = {rovee, eq};
  return voice;
}

// The condition is tested before the clock, so one that already holds succeeds even with a zero
// timeout.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The number after "system" is the map key, so system10 sorts after system2, which sorting by name
// would reverse.
std::vector<float> CaptureLeft(const std::string& folder, const std::string& driver, std::size_t nth) {
  std::map<long, std::string> files;
  const std::string tail = "-" + driver + ".wav";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // The size test comes first because size minus tail would wrap around on a shorter name.
    if (name.rfind("system", 0) != 0 || name.size() <= tail.size() ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
      continue;
    files[std::atol(name.c_str() + 6)] = entry.path().string();
  }
  if (nth >= files.size()) return {};
  const qmtest::Wav w = qmtest::ReadWav(std::next(files.begin(), std::ptrdiff_t(nth))->second);
  return w.channels ? w.channel(0) : std::vector<float>();
}

std::unique_ptr<RealtimeChanger> MakeChain(eu_ptr<LameEncoder> recorder) {
  auto chain = std::make_unique<RealtimeChanger>(recorder, eu_make<CallbackMsgQueue>());
  // The switch is set before the route is refreshed, so that the refresh already finds the service
  // disabled.
  chain->SetVstServiceEnabled(false);
  chain->RefreshVstServiceRoute();
  // The tests' tones are steady: a suppressor would take them for noise.
  chain->SetNoiseReduction(4);
  return chain;
}

eu_ptr<AudioDeviceInfo> Named(const std::vector<eu_ptr<AudioDeviceInfo>>& list, const std::u16string& name) {
  for (const auto& e : list)
    if (e && qm::platform::FixedView(e->name) == name) return e;
  return {};
}

std::vector<float> Left(const std::vector<float>& stereo) {
  std::vector<float> out(stereo.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = stereo[2 * i];
  return out;
}

// Clamps the count to what is left: from 40 with count 80 in 100 samples gives 60.
std::vector<float> Slice(const std::vector<float>& x, std::size_t from, std::size_t count) {
  if (from >= x.size()) return {};
  count = std::min(count, x.size() - from);
  return std::vector<float>(x.begin() + std::ptrdiff_t(from), x.begin() + std::ptrdiff_t(from + count));
}

}  // namespace realtime_test
