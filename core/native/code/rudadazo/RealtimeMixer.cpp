// RealtimeChanger on the mixer thread: the microphone DSP's block handler,
// "dsp hear my self", "dsp get pcm" with the limiter and the MicClient write;
// and the control side that creates and enables the two chain DSPs. Mixer
// code here allocates nothing, takes no lock, logs nothing: what it refuses
// is counted and written by the record thread (WriteMixerNotes).
#include "RealtimeChanger.h"

#include "common/Log.h"
#include "interfaces/AudioDrive.h"
#include "platform/Error.h"

#include <algorithm>
#include <cstring>

using qmaudio::DSP;
using qmaudio::Result;

// Turns each mixer block into what the speaker gets and what the virtual microphone gets. The DSP
// at the tail of voice_cg_ leaves a copy of the voice in voice_buffer_, and the DSP at the tail of
// master_cg_ reads it later in the same mix, because a group is mixed before its parent. Both obey
// hear_self_active_: the first silences the voice for the speaker when it is off, the second then
// adds the voice back for the feed. CreateCustomDsps makes the two bypassed and EnableCustomDsps
// opens them.
#define QM_FMOD(call, r) FmodFailed((call), (r), __LINE__)

// A null pointer or a zero count leaves `dst` untouched. The buffers must not overlap, since equal
// layouts go through memcpy.
void ConvertChannels(float* dst, std::uint32_t a, std::uint32_t frames, const float* src, std::uint32_t b) noexcept {
  if (!dst || !src || frames == 0 || a == 0 || b == 0) return;
  if (a == b) {
    std::memcpy(dst, src, sizeof(float) * a * frames);
    return;
  }
  for (std::uint32_t i = 0; i < frames; ++i) {
    float* d = dst + static_cast<std::size_t>(i) * a;
    const float* s = src + static_cast<std::size_t>(i) * b;
    if (b == 1) {
      std::fill(d, d + a, s[0]);
    } else if (a < b) {
      std::copy(s, s + a, d);
    } else {
      std::copy(s, s + b, d);
      // With b = 2 and a = 4 a frame (L, R) becomes (L, R, R, R).
      std::fill(d + b, d + a, s[b - 1]);
    }
  }
}

// The base runs the voice chain first, even while the microphone is off or muted, and the silence
// is written over its result. The recorder gets the processed block, and gets nothing at all
// during a mute, so muted time is not recorded as silence.
EngineResultCode RealtimeChanger::DspMicphoneInput(std::uint32_t channels, const float* in, float* out,
                                                   std::uint32_t frames) noexcept {
  Sound::DspMicphoneInput(channels, in, out, frames);
  if (!mic_enabled_.load(std::memory_order_relaxed) || mic_muted_.load(std::memory_order_relaxed)) {
    if (out) std::fill(out, out + static_cast<std::size_t>(channels) * frames, 0.0f);
  } else if (recorder_ && out) {
    recorder_->Write(out, frames, channels);
  }
  return 0;
}

// Records the input before any effect and without looking at the microphone switches. The
// qualified base call skips the override above, which would record the block a second time.
EngineResultCode RealtimeChanger::DspRecordInput(std::uint32_t channels, const float* in, float* out,
                                                 std::uint32_t frames) noexcept {
  if (recorder_ && in) recorder_->Write(in, frames, channels);
  return Sound::DspMicphoneInput(channels, in, out, frames);
}

// The owning chain of a DSP state, or null (`result` says why, for FMOD).
namespace {
// A state without an instance gives null with Ok, so the caller reports no error for it. The user
// data is the `this` that CreateCustomDsps stored.
RealtimeChanger* Owner(qmaudio::DspState* state, Result* result) {
  *result = Result::Ok;
  if (!state || !state->instance) return nullptr;
  void* user = nullptr;
  *result = state->instance->getUserData(&user);
  if (*result != Result::Ok) return nullptr;
  return static_cast<RealtimeChanger*>(user);
}
}  // namespace

// The handler's own result is dropped: a refused block shows up only in its counter, while FMOD is
// told Ok.
Result RealtimeChanger::HearSelfRead(qmaudio::DspState* state, float* in, float* out, unsigned length,
                                     int in_channels, int* /*out_channels*/) {
  Result r = Result::Ok;
  RealtimeChanger* self = Owner(state, &r);
  if (!self) return r;
  self->HearSelfDspRead(static_cast<std::uint32_t>(in_channels), in, out, length);
  return Result::Ok;
}

Result RealtimeChanger::GetPcmRead(qmaudio::DspState* state, float* in, float* out, unsigned length,
                                   int in_channels, int* /*out_channels*/) {
  Result r = Result::Ok;
  RealtimeChanger* self = Owner(state, &r);
  if (!self) return r;
  self->GetPcmDspRead(static_cast<std::uint32_t>(in_channels), in, out, length);
  return Result::Ok;
}

