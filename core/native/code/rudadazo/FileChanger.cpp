/*
 * Converts the open file by playing it through the player's DSPs on a silent output while a worker
 * thread polls the channel until it ends. Export checks its preconditions, resets the shared
 * atomics and starts the worker. The worker then rebuilds the system and sound, opens the encoder,
 * unpauses the channel and, when the loop ends, closes the encoder and stores the result. The
 * mutex guards the system, sound and channel and is released between polls, so a close request can
 * get in. Progress readers use only the atomics and never wait for the worker.
 */
#include "FileChanger.h"

#include "common/Log.h"
#include "platform/Text.h"

#include <cstring>
#include <sys/stat.h>
#include <system_error>
#include <thread>

using qmaudio::Result;
using qmaudio::TimeUnit;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;
// Pause between polls of a running export, and so roughly how long a cancel or close can go
// unnoticed.
constexpr auto kPoll = std::chrono::milliseconds(20);

// True when both paths name one existing file (links included).
bool SameFile(const std::string& a, const std::string& b) {
  // Comparing device and inode catches different spellings of one path. A target that does not
  // exist yet fails stat and counts as different, so Export may create it.
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

EngineResultCode Fail(std::uint32_t line) {
  return ReportFailure(1, ::qm::platform::LastError(), line, EngineResultKind::FAIL, SourceTag(__FILE__));
}
EngineResultCode FmodFail(Result r, std::uint32_t line) {
  return ReportFailure(static_cast<std::uint32_t>(r), ::qm::platform::LastError(), line,
                       EngineResultKind::FMOD_FAILED, SourceTag(__FILE__));
}

}  // namespace

CFileChanger::CFileChanger() : worker_(eu_make<CThread>(this)), encoder_(eu_make<LameEncoder>()) {}

// The stop flag makes the worker leave its polling loop, and the join must come before Uninit
// because the worker uses the system, channel and encoder.
CFileChanger::~CFileChanger() {
  stop.store(true);
  if (worker_) worker_->Join();
  StopVstService();
  // The mixer reaches the input path and "dsp output" through this object.
  Uninit();
}

EngineResultCode CFileChanger::Init() {
  Lock lock(mutex_);
  EngineResultCode code = Sound::Init();
  if (code) return code;
  Result r = system_->setOutput(qmaudio::OutputType::NoSound);
  if (r != Result::Ok) return FmodFail(r, __LINE__);
  r = system_->init(100, qmaudio::InitNormal, nullptr);
  if (r != Result::Ok) return FmodFail(r, __LINE__);
  return 0;
}

EngineResultCode CFileChanger::CreateSound(const std::u16string& path) {
  Lock lock(mutex_);
  return CreateSoundLocked(path);
}

EngineResultCode CFileChanger::CreateSoundLocked(const std::u16string& path) {
  // The base version is called by name on purpose. The override would see the worker running with
  // a sound open and set closed_early_, and the reopen at the start of an export would then make
  // its natural end look like an early close.
  Sound::CloseSound();
  if (!system_) return Fail(__LINE__);
  source_ = qm::platform::WideToUtf8(path);
  qmaudio::Sound* sound = nullptr;
  Result r = system_->createStream(source_.c_str(), qmaudio::ModeAccurateTime, nullptr, &sound);
  if (r != Result::Ok) return FmodFail(r, __LINE__);
  qmaudio::Channel* channel = nullptr;
  r = system_->playSound(sound, nullptr, true, &channel);
  if (r != Result::Ok) {
    sound->release();
    return FmodFail(r, __LINE__);
  }
  SetOpened(sound, channel);
  channel->setVolume(1.1f);
  unsigned length = 0;
  r = sound->getLength(&length, TimeUnit::Ms);
  if (r != Result::Ok) return FmodFail(r, __LINE__);
  length_.store(length);
  EngineResultCode code = InstallDenoiseDsp();
  if (code) {
    QM_LOG_FAILURE('B', ResultLow(code));
    return code;
  }
  return InstallOutputDsp();
}

EngineResultCode CFileChanger::InstallOutputDsp() {
  qmaudio::DspDescription desc{};
  // The description is zeroed above, so copying at most size - 1 characters leaves the name
  // terminated.
  std::strncpy(desc.name, kOutputDspName, sizeof(desc.name) - 1);
  desc.version = 0x00010000;
  desc.numInputBuffers = 1;
  desc.numOutputBuffers = 1;
  desc.read = &CFileChanger::OutputDspRead;
  desc.userData = this;
  qmaudio::DSP* dsp = nullptr;
  Result r = system_->createDSP(&desc, &dsp);
  if (r != Result::Ok) return FmodFail(r, __LINE__);
  qmaudio::ChannelGroup* master = nullptr;
  r = system_->getMasterChannelGroup(&master);
  if (r != Result::Ok) return FmodFail(r, __LINE__);
  r = master->addDSP(qmaudio::DspTail, dsp);
  if (r != Result::Ok) return FmodFail(r, __LINE__);
  return 0;
}

EngineResultCode CFileChanger::CloseSound() {
  Lock lock(mutex_);
  // To the worker a closed sound looks like one that stopped playing; this flag is what tells the
  // two apart.
  if (IsExporting() && open_) closed_early_.store(true);
  return Sound::CloseSound();
}

