/*
 * Runs audio through an effect service behind a loaded proxy library and keeps the service's voice
 * and effects as requested. Init loads the proxy and allocates the buffers; Start then launches
 * the service on its own thread, which starts the exchange worker. That worker takes samples from
 * mailbox_, has the proxy process them and pushes the outcome into processed_. Voices are sent
 * directly or by a sync thread, which also restarts the service to unload heavy plug-ins.
 * EnsureAlive revives a dead service and replays voice and cached effects. Where both are needed,
 * send_mutex_ is taken before voice_mutex_.
 */
#include "VstServiceVoice.h"
#include "VstServiceVoiceNotes.h"

#include "common/Log.h"
#include "RuntimeLibrary.h"
#include "platform/Text.h"
#include "dsp/SpscRing.h"
#include "interfaces/VstProxy.h"
#include "platform/Error.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

using qm::platform::WideFromUtf8;
using qm::platform::WideToUtf8;

namespace {

// Fixed numbers naming the place of a failure, packed into result codes by Fail and Code. As
// constants they stay the same when the code around them moves.
constexpr std::uint32_t kSiteNoProxy = 150;
constexpr std::uint32_t kSiteStaging = 175;
constexpr std::uint32_t kSiteHandOff = 182;
constexpr std::uint32_t kSiteOutput = 189;
constexpr std::uint32_t kSiteStartNoProxy = 279;
constexpr std::uint32_t kSiteStopRefused = 318;
constexpr std::uint32_t kSiteVoiceNoProxy = 364;
constexpr std::uint32_t kSiteSendSerialize = 469;
constexpr std::uint32_t kSiteSendRefused = 473;
constexpr std::uint32_t kSiteAddNoProxy = 590;
constexpr std::uint32_t kSiteAddNullFile = 600;
constexpr std::uint32_t kSiteAddEmptyFile = 602;
constexpr std::uint32_t kSiteAddRefused = 626;
constexpr std::uint32_t kSiteEnableNoProxy = 671;
constexpr std::uint32_t kSiteEnableRefused = 676;
constexpr std::uint32_t kSiteParamNoProxy = 696;
constexpr std::uint32_t kSiteParamRefused = 701;
constexpr std::uint32_t kSiteClearNoProxy = 781;
constexpr std::uint32_t kSiteClearRefused = 783;
constexpr std::uint32_t kSiteAliveNoProxy = 798;
constexpr std::uint32_t kSiteAliveStart = 848;
constexpr std::uint32_t kSiteAliveTimeout = 882;
constexpr std::uint32_t kSiteStartRefused = 903;
constexpr std::uint32_t kSiteWorkerNoProxy = 934;
constexpr std::uint32_t kSiteStartEvent = 1042;
constexpr std::uint32_t kSiteRestoreNoProxy = 1061;
constexpr std::uint32_t kSiteRestoreSerialize = 1084;
constexpr std::uint32_t kSiteRestoreVoice = 1098;
constexpr std::uint32_t kSiteRestoreAdd = 1126;
constexpr std::uint32_t kSiteRestoreEnable = 1132;

constexpr std::uint32_t kPluginTypes = 37;  // types from here on are plug-in files
constexpr const char* kProxyVariable = "QUILLMERE_DESK_VST_PROXY_DLL";
constexpr const char* kDefaultProxy = "QuillmereVstProxy.dll";

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr milliseconds kRestartThrottle{300};
constexpr milliseconds kAfterWorkerStop{100};
constexpr milliseconds kAlivePoll{50};
// Counted in steps of kAlivePoll: 10 checks make 500 ms before Start is tried, 60 checks make 3000
// ms after it.
constexpr int kAliveChecksBeforeStart = 10;
constexpr int kAliveChecksAfterStart = 60;
constexpr milliseconds kRestoreSettle{200};
constexpr milliseconds kWorkerPoll{100};

// Reads the last system error at the moment of the call, so it belongs directly after the failing
// step. Code below builds the same kind of result without going through ReportFailure.
EngineResultCode Fail(std::uint32_t site) {
  return ReportFailure(1, qm::platform::LastError(), site, EngineResultKind::FAIL, SourceTag(__FILE__));
}
EngineResultCode Code(std::uint32_t site) {
  return MakeEngineResult(EngineResultKind::FAIL, site, qm::platform::LastError());
}

// A port from the environment: strtoul's reading of at most 31 bytes; no
// digits, or a value outside 1..65535, gives the default.
std::uint16_t ReadVstPortFromEnv(const char* name, std::uint16_t fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  char text[32] = {};
  // Copying one byte less than the array leaves the final zero in place, so a longer value is cut
  // but still terminated.
  std::strncpy(text, value, sizeof text - 1);
  char* end = nullptr;
  errno = 0;
  const unsigned long port = std::strtoul(text, &end, 10);
  // Trailing text is ignored, so "7001x" gives 7001. "-1" wraps to a huge unsigned value and falls
  // back through the upper limit.
  if (end == text || errno == ERANGE || port < 1 || port > 65535) return fallback;
  return static_cast<std::uint16_t>(port);
}

std::shared_ptr<IVstProxy> LoadVstProxyFactory(const char* name) {
  if (!name) return {};
  std::string error;
  auto factory = reinterpret_cast<CreateVstProxyFn>(LoadLibrarySymbol(name, kCreateVstProxyName, &error));
  if (!factory) {
    LogMessageUtf8("[VstService] proxy dll not loaded: %s", error.c_str());
    return {};
  }
  // The object came from the library's own factory, so it is given back through its release() and
  // not with delete.
  return OwnFactoryObject<IVstProxy>(factory, [](IVstProxy* p) { p->release(); });
}

bool ContainsHeavyName(const char16_t* file, std::size_t units) {
  static constexpr const char* kHeavy[] = {"rockamplegends", "autotuneevo"};
  std::string lower;
  for (std::size_t i = 0; i < units && file[i]; ++i) {
    const char16_t c = file[i];
    // Only ASCII letters are lowered. Any unit from 0x80 up becomes 0x7f, which occurs in neither
    // heavy name, so it cannot cause a match; "AutoTuneEvo" becomes "autotuneevo" and matches.
    lower.push_back(c >= u'A' && c <= u'Z' ? static_cast<char>(c - u'A' + 'a')
                                           : (c < 0x80 ? static_cast<char>(c) : '\x7f'));
  }
  for (const char* heavy : kHeavy) {
    if (lower.find(heavy) != std::string::npos) return true;
  }
  return false;
}

// One heavy entry makes the whole voice heavy; a null voice counts as not heavy.
bool IsHeavyVoice(const VoiceRecord* voice) {
  if (!voice) return false;
  for (const VCVST& entry : voice->entries) {
    if (ContainsHeavyName(entry.file, VCVST::kTextUnits)) return true;
  }
  return false;
}

bool SerializeVoiceToBytes(const eu_ptr<VoiceRecord>& voice, std::vector<char>& bytes) {
  if (!voice) return false;
  eu_buffer_setter buffer;
  if (!SerializeVoice(*voice, buffer)) return false;
  // The copy allocates, and running out of memory is reported as false like a failed
  // serialization.
  try {
    bytes.assign(reinterpret_cast<const char*>(buffer.data()),
                 reinterpret_cast<const char*>(buffer.data()) + buffer.length());
  } catch (...) {
    return false;
  }
  return true;
}

// A zeroed record with the type, the file (types 37 and up) and at most 64
// float parameters.
void FillVstInfo(VstInfo& info, std::uint32_t type, const std::string& file,
                 const std::vector<VstServiceVoice::ParamItem>& items) {
  // The zeroing also terminates the name, since at most kNameBytes - 1 bytes are copied over it.
  // Parameters past kMaxParams are left out: 70 items fill 64 slots.
  std::memset(&info, 0, sizeof info);
  info.type = static_cast<std::int32_t>(type);
  std::memcpy(info.name, file.data(), std::min(file.size(), VstInfo::kNameBytes - 1));
  info.count = static_cast<std::uint32_t>(std::min<std::size_t>(items.size(), VstInfo::kMaxParams));
  for (std::uint32_t i = 0; i < info.count; ++i) {
    info.params[i].index = static_cast<std::int32_t>(items[i].key);
    info.params[i].kind = 2;
    info.params[i].value.f = items[i].value;
  }
}

long long MillisSince(Clock::time_point t0) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
}

}  // namespace

