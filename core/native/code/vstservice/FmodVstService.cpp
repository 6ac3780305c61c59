/*
 * Runs blocks of audio through a chain of effects inside a mixer that has no sound device.
 * ProcessBlock pushes a block into input_; the mixer fetches it through InputTcpDspRead, runs the
 * effects and hands the result to OutputTcpDspRead, which queues it in output_, where ProcessBlock
 * waits for it. That last DSP, the tap, has to sit between the fader and the last effect, so each
 * change of the chain takes it out and puts it back. tap_attached_ tells ProcessBlock whether to
 * use the queues or copy the input straight through. Init has to succeed first.
 */
#include "FmodVstService.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "VstServiceLog.h"
#include "common/Log.h"
#include "platform/Error.h"

using qmaudio::DSP;
using qmaudio::DspState;
using qmaudio::Result;

namespace {

const std::string kTag = SourceTag(__FILE__);
constexpr int kBlock = PcmBlockQueue::kBlock;

EngineResultCode Fail(std::uint32_t line) {
  return ReportFailure(0, qm::platform::LastError(), line, EngineResultKind::FAIL, kTag);
}
EngineResultCode FmodFail(Result r, std::uint32_t line) {
  return ReportFailure(static_cast<std::uint32_t>(r), qm::platform::LastError(), line, EngineResultKind::FMOD_FAILED,
                       kTag);
}
// Logs a code that was already reported further down, adding the line it passed through. It
// creates no new code, so the caller still returns the one it has.
void PassOn(EngineResultCode code, std::uint32_t line) {
  LogFailureLine('B', ResultLow(code), ResultOsError(code), line, kTag);
}

// These are macros so that __LINE__ gives the line of the failing call; inside a function it would
// be the same for all callers.
#define QM_FAIL() Fail(__LINE__)
#define QM_FMOD_FAIL(r) FmodFail((r), __LINE__)
#define QM_PASS_ON(code) PassOn((code), __LINE__)

void LogFmod(int line, const char* function, Result r, const char* call) {
  VstServiceLog::Instance().FmodResult(line, function, static_cast<int>(r), call);
}
#define QM_LOG_FMOD(function, r, call) LogFmod(__LINE__, (function), (r), (call))

// Logs an exception and swallows it. The destructor depends on this, because an exception that
// leaves a destructor ends the program.
template <typename F>
void Guarded(F&& call, std::uint32_t line) {
  try {
    call();
  } catch (const std::exception& e) {
    LogExceptionLine(qm::platform::LastError(), line, kTag, e.what());
  } catch (...) {
    LogExceptionLine(qm::platform::LastError(), line, kTag, "unknown exception(...)");
  }
}
// The parentheses around expr make a braced block a GNU statement expression, so several
// statements can be passed. Commas in such a block have to stand inside parentheses, or the
// preprocessor splits the argument.
#define QM_GUARDED(expr) Guarded([&] { (expr); }, __LINE__)

// Gives "(unknown)" for a null DSP, a failed query and an empty name alike, so the result can go
// straight into a log line.
std::string NameOf(DSP* dsp) {
  char name[33] = {};
  if (!dsp || dsp->getInfo(name, nullptr, nullptr) != Result::Ok || !name[0]) return "(unknown)";
  return name;
}

// Recovers the service from the user data that CreateSound stored in both DSP descriptions. The
// mixer calls plain static functions, so this is their way back to the object; null means there is
// none.
FmodVstService* ServiceOf(DspState* state) {
  if (!state || !state->instance) return nullptr;
  void* user = nullptr;
  state->instance->getUserData(&user);
  return static_cast<FmodVstService*>(user);
}

}  // namespace

FmodVstService::FmodVstService() : FmodVstService(Options{}) {}

FmodVstService::FmodVstService(Options options) : options_(options) {}