EngineResultCode RealtimeChanger::HearSelfDspRead(std::uint32_t n, const float* in, float* out,
                                                  std::uint32_t frames) noexcept {
  // The copy below lands in a buffer made beforehand and not resized here, so a block of another
  // length is refused.
  if (!in || !out || !voice_buffer_ || frames != dsp_buffer_length_ || n == 0 || output_channels_ == 0) {
    refused_hear_.fetch_add(1, std::memory_order_relaxed);
    return MakeEngineResult(EngineResultKind::FAIL, __LINE__, 0);
  }
  const std::size_t samples = static_cast<std::size_t>(n) * frames;
  if (hear_self_active_.load(std::memory_order_relaxed)) std::copy(in, in + samples, out);
  else std::fill(out, out + samples, 0.0f);
  // Kept whether or not the voice is heard, and already in the output layout, so GetPcmDspRead can
  // add it sample by sample.
  ConvertChannels(voice_buffer_.get(), output_channels_, frames, in, n);
  return 0;
}

EngineResultCode RealtimeChanger::GetPcmDspRead(std::uint32_t n, const float* in, float* out,
                                                std::uint32_t frames) noexcept {
  // Tested before the pointers, so a block in another layout is not counted as refused.
  if (n != output_channels_) {
    // Not this chain's layout: passed on, nothing fed.
    if (in && out) std::copy(in, in + static_cast<std::size_t>(n) * frames, out);
    return 0;
  }
  if (!in || !out || !voice_buffer_ || !feed_buffer_ || frames != dsp_buffer_length_) {
    refused_pcm_.fetch_add(1, std::memory_order_relaxed);
    return MakeEngineResult(EngineResultKind::FAIL, __LINE__, 0);
  }
  const std::size_t samples = static_cast<std::size_t>(n) * frames;
  // The speaker's copy is taken before the limiter, which works on the feed alone.
  std::copy(in, in + samples, out);
  float* feed = feed_buffer_.get();
  if (hear_self_active_.load(std::memory_order_relaxed)) {
    std::copy(in, in + samples, feed);
  } else {
    const float* voice = voice_buffer_.get();
    // With hear-self off the voice is missing from the master mix: a voice of 0.3 and a soundboard
    // of 0.2 feed 0.5. With it on, `in` already holds the voice, and adding it would double it.
    for (std::size_t k = 0; k < samples; ++k) feed[k] = voice[k] + in[k];
  }
  limiter_.Process(feed, frames, n, output_rate_);
  // The count is in floats, not frames: 2 channels of 512 frames pass 1024.
  if (mic_) mic_->WritePcm(feed, static_cast<std::int32_t>(samples));
  return 0;
}

// ---- control side ----------------------------------------------------------------

EngineResultCode RealtimeChanger::CreateCustomDsps() {
  if (!system_ || !resource_tools_) return MakeEngineResult(EngineResultKind::FAIL, __LINE__, 0);
  // Cleared so that the next EnableCustomDsps acts on the new handles instead of returning early.
  custom_dsps_enabled_.store(false);
  auto make = [&](const char* name, qmaudio::DspReadCallback read, qmaudio::ChannelGroup* group, DSP** dsp,
                  const char* create_call, const char* add_call, const char* bypass_call) -> EngineResultCode {
    qmaudio::DspDescription desc{};
    std::strncpy(desc.name, name, sizeof(desc.name) - 1);
    desc.version = 0x00010000;
    desc.numInputBuffers = 1;
    desc.numOutputBuffers = 1;
    desc.read = read;
    // Owner casts this pointer back on the mixer thread, so the object must outlive the DSP.
    desc.userData = this;
    Result r = system_->createDSP(&desc, dsp);
    if (r != Result::Ok) return QM_FMOD(create_call, r);
    // Bypassed before it joins the mix: its handler runs only once a voice
    // enabled it.
    r = (*dsp)->setBypass(true);
    // A failed bypass is recorded and the build goes on; a failed create or add ends it.
    if (r != Result::Ok) QM_FMOD(bypass_call, r);
    r = group->addDSP(qmaudio::DspTail, *dsp);
    if (r != Result::Ok) return QM_FMOD(add_call, r);
    return 0;
  };
  EngineResultCode code = make(kHearSelfDspName, &RealtimeChanger::HearSelfRead, voice_cg_, &dsp_hear_,
                               "system_->createDSP(dsp_hear_)", "channelGroup->addDSP(dsp_hear_)",
                               "dsp_hear_->setBypass");
  if (code) return code;
  return make(kPcmDspName, &RealtimeChanger::GetPcmRead, master_cg_, &dsp_pcm_, "system_->createDSP(dsp_pcm_)",
              "channelGroup->addDSP(dsp_pcm_)", "dsp_pcm_->setBypass");
}

EngineResultCode RealtimeChanger::EnableCustomDsps() {
  // The exchange lets repeated calls, one per applied voice, return at once until CreateCustomDsps
  // clears the flag.
  if (custom_dsps_enabled_.exchange(true)) return 0;
  for (auto [dsp, call] : {std::pair{dsp_hear_, "dsp_hear_->setBypass"}, std::pair{dsp_pcm_, "dsp_pcm_->setBypass"}}) {
    // A handle that does not exist yet is skipped, so a voice can be chosen while no chain is
    // open.
    if (!dsp) continue;
    const Result r = dsp->setBypass(false);
    if (r != Result::Ok) return QM_FMOD(call, r);
  }
  return 0;
}