// The last restart attempt is set four seconds back, well past the 300 ms throttle, so the first
// EnsureAlive may restart at once.
VstServiceVoice::VstServiceVoice()
    : process_thread_(this),
      start_thread_(this),
      sync_thread_(this),
      last_restart_attempt_(Clock::now() - std::chrono::seconds(4)) {}

VstServiceVoice::~VstServiceVoice() {
  stop.store(true);
  stopping_.store(true);
  wake_.Post();
  {
    // Set under the lock that TaskSync holds between testing sync_stop_ and waiting; otherwise the
    // notification could fall in that gap and the join below would hang.
    std::lock_guard<std::mutex> lock(voice_mutex_);
    sync_stop_ = true;
  }
  sync_cv_.notify_all();
  start_thread_.Join();  // first: it may start the process thread
  process_thread_.Stop();
  sync_thread_.Join();
  if (auto proxy = Proxy()) LogMessageUtf8("vst service stop %d", proxy->stop());
  // Runs once the threads are finished, so notes they left unwritten still reach the log.
  WriteNotes();
  std::lock_guard<std::mutex> lock(proxy_mutex_);
  proxy_.reset();
}

// All three threads enter here, so the caller's thread id decides which task runs. A thread that
// matches none of them does nothing and returns 0.
int VstServiceVoice::Run() {
  const auto tid = static_cast<std::uint32_t>(::gettid());
  if (process_thread_.IsRunning() && process_thread_.WorkerThreadId() == tid) {
    return static_cast<int>(ResultLow(TaskProcessPcm()));
  }
  if (sync_thread_.IsRunning() && sync_thread_.WorkerThreadId() == tid) {
    TaskSync();
    return 0;
  }
  if (start_thread_.IsRunning() && start_thread_.WorkerThreadId() == tid) {
    return static_cast<int>(ResultLow(ServiceStart()));
  }
  return 0;
}