// The update thread stops first, because it uses the system these steps take apart. The tap is
// unhooked before its DSP is released, so the fader is joined to the effects again, and Uninit
// comes last.
FmodVstService::~FmodVstService() {
  StopUpdateThread();
  if (channel_ && dsp_output_) {
    QM_GUARDED({
      DSP* fader = nullptr;
      if (channel_->getDSP(qmaudio::DspHead, &fader) == Result::Ok && fader) DetachTap(fader);
      channel_->removeDSP(dsp_output_);
      dsp_output_->release();
    });
    // Cleared outside the guarded block, so the pointer is dropped even if a call in there threw.
    dsp_output_ = nullptr;
  }
  if (channel_ && dsp_input_) {
    QM_GUARDED({
      channel_->removeDSP(dsp_input_);
      dsp_input_->release();
    });
    dsp_input_ = nullptr;
  }
  Uninit();
}

// The exchange lets one caller see true and join; a further call finds false and does nothing.
// InitSystem and the destructor can therefore both call it.
void FmodVstService::StopUpdateThread() {
  if (running_.exchange(false) && update_thread_.joinable()) update_thread_.join();
}

// A code of 0 means success. CreateSound needs the system that InitSystem sets up, so it is
// skipped when that fails.
EngineResultCode FmodVstService::Init() {
  VST_LOG_INFO("FmodVstService::Init", "starting");
  EngineResultCode code = InitSystem();
  VstServiceLog::Instance().CodeResult(__FILE__, __LINE__, "FmodVstService::Init", static_cast<std::int32_t>(ResultLow(code)),
                                       "InitSystem");
  if (code) {
    QM_PASS_ON(code);
  } else {
    code = CreateSound(u"");
    VstServiceLog::Instance().CodeResult(__FILE__, __LINE__, "FmodVstService::Init",
                                         static_cast<std::int32_t>(ResultLow(code)), "CreateSound");
    if (code) QM_PASS_ON(code);
  }
  if (code) VST_LOG_ERROR("FmodVstService::Init", "failed, error code: %d", static_cast<int>(ResultLow(code)));
  return code;
}

EngineResultCode FmodVstService::InitSystem() {
  const char* fn = "FmodVstService::InitSystem";
  VST_LOG_INFO(fn, "starting");
  // The update thread must not run on a system that is about to go.
  StopUpdateThread();
  // While the two DSP pointers are null, ProcessBlock reports failure; CreateSound has to set them
  // again.
  dsp_input_ = dsp_output_ = nullptr;
  master_ = voice_control_ = voice_mute_ = nullptr;
  tap_attached_.store(false);
  ClearBuffers();
  EngineResultCode code = Sound::Init();
  VstServiceLog::Instance().CodeResult(__FILE__, __LINE__, fn, static_cast<std::int32_t>(ResultLow(code)),
                                       "Sound::Init");
  if (!code) {
    // Manual mixing, output type and format are all chosen before init. From setOutput on, the
    // first result other than Ok skips the remaining steps and is the one reported.
    if (options_.manualMix) system_->setManualMix(true);
    Result r = system_->setOutput(qmaudio::OutputType::NoSound);
    QM_LOG_FMOD(fn, r, "setOutput");
    if (r == Result::Ok) {
      r = system_->setSoftwareFormat(qm::dsp::kSampleRate, qmaudio::SpeakerMode::Mono, 1);
      QM_LOG_FMOD(fn, r, "setSoftwareFormat");
    }
    if (r == Result::Ok) {
      r = system_->init(32, qmaudio::InitNormal, nullptr);
      QM_LOG_FMOD(fn, r, "System::init");
    }
    if (r != Result::Ok) code = QM_FMOD_FAIL(r);
  }
  if (code) VST_LOG_ERROR(fn, "failed, error code: %d", static_cast<int>(ResultLow(code)));
  return code;
}

// Nests the groups as master, voice-control, voice-mute. Each step runs only if the one before
// succeeded, since it uses the group made there.
EngineResultCode FmodVstService::CreateGroups() {
  Result r = system_->getMasterChannelGroup(&master_);
  if (r == Result::Ok) r = system_->createChannelGroup("voice-control", &voice_control_);
  if (r == Result::Ok) r = master_->addGroup(voice_control_, true);
  if (r == Result::Ok) r = system_->createChannelGroup("voice-mute", &voice_mute_);
  if (r == Result::Ok) r = voice_control_->addGroup(voice_mute_, true);
  return r == Result::Ok ? 0 : QM_FMOD_FAIL(r);
}

