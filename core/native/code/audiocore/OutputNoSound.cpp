// "No sound": a real-time silent output. The mixer runs on the block clock and
// its output is dropped; there are no record drivers.
#include "audiocore/CoreObjects.h"
#include "audiocore/PacedClock.h"

namespace qmaudio::detail {

namespace {

// Keeps the mixer going without a device: open takes the sample rate and restarts the clock, and
// from then on waitForBlock does the pacing while writeBlock discards the samples.
class NoSoundOutput final : public OutputBackend {
 public:
  Result enumerate(std::vector<DriverInfo>* outputs, std::vector<DriverInfo>* inputs) override {
    DriverInfo d;
    d.name = kNoSoundDriverName;
    d.serverName = "nosound";
    d.guid = qm::platform::GuidFromKey("nosound:NoSound Driver");
    d.mode = SpeakerMode::Stereo;
    // Replaces whatever the caller's list held; rate and channels keep DriverInfo's defaults.
    outputs->assign(1, d);
    inputs->clear();
    return Result::Ok;
  }
  // The driver index is ignored, so even one that setDriver refuses opens here.
  Result open(int, const qm::dsp::StreamFormat& format, int) override {
    rate_ = format.sampleRate;
    clock_.reset();
    return Result::Ok;
  }
  // Index 0 is the single entry enumerate lists; the clock runs on undisturbed.
  Result setDriver(int driver) override { return driver == 0 ? Result::Ok : Result::ErrInvalidParam; }
  void close() override {}
  void waitForBlock(int frames) noexcept override { clock_.wait(frames, rate_); }
  void writeBlock(const float*, int) noexcept override {}
  Result recordStart(int, std::shared_ptr<UserData>, bool) override { return Result::ErrInvalidParam; }
  Result recordStop(int) override { return Result::ErrInvalidParam; }
  // Leaves `*position` unwritten, so callers must check the result first.
  Result recordPosition(int, unsigned*) override { return Result::ErrInvalidParam; }
  bool isRecording(int) override { return false; }

 private:
  PacedClock clock_;
  int rate_ = qm::dsp::kSampleRate;
};

}  // namespace

std::unique_ptr<OutputBackend> makeNoSoundOutput() { return std::make_unique<NoSoundOutput>(); }

}  // namespace qmaudio::detail
