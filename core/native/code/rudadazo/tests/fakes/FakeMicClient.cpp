/*
 * Stands in for a virtual microphone driver and records what is written to it. The factory hands
 * out reference-counted drives that keep format, counters and samples in one process-wide state,
 * which the control functions read back. A format must be set before samples are accepted, and
 * resetting it closes the drive to writes again. The state uses atomics instead of a mutex, so a
 * writer never waits for a reader.
 */
#include "FakeMicClient.h"

#include "interfaces/AudioDrive.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace {

// 5,760,000 floats, a minute of two channels at 48000 Hz, allocated once so that writing never
// allocates.
constexpr std::size_t kKeptFloats = std::size_t(48000) * 2 * 60;

struct State {
  std::atomic<int> live{0};
  std::atomic<std::int32_t> refs{0};
  std::atomic<std::int32_t> channels{0};
  std::atomic<std::int32_t> rate{0};
  std::atomic<int> resets{0};
  std::atomic<long> writes{0};
  std::atomic<std::int32_t> first{0};
  std::atomic<std::int32_t> last{0};
  std::atomic<int> factory_mode{0};
  // Written by one mixer thread; readers see up to `kept`.
  std::unique_ptr<float[]> samples{new float[kKeptFloats]};
  std::atomic<std::size_t> kept{0};
};

State& S() {
  static State state;
  return state;
}

class FakeDrive final : public IAudioDrive {
 public:
  FakeDrive() {
    // `refs` is shared by all drives and holds the count of whichever changed last, so it is
    // meaningful with one drive at a time.
    S().live.fetch_add(1);
    S().refs.store(1);
  }
  ~FakeDrive() override { S().live.fetch_sub(1); }

  std::uint32_t AddRef() override {
    const std::int32_t n = count_.fetch_add(1) + 1;
    S().refs.store(n);
    return std::uint32_t(n);
  }
  std::uint32_t Release() override {
    const std::int32_t n = count_.fetch_sub(1) - 1;
    S().refs.store(n);
    // The count is held in a local because the object's own members are gone after the delete.
    if (n == 0) delete this;
    return std::uint32_t(n);
  }
  std::uint64_t RepairDrive() override { return 0; }
  std::uint64_t InstallDrive() override { return 0; }
  std::uint64_t UninstallDrive() override { return 0; }
  bool IsOpen() override { return true; }
  std::uint64_t SetFormat(std::int32_t channels, std::int32_t rate) override {
    if (channels < 1 || rate <= 0) return 0x2D;
    S().channels.store(channels);
    S().rate.store(rate);
    return 0;
  }
  std::uint64_t WritePcm(const float* samples, std::int32_t count) override {
    State& s = S();
    // Refused writes touch neither the counters nor the samples. Zero channels means no format has
    // been set, or it was reset.
    if (!samples || count <= 0 || s.channels.load() == 0) return 0x2D;
    if (s.writes.fetch_add(1) == 0) s.first.store(count);
    s.last.store(count);
    const std::size_t at = s.kept.load(std::memory_order_relaxed);
    // `count` is in floats, not frames. Once the buffer is nearly full only the part that fits is
    // kept: with 1,000 floats left, a write of 1,920 stores 1,000, yet still counts as a write and
    // succeeds.
    const std::size_t n = std::min<std::size_t>(std::size_t(count), kKeptFloats - at);
    std::copy(samples, samples + n, s.samples.get() + at);
    // The release store comes after the copy and pairs with the acquire load in Samples, so a
    // reader never sees a length whose floats are not yet in place.
    s.kept.store(at + n, std::memory_order_release);
    return 0;
  }
  std::uint64_t ResetFormat() override {
    S().channels.store(0);
    S().rate.store(0);
    S().resets.fetch_add(1);
    return 0;
  }
  const char* GetCmdOutput() override { return ""; }
  std::int32_t StartWatchOccupy(OccupyCallback, std::uint64_t) override { return 0; }
  void SetWindowTitleCallback(WindowTitleCallback, std::uint64_t) override {}

 private:
  std::atomic<std::int32_t> count_{1};
};

}  // namespace

extern "C" __attribute__((visibility("default"))) IAudioDrive* BuildImp() {
  if (S().factory_mode.load() == 1) return nullptr;
  return new FakeDrive();
}

namespace fake_mic {

// Live objects and references stay as they are, because they describe drives that may still be
// held.
void Reset() {
  State& s = S();
  s.channels.store(0);
  s.rate.store(0);
  s.resets.store(0);
  s.factory_mode.store(0);
  ClearSamples();
}
int LiveObjects() { return S().live.load(); }
std::int32_t References() { return S().refs.load(); }
std::int32_t FormatChannels() { return S().channels.load(); }
std::int32_t FormatRate() { return S().rate.load(); }
int ResetFormatCalls() { return S().resets.load(); }
long Writes() { return S().writes.load(); }
std::int32_t FirstCount() { return S().first.load(); }
std::int32_t LastCount() { return S().last.load(); }
std::vector<float> Samples() {
  const std::size_t n = S().kept.load(std::memory_order_acquire);
  return std::vector<float>(S().samples.get(), S().samples.get() + n);
}
// The floats stay in the buffer, but a `kept` of zero hides them. Call it while no write is
// running, since WritePcm stores a length based on the value it read earlier.
void ClearSamples() {
  S().writes.store(0);
  S().first.store(0);
  S().last.store(0);
  S().kept.store(0);
}
void SetFactoryMode(int mode) { S().factory_mode.store(mode); }

}  // namespace fake_mic