// Builds the path from source to fader while the channel is paused and releases it once the tap is
// in place, so nothing is mixed past the tap. The update thread starts last. A failure on the way
// leaves the parts made so far in the members, for the destructor to release.
EngineResultCode FmodVstService::CreateSound(const std::u16string&) {
  const char* fn = "FmodVstService::CreateSound";
  VST_LOG_INFO(fn, "starting");
  if (!system_) return QM_FAIL();
  EngineResultCode code = CreateGroups();
  if (code) return code;

  qmaudio::DspDescription in{};
  std::snprintf(in.name, sizeof in.name, "%s", kInputDspName);
  in.version = 0x00010000;
  // No input buffers: this DSP is the source of the signal and takes its audio from input_.
  in.numInputBuffers = 0;
  in.numOutputBuffers = 1;
  in.read = &InputTcpDspRead;
  in.userData = this;
  Result r = system_->createDSP(&in, &dsp_input_);
  if (r != Result::Ok) return QM_FMOD_FAIL(r);

  qmaudio::Channel* channel = nullptr;
  // The third argument starts the channel paused; setPaused(false) below lets it run.
  r = system_->playDSP(dsp_input_, nullptr, true, &channel);
  QM_LOG_FMOD(fn, r, "playDSP(dsp_input_)");
  if (r != Result::Ok) return QM_FMOD_FAIL(r);
  channel_ = channel;
  r = channel_->setChannelGroup(voice_mute_);
  QM_LOG_FMOD(fn, r, "setChannelGroup");
  if (r == Result::Ok) {
    r = channel_->setPriority(0);
    QM_LOG_FMOD(fn, r, "setPriority");
  }
  if (r == Result::Ok) {
    r = channel_->setFrequency(static_cast<float>(qm::dsp::kSampleRate));
    QM_LOG_FMOD(fn, r, "setFrequency(48000)");
  }
  if (r != Result::Ok) return QM_FMOD_FAIL(r);
  open_ = true;

  qmaudio::DspDescription out{};
  std::snprintf(out.name, sizeof out.name, "%s", kOutputDspName);
  out.version = 0x00010000;
  out.numInputBuffers = 1;
  out.numOutputBuffers = 1;
  out.read = &OutputTcpDspRead;
  out.userData = this;
  r = system_->createDSP(&out, &dsp_output_);
  if (r != Result::Ok) return QM_FMOD_FAIL(r);

  // The tap between the fader and its input (the source, for now).
  DSP* fader = nullptr;
  DSP* source = nullptr;
  r = channel_->getDSP(qmaudio::DspHead, &fader);
  if (r == Result::Ok) r = fader->getInput(0, &source);
  // Turns fader <- source into fader <- dsp_output_ <- source. The old link has to go, or the
  // fader would receive the source twice, directly and through the tap.
  if (r == Result::Ok) r = fader->disconnectFrom(source);
  if (r == Result::Ok) r = fader->addInput(dsp_output_);
  if (r == Result::Ok) r = dsp_output_->addInput(source);
  if (r == Result::Ok) r = dsp_output_->setBypass(false);
  if (r == Result::Ok) r = dsp_output_->setActive(true);
  if (r != Result::Ok) return QM_FMOD_FAIL(r);
  // Set after all links are made, because from here on ProcessBlock waits for blocks from the tap.
  tap_attached_.store(true);
  channel_->setVolume(1.0f);
  r = channel_->setPaused(false);
  if (r != Result::Ok) return QM_FMOD_FAIL(r);

  // The exchange keeps a repeated call from assigning over a thread that is still running, which
  // would end the program.
  if (!running_.exchange(true)) update_thread_ = std::thread([this] { UpdateThread(); });
  return 0;
}

// Calls update about every 100 microseconds until running_ goes false. The short sleep also bounds
// how long StopUpdateThread waits for the join, apart from the update call itself.
void FmodVstService::UpdateThread() {
  while (running_.load()) {
    system_->update();
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::microseconds(100));
  }
}