// Returns a shared copy, so callers can make slow proxy calls without the mutex while their copy
// keeps the object alive.
std::shared_ptr<IVstProxy> VstServiceVoice::Proxy() {
  std::lock_guard<std::mutex> lock(proxy_mutex_);
  return proxy_;
}

std::size_t VstServiceVoice::QueuedBlocks() const noexcept {
  // The acquire pairs with the release store at the end of Init; before that processed_ may not
  // exist. The division drops a partly filled block.
  if (!initialized_.load(std::memory_order_acquire)) return 0;
  return processed_->readable() / kBlockFrames;
}

eu_ptr<CallbackMsgQueue> VstServiceVoice::Queue() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queue_;
}

// Without a queue the event is dropped.
void VstServiceVoice::PostEvent(std::uint32_t event, EngineResultCode code) {
  eu_ptr<CallbackMsgQueue> queue = Queue();
  if (queue) queue->Push(MakeEvent(event, code));
}

void VstServiceVoice::WriteNotes() {
  // WriteNotes is called by the exchange worker and by the destructor; the mutex lets one caller
  // at a time take from notes_.
  std::lock_guard<std::mutex> lock(notes_mutex_);
  Note note{};
  while (notes_.Take(note)) {
    switch (note.what) {
      case vst_notes::kNullBuffer: {
        const auto site = static_cast<std::uint32_t>(note.a);
        LogFailureVar(1, note.os_error, site,
                      ResultLow(MakeEngineResult(EngineResultKind::FAIL, site, note.os_error)),
                      SourceTag(__FILE__));
        break;
      }
      case vst_notes::kBacklog:
        LogMessageUtf8("[VstService] VstServiceVoice::Process: Output queue backlog, size=%zu",
                       static_cast<std::size_t>(note.a));
        break;
      case vst_notes::kEmpty:
        LogMessageUtf8(
            "[VstService] VstServiceVoice::Process: Output queue is empty, repeating last frame (count=%d, "
            "set_idx=%u)",
            static_cast<int>(note.a), static_cast<unsigned>(note.b));
        break;
      default: break;
    }
  }
  if (const std::uint64_t lost = notes_.TakeDropped()) {
    LogMessageUtf8("[VstService] VstServiceVoice::Process: %llu log notes not written",
                   static_cast<unsigned long long>(lost));
  }
}

// ---- set-up, start and stop --------------------------------------------------

EngineResultCode VstServiceVoice::Init(eu_ptr<CallbackMsgQueue> queue) {
  std::lock_guard<std::mutex> run(run_mutex_);
  // A repeated call keeps the first call's queue, as the new one is dropped here. After a failed
  // Init this test does not hold, and the next try reuses a proxy that was already loaded.
  if (initialized_.load()) {
    LogMessageUtf8("[VstService] VstServiceVoice::Init: Already initialized, skipping");
    return 0;
  }
  if (!Proxy()) {
    char name[260] = {};
    const char* value = std::getenv(kProxyVariable);
    std::strncpy(name, value && *value ? value : kDefaultProxy, sizeof name - 1);
    LogMessageUtf8("[VstService] loading proxy dll: %s", name);
    std::shared_ptr<IVstProxy> proxy = LoadVstProxyFactory(name);
    if (!proxy) return Fail(kSiteNoProxy);
    // The last argument of setServer tells the two ports apart: 0 for control, 1 for data.
    const std::uint16_t ctrl = ReadVstPortFromEnv("QUILLMERE_DESK_VST_CTRL_PORT", kDefaultCtrlPort);
    const std::uint16_t data = ReadVstPortFromEnv("QUILLMERE_DESK_VST_DATA_PORT", kDefaultDataPort);
    (void)proxy->setServer("127.0.0.1", ctrl, 0);
    (void)proxy->setServer("127.0.0.1", data, 1);
    LogMessageUtf8("[VstService] Desk VST ports configured: ctrl=%u data=%u", unsigned(ctrl), unsigned(data));
    std::lock_guard<std::mutex> lock(proxy_mutex_);
    proxy_ = std::move(proxy);
  }
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_ = queue;
  }
  // The mixer and the worker touch these only once initialized is set.
  if (!mailbox_.Allocate(kExchangeSamples)) return Fail(kSiteStaging);
  output_.reset(new (std::nothrow) float[kExchangeSamples]());
  if (!output_) return Fail(kSiteHandOff);
  try {
    // Holds two exchanges more than kMaxQueuedBlocks, so the worker can pass the backlog limit and
    // log it before a push fails.
    processed_ = std::make_unique<qm::dsp::SpscRing>(
        std::size_t(kMaxQueuedBlocks + 2 * kBlocksPerExchange) * kBlockFrames);
  } catch (...) {
    return Fail(kSiteOutput);
  }
  staged_ = 0;
  has_last_ = false;
  repeat_ = 0;
  // Must stay last: the release store makes the buffers and the reset state above visible to
  // threads that load initialized_ with acquire.
  initialized_.store(true, std::memory_order_release);
  LogMessageUtf8(
      "[VstService] VstServiceVoice::Init: Initialized successfully, process_len=%u, cache_count=%u",
      kBlockFrames, kBlocksPerExchange);
  return 0;
}

