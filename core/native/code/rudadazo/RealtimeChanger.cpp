// RealtimeChanger: the system, the device lists, the stored devices, the
// buffers, opening and releasing the live chain, the switches and modes, the
// error list and the record thread.
#include "RealtimeChanger.h"

#include "RuntimeLibrary.h"
#include "common/Log.h"
#include "interfaces/AudioDrive.h"
#include "micclient/VirtualMicName.h"
#include "platform/Error.h"
#include "platform/Text.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

using qmaudio::DSP;
using qmaudio::Result;

namespace {

// An output driver whose name equals this text is left out of the speaker list.
constexpr const char* kNoSoundDriverName = "NoSound Driver";
// The test for this mark is a substring search, so a record driver carrying it anywhere in its
// name is skipped.
constexpr const char* kLoopbackMark = " [loopback]";

// The caller passes its own line, since __LINE__ written in here would name this function instead.
// The platform's last error is read at the moment of the call, so call it right after the step
// that failed.
EngineResultCode Fail(std::uint32_t line) {
  return ReportFailure(0, ::qm::platform::LastError(), line, EngineResultKind::FAIL, SourceTag(__FILE__));
}
#define QM_FAIL() Fail(__LINE__)
#define QM_FMOD(call, r) FmodFailed((call), (r), __LINE__)

// The kernel's thread id, the form that Run compares with the worker's id.
std::uint32_t ThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

// Runs a removal or release; an exception is logged.
template <typename F>
Result Guarded(F&& call, std::uint32_t line) {
  try {
    return call();
  } catch (const std::exception& e) {
    LogExceptionLine(::qm::platform::LastError(), line, SourceTag(__FILE__), e.what());
  } catch (...) {
    LogExceptionLine(::qm::platform::LastError(), line, SourceTag(__FILE__), "unknown exception(...)");
  }
  // Reached after a caught exception, so callers can treat a throwing call like an ordinary failed
  // result.
  return Result::ErrInternal;
}
// The lambda puts off evaluating the expression until Guarded is inside its try block; a plain
// argument would throw before Guarded is entered.
#define QM_GUARDED(expr) Guarded([&] { return (expr); }, __LINE__)

// Builds one list entry from what a driver query returned. The result is empty if the allocation
// fails, and BuildDeviceLists then gives up with the entries gathered so far.
eu_ptr<AudioDeviceInfo> MakeEntry(const char* name, const qm::platform::Guid& guid, int rate,
                                  qmaudio::SpeakerMode mode, int channels, int index) {
  auto entry = eu_make<AudioDeviceInfo>();
  if (!entry) return entry;
  // The id is computed from the GUID alone, so it stays the same when the driver's number changes
  // between two enumerations. That is why ids go into the settings and driver_index does not.
  entry->id = qm::platform::Crc64Guid(&guid);
  qm::platform::CopyToFixed(entry->name, qm::platform::WideFromUtf8(name));
  entry->guid = guid;
  entry->speaker_mode = static_cast<std::int32_t>(mode);
  entry->system_rate = rate;
  entry->channels = channels;
  entry->driver_index = index;
  return entry;
}

}  // namespace

// Looks up the factory function and wraps the object it builds, with Release as the way to let go
// of it. If the symbol can't be loaded the pointer is empty, which is why users of mic_ test it
// first.
std::shared_ptr<IAudioDrive> LoadMicClient() {
  auto build = reinterpret_cast<BuildImpFunction>(LoadLibrarySymbol(kMicClientLibrary, kBuildImpSymbol));
  if (!build) return {};
  return OwnFactoryObject<IAudioDrive>(build, [](IAudioDrive* drive) { drive->Release(); });
}

// Sets up the helpers without opening any audio; Init does that. The settings must exist before
// the soundboard, which receives them as an argument.
RealtimeChanger::RealtimeChanger(eu_ptr<LameEncoder> recorder, eu_ptr<CallbackMsgQueue> queue)
    : recorder_(std::move(recorder)) {
  AiVoice().Init(kBlockFrames, 9, queue);
  // The factory's reference is the chain's one.
  mic_ = LoadMicClient();
  settings_ = eu_make<GlobalSettings>(resource_tools_);
  if (settings_) settings_->Load();
  soundboard_ = eu_make<SoundBoardPlayer>(settings_, queue, this);
}

// The chain goes first: ReleaseChain ends the record thread, which uses the soundboard and the
// device lists without the chain mutex. Dropping those members earlier would pull them away from a
// running loop.
RealtimeChanger::~RealtimeChanger() {
  const EngineResultCode code = ReleaseChain();
  if (code) QM_LOG_FAILURE('B', ResultLow(code));
  voice_buffer_.reset();
  feed_buffer_.reset();
  // Counterpart of the SetFormat call in PrepareBuffers.
  if (mic_) mic_->ResetFormat();
  {
    std::lock_guard<std::mutex> lock(errors_mutex_);
    errors_.clear();
  }
  soundboard_ = {};
  recorder_ = {};
  {
    std::lock_guard<std::mutex> lock(lists_mutex_);
    virtual_mic_ = {};
    speakers_.clear();
    micphones_.clear();
  }
  settings_ = {};
  mic_.reset();
}

// Notes a failed audio call twice: as text in the error list and as a result code built from the
// number. Callers that can carry on ignore the returned code and use this just to leave the trace.
EngineResultCode RealtimeChanger::FmodFailed(const char* call, Result result, std::uint32_t line) {
  RecordFmodError(call, result);
  return ReportFailure(static_cast<std::uint32_t>(result), ::qm::platform::LastError(), line,
                       EngineResultKind::FMOD_FAILED, SourceTag(__FILE__));
}