// Turns fader <- tap <- X back into fader <- X, where X is the last effect or the source. Both
// links are looked up first, so a tap that is already out changes nothing in the chain.
// dsp_output_ must not be null.
void FmodVstService::DetachTap(DSP* fader) {
  DSP* in0 = nullptr;
  if (fader->getInput(0, &in0) == Result::Ok && in0 == dsp_output_) fader->disconnectFrom(dsp_output_);
  DSP* upstream = nullptr;
  if (dsp_output_->getInput(0, &upstream) == Result::Ok && upstream) {
    dsp_output_->disconnectFrom(upstream);
    fader->addInput(upstream);
  }
  tap_attached_.store(false);
}

// Puts the pitch shifter at the end of the chain farthest from the fader, which sits at the head.
// It does nothing if no shifter is cached. Callers run it while the tap is out, since it
// rearranges the links.
void FmodVstService::MovePitchShifterToTail() {
  auto it = dsp_cache_.find(kPitchShiftType);
  if (it == dsp_cache_.end() || !it->second || !it->second->dsp) return;
  DSP* shifter = it->second->dsp;
  if (channel_->removeDSP(shifter) != Result::Ok) return;
  if (channel_->addDSP(qmaudio::DspTail, shifter) != Result::Ok) return;
  shifter->setActive(true);
  // The shifter stays in the chain even when unused; voice_change_ decides whether it acts or is
  // bypassed.
  shifter->setBypass(!voice_change_);
  system_->update();
  system_->update();
}

// The flag drops first, so new calls of ProcessBlock pass the input through; then the queues are
// emptied, so that old audio is not heard when the tap returns.
void FmodVstService::LeaveTapOut() {
  tap_attached_.store(false);
  ClearBuffers();
}

// Looks at what feeds the fader. The tap itself means the work is done; the bare source means
// there is no effect to tap, which counts as a failure here; anything else gets the tap spliced in
// behind it. countDsps adds a check that the channel can report its DSPs and changes the code
// returned for a null fader.
EngineResultCode FmodVstService::ReattachTap(bool countDsps, const char* function, const char* noFxWarning) {
  DSP* fader = nullptr;
  Result r = channel_->getDSP(qmaudio::DspHead, &fader);
  if (r != Result::Ok) return QM_FMOD_FAIL(r);
  if (!fader) return countDsps ? QM_FAIL() : QM_FMOD_FAIL(Result::ErrInvalidHandle);
  if (countDsps) {
    int count = 0;
    r = channel_->getNumDSPs(&count);
    if (r != Result::Ok) return QM_FMOD_FAIL(r);
  }
  DSP* last = nullptr;
  if (fader->getInput(0, &last) != Result::Ok || !last) return QM_FAIL();
  if (last == dsp_output_) {
    tap_attached_.store(true);
    return 0;
  }
  if (last == dsp_input_) {
    VstServiceLog::Instance().Warn(__FILE__, __LINE__, function, "%s", noFxWarning);
    return QM_FAIL();
  }
  DSP* old = nullptr;
  // A leftover input has to go first, or the tap would mix the old signal with the new one.
  if (dsp_output_->getInput(0, &old) == Result::Ok && old) dsp_output_->disconnectFrom(old);
  // With one effect E, fader <- E <- source becomes fader <- tap <- E <- source.
  r = fader->disconnectFrom(last);
  if (r == Result::Ok) r = fader->addInput(dsp_output_);
  if (r == Result::Ok) r = dsp_output_->addInput(last);
  if (r != Result::Ok) return QM_FMOD_FAIL(r);
  dsp_output_->setBypass(false);
  dsp_output_->setActive(true);
  tap_attached_.store(true);
  return 0;
}

EngineResultCode FmodVstService::AttachTapBeforeFader() {
  return ReattachTap(true, "FmodVstService::SetVoice::<lambda_2>::operator ()",
                     "AttachTapBeforeFader: fader input is dsp_input_, no FXs in chain");
}