EngineResultCode CFileChanger::Export(const std::u16string& target) {
  Lock lock(mutex_);
  if (!open_) return Fail(__LINE__);
  if (!worker_) return Fail(__LINE__);
  if (IsExporting()) return Fail(__LINE__);  // the running export keeps its file
  // Opening the target truncates it: never the file the export reads.
  if (SameFile(qm::platform::WideToUtf8(target), source_)) return Fail(__LINE__);
  target_ = target;
  position_.store(0);
  result_.store(0);
  closed_early_.store(false);
  // Has to be cleared before Start, or the worker would break out of its loop on the first pass.
  // The worker's first lock waits until this method releases the mutex.
  stop.store(false);
  try {
    worker_->Start();
  } catch (const std::system_error& e) {
    QM_LOG_EXCEPTION(e.what());
    return Fail(__LINE__);
  }
  return 0;
}

ExportProgress CFileChanger::GetExportProgress() const {
  ExportProgress p;
  // The flag wins over any stored result, so a cancel that comes after the end is still answered
  // as cancelled until the next Export clears it.
  if (stop.load()) {
    p.code = MakeEngineResult(EngineResultKind::EXPORT_CANCELLED, kLineCancelled, ::qm::platform::LastError());
    return p;
  }
  p.code = result_.load();
  const std::uint32_t length = length_.load();
  const std::uint32_t position = position_.load();
  // Both values are in milliseconds: 3000 of 12000 gives 0.25.
  p.progress = length ? static_cast<float>(position) / static_cast<float>(length) : 0.0f;
  p.finished = ResultKind(p.code) == EngineResultKind::EXPORT_FINISHED || p.progress >= 1.0f;
  return p;
}

bool CFileChanger::WaitExportEnd(std::chrono::milliseconds timeout) {
  return !worker_ || worker_->WaitFinished(timeout);
}

void CFileChanger::ClearServiceQueues() {
  if (auto service = SharedVstService()) {
    service->ClearServiceBuffers();
    service->ClearBuffers();
  }
}

// A fresh system for every export: the DSPs of the last one (the voice's
// cached units among them) go with it, and the voice is applied again.
EngineResultCode CFileChanger::ReopenForExport() {
  if (!system_) return Fail(__LINE__);
  // Returns success with nothing to reopen; the worker's own check of open_ then fails the export.
  // The caller holds mutex_.
  if (source_.empty() || !open_) return 0;
  const std::string source = source_;
  EngineResultCode code = Init();
  if (code) return code;
  code = CreateSoundLocked(qm::platform::WideFromUtf8(source));
  if (code) {
    QM_LOG_FAILURE('B', ResultLow(code));
    return code;
  }
  // A voice that cannot be applied is only logged, and the export goes on without failing.
  if (!IsVstServiceEnabled() && voice_) {
    code = SetVoice(voice_);
    if (code) QM_LOG_FAILURE('B', ResultLow(code));
  }
  return 0;
}

// Works in phases that each run only while code is 0, so the first failure skips to the cleanup
// and is the one reported.
EngineResultCode CFileChanger::ExportWorkerRun() {
  EngineResultCode code = 0;
  bool opened = false;
  std::u16string target;
  {
    Lock lock(mutex_);
    // Copied under the lock so that the encoder can open the file without holding the mutex.
    target = target_;
    if (ReopenForExport() != 0) code = Fail(__LINE__);
    else if (!open_ || !channel_) code = Fail(__LINE__);
    else if (!encoder_) code = Fail(__LINE__);
  }
  if (!code) {
    ClearServiceQueues();
    if (encoder_->Open(target) != 0) code = Fail(__LINE__);
    else opened = true;
  }
  if (!code) {
    Lock lock(mutex_);
    Result r = channel_->setPosition(0, TimeUnit::Ms);
    if (r != Result::Ok) code = FmodFail(r, __LINE__);
    else if ((r = channel_->setPaused(false)) != Result::Ok) code = FmodFail(r, __LINE__);
  }
  bool complete = false;
  while (!code) {
    bool playing = false;
    unsigned position = 0;
    bool positioned = false;
    {
      Lock lock(mutex_);
      if (system_) system_->update();
      if (open_ && channel_) {
        channel_->isPlaying(&playing);
        positioned = channel_->getPosition(&position, TimeUnit::Ms) == Result::Ok;
      }
    }
    // An ended channel has no position: the progress keeps the last one.
    if (positioned) position_.store(position);
    const std::uint32_t length = length_.load();
    // Tested before the stop flag, so an export that has reached its end counts as complete even
    // if a cancel arrives in the same poll. A length of 0 is no usable end, and isPlaying decides
    // instead.
    if (length != 0 && position >= length) {
      complete = true;
      break;
    }
    if (stop.load()) break;
    if (!playing) {
      // The usual end when the last poll fell short: at 11990 of 12000 ms the next poll may find
      // the channel already ended, with position still 0. Only a close by request makes that
      // incomplete.
      complete = !closed_early_.load();
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  if (opened) {
    // Closed after a failure or cancel too, whenever it was opened. A close error is reported only
    // if nothing failed earlier.
    const EngineResultCode closed = encoder_->Close();
    if (closed && !code) code = Fail(__LINE__);
  }
  ClearServiceQueues();
  if (!code) {
    if (complete) {
      // Lifts the progress to exactly 1.0, since the last polled position may be short of the
      // length.
      position_.store(length_.load());
      code = MakeEngineResult(EngineResultKind::EXPORT_FINISHED, __LINE__, ::qm::platform::LastError());
    } else if (stop.load()) {
      code = MakeEngineResult(EngineResultKind::EXPORT_CANCELLED, kLineCancelled, ::qm::platform::LastError());
    } else {
      code = Fail(__LINE__);  // closed before its end
    }
  } else {
    QM_LOG_FAILURE('B', ResultLow(code));
  }
  // Stored last, so a reader that sees the finished code also finds the final position.
  result_.store(code);
  return code;
}