// The caller holds run_mutex_. running_ is set only after the thread has started, so a worker that
// is quicker than this store passes its first input through unprocessed.
bool VstServiceVoice::StartWorkerLocked() {
  try {
    process_thread_.Start();
  } catch (const std::exception& e) {
    QM_LOG_EXCEPTION(e.what());
    return false;
  }
  running_.store(true);
  return true;
}

void VstServiceVoice::StopWorker() {
  // The post ends the worker's wait early. The flag goes back to false only after the thread is
  // stopped: sooner, the old loop could carry on; left true, the next worker would return at once.
  stop.store(true);
  wake_.Post();
  process_thread_.Stop();
  stop.store(false);
}

// A result of 0 means only that the start thread was launched or the service was already running.
// How the launch went comes later as an event from ServiceStart.
EngineResultCode VstServiceVoice::Start() {
  start_thread_.Join();  // a previous start has ended (it takes the run mutex)
  std::lock_guard<std::mutex> run(run_mutex_);
  if (!Proxy()) return Fail(kSiteStartNoProxy);
  if (running_.load()) {
    LogMessageUtf8("[VstService] VstServiceVoice::Start: Already running, skipping");
    return 0;
  }
  try {
    start_thread_.Start();
  } catch (const std::exception& e) {
    QM_LOG_EXCEPTION(e.what());
    return Code(kSiteStartNoProxy);
  }
  return 0;
}

// Runs on start_thread_. The proxy is started without run_mutex_, so a slow launch does not block
// others who need it. A missing proxy counts as -1.
EngineResultCode VstServiceVoice::ServiceStart() {
  std::shared_ptr<IVstProxy> proxy = Proxy();
  const std::int32_t rc = proxy ? proxy->start() : -1;
  LogMessageUtf8("vst service start %d", rc);
  EngineResultCode result = 0;
  if (rc != 0) {
    // When stopping_ is set, the worker is not started even though the service came up.
    result = Fail(kSiteStartRefused);
  } else if (!stopping_.load()) {
    std::lock_guard<std::mutex> run(run_mutex_);
    (void)StartWorkerLocked();
  }
  if (rc == 0) {
    PostEvent(kEventVstServiceStarted);
  } else {
    // Only -3 is reported as a timeout; other nonzero results, the missing proxy included, are
    // reported as a failed start.
    PostEvent(rc == -3 ? kEventVstServiceStartTimeout : kEventVstServiceStartFailed, Code(kSiteStartEvent));
  }
  return result;
}

EngineResultCode VstServiceVoice::Stop() {
  bool was_running = false;
  {
    // The lock ends with this block, because ServiceStart takes run_mutex_ and joining its thread
    // below with the mutex held could deadlock.
    std::lock_guard<std::mutex> run(run_mutex_);
    was_running = running_.load();
    if (was_running) stopping_.store(true);
  }
  if (!was_running) {
    LogMessageUtf8("[VstService] VstServiceVoice::Stop: Already stopped, skipping");
    return 0;
  }
  StopWorker();
  start_thread_.Join();
  if (std::shared_ptr<IVstProxy> proxy = Proxy()) {
    if (proxy->stop() != 0) return Fail(kSiteStopRefused);
  }
  std::lock_guard<std::mutex> run(run_mutex_);
  running_.store(false);
  return 0;
}

// ---- the exchange worker -------------------------------------------------------

