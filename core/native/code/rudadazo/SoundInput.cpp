// Sound: the input path on the mixer thread ("dsp denoise"), and the control
// side's writer of what it counted. Mixer code here allocates nothing, takes
// no lock and logs nothing.
#include "Sound.h"

#include "common/Log.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Raised on the mixer thread in DspMicphoneInput and read by WriteInputNotes; as atomics they let
// the mixer count without a lock or a log call.
std::atomic<std::uint32_t> g_vst_sends{0};
std::atomic<std::uint32_t> g_vst_fails{0};
std::atomic<std::uint64_t> g_vst_last_fail{0};
// The counts the log lines were written for.
std::atomic<std::uint32_t> g_sends_noted{0};
std::atomic<std::uint32_t> g_fails_noted{0};

constexpr std::uint32_t kSendLogEvery = 1000;
constexpr std::uint32_t kFailLogEvery = 500;

}  // namespace

std::uint32_t VstSendCount() noexcept { return g_vst_sends.load(std::memory_order_relaxed); }
std::uint32_t VstFailCount() noexcept { return g_vst_fails.load(std::memory_order_relaxed); }

qmaudio::Result Sound::DenoiseDspRead(qmaudio::DspState* state, float* in, float* out, unsigned length,
                                      int in_channels, int* /*out_channels*/) {
  // An instance without user data has no Sound to work for, so the call ends as Ok with out
  // unwritten. A block refused by DspMicphoneInput also returns Ok here; the refusal is kept in
  // its counters instead.
  if (!state || !state->instance) return qmaudio::Result::Ok;
  void* user = nullptr;
  const qmaudio::Result r = state->instance->getUserData(&user);
  if (r != qmaudio::Result::Ok) return r;
  if (!user) return qmaudio::Result::Ok;
  static_cast<Sound*>(user)->DspMicphoneInput(static_cast<std::uint32_t>(in_channels), in, out, length);
  return qmaudio::Result::Ok;
}