// Appends "call: reason" to a bounded list. The text is built and converted before the lock is
// taken, so errors_mutex_ is held just for the list change itself.
void RealtimeChanger::RecordFmodError(const char* call, Result result) {
  const std::string text = std::string(call ? call : "") + ": " + qmaudio::resultString(result);
  std::u16string wide = qm::platform::WideFromUtf8(text);
  // Counts UTF-16 units, not characters, and leaves one unit of kErrorUnits free.
  if (wide.size() > kErrorUnits - 1) wide.resize(kErrorUnits - 1);
  std::lock_guard<std::mutex> lock(errors_mutex_);
  // Drops the oldest entry once kMaxErrors are held, so the list keeps the newest ones and does
  // not grow past that limit.
  if (errors_.size() > kMaxErrors - 1) errors_.pop_front();
  errors_.push_back(std::move(wide));
}

// Hands the errors over oldest first and empties the list under the same lock, so an error is
// delivered once and none can slip in between copy and clear. A null target leaves the list as it
// was.
void RealtimeChanger::GetFmodErrors(std::vector<std::u16string>* out) {
  if (!out) return;
  std::lock_guard<std::mutex> lock(errors_mutex_);
  out->assign(errors_.begin(), errors_.end());
  errors_.clear();
}

// Returns a copy of the vector, so a caller can walk it without the lock while BuildDeviceLists
// publishes a new one.
std::vector<eu_ptr<AudioDeviceInfo>> RealtimeChanger::Speakers() const {
  std::lock_guard<std::mutex> lock(lists_mutex_);
  return speakers_;
}
std::vector<eu_ptr<AudioDeviceInfo>> RealtimeChanger::Micphones() const {
  std::lock_guard<std::mutex> lock(lists_mutex_);
  return micphones_;
}
eu_ptr<AudioDeviceInfo> RealtimeChanger::VirtualMicphone() const {
  std::lock_guard<std::mutex> lock(lists_mutex_);
  return virtual_mic_;
}

// The four values are loaded one after another while the record thread may be storing, so they can
// stem from two neighbouring cycles.
RealtimeChanger::Drift RealtimeChanger::DriftState() const noexcept {
  return {drift_estimate_.load(), drift_target_.load(), drift_frequency_.load(), drift_cycles_.load()};
}

// ---- opening -----------------------------------------------------------------

EngineResultCode RealtimeChanger::Init() {
  // The mutex is recursive because the steps called below lock it again on the same thread.
  std::lock_guard<std::recursive_mutex> chain(chain_mutex_);
  // A repeated Init takes down the running chain before it builds a new one.
  if (GetSystem()) ReleaseChain();
  // The order matters: CreateSystem fills the device lists, LoadDeviceSettings picks ids from
  // them, PrepareBuffers asks the system for its block size, and CreateSound opens the picked
  // devices. The first failure skips the remaining steps.
  EngineResultCode code = CreateSystem();
  if (!code) code = LoadDeviceSettings();
  if (!code) code = PrepareBuffers();
  if (!code) code = CreateSound();
  if (code) QM_LOG_FAILURE('B', ResultLow(code));
  return code;
}

EngineResultCode RealtimeChanger::CreateSystem() {
  std::lock_guard<std::recursive_mutex> chain(chain_mutex_);
  EngineResultCode code = Sound::Init();
  if (code) {
    RecordFmodError("FMOD::System_Create", Result::ErrInternal);
    return code;
  }
  // Checked here because the soundboard is used without a test further down.
  if (!soundboard_) return QM_FAIL();
  Result r = system_->setOutput(qmaudio::OutputType::Autodetect);
  if (r != Result::Ok) {
    // A refused autodetect is noted but does not end the opening; that happens if the sound server
    // output is refused as well.
    RecordFmodError("system_->setOutput", r);
    r = system_->setOutput(qmaudio::OutputType::SoundServer);
    if (r != Result::Ok) return QM_FMOD("system_->setOutput", r);
  }
  // The mix format has to be chosen before init, which opens the output with it.
  r = system_->setSoftwareFormat(qm::dsp::kSampleRate, qmaudio::SpeakerMode::Stereo, qm::dsp::kChannels);
  if (r != Result::Ok) return QM_FMOD("system_->setSoftwareFormat", r);
  r = system_->init(kMaxChannels, qmaudio::InitVol0BecomesVirtual, nullptr);
  if (r != Result::Ok) {
    // No sound server or no device: the chain runs on "no sound", the
    // failure stays in the error list, and a device can be chosen later.
    QM_FMOD("system_->init", r);
    // A separate result variable is used for the second try, so that r still holds the first
    // failure for the log line below.
    Result s = system_->setOutput(qmaudio::OutputType::NoSound);
    if (s == Result::Ok) s = system_->init(kMaxChannels, qmaudio::InitVol0BecomesVirtual, nullptr);
    if (s != Result::Ok) return QM_FMOD("system_->init", s);
    LogMessageUtf8("audio output: no sound (%s)", qmaudio::resultString(r));
  }
  char text[512] = {};
  qmaudio::Scheduling how = qmaudio::Scheduling::Normal;
  int priority = 0;
  // The scheduling text is for the log alone; if the query fails, the opening goes on.
  if (system_->getSchedulingInfo(&how, &priority, text, sizeof text) == Result::Ok) {
    LogMessageUtf8("audio scheduling: %s", text);
  }
  // A new system counts its underruns from zero. With the old, higher count kept, NoteUnderruns
  // would stay silent until the new system had passed it.
  underruns_noted_ = 0;
  // Its result is not examined: the microphone mute it applies at the end
  // has no group to act on until CreateSound, which applies it again.
  soundboard_->Init(system_);
  return BuildDeviceLists();
}