EngineResultCode VstServiceVoice::TaskProcessPcm() {
  if (stop.load()) return 0;
  std::shared_ptr<IVstProxy> proxy = Proxy();
  if (!proxy) return Fail(kSiteWorkerNoProxy);
  std::vector<float> input(kExchangeSamples);
  while (!stop.load()) {
    // The wait is bounded, so notes are written about every 100 ms even when no audio arrives.
    const bool woken = wake_.WaitFor(kWorkerPoll);
    WriteNotes();
    if (stop.load()) break;
    // The buffers exist once initialized is set (a failed Init leaves them).
    if (!woken || !initialized_.load(std::memory_order_acquire) || !mailbox_.Take()) continue;
    float* const output = output_.get();

    const Clock::time_point t0 = Clock::now();
    // Copied out of the mailbox so that the untouched input is still at hand if it has to stand in
    // for the output.
    std::memcpy(input.data(), mailbox_.Front(), kExchangeSamples * sizeof(float));
    eu_ptr<CallbackMsgQueue> queue = Queue();
    if (active_.load() && running_.load()) {
      const std::int32_t r = proxy->ProcAudioBuffer(1, kExchangeSamples, input.data(), output);
      if (r != 0) {
        LogMessageUtf8(
            "[VstService] VstServiceVoice::TaskProcessPcm: ProcAudioBuffer returned error, result=%d, copying "
            "input to output directly",
            r);
        std::printf("VstServiceVoice::ProcAudioBuffer %d, copy input to output direct.\n", r);
        std::fflush(stdout);
        // Errors are expected while a voice is being switched, so the block becomes silence and
        // the alarm streak restarts. Outside a switch the dry input goes through, the alarm counts
        // the failure and service_down_ is remembered.
        if (switch_pending_.load()) {
          std::memset(output, 0, kExchangeSamples * sizeof(float));
          alarm_.ResetStreak();
        } else {
          std::memcpy(output, input.data(), kExchangeSamples * sizeof(float));
          service_down_.store(true);
          alarm_.OnFailure(queue.get());
        }
      } else {
        alarm_.OnSuccess(queue.get());
        // The exchange lets only the first good block after an outage request the switch.
        // last_send_ok_ is cleared because the service that came back may no longer hold the
        // voice.
        if (service_down_.exchange(false)) {
          LogMessageUtf8("[VstService] VstServiceVoice::TaskProcessPcm: service back, restoring voice");
          std::lock_guard<std::mutex> lock(voice_mutex_);
          last_send_ok_ = false;
          RequestSwitchLocked();
        }
      }
    } else {
      // With effects off or the worker not marked running, audio passes through unchanged, and the
      // alarm takes it as a success.
      std::memcpy(output, input.data(), kExchangeSamples * sizeof(float));
      alarm_.OnSuccess(queue.get());
    }

    const std::size_t before = processed_->readable() / kBlockFrames;
    // A push that does not fit drops the whole exchange. The backlog counter rises only when the
    // limit is exceeded, and as fetch_add returns the old value, 49 marks the 50th such push.
    if (!processed_->push(output, kExchangeSamples)) {
      LogMessageUtf8("[VstService] VstServiceVoice::TaskProcessPcm: output queue full, exchange dropped");
    } else if (before + kBlocksPerExchange > kMaxQueuedBlocks &&
               vst_notes::g_push_backlog.fetch_add(1, std::memory_order_relaxed) % 50 == 49) {
      LogMessageUtf8(
          "[VstService] VstServiceVoice::TaskProcessPcm: Data pushed to output queue, queue size: %zu -> %zu "
          "(backlog warning)",
          before, before + kBlocksPerExchange);
    }

    const long long elapsed = MillisSince(t0);
    // Slow means more than twice kExpectedMs, and every 50th slow exchange is logged. The added 1
    // makes count include this one, so 50, 100 and so on match.
    if (elapsed > 2 * kExpectedMs) {
      const std::uint64_t count = vst_notes::g_slow.fetch_add(1, std::memory_order_relaxed) + 1;
      if (count % 50 == 0) {
        LogMessageUtf8(
            "[VstService] VstServiceVoice::TaskProcessPcm: Processing time too long, lag=%u ms, expected=%u ms "
            "(count=%d)",
            static_cast<unsigned>(elapsed), kExpectedMs, static_cast<int>(count));
      }
    }
  }
  return 0;
}

// ---- voices ---------------------------------------------------------------------

eu_ptr<VoiceRecord> VstServiceVoice::EffectiveVoiceLocked() const {
  // A heavy voice is held back while voice change is off, so its plug-ins are not loaded for
  // nothing. pending_voice_ keeps it for when the change is turned on.
  if (!voice_change_active_ && IsHeavyVoice(pending_voice_.get())) return {};
  return pending_voice_;
}

bool VstServiceVoice::NeedsRecycleLocked() const {
  // Going from one heavy voice to another needs no recycle; only a move to a light or empty voice
  // does.
  return heavy_loaded_ && !IsHeavyVoice(EffectiveVoiceLocked().get());
}

void VstServiceVoice::RequestSwitchLocked() {
  // The request is a flag and not a count, so several calls in a row merge into one send of the
  // newest voice. The caller holds voice_mutex_. If the thread cannot start, sync_started_ stays
  // false and the next request tries again.
  sync_request_ = true;
  switch_pending_.store(true);
  if (!sync_started_) {
    try {
      sync_thread_.Start();
      sync_started_ = true;
    } catch (const std::exception& e) {
      QM_LOG_EXCEPTION(e.what());
    }
  }
  sync_cv_.notify_all();
}

EngineResultCode VstServiceVoice::SetVoice(eu_ptr<VoiceRecord> voice, bool voice_change_active) {
  if (!Proxy()) return Fail(kSiteVoiceNoProxy);
  {
    std::lock_guard<std::mutex> lock(voice_mutex_);
    pending_voice_ = voice;
    voice_change_active_ = voice_change_active;
    // Without a voice the cached effects are forgotten too, or RestoreVstPlugins would bring them
    // back after a restart.
    if (!voice || voice->entries.empty()) {
      std::lock_guard<std::mutex> cache(cache_mutex_);
      cache_.clear();
    }
    // A switch under way or a needed recycle goes to the sync thread, so 0 here means accepted,
    // not sent.
    if (switch_pending_.load() || NeedsRecycleLocked()) {
      RequestSwitchLocked();
      return 0;
    }
  }
  (void)EnsureAlive();
  // Taken only after EnsureAlive, which can itself take send_mutex_ through RestoreVstPlugins. The
  // effective voice is read again, as another call may have changed it during that wait.
  std::lock_guard<std::mutex> send(send_mutex_);
  eu_ptr<VoiceRecord> effective;
  {
    std::lock_guard<std::mutex> lock(voice_mutex_);
    effective = EffectiveVoiceLocked();
  }
  return SendVoice(effective);
}