// Only writes to the log: it changes neither the chain nor the result of SetVoice. It follows two
// links back from the fader, expecting the tap first and then something other than the source.
void FmodVstService::PostFxChecks() {
  const char* fn = "FmodVstService::SetVoice";
  DSP* fader = nullptr;
  Result r = channel_->getDSP(qmaudio::DspHead, &fader);
  if (r != Result::Ok || !fader) {
    VST_LOG_WARN(fn, "PostFX check FAILED: getDSP(HEAD) err=%d", static_cast<int>(r));
    return;
  }
  DSP* in0 = nullptr;
  r = fader->getInput(0, &in0);
  if (r != Result::Ok || !in0) {
    VST_LOG_WARN(fn, "PostFX check FAILED: fader.getInput(0) err=%d", static_cast<int>(r));
    return;
  }
  VST_LOG_INFO(fn, "PostFX check: Fader.input[0]='%s' (expect 'dsp output tcp')", NameOf(in0).c_str());
  if (in0 != dsp_output_) {
    VST_LOG_WARN(fn, "PostFX check FAILED: fader.input[0] != dsp_output_ (tap is NOT post-FX). Expect missing FX / "
                     "passthrough.");
    return;
  }
  DSP* fed = nullptr;
  r = dsp_output_->getInput(0, &fed);
  if (r != Result::Ok || !fed) {
    VST_LOG_WARN(fn, "PostFX check FAILED: dsp_output_.getInput(0) err=%d", static_cast<int>(r));
    return;
  }
  VST_LOG_INFO(fn, "PostFX check: dsp_output_.input[0]='%s' (should be last FX, not raw input)", NameOf(fed).c_str());
  if (fed == dsp_input_)
    VST_LOG_WARN(fn, "PostFX check suspicious: dsp_output_ is fed directly by dsp_input_ (no FX between). Likely no "
                     "effect.");
}

// Replaces the effects of the current voice. The tap comes out, the old effects are removed and
// the new ones added, the pitch shifter goes to the tail, and the tap returns in front of the
// fader. The order matters, because the tap has to be placed after the last change to the chain.
EngineResultCode FmodVstService::SetVoice(eu_ptr<VoiceRecord> voice) {
  const char* fn = "FmodVstService::SetVoice";
  VST_LOG_INFO(fn, "starting");
  if (!channel_ || !dsp_output_) {
    VST_LOG_ERROR(fn, "invalid state (channel=%p, dsp_output=%p)", static_cast<void*>(channel_),
                  static_cast<void*>(dsp_output_));
    return QM_FAIL();
  }
  DSP* fader = nullptr;
  const Result r = channel_->getDSP(qmaudio::DspHead, &fader);
  if (r != Result::Ok) return QM_FMOD_FAIL(r);
  if (!fader) return QM_FAIL();
  DetachTap(fader);
  if (open_) {
    EngineResultCode code = RemoveAllDsps();
    if (!code) code = AddVoiceEntries(voice);
    if (code) {
      QM_PASS_ON(code);
      DSP* in0 = nullptr;
      // DetachTap has already cleared the flag. If no effect is left between source and fader, the
      // queued blocks are thrown away too.
      if (fader->getInput(0, &in0) != Result::Ok || in0 == dsp_input_) LeaveTapOut();
      return code;
    }
  }
  MovePitchShifterToTail();
  DSP* in0 = nullptr;
  // A voice without effects is a success, so it returns before ReattachTap, which would report the
  // same state as a failure.
  if (fader->getInput(0, &in0) == Result::Ok && in0 == dsp_input_) {
    // No effect: the input passes through from the next block on.
    VST_LOG_INFO(fn, "no effects in the voice: the input passes through");
    LeaveTapOut();
    return 0;
  }
  const EngineResultCode code = AttachTapBeforeFader();
  if (code) {
    QM_PASS_ON(code);
    return code;
  }
  PostFxChecks();
  return 0;
}

// Drops the result of the base call and reports success, unlike DspRecordInput, which makes the
// same call and returns its result.
EngineResultCode FmodVstService::DspMicphoneInput(std::uint32_t channels, const float* in, float* out,
                                                  std::uint32_t length) {
  Sound::DspMicphoneInput(channels, in, out, length);
  return 0;
}

EngineResultCode FmodVstService::DspRecordInput(std::uint32_t channels, const float* in, float* out,
                                                std::uint32_t length) {
  return Sound::DspMicphoneInput(channels, in, out, length);
}