EngineResultCode Sound::DspMicphoneInput(std::uint32_t channels, const float* in, float* out,
                                         std::uint32_t frames) noexcept {
  // The test for channels below 1 comes before the modulo, so a zero count never divides. The
  // loops and copies below rely on exactly kBlockFrames frames. A refused block leaves out
  // unwritten and is only counted, for WriteInputNotes to log.
  if (!noise_ || channels < 1 || frames % channels != 0 || frames != kBlockFrames || !in || !out) {
    const EngineResultCode code = MakeEngineResult(EngineResultKind::FAIL, __LINE__, 0);
    last_refusal_.store(code, std::memory_order_relaxed);
    refused_blocks_.fetch_add(1, std::memory_order_relaxed);
    return code;
  }
  // Keeps the first channel of each interleaved frame: with two channels, samples 0, 2, 4 and so
  // on.
  for (std::uint32_t i = 0; i < kBlockFrames; ++i) mono_[i] = in[std::size_t(i) * channels];
  // Published before any processing, so CopyLatestInput hands out the raw microphone signal.
  if (latest_input_.Samples() == kBlockFrames) {
    std::memcpy(latest_input_.Back(), mono_, sizeof(mono_));
    latest_input_.Publish();
  }

  const bool voice_change = GetEnableVoiceChange();
  const bool ai_mode = ai_mode_.load(std::memory_order_relaxed);
  const bool ai_ready = vvc_.IsRunning() && vvc_.IsVoiceSelected();
  const bool ai_active = voice_change && ai_mode && ai_ready;
  // Each branch fills processed_, which the later steps read, so Process is called even with noise
  // reduction off, then with a last argument of 0.
  if (noise_reduction_off_.load(std::memory_order_relaxed)) {
    noise_->Process(mono_, processed_, kBlockFrames, 0);
    if (ai_active) {
      vvc_.Process(processed_, processed_);
      GateAiOutput();
    }
  } else if (ai_active) {
    const std::int32_t type = vvc_.ModelType();
    // Only model types 2 to 4 are passed through: type 3 gives 3, type 5 gives 0.
    noise_->Process(mono_, processed_, kBlockFrames, (type >= 2 && type <= 4) ? type : 0);
    vvc_.Process(processed_, processed_);
    GateAiOutput();
  } else {
    noise_->Process(mono_, processed_, kBlockFrames, 1);
  }
  // While an AI voice is still starting, the block is silenced so that the unconverted voice does
  // not go out in its place.
  if (voice_change && ai_mode && !ai_ready && vvc_.IsStartPending()) {
    std::fill(processed_, processed_ + kBlockFrames, 0.0f);
  }

  if (vst_service_enabled_.load(std::memory_order_relaxed) && IsVstRouteActive()) {
    g_vst_sends.fetch_add(1, std::memory_order_relaxed);
    VstServiceVoice* service = service_raw_.load(std::memory_order_acquire);
    if (!exchange_) {
      missing_exchange_buffer_.fetch_add(1, std::memory_order_relaxed);
    } else if (service) {
      std::fill(exchange_.get(), exchange_.get() + kBlockFrames, 0.0f);
      // The service writes into exchange_ and not over processed_, so after a failure the block
      // goes on as it was before the VST step.
      const EngineResultCode code = service->Process(processed_, exchange_.get());
      if (code == 0) {
        std::memcpy(processed_, exchange_.get(), sizeof(processed_));
      } else {
        g_vst_last_fail.store(code, std::memory_order_relaxed);
        g_vst_fails.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  for (std::uint32_t i = 0; i < kBlockFrames; ++i) {
    for (std::uint32_t c = 0; c < channels; ++c) out[std::size_t(i) * channels + c] = processed_[i];
  }
  return 0;
}

void Sound::CopyLatestInput(float* out) {
  // Without an allocated buffer the caller gets silence. Otherwise Front is copied whether or not
  // Take found a newer block.
  if (latest_input_.Samples() != kBlockFrames) {
    std::fill(out, out + kBlockFrames, 0.0f);
    return;
  }
  latest_input_.Take();
  std::memcpy(out, latest_input_.Front(), kBlockFrames * sizeof(float));
}

void Sound::GateAiOutput() noexcept { gate_.Apply(mono_, processed_); }

void Sound::WriteInputNotes() {
  // The exchange takes the count and resets it in one step, so a refusal landing meanwhile is kept
  // for the next call.
  const std::uint32_t refused = refused_blocks_.exchange(0, std::memory_order_relaxed);
  if (refused) {
    const EngineResultCode code = last_refusal_.load(std::memory_order_relaxed);
    LogFailureVar(ResultLow(code), ResultOsError(code), ResultLine(code), refused, SourceTag(__FILE__));
  }
  if (missing_exchange_buffer_.exchange(0, std::memory_order_relaxed)) {
    LogMessageUtf8("[VstService] Sound::DspMicphoneInput: Failed to allocate temporary buffer");
  }
  // One line per thousand sends and per five hundred failures, as counted.
  const std::uint32_t sends = g_vst_sends.load(std::memory_order_relaxed);
  std::uint32_t written = g_sends_noted.load(std::memory_order_relaxed);
  // Whole thousands are compared: with 2350 sends and 1000 noted, 2 > 1 gives mark 2000. A jump
  // over several thousands writes one line, and of two callers only the one whose compare-exchange
  // succeeds writes it.
  if (sends / kSendLogEvery > written / kSendLogEvery) {
    const std::uint32_t mark = sends / kSendLogEvery * kSendLogEvery;
    if (g_sends_noted.compare_exchange_strong(written, mark)) {
      LogMessageUtf8(
          "[VstService] Sound::DspMicphoneInput: Preparing to send data to VST service, length=%u, size=%u bytes (call_count=%d)",
          kBlockFrames, unsigned(kBlockFrames * sizeof(float)), int(mark));
    }
  }
  const std::uint32_t fails = g_vst_fails.load(std::memory_order_relaxed);
  written = g_fails_noted.load(std::memory_order_relaxed);
  // The same step for failures: 1040 counted and 500 noted give mark 1000.
  if (fails / kFailLogEvery > written / kFailLogEvery) {
    const std::uint32_t mark = fails / kFailLogEvery * kFailLogEvery;
    if (g_fails_noted.compare_exchange_strong(written, mark)) {
      LogMessageUtf8(
          "[VstService] Sound::DspMicphoneInput: VST service processing failed, ret=0x%X, using original data (fail_count=%d)",
          unsigned(ResultLow(g_vst_last_fail.load(std::memory_order_relaxed))), int(mark));
    }
  }
}