void VstServiceVoice::SetVoiceChangeActive(bool active) {
  std::lock_guard<std::mutex> lock(voice_mutex_);
  if (active == voice_change_active_) return;
  voice_change_active_ = active;
  const eu_ptr<VoiceRecord> effective = EffectiveVoiceLocked();
  // Compares record pointers, not contents. For a light voice already sent, turning voice change
  // on or off gives the same record and sends nothing; a heavy voice turns from empty to itself
  // and triggers a switch.
  const bool same = last_send_ok_ && last_sent_voice_.get() == effective.get();
  if (NeedsRecycleLocked() || !same) RequestSwitchLocked();
}

// Both callers hold send_mutex_, which keeps sends in order, and must not hold voice_mutex_, since
// it is locked here for the bookkeeping.
EngineResultCode VstServiceVoice::SendVoice(const eu_ptr<VoiceRecord>& voice) {
  std::shared_ptr<IVstProxy> proxy = Proxy();
  if (!proxy) return Code(kSiteVoiceNoProxy);
  EngineResultCode result = 0;
  std::int32_t r = 0;
  if (voice && !voice->entries.empty()) {
    std::vector<char> bytes;
    if (!SerializeVoiceToBytes(voice, bytes)) return Code(kSiteSendSerialize);
    r = proxy->setVoice(bytes.data(), static_cast<int>(bytes.size()));
    if (r != 0) result = Code(kSiteSendRefused);
  } else {
    r = proxy->clearVoice();
  }
  std::lock_guard<std::mutex> lock(voice_mutex_);
  // Set whatever the proxy answered; only the recycle in TaskSync resets it.
  if (IsHeavyVoice(voice.get())) heavy_loaded_ = true;
  last_sent_voice_ = voice;
  last_send_ok_ = r == 0;
  return result;
}

void VstServiceVoice::TaskSync() {
  std::unique_lock<std::mutex> lock(voice_mutex_);
  while (!sync_stop_) {
    // The loop tests the flags again after each wake-up, so a spurious one does no harm.
    if (!sync_request_) {
      sync_cv_.wait(lock);
      continue;
    }
    // Cleared before the work, so a request made while the voice is being sent shows up in the
    // checks below. The lock is released so that setters do not wait for a restart.
    sync_request_ = false;
    lock.unlock();
    {
      // Held across recycle and send, so no other send can reach the service between its restart
      // and its new voice.
      std::lock_guard<std::mutex> send(send_mutex_);
      bool recycle = false;
      {
        std::lock_guard<std::mutex> voice(voice_mutex_);
        recycle = NeedsRecycleLocked();
      }
      std::shared_ptr<IVstProxy> proxy = Proxy();
      if (recycle && proxy) {
        const Clock::time_point t0 = Clock::now();
        const std::int32_t code = proxy->start();
        LogMessageUtf8(
            "[VstService] VstServiceVoice::TaskSync: recycled service to release heavy plugins, code=%d, %lld ms",
            code, MillisSince(t0));
        {
          std::lock_guard<std::mutex> voice(voice_mutex_);
          // The restarted service holds neither heavy plug-ins nor a voice, so the record of what
          // was sent is emptied before SendVoice fills it again.
          heavy_loaded_ = false;
          last_sent_voice_ = eu_ptr<VoiceRecord>();
          last_send_ok_ = code == 0;
        }
        // Keeps the worker from taking its next good block as a recovery and asking for one more
        // switch.
        service_down_.store(false);
      }
      eu_ptr<VoiceRecord> effective;
      {
        std::lock_guard<std::mutex> voice(voice_mutex_);
        effective = EffectiveVoiceLocked();
      }
      const EngineResultCode sent = SendVoice(effective);
      if (sent != 0) {
        LogMessageUtf8("[VstService] VstServiceVoice::TaskSync: sending voice failed, code=%d",
                       static_cast<int>(ResultLow(sent)));
      }
    }
    lock.lock();
    if (sync_request_ || sync_stop_) continue;
    lock.unlock();
    // The output side starts over from silence (applied by the mixer).
    flush_request_.store(true, std::memory_order_release);
    lock.lock();
    // Looks again for a request that came while the lock was free; if there is one,
    // switch_pending_ stays true. The flag is cleared under the lock RequestSwitchLocked needs, so
    // a new request cannot be overwritten.
    if (sync_request_) continue;
    switch_pending_.store(false, std::memory_order_release);
  }
}

// ---- the service alive ------------------------------------------------------------