// Adding the first effect to a chain that was passing through has to bring the tap back, or
// ProcessBlock would go on copying the input. If the tap is already in, or the source still feeds
// the fader directly, the result of the base call stands.
EngineResultCode FmodVstService::AddDsp(const VCVST& entry) {
  const EngineResultCode code = Sound::AddDsp(entry);
  if (code || tap_attached_.load() || !channel_ || !dsp_output_) return code;
  DSP* fader = nullptr;
  DSP* in0 = nullptr;
  if (channel_->getDSP(qmaudio::DspHead, &fader) != Result::Ok || !fader) return code;
  if (fader->getInput(0, &in0) != Result::Ok || !in0 || in0 == dsp_input_) return code;
  const EngineResultCode attached = ReattachTap(false, "FmodVstService::AddDsp", "AddDsp: no FXs in chain");
  if (attached) QM_PASS_ON(attached);
  return attached;
}

EngineResultCode FmodVstService::EnableDsp(std::uint32_t type, bool enabled) {
  VST_LOG_INFO("FmodVstService::EnableDsp", "starting, type: %u, enabled: %d", type, enabled ? 1 : 0);
  if (!open_) return QM_FAIL();
  if (enabled) {
    bool inChain = false;
    auto it = dsp_cache_.find(type);
    int count = 0;
    if (it != dsp_cache_.end() && it->second && it->second->dsp && channel_->getNumDSPs(&count) == Result::Ok) {
      // Starts at 1 because index 0 is the head, where the fader sits.
      for (int i = 1; i < count && !inChain; ++i) {
        DSP* dsp = nullptr;
        inChain = channel_->getDSP(i, &dsp) == Result::Ok && dsp == it->second->dsp;
      }
    }
    if (!inChain) {
      // An effect that is missing from the chain is added with just its type set; everything else
      // keeps the defaults of VCVST.
      VCVST entry;
      entry.type = type;
      const EngineResultCode code = AddDsp(entry);
      if (code) {
        QM_PASS_ON(code);
        return code;
      }
    }
  }
  return Sound::EnableDsp(type, enabled);
}

// Moves one effect with the tap out of the way, then restores the tap, as SetVoice does. Unlike
// there, ending up with no effect in the chain is returned as a failure.
EngineResultCode FmodVstService::AdjustDspToHeadWithTapFix(std::uint32_t type) {
  const char* fn = "FmodVstService::AdjustDspToHeadWithTapFix";
  VST_LOG_INFO(fn, "starting, type: %u", type);
  if (!channel_ || !dsp_output_) {
    VST_LOG_ERROR(fn, "AdjustDspToHeadWithTapFix: invalid state (channel=%p, dsp_output=%p)",
                  static_cast<void*>(channel_), static_cast<void*>(dsp_output_));
    return QM_FAIL();
  }
  DSP* fader = nullptr;
  const Result r = channel_->getDSP(qmaudio::DspHead, &fader);
  if (r != Result::Ok || !fader) return QM_FMOD_FAIL(r);
  DetachTap(fader);
  EngineResultCode code = AdjustDspToHead(type);
  if (code) {
    QM_PASS_ON(code);
    DSP* in0 = nullptr;
    if (fader->getInput(0, &in0) != Result::Ok || in0 == dsp_input_) LeaveTapOut();
    return code;
  }
  MovePitchShifterToTail();
  code = ReattachTap(false, fn, "AdjustDspToHeadWithTapFix: fader input is dsp_input_, no FXs in chain");
  if (code) {
    QM_PASS_ON(code);
    // ReattachTap sets the flag only when it succeeds, so after a failure the service falls back
    // to passing the input through.
    if (!tap_attached_.load()) LeaveTapOut();
    return code;
  }
  return 0;
}