// Asks the system for its output and record drivers and replaces the three published lists in one
// go. A driver that can't be queried is noted and skipped; a failed count ends the build, with
// whatever was gathered until then published.
EngineResultCode RealtimeChanger::BuildDeviceLists() {
  std::vector<eu_ptr<AudioDeviceInfo>> speakers, micphones;
  eu_ptr<AudioDeviceInfo> virtual_mic;
  // This default-built entry takes position 0 in both lists, so real devices start at position 1.
  // LoadDeviceSettings relies on that when it picks the first device.
  auto none = eu_make<AudioDeviceInfo>();
  if (!none) return QM_FAIL();
  speakers.push_back(none);
  micphones.push_back(none);
  // Whatever happens next, the lists hold at least entry 0.
  auto publish = [&] {
    std::lock_guard<std::mutex> lock(lists_mutex_);
    speakers_ = speakers;
    micphones_ = micphones;
    virtual_mic_ = virtual_mic;
  };
  if (!system_) {
    publish();
    RecordFmodError("FMOD::System_Create", Result::ErrInternal);
    return QM_FAIL();
  }

  int count = 0;
  Result r = Result::Ok;
  // Two tries. After one of the three output errors, the output type is switched and 200 ms are
  // allowed before the next step; after other errors the second try follows at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    r = system_->getNumDrivers(&count);
    if (r == Result::Ok) break;
    RecordFmodError("system_->getNumDrivers", r);
    if (r == Result::ErrOutputNoDrivers || r == Result::ErrOutputAllocated || r == Result::ErrOutputInit) {
      // With no drivers at all, the output falls back to "no sound"; a busy or failed output is
      // detected anew.
      const Result s = system_->setOutput(r == Result::ErrOutputNoDrivers ? qmaudio::OutputType::NoSound
                                                                         : qmaudio::OutputType::Autodetect);
      if (s != Result::Ok) RecordFmodError("system_->setOutput", s);
      // The output switches live on a running system; init answers that it
      // runs, which is no failure.
      const Result i = system_->init(kMaxChannels, qmaudio::InitNormal, nullptr);
      if (i != Result::Ok && i != Result::ErrInitialized) RecordFmodError("system_->init", i);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  if (r != Result::Ok) {
    publish();
    return QM_FMOD("system_->getNumDrivers", r);
  }

  for (int i = 0; i < count; ++i) {
    char name[260] = {};
    qm::platform::Guid guid{};
    int rate = 0, channels = 0;
    qmaudio::SpeakerMode mode = qmaudio::SpeakerMode::Default;
    r = system_->getDriverInfo(i, name, sizeof name, &guid, &rate, &mode, &channels);
    if (r != Result::Ok) {
      RecordFmodError("system_->getDriverInfo", r);
      continue;
    }
    if (std::strcmp(name, kNoSoundDriverName) == 0) continue;
    std::printf("%s\n", name);
    // The index stored is the system's driver number, not the place in the list: driver 0 lands at
    // list position 1, and a skipped driver shifts the positions behind it but not the numbers.
    auto entry = MakeEntry(name, guid, rate, mode, channels, i);
    if (!entry) {
      publish();
      return QM_FAIL();
    }
    speakers.push_back(entry);
  }

  int records = 0;
  r = system_->getRecordNumDrivers(&records);
  if (r != Result::Ok) {
    publish();
    return QM_FMOD("getRecordNumDrivers", r);
  }
  for (int i = 0; i < records; ++i) {
    char name[260] = {};
    qm::platform::Guid guid{};
    int rate = 0, channels = 0;
    qmaudio::SpeakerMode mode = qmaudio::SpeakerMode::Default;
    r = system_->getRecordDriverInfo(i, name, sizeof name, &guid, &rate, &mode, &channels);
    if (r != Result::Ok) {
      RecordFmodError("system_->getRecordDriverInfo", r);
      continue;
    }
    if (std::strstr(name, kLoopbackMark)) continue;
    auto entry = MakeEntry(name, guid, rate, mode, channels, i);
    if (!entry) {
      publish();
      return QM_FAIL();
    }
    // The virtual microphone is kept apart from the inputs. LoadDeviceSettings and CreateSound
    // search the microphone list, so it can neither be picked as the default input nor be opened
    // as one. If several names match, the last one is kept.
    if (qm::micclient::IsOwnVirtualMicName(name)) {
      virtual_mic = entry;
    } else {
      micphones.push_back(entry);
    }
  }
  std::fflush(stdout);
  publish();
  return 0;
}

// Translates a stored id into the driver number of the current enumeration. The first match wins,
// and -1 means that no entry has the id.
int RealtimeChanger::DriverIndexOf(const std::vector<eu_ptr<AudioDeviceInfo>>& list, std::uint64_t id) const {
  for (const auto& entry : list) {
    if (entry && entry->id == id) return entry->driver_index;
  }
  return -1;
}

EngineResultCode RealtimeChanger::LoadDeviceSettings() {
  if (!settings_) return QM_FAIL();
  // Turns a stored id into the one to use in this run. kNoDevice means that nothing was chosen
  // yet: the first real device is taken and written to the settings. A stored 0 is kept as it is.
  auto choose = [&](std::uint64_t stored, const std::vector<eu_ptr<AudioDeviceInfo>>& list, bool speaker) {
    if (stored == GlobalSettings::kNoDevice) {
      if (list.size() >= 2 && list[1]) {
        const std::uint64_t first = list[1]->id;
        if (speaker) settings_->SetSpeaker(first);
        else settings_->SetMicphone(first);
        return first;
      }
      // With no real device in the list the settings stay untouched, so a later load can still
      // make the first choice.
      return stored;
    }
    if (stored == 0) return stored;
    // An unplugged device: nothing opens this run, the stored id stays.
    return DriverIndexOf(list, stored) != -1 ? stored : std::uint64_t{0};
  };
  micphone_id_.store(choose(settings_->GetMicphone(), Micphones(), false));
  speaker_id_.store(choose(settings_->GetSpeaker(), Speakers(), true));
  return 0;
}

// Sizes the two sample buffers by the system's block length and tells the virtual microphone
// client the format. ReleaseChain leaves the buffers in place, so Reopen and RecreateChain work on
// with the ones made here.
EngineResultCode RealtimeChanger::PrepareBuffers() {
  std::lock_guard<std::recursive_mutex> chain(chain_mutex_);
  if (!system_) return QM_FAIL();
  unsigned length = 0;
  int buffers = 0;
  Result r = system_->getDSPBufferSize(&length, &buffers);
  if (r != Result::Ok) return QM_FMOD("system_->getDSPBufferSize", r);
  int rate = 0, raw = 0;
  qmaudio::SpeakerMode mode = qmaudio::SpeakerMode::Default;
  r = system_->getSoftwareFormat(&rate, &mode, &raw);
  if (r != Result::Ok) return QM_FMOD("system_->getSoftwareFormat", r);
  LogMessageUtf8("output: frequency=%d, num channel=%d, mode=%d", rate, raw, static_cast<int>(mode));
  dsp_buffer_length_ = length;
  output_rate_ = static_cast<std::uint32_t>(rate);
  output_channels_ = 2;
  // Two samples per frame: a block of 1024 frames needs 2048 floats.
  const std::size_t samples = std::size_t(2) * length;
  // The trailing parentheses zero the array, so it starts as silence. The nothrow form yields null
  // when memory runs out, which the test below turns into a failure.
  voice_buffer_.reset(new (std::nothrow) float[samples]());
  feed_buffer_.reset(new (std::nothrow) float[samples]());
  if (!voice_buffer_ || !feed_buffer_) return QM_FAIL();
  if (mic_) {
    const std::uint64_t code = mic_->SetFormat(2, rate);
    // A refused format is logged and the opening goes on, so the speaker side does not depend on
    // the virtual microphone.
    if (code) QM_LOG_FAILURE('B', ResultLow(code));
  }
  return 0;
}

// Nests the groups: the mute group sits inside the voice group, which sits inside the master
// group. The microphone's channel joins the innermost one, so muting that group silences the
// microphone without muting the two around it.
EngineResultCode RealtimeChanger::CreateChannelGroups() {
  Result r = system_->getMasterChannelGroup(&master_cg_);
  if (r != Result::Ok) return QM_FMOD("system_->getMasterChannelGroup", r);
  r = system_->createChannelGroup(kVoiceGroupName, &voice_cg_);
  if (r != Result::Ok) return QM_FMOD("system_->createChannelGroup", r);
  r = master_cg_->addGroup(voice_cg_, true);
  if (r != Result::Ok) return QM_FMOD("channelGroup->addGroup", r);
  qmaudio::ChannelGroup* mute_group = nullptr;
  r = system_->createChannelGroup(kMuteGroupName, &mute_group);
  if (r != Result::Ok) return QM_FMOD("system_->createChannelGroup", r);
  {
    // SetMuteMicphone reads this pointer under mute_mutex_ without holding the chain mutex, so
    // holding the chain mutex alone is not enough to change it.
    std::lock_guard<std::mutex> mute(mute_mutex_);
    cg_vmute_ = mute_group;
  }
  r = voice_cg_->addGroup(mute_group, true);
  if (r != Result::Ok) return QM_FMOD("channelGroup->addGroup", r);
  return 0;
}

EngineResultCode RealtimeChanger::CreateSound(const std::u16string& /*path*/) {
  std::lock_guard<std::recursive_mutex> chain(chain_mutex_);
  if (!system_) return QM_FAIL();
  const int speaker = DriverIndexOf(Speakers(), speaker_id_.load());
  const int micphone = DriverIndexOf(Micphones(), micphone_id_.load());
  // A missing device is not an error: the call succeeds, the chain stays closed and no record
  // thread starts. A later SwitchDevice or Reopen can open it.
  if (speaker == -1 || micphone == -1) return 0;

  EngineResultCode code = CreateChannelGroups();
  if (code) return code;
  int rate = 0, channels = 0;
  Result r = system_->getDriverInfo(speaker, nullptr, 0, nullptr, &rate, nullptr, &channels);
  if (r != Result::Ok) return QM_FMOD("system_->getDriverInfo", r);
  LogMessageUtf8("speaker: frequency=%d, num channel=%d", rate, channels);
  // The output opened on the first driver; switching it to itself would
  // only restart it.
  int current = -1;
  if (system_->getDriver(&current) != Result::Ok || current != speaker) {
    r = system_->setDriver(speaker);
    if (r != Result::Ok) return QM_FMOD("system_->setDriver", r);
  }
  r = system_->getRecordDriverInfo(micphone, nullptr, 0, nullptr, &rate, nullptr, &channels);
  if (r != Result::Ok) return QM_FMOD("system_->getRecordDriverInfo", r);
  // The buffer size and the pre-fill are computed from these two values, so a driver reporting
  // zero or less is refused.
  if (rate <= 0 || channels <= 0) return QM_FAIL();

  qmaudio::CreateSoundExInfo ex;
  // One second of 16-bit audio in bytes: 48000 Hz with one channel gives 48000 * 1 * 2 = 96000.
  ex.length = static_cast<unsigned>(rate) * static_cast<unsigned>(channels) * 2u;
  ex.numchannels = channels;
  ex.defaultfrequency = rate;
  ex.format = qmaudio::SoundFormat::Pcm16;
  qmaudio::Sound* buffer = nullptr;
  // The sound has no source of its own; recording fills it. It loops so that playback wraps at the
  // same place as the recording.
  r = system_->createSound(nullptr, qmaudio::ModeOpenUser | qmaudio::ModeLoopNormal, &ex, &buffer);
  if (r != Result::Ok) return QM_FMOD("system_->createSound", r);
  r = system_->recordStart(micphone, buffer, true);
  if (r != Result::Ok) {
    // Nothing else holds the buffer yet, so it has to be released here.
    buffer->release();
    return QM_FMOD("system_->recordStart", r);
  }
  // Remembered right away, so that ReleaseChain can stop the recording even if a later step of
  // this open fails.
  record_driver_ = micphone;

  // Pre-fill: 50 ms recorded (or the smallest step the driver takes).
  // A poll of this core's record position costs about a microsecond, so
  // the polls are 1 ms apart: 3000 of them give up after about 3 s.
  unsigned length = 0;
  r = buffer->getLength(&length, qmaudio::TimeUnit::Pcm);
  if (r != Result::Ok) return QM_FMOD("sound->getLength", r);
  const auto started = std::chrono::steady_clock::now();
  // In frames: at 48000 Hz, 50 ms are 48000 * 50 / 1000 = 2400.
  const unsigned target = static_cast<unsigned>(rate) * kTargetLatencyMs / 1000u;
  unsigned needed = target, smallest = 0xFFFFFFFFu, total = 0, last = 0, position = 0, delta = 0;
  int polls = 0;
  for (; total < needed; ++polls) {
    if (polls == kPrefillPolls) {
      // Running out of polls does not fail the open; playback starts with what has been recorded
      // so far.
      LogPrefillTimeout(delta, position, total);
      break;
    }
    r = system_->getRecordPosition(micphone, &position);
    if (r != Result::Ok) {
      QM_FMOD("system_->getRecordPosition", r);
      break;
    }
    // Frames since the last poll, across the wrap of the ring: with a length of 48000, going from
    // 47900 to 100 gives 100 - 47900 + 48000 = 200. The unsigned underflow cancels out.
    delta = position - last + (position < last ? length : 0u);
    last = position;
    total += delta;
    if (delta != 0 && delta < smallest) {
      smallest = delta;
      // A driver that delivers in steps larger than the target needs at least one such step in
      // hand. With a target of 2400, a first step of 4800 raises the need to 4800, and a later
      // step of 3000 lowers it to 3000.
      needed = std::max(target, delta);
    }
    if (total < needed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  LogMessageUtf8("cache time=%d, pos=%d", static_cast<int>(spent.count()), static_cast<int>(last));

  qmaudio::Channel* channel = nullptr;
  // Started paused, so that volume, group, priority and the DSPs are in place before the first
  // block is heard.
  r = system_->playSound(buffer, nullptr, true, &channel);
  if (r != Result::Ok) return QM_FMOD("system_->playSound", r);
  // Silent from its first block: a fader primed at the default volume would
  // fade the unprocessed voice out over the first block it plays.
  r = channel->setVolume(0.0f);
  if (r != Result::Ok) return QM_FMOD("channel->setVolume", r);
  r = channel->setChannelGroup(cg_vmute_);
  if (r != Result::Ok) return QM_FMOD("channel->setChannelGroup", r);
  r = channel->setPriority(0);
  if (r != Result::Ok) return QM_FMOD("channel->setPriority", r);

  // The record thread refuses to run without sound_ and channel_, so the hand-over to the base
  // class has to come before the thread starts.
  SetOpened(buffer, channel);
  // The base version is called directly because the override would store the 3 in noise_level_ and
  // lose the level kept there.
  Sound::SetNoiseReduction(IsNoiseReductionOff() ? 4 : 3);
  code = InstallDenoiseDsp();
  if (code) return code;
  code = CreateCustomDsps();
  if (code) return code;
  if (IsVstServiceEnabled()) {
    code = StartVstService();
    if (code == 0) {
      RefreshVstServiceRoute();
      LogMessageUtf8("VstService started successfully");
    } else {
      // A service that does not start is logged and the chain opens without it.
      LogMessageUtf8("Failed to start VstService: code=%d", static_cast<int>(code));
    }
  }
  // The microphone follows the switches that outlive the chain.
  SetEnableMicphone(mic_enabled_.load(), false);

  // A voice applied before this open keeps reaching both outputs: the
  // custom DSPs run again, the channel gets its volume back, and a local
  // preset chain is built again from the kept voice.
  float volume = 0.0f;
  if (voice_applied_.load()) {
    code = EnableCustomDsps();
    if (code) QM_LOG_FAILURE('B', ResultLow(code));
    if (!IsVstServiceEnabled() && !IsAiMode() && voice_) {
      code = Sound::SetVoice(voice_);
      if (code) QM_LOG_FAILURE('B', ResultLow(code));
    }
    // Both factors apply: 0.5 and 0.8 give 0.4. With no voice applied, the channel stays at 0.
    volume = preset_volume_ * voice_volume_;
  }

  // ReleaseChain leaves this flag set, and the record thread returns at once when it finds it so;
  // it must be cleared before the start.
  stop.store(false);
  record_thread_.Start();
  r = channel->setVolume(volume);
  if (r != Result::Ok) return QM_FMOD("channel->setVolume", r);
  // Comes last, once the volume is final, so nothing plays at an in-between setting.
  r = channel->setPaused(false);
  if (r != Result::Ok) return QM_FMOD("channel->setPaused", r);
  return 0;
}

void RealtimeChanger::LogPrefillTimeout(unsigned delta, unsigned position, unsigned total) {
  std::printf("record delta: %u, pos: %u, samples recorded: %u\n", delta, position, total);
  std::fflush(stdout);
}

EngineResultCode RealtimeChanger::SetNoiseReduction(std::int32_t level) {
  std::lock_guard<std::recursive_mutex> chain(chain_mutex_);
  // Level 4 is passed on but not remembered, so noise_level_ keeps the last other level.
  if (level != 4) noise_level_ = level;
  return Sound::SetNoiseReduction(level);
}

// ---- releasing ---------------------------------------------------------------

EngineResultCode RealtimeChanger::ReleaseChain() {
  // Takes the chain down from the record thread to the system. The voice, the switches and the
  // device ids are left alone, since CreateSound restores the microphone's state from them. Steps
  // that fail are reported and the release goes on, so the result is 0 even then.
  std::lock_guard<std::recursive_mutex> chain(chain_mutex_);
  // The flag ends the loop and Stop waits for the thread. Both come before anything is released,
  // because the loop uses the system, the sound and the channel without a lock. For the same
  // reason code on the record thread must not wait for the chain mutex.
  stop.store(true);
  record_thread_.Stop();
  // Logs the counts gathered since the thread's last cycle, now that nothing else will write them.
  WriteMixerNotes();
  if (soundboard_) soundboard_->Clear();
  // The voice and the scene stop first: without "dsp hear my self" their
  // mix would reach the speaker for the blocks until the system closes. A
  // pause fades out over the next block, so the DSPs go two blocks later.
  if (IsOpen()) {
    for (qmaudio::Channel* ch : {channel_, bgm_channel_}) {
      if (ch) QM_GUARDED(ch->setPaused(true));
    }
    const unsigned rate = output_rate_ ? output_rate_ : qm::dsp::kSampleRate;
    // Two blocks in microseconds: 2000000 * 1024 / 48000 is about 42.7 ms. A block length of 0,
    // before PrepareBuffers has run, means no wait.
    std::this_thread::sleep_for(std::chrono::microseconds(2000000ull * dsp_buffer_length_ / rate));
  }
  // Everything behind each group's first unit goes; a removal that fails
  // ends that group's loop (the system's close takes the rest).
  auto strip = [&](qmaudio::ChannelGroup* group, const char* get_call, const char* remove_call) {
    while (group) {
      int count = 0;
      Result r = QM_GUARDED(group->getNumDSPs(&count));
      if (r != Result::Ok) {
        QM_FMOD(get_call, r);
        return;
      }
      if (count <= 1) return;
      DSP* dsp = nullptr;
      // Index 1 is taken each time because the units behind it move up after a removal: with four
      // units, three rounds leave the one at index 0.
      r = QM_GUARDED(group->getDSP(1, &dsp));
      if (r != Result::Ok || !dsp) {
        QM_FMOD(get_call, r);
        return;
      }
      r = QM_GUARDED(group->removeDSP(dsp));
      if (r != Result::Ok) {
        QM_FMOD(remove_call, r);
        return;
      }
    }
  };
  strip(voice_cg_, "voice_cg->getDSP", "voice_cg->removeDSP");
  strip(master_cg_, "master_cg->getDSP", "master_cg->removeDSP");
  ReleaseScene();
  // The recording has to stop while the system still exists; Uninit below ends it.
  if (system_ && record_driver_ >= 0) {
    const Result r = system_->recordStop(record_driver_);
    if (r != Result::Ok) QM_FMOD("system_->recordStop", r);
  }
  record_driver_ = -1;
  {
    std::lock_guard<std::mutex> mute(mute_mutex_);
    cg_vmute_ = nullptr;  // before the system that owns it goes
  }
  Sound::Uninit();
  // These raw pointers refer to objects of the system just closed, so they are cleared before
  // anyone can use them again.
  master_cg_ = nullptr;
  voice_cg_ = nullptr;
  dsp_hear_ = nullptr;
  dsp_pcm_ = nullptr;
  custom_dsps_enabled_.store(false);
  return 0;
}

// Releases the background sound if a scene is playing. The fields are cleared even when the
// release fails, so a second call finds nothing to release.
EngineResultCode RealtimeChanger::ReleaseScene() {
  EngineResultCode code = 0;
  if (scene_playing_.load() && bgm_sound_) {
    const Result r = QM_GUARDED(bgm_sound_->release());
    if (r != Result::Ok) code = QM_FMOD("bgm_._sound->release", r);
  }
  scene_playing_.store(false);
  bgm_sound_ = nullptr;
  bgm_channel_ = nullptr;
  return code;
}

// Opens a new system and chain for the ids already held in speaker_id_ and micphone_id_. The
// stored settings are not read again: SwitchDevice calls this before it saves the new choice, and
// a reload would bring back the old one.
EngineResultCode RealtimeChanger::RecreateChain() {
  EngineResultCode code = CreateSystem();
  if (!code) code = CreateSound();
  return code;
}

EngineResultCode RealtimeChanger::Reopen() {
  std::lock_guard<std::recursive_mutex> chain(chain_mutex_);
  if (auto service = SharedVstService()) service->ClearBuffers();
  // Each step's failure is logged with its own line and ends the reopen.
  const auto step = [](EngineResultCode code, std::uint32_t line) {
    if (code) LogFailureLine('B', ResultLow(code), ResultOsError(code), line, SourceTag(__FILE__));
    return code;
  };
  if (EngineResultCode code = step(ReleaseChain(), 363)) return code;
  if (EngineResultCode code = step(CreateSystem(), 366)) return code;
  // The settings are read anew, so a device that was unplugged at the last load and is back now is
  // found by its stored id.
  if (EngineResultCode code = step(LoadDeviceSettings(), 369)) return code;
  return step(CreateSound(), 372);
}

// ---- devices, switches, modes -----------------------------------------------

EngineResultCode RealtimeChanger::SwitchDevice(eu_ptr<AudioDeviceInfo> entry, bool speaker) {
  std::lock_guard<std::recursive_mutex> chain(chain_mutex_);
  if (!entry || !settings_) return QM_FAIL();
  std::atomic<std::uint64_t>& current = speaker ? speaker_id_ : micphone_id_;
  // Choosing the device already in use costs nothing; the chain is not interrupted.
  if (entry->id == current.load()) return 0;
  // Set before the chain is rebuilt, because CreateSound takes the devices to open from these ids.
  current.store(entry->id);
  if (auto service = SharedVstService()) service->ClearBuffers();
  EngineResultCode code = ReleaseChain();
  if (code) return code;
  // Id 0 stands for no device: the chain stays closed, yet the choice is still saved below.
  if (entry->id != 0) {
    code = RecreateChain();
    if (code) {
      QM_LOG_FAILURE('B', ResultLow(code));
      return code;
    }
  }
  // Saved after the chain has opened, so a device that fails to open does not replace the stored
  // one.
  if (speaker) settings_->SetSpeaker(entry->id);
  else settings_->SetMicphone(entry->id);
  SetEnableMicphone(mic_enabled_.load(), false);
  return 0;
}

EngineResultCode RealtimeChanger::SetMicphone(eu_ptr<AudioDeviceInfo> entry) { return SwitchDevice(entry, false); }
EngineResultCode RealtimeChanger::SetSpeaker(eu_ptr<AudioDeviceInfo> entry) { return SwitchDevice(entry, true); }

// Sets the microphone switch, and keeps it in mic_enabled_ if store is true. Callers pass false to
// apply a state without changing the user's own. Where both locks are needed, the chain mutex is
// taken before mute_mutex_; keep that order.
EngineResultCode RealtimeChanger::SetEnableMicphone(bool on, bool store) {
  std::lock_guard<std::recursive_mutex> chain(chain_mutex_);
  std::lock_guard<std::mutex> mute(mute_mutex_);
  if (store) mic_enabled_.store(on);
  if (!cg_vmute_) return MakeEngineResult(EngineResultKind::FAIL, __LINE__, 0);
  // Either reason is enough to mute: switching the microphone on while mic_muted_ is set leaves
  // the group muted.
  const Result r = cg_vmute_->setMute(mic_muted_.load() || !on);
  if (r != Result::Ok) return QM_FMOD("cg_vmute_->setMute", r);
  return 0;
}

EngineResultCode RealtimeChanger::SetMuteMicphone(bool muted) {
  // Not the chain mutex: the soundboard calls this with its own lock held,
  // which the chain's set-up and release take under the chain mutex, and on
  // the record thread, which a release joins under the chain mutex.
  std::lock_guard<std::mutex> mute(mute_mutex_);
  // Stored before the group is looked at, so a mute set while the chain is closed takes effect
  // when CreateSound applies the switches.
  mic_muted_.store(muted);
  if (!cg_vmute_) return MakeEngineResult(EngineResultKind::FAIL, __LINE__, 0);
  const Result r = cg_vmute_->setMute(muted || !mic_enabled_.load());
  if (r != Result::Ok) return QM_FMOD("cg_vmute_->setMute", r);
  return 0;
}

// Applies a mode as a set of temporary switches: the calls pass false for store, so the stored
// switches survive and mode 0 can return to them. An unknown mode is stored but changes no switch.
void RealtimeChanger::SetMode(std::uint32_t mode) {
  std::lock_guard<std::recursive_mutex> chain(chain_mutex_);
  mode_.store(mode);
  switch (mode) {
    case 0:
      SetEnableMicphone(mic_enabled_.load(), false);
      hear_self_active_.store(hear_self_stored_.load());
      SetEnableVoiceChange(GetEnableVoiceChange(), false);
      break;
    case 1: {
      // Mutes the group directly and leaves mic_enabled_ and mic_muted_ as they are. The lock is
      // given up before a failure is reported, so the reporting runs without it.
      std::unique_lock<std::mutex> mute(mute_mutex_);
      if (!cg_vmute_) {
        mute.unlock();
        QM_FAIL();
      } else if (const Result r = cg_vmute_->setMute(true); r != Result::Ok) {
        mute.unlock();
        QM_FMOD("cg_vmute_->setMute", r);
      }
    }
      SetEnableVoiceChange(false, false);
      break;
    case 2:
      SetEnableMicphone(true, false);
      SetEnableVoiceChange(false, false);
      break;
    case 3:
    // Modes 3 and 5 behave alike here: microphone, hearing oneself and voice change are all on.
    // Mode 4 differs by switching the voice change off.
    case 5:
      SetEnableMicphone(true, false);
      hear_self_active_.store(true);
      SetEnableVoiceChange(true, false);
      break;
    case 4:
      SetEnableMicphone(true, false);
      hear_self_active_.store(true);
      SetEnableVoiceChange(false, false);
      break;
    default:
      break;
  }
  RefreshVstServiceRoute();
}

// ---- record thread -------------------------------------------------------------

int RealtimeChanger::Run() {
  // Does the work just on the record thread's own worker; a call from another thread returns 0 at
  // once.
  if (record_thread_.WorkerThreadId() != ThreadId()) return 0;
  // Holds the id while the loop runs and goes back to 0 on each way out of RecordThreadRun that
  // returns.
  record_tid_.store(ThreadId());
  const EngineResultCode code = RecordThreadRun();
  record_tid_.store(0);
  return static_cast<int>(ResultLow(code));
}

// Logs the running total when it has grown: readings of 3, 3 and 5 give two lines, for 3 and for
// 5.
void RealtimeChanger::NoteUnderruns() {
  unsigned underruns = 0;
  if (system_->getUnderruns(&underruns) != Result::Ok) return;
  if (underruns > underruns_noted_) {
    LogMessageUtf8("audio output underruns: %u", underruns);
    underruns_noted_ = underruns;
  }
}

// Keeps playback a steady distance behind the recording. Each cycle measures how far both have
// moved, smooths the gap, and plays slightly slower or faster to bring it back to the target. A
// failing audio call ends the thread with its code.
EngineResultCode RealtimeChanger::RecordThreadRun() {
  LogMessageUtf8("enter thread record");
  // The destructor writes the closing line on each of the returns below.
  struct Leave {
    ~Leave() { LogMessageUtf8("leave thread record"); }
  } leave;
  if (!soundboard_ || !system_ || !IsOpen() || !sound_ || !channel_) return QM_FAIL();
  unsigned length = 0;
  Result r = sound_->getLength(&length, qmaudio::TimeUnit::Pcm);
  if (r != Result::Ok) return QM_FMOD("sound->getLength", r);
  const int index = DriverIndexOf(Micphones(), micphone_id_.load());
  int rate = 0;
  r = system_->getRecordDriverInfo(index, nullptr, 0, nullptr, &rate, nullptr, nullptr);
  if (r != Result::Ok) return QM_FMOD("system_->getRecordDriverInfo", r);
  // The tolerance is 1 ms in frames, 48 at 48000 Hz. Inside it the speed is left at the nominal
  // rate, so small jitter does not cause constant changes.
  const std::int32_t tol = rate / 1000;
  const std::int32_t target_base = rate * static_cast<std::int32_t>(kTargetLatencyMs) / 1000;
  // Starting at the target means that the smoothing does not have to climb from zero, which would
  // slow playback down at first.
  std::int32_t estimate = target_base;
  std::int32_t target = target_base;
  std::uint32_t smallest = 0xFFFFFFFFu;
  // Both positions count from 0, so frames recorded during the pre-fill enter the first cycle as
  // recorded but not yet played.
  std::uint32_t recorded = 0, played = 0, last_rec = 0, last_play = 0;
  drift_target_.store(target);
  drift_estimate_.store(estimate);
  drift_cycles_.store(0);
  if (stop.load()) return 0;
  for (;;) {
    r = system_->update();
    if (r != Result::Ok) return QM_FMOD("system_->update", r);
    unsigned pos = 0;
    r = system_->getRecordPosition(index, &pos);
    if (r != Result::Ok) return QM_FMOD("system_->getRecordPosition", r);
    // The same wrap rule as in the pre-fill. It holds as long as less than one buffer length
    // passes between two cycles.
    const std::uint32_t d = pos - last_rec + (pos < last_rec ? length : 0u);
    last_rec = pos;
    if (d != 0 && d < smallest) {
      smallest = d;
      // The target follows the smallest step seen, but does not go below the 50 ms base.
      target = std::max(target_base, static_cast<std::int32_t>(d));
    }
    unsigned ppos = 0;
    r = channel_->getPosition(&ppos, qmaudio::TimeUnit::Pcm);
    if (r != Result::Ok) return QM_FMOD("channel->getPosition", r);
    const std::uint32_t p = ppos - last_play + (ppos < last_play ? length : 0u);
    last_play = ppos;
    recorded += d;
    played += p;
    // The counters may overflow; their unsigned difference, read as signed, stays right. One cycle
    // moves the estimate 3% towards the measured gap: from 2400 with a gap of 3400 it becomes 102
    // + 2328 = 2430, so a single late step barely shows.
    estimate = static_cast<std::int32_t>(static_cast<float>(static_cast<std::int32_t>(recorded - played)) * 0.03f +
                                         static_cast<float>(estimate) * 0.97f);
    std::int32_t f = rate;
    // Two percent either way: at 48000 Hz, 47040 lets a short gap grow and 48960 shrinks a long
    // one. With a target of 2400, 2430 is still within the tolerance of 48, while 2459 speeds
    // playback up.
    if (estimate < target - tol) f = rate - rate / 50;
    else if (estimate > target + tol) f = rate + rate / 50;
    r = channel_->setFrequency(static_cast<float>(f));
    if (r != Result::Ok) return QM_FMOD("channel->setFrequency", r);
    drift_estimate_.store(estimate);
    drift_target_.store(target);
    drift_frequency_.store(static_cast<float>(f));
    drift_cycles_.fetch_add(1);
    // Runs the soundboard on this thread, which is where its calls to SetMuteMicphone can come
    // from.
    soundboard_->Tick();
    NoteUnderruns();
    WriteMixerNotes();
    std::this_thread::sleep_for(std::chrono::milliseconds(kRecordCycleMs));
    // Tested after the sleep, so a release may wait about one cycle for the thread to end.
    if (stop.load()) return 0;
  }
}

// Turns the counts of refused blocks into log lines, from the record loop and once more from
// ReleaseChain after the loop has ended.
void RealtimeChanger::WriteMixerNotes() {
  WriteInputNotes();
  // Reading and zeroing in one step means that a block counted in between goes into the next note
  // instead of being lost.
  if (const std::uint32_t n = refused_hear_.exchange(0)) {
    LogMessageUtf8("%s: %u blocks not handled", kHearSelfDspName, n);
  }
  if (const std::uint32_t n = refused_pcm_.exchange(0)) {
    LogMessageUtf8("%s: %u blocks not handled", kPcmDspName, n);
  }
}