EngineResultCode VstServiceVoice::EnsureAlive() {
  std::shared_ptr<IVstProxy> proxy = Proxy();
  if (!proxy) return Code(kSiteAliveNoProxy);
  if (proxy->isAlive()) return 0;

  bool restart = false;
  {
    std::lock_guard<std::mutex> lock(restart_time_mutex_);
    // Of several callers within 300 ms one does the restart; the others skip to the polling loop
    // and wait for its outcome.
    if (Clock::now() - last_restart_attempt_ >= kRestartThrottle) {
      last_restart_attempt_ = Clock::now();
      restart = true;
    }
  }

  int waited = -1;
  if (restart) {
    LogMessageUtf8("[VstService] VstServiceVoice::EnsureAlive: Service not alive, triggering restart...");
    if (running_.load()) {
      StopWorker();
      {
        std::lock_guard<std::mutex> run(run_mutex_);
        running_.store(false);
      }
      std::this_thread::sleep_for(kAfterWorkerStop);
    }
    // ServiceStart starts no worker while this is set, as an earlier Stop leaves it.
    stopping_.store(false);
    for (int i = 0; i < kAliveChecksBeforeStart; ++i) {
      std::this_thread::sleep_for(kAlivePoll);
      // A service that answers during these checks makes a new Start unnecessary; waited = 0 then
      // also skips the second polling loop.
      if (proxy->isAlive()) {
        LogMessageUtf8("[VstService] VstServiceVoice::EnsureAlive: Service alive during thread wait");
        waited = 0;
        break;
      }
    }
    if (waited < 0) {
      const EngineResultCode started = Start();
      if (started != 0) {
        LogMessageUtf8("[VstService] VstServiceVoice::EnsureAlive: Start() failed, code=%d",
                       static_cast<int>(ResultLow(started)));
        std::lock_guard<std::mutex> lock(restart_time_mutex_);
        // Moves the last attempt back past the throttle (3010 ms against 300 ms), so the next call
        // may retry at once.
        last_restart_attempt_ = Clock::now() - milliseconds(3010);
        return Fail(kSiteAliveStart);
      }
    }
  }
  for (int i = 0; waited < 0 && i < kAliveChecksAfterStart; ++i) {
    std::this_thread::sleep_for(kAlivePoll);
    // Counts the polls before the successful one: alive on the third check gives i = 2 and 100 ms,
    // and the log line adds one poll for 150 ms.
    if (proxy->isAlive()) waited = i * static_cast<int>(kAlivePoll.count());
  }
  if (waited < 0) {
    const int timeout = kAliveChecksAfterStart * static_cast<int>(kAlivePoll.count());
    LogMessageUtf8("[VstService] VstServiceVoice::EnsureAlive: Service restart timeout after %d ms", timeout);
    return Fail(kSiteAliveTimeout);
  }

  if (!running_.load()) {
    LogMessageUtf8(
        "[VstService] VstServiceVoice::EnsureAlive: Service alive but TaskProcessPcm thread not started, starting "
        "it...");
    stopping_.store(false);
    std::lock_guard<std::mutex> run(run_mutex_);
    // Tested again under run_mutex_, as ServiceStart may have started the worker in the meantime.
    if (!running_.load() && StartWorkerLocked()) {
      LogMessageUtf8("[VstService] VstServiceVoice::EnsureAlive: TaskProcessPcm thread started");
    }
  }
  // A failed restore is logged but does not change the result, which speaks only for the service
  // being alive.
  const EngineResultCode restored = RestoreVstPlugins();
  if (restored != 0) {
    LogMessageUtf8("[VstService] VstServiceVoice::EnsureAlive: RestoreVstPlugins failed, code=%d",
                   static_cast<int>(ResultLow(restored)));
  }
  LogMessageUtf8("[VstService] VstServiceVoice::EnsureAlive: Service alive (waited %d ms)",
                 waited + static_cast<int>(kAlivePoll.count()));
  return 0;
}

EngineResultCode VstServiceVoice::RestoreVstPlugins() {
  std::shared_ptr<IVstProxy> proxy = Proxy();
  if (!proxy) return Fail(kSiteRestoreNoProxy);
  // Callers must not hold send_mutex_ already. Voice and cache are copied under their own locks,
  // so setters are not blocked during the settling pause and the proxy calls.
  std::lock_guard<std::mutex> send(send_mutex_);
  eu_ptr<VoiceRecord> effective;
  {
    std::lock_guard<std::mutex> voice(voice_mutex_);
    effective = EffectiveVoiceLocked();
  }
  std::map<std::uint32_t, CachedEffect> effects;
  {
    std::lock_guard<std::mutex> cache(cache_mutex_);
    effects = cache_;
  }
  std::this_thread::sleep_for(kRestoreSettle);

  EngineResultCode result = 0;
  if (effective) {
    std::vector<char> bytes;
    if (!SerializeVoiceToBytes(effective, bytes)) {
      LogMessageUtf8("[VstService] VstServiceVoice::RestoreVstPlugins: SerializeVoice failed");
      result = Code(kSiteRestoreSerialize);
    } else {
      LogMessageUtf8("[VstService] VstServiceVoice::RestoreVstPlugins: Restoring Voice config (size=%zu bytes)",
                     bytes.size());
      const std::int32_t code = proxy->setVoice(bytes.data(), static_cast<int>(bytes.size()));
      {
        std::lock_guard<std::mutex> voice(voice_mutex_);
        if (IsHeavyVoice(effective.get())) heavy_loaded_ = true;
        last_sent_voice_ = effective;
        last_send_ok_ = code == 0;
      }
      if (code != 0) {
        LogMessageUtf8("[VstService] VstServiceVoice::RestoreVstPlugins: setVoice failed, code=%d", code);
        result = Code(kSiteRestoreVoice);
      } else {
        LogMessageUtf8("[VstService] VstServiceVoice::RestoreVstPlugins: Voice config restored successfully");
      }
    }
  }

  // One refused effect does not stop the rest; result keeps the code of the last failure.
  for (const auto& [type, effect] : effects) {
    VstInfo info;
    FillVstInfo(info, type, effect.file.empty() ? std::string() : WideToUtf8(effect.file), effect.items);
    std::int32_t code = proxy->addVst(&info);
    if (code != 0) {
      LogMessageUtf8("[VstService] VstServiceVoice::RestoreVstPlugins: addVst(type=%u) failed, code=%d", type, code);
      result = Code(kSiteRestoreAdd);
      continue;
    }
    // VstInfo is filled without the on/off state, so it has to be sent separately after the effect
    // is added.
    code = proxy->enableVst(type, effect.enabled);
    if (code != 0) {
      LogMessageUtf8("[VstService] VstServiceVoice::RestoreVstPlugins: enableVst(type=%u) failed, code=%d", type,
                     code);
      result = Code(kSiteRestoreEnable);
    } else {
      LogMessageUtf8("[VstService] VstServiceVoice::RestoreVstPlugins: restored VST type=%u (enabled=%d)", type,
                     effect.enabled ? 1 : 0);
    }
  }
  return result;
}