// Takes and returns exactly kBlock samples; in and out may overlap, which is why memmove is used.
// In order of preference out gets a block from the tap, the last published block again, or the
// input itself, and only that last case is reported as a failure.
EngineResultCode FmodVstService::ProcessBlock(const float* in, float* out) {
  if (!in || !out) return QM_FAIL();
  if (!system_ || !open_ || !channel_ || !dsp_input_ || !dsp_output_) return QM_FAIL();
  if (!tap_attached_.load()) {
    // Nothing taps the chain: the input passes through unchanged.
    std::memmove(out, in, sizeof(float) * kBlock);
    return 0;
  }
  // If the block cannot be queued, it returns before anything is written to out.
  if (!input_.Push(in)) return QM_FAIL();
  if (output_.PopWait(out)) return 0;
  if (last_output_.Read(out)) return 0;
  std::memmove(out, in, sizeof(float) * kBlock);
  return QM_FAIL();
}

void FmodVstService::ClearBuffers() {
  input_.Reset();
  output_.Reset();
  // Clearing the flag is enough: last_input_ is not read while it is false.
  has_last_input_.store(false);
  last_output_.Forget();
}

// Called by the mixer for the next stretch of input. It gives a queued block if there is one,
// otherwise repeats the last block, and gives silence until a first block has arrived. An empty
// queue is no error, so the result is Ok.
Result FmodVstService::InputTcpDspRead(DspState* state, float*, float* out, unsigned length, int, int* outChannels) {
  if (outChannels) *outChannels = 1;
  if (!state || !state->instance || !out) return Result::Ok;
  FmodVstService* self = ServiceOf(state);
  if (!self) {
    std::fill(out, out + length, 0.0f);
    return Result::Ok;
  }
  const unsigned n = std::min<unsigned>(length, kBlock);
  if (self->input_.TryPop(out, static_cast<int>(n))) {
    std::memcpy(self->last_input_, out, sizeof(float) * kBlock);
    // The release store pairs with the acquire load below, so whoever sees the flag set also sees
    // the copied samples.
    self->has_last_input_.store(true, std::memory_order_release);
  } else if (self->has_last_input_.load(std::memory_order_acquire)) {
    std::memcpy(out, self->last_input_, sizeof(float) * n);   // between blocks: the last one again
  } else {
    std::fill(out, out + length, 0.0f);
  }
  // Anything the mixer asks for beyond one block is filled with silence.
  if (length > n) std::fill(out + n, out + length, 0.0f);
  return Result::Ok;
}

// Hands the audio on unchanged and keeps a mono copy for ProcessBlock. Passing on comes first, so
// the channel keeps its signal even when no service is found.
Result FmodVstService::OutputTcpDspRead(DspState* state, float* in, float* out, unsigned length, int inChannels,
                                        int* outChannels) {
  if (outChannels) *outChannels = inChannels;
  if (out && in && length > 0 && inChannels > 0)
    std::memcpy(out, in, sizeof(float) * std::size_t(length) * std::size_t(inChannels));
  if (!state || !state->instance || !in) return Result::Ok;
  FmodVstService* self = ServiceOf(state);
  if (!self || inChannels <= 0) return Result::Ok;
  const unsigned n = std::min<unsigned>(length, kBlock);
  float* block = self->output_block_;
  if (inChannels == 1) {
    std::memcpy(block, in, sizeof(float) * n);
  } else {
    for (unsigned f = 0; f < n; ++f) {
      float sum = 0.0f;
      for (int c = 0; c < inChannels; ++c) sum += in[std::size_t(f) * std::size_t(inChannels) + std::size_t(c)];
      // Averaging keeps the level in range: two channels at 0.2 and 0.6 give 0.4, not 0.8.
      block[f] = sum / static_cast<float>(inChannels);
    }
  }
  // ProcessBlock reads whole blocks, so a shorter stretch is padded with zeros; otherwise samples
  // of the previous block would remain at the end.
  std::fill(block + n, block + kBlock, 0.0f);
  if (self->output_.TryPush(block) == PcmBlockQueue::PushResult::Full) {
    // The reader fell behind: the oldest block goes.
    self->output_.TryPop(self->dropped_block_, kBlock);
    self->output_.TryPush(block);
  }
  // Published whether or not the queue was full, so ProcessBlock has a recent block to repeat when
  // its wait brings none.
  self->last_output_.Publish(block);
  return Result::Ok;
}