// ---- single effects ------------------------------------------------------------------

EngineResultCode VstServiceVoice::AddVst(std::uint32_t type, const char16_t* file,
                                         const std::vector<ParamItem>& items) {
  std::shared_ptr<IVstProxy> proxy = Proxy();
  if (!proxy) return Fail(kSiteAddNoProxy);
  (void)EnsureAlive();
  std::string name;
  // Only plug-in types, 37 and up, need a file; for lower types it is ignored and the name stays
  // empty.
  if (type >= kPluginTypes) {
    if (!file) return Fail(kSiteAddNullFile);
    name = WideToUtf8(file);
    if (name.empty()) return Fail(kSiteAddEmptyFile);
  }
  VstInfo info;
  FillVstInfo(info, type, name, items);
  if (proxy->addVst(&info) != 0) return Fail(kSiteAddRefused);
  // Cached only after the proxy accepted it, so a restore replays what the service once took.
  // There is one entry per type, and adding the same type again replaces it, enabled.
  std::lock_guard<std::mutex> cache(cache_mutex_);
  CachedEffect& entry = cache_[type];
  entry.file = type >= kPluginTypes && file ? std::u16string(file) : std::u16string();
  entry.items = items;
  entry.enabled = true;
  return 0;
}

EngineResultCode VstServiceVoice::EnableVst(std::uint32_t type, bool enabled) {
  std::shared_ptr<IVstProxy> proxy = Proxy();
  if (!proxy) return Fail(kSiteEnableNoProxy);
  (void)EnsureAlive();
  if (proxy->enableVst(type, enabled) != 0) return Fail(kSiteEnableRefused);
  std::lock_guard<std::mutex> cache(cache_mutex_);
  // An effect not in the cache is switched in the service but not remembered for a restore.
  if (auto it = cache_.find(type); it != cache_.end()) it->second.enabled = enabled;
  return 0;
}

EngineResultCode VstServiceVoice::SetParam(std::uint32_t type, std::uint32_t key, float value) {
  std::shared_ptr<IVstProxy> proxy = Proxy();
  if (!proxy) return Fail(kSiteParamNoProxy);
  (void)EnsureAlive();
  if (proxy->setParam(type, static_cast<std::int32_t>(key), value) != 0) return Fail(kSiteParamRefused);
  std::lock_guard<std::mutex> cache(cache_mutex_);
  // Keeps the cached parameters current: a known key gets the new value, a new key is appended.
  // For a type that is not cached the value reaches the service only.
  if (auto it = cache_.find(type); it != cache_.end()) {
    auto& items = it->second.items;
    auto item = std::find_if(items.begin(), items.end(), [&](const ParamItem& p) { return p.key == key; });
    if (item != items.end()) {
      item->value = value;
    } else {
      items.push_back(ParamItem{key, value});
    }
  }
  return 0;
}

void VstServiceVoice::ClearBuffers() {
  // Raises a request flag only; the buffers themselves are not touched on this thread.
  clear_request_.store(true, std::memory_order_release);
  LogMessageUtf8("[VstService] VstServiceVoice::ClearBuffers: Buffers cleared");
}

// Clears on the service side, unlike ClearBuffers. It does not call EnsureAlive, so a dead service
// is not restarted just to be emptied.
EngineResultCode VstServiceVoice::ClearServiceBuffers() {
  std::shared_ptr<IVstProxy> proxy = Proxy();
  if (!proxy) return Fail(kSiteClearNoProxy);
  if (proxy->clearBuffers() != 0) return Fail(kSiteClearRefused);
  return 0;
}
