/*
 * Runs voice conversion through a bridge library on a worker thread. The process thread takes a
 * staged chunk from the mailbox, copies it, passes it through the bridge and pushes the result
 * into the converted ring; a separate start thread starts the bridge and then the process thread.
 * Control calls are serialised by the recursive state mutex and store their settings before
 * acting, so that Pause can drop the bridge and Resume can replay voice, pitch and start texts in
 * that order. The buffer and bridge mutexes are taken one after the other, not nested, so a slow
 * bridge call does not block a buffer rebuild.
 */
#include "VvcVoice.h"
#include "VvcVoiceBuffers.h"

#include "common/JsonFile.h"
#include "common/Log.h"
#include "RuntimeLibrary.h"
#include "Truncate.h"
#include "platform/Text.h"
#include "dsp/StreamFormat.h"
#include "interfaces/ConvBridge.h"
#include "platform/Error.h"
#include "platform/Paths.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <unistd.h>

using qm::platform::WideFromUtf8;
using qm::platform::WideToUtf8;

namespace {

// Site numbers that Fail and Code put into the result. They are fixed constants, so moving code
// does not change them, unlike the __LINE__ sites in SwitchMode.
constexpr std::uint32_t kSiteInitFrames = 153;
constexpr std::uint32_t kSiteInitCount = 154;
constexpr std::uint32_t kSiteStaging = 168;
constexpr std::uint32_t kSiteConverted = 182;
constexpr std::uint32_t kSiteStartEmpty = 306;
constexpr std::uint32_t kSiteStartUtf8 = 314;
constexpr std::uint32_t kSiteStartBridge = 319;
constexpr std::uint32_t kSitePitchLow = 372;
constexpr std::uint32_t kSitePitchHigh = 373;
constexpr std::uint32_t kSitePitchNoBridge = 381;
constexpr std::uint32_t kSitePitchRefused = 383;
constexpr std::uint32_t kSiteVoicePath = 433;
constexpr std::uint32_t kSiteVoiceTypeLow = 440;
constexpr std::uint32_t kSiteVoiceTypeHigh = 441;
constexpr std::uint32_t kSiteVoiceBridge = 446;
constexpr std::uint32_t kSiteVoiceRefused = 454;
constexpr std::uint32_t kSiteParamRefused = 728;
constexpr std::uint32_t kSiteWorkerNoBridge = 743;
constexpr std::uint32_t kSiteStartRefused = 883;
constexpr std::uint32_t kSiteStartEvent = 924;

constexpr std::int32_t kDefaultChunkNum = 4;
// Longest sleep of the process thread without a wake, and so the longest delay before failure
// notes are written while no audio arrives.
constexpr auto kWorkerPoll = std::chrono::milliseconds(100);
// One less than the 512-byte info buffers, which are zeroed first, so a name of full length still
// ends in a null byte.
constexpr std::uint32_t kInfoCapacity = 511;
// The largest chunk the client stages: the longest block time in blocks of
// the mixer's size.
constexpr std::uint64_t kMaxChunkSamples = std::uint64_t(VvcVoice::kMaxBlockCount) * qm::dsp::kBlockFrames;

EngineResultCode Fail(std::uint32_t site, EngineResultKind kind = EngineResultKind::FAIL) {
  return ReportFailure(1, qm::platform::LastError(), site, kind, SourceTag(__FILE__));
}
// Builds a result without going through ReportFailure, for places where the caller only needs the
// code.
EngineResultCode Code(std::uint32_t site, EngineResultKind kind = EngineResultKind::FAIL) {
  return MakeEngineResult(kind, site, qm::platform::LastError());
}

// The steady clock does not jump when the system time is set, so differences stay usable as lag.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

using engine::Truncate;
using engine::TruncateI32;
using engine::TruncateU32;

// The bridge numbers its backends differently from the model types: 2 stays 2, 3 becomes 1 and 4
// becomes 3. SetVoice rejects types outside 2 to 4 before calling this, so the default is not
// reached from there.
std::int32_t BackendOf(std::int32_t model_type) {
  switch (model_type) {
    case 2: return 2;
    case 3: return 1;
    case 4: return 3;
    default: return 0;
  }
}

// Returns an empty pointer when the library or its factory cannot be loaded. The object is given
// back through its own Release instead of delete, because the library created it.
std::shared_ptr<IConvBridge64> LoadConvBridge() {
  std::string error;
  auto factory = reinterpret_cast<CreateConvBridgeFn>(
      LoadLibrarySymbol("ConvBridge.dll", kCreateConvBridgeName, &error));
  if (!factory) {
    LogMessageUtf8("vvc bridge library not available: %s", error.c_str());
    return {};
  }
  return OwnFactoryObject<IConvBridge64>(factory, [](IConvBridge64* p) { p->Release(); });
}

// A number at `p`: an optional minus sign, then digits with an optional
// fraction and exponent, or inf, infinity, nan in any case. Null when none.
const char* ReadNumber(const char* p, const char* end, float& value) {
  // An explicit plus sign is refused, so "+5" counts as a word and not as a number.
  if (p == end || *p == '+') return nullptr;
  double d = 0;
  const auto [next, ec] = std::from_chars(p, end, d, std::chars_format::general);
  if (next == p) return nullptr;
  // from_chars leaves d unchanged when the number is out of range, so strtod supplies the limit
  // value: "1e999" becomes infinity and "1e-999" becomes 0 or a value next to it. The copy is
  // needed because strtod wants a terminated string.
  if (ec == std::errc::result_out_of_range) {
    const std::string text(p, next);
    d = std::strtod(text.c_str(), nullptr);  // +-HUGE_VAL or 0
  } else if (ec != std::errc()) {
    return nullptr;
  }
  // Converting a finite double beyond the float range is undefined, so 1e300 is turned into
  // infinity by hand.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
    value = d < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  } else {
    value = static_cast<float>(d);
  }
  return next;
}

}  // namespace

// Reads qrtvc.chunk_num, counted in mixer blocks. A missing file, section or number gives 4.
// Integers are clamped to 32 bits, so 3000000000 becomes 2147483647, and fractions are cut toward
// zero, so 4.9 becomes 4. Zero and negative values pass through here; ChunkBlocks raises them to
// 1.
std::int32_t ReadAiConfigChunkNum(const std::string& path) {
  if (path.empty()) return kDefaultChunkNum;
  const nlohmann::json root = LoadJsonFile(path);
  if (!root.is_object()) return kDefaultChunkNum;
  const auto qrtvc = root.find("qrtvc");
  if (qrtvc == root.end() || !qrtvc->is_object()) return kDefaultChunkNum;
  const auto chunk = qrtvc->find("chunk_num");
  if (chunk == qrtvc->end() || !chunk->is_number()) return kDefaultChunkNum;
  if (chunk->is_number_integer()) {
    // Unsigned values are compared as 64-bit unsigned, since one above the signed 64-bit range
    // would turn negative in the branch below.
    if (chunk->is_number_unsigned()) {
      return static_cast<std::int32_t>(std::min<std::uint64_t>(chunk->get<std::uint64_t>(),
                                                               std::numeric_limits<std::int32_t>::max()));
    }
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(chunk->get<std::int64_t>(),
                                                               std::numeric_limits<std::int32_t>::min(),
                                                               std::numeric_limits<std::int32_t>::max()));
  }
  const double d = chunk->get<double>();
  if (std::isnan(d)) return kDefaultChunkNum;
  return static_cast<std::int32_t>(std::clamp(std::trunc(d), -2147483648.0, 2147483647.0));
}

std::int32_t ReadAiConfigChunkNum() {
  const std::string dir = qm::platform::ExecutableDir();
  if (dir.empty()) return kDefaultChunkNum;
  return ReadAiConfigChunkNum(qm::platform::JoinPath(dir, "ai_config.json"));
}

VvcVoice::VvcVoice() : process_thread_(this), start_thread_(this) {}

// Ends the threads before the bridge and the buffers they use. Unlike RebuildLocked this does not
// wait for mixer_busy_, so the mixer must have stopped calling before the object is destroyed.
VvcVoice::~VvcVoice() {
  stop.store(true);
  // Read by StartBackend, which then no longer starts the process thread.
  stopping_.store(true);
  wake_.Post();
  start_thread_.Join();  // first: it may start the process thread
  process_thread_.Stop();
  {
    std::lock_guard<std::mutex> lock(bridge_mutex_);
    if (bridge_) LogMessageUtf8("vvc stop %d", bridge_->Stop());
    bridge_.reset();
  }
  WriteNotes();
  delete buffers_.exchange(nullptr);
}

// Both threads run this same object, so the kernel thread id decides which task the caller gets. A
// thread that is neither of the two returns 0 at once.
int VvcVoice::Run() {
  const auto tid = static_cast<std::uint32_t>(::gettid());
  if (process_thread_.IsRunning() && process_thread_.WorkerThreadId() == tid) {
    return static_cast<int>(ResultLow(TaskProcessPcm()));
  }
  if (start_thread_.IsRunning() && start_thread_.WorkerThreadId() == tid) {
    return static_cast<int>(ResultLow(StartBackend()));
  }
  return 0;
}

// ---- buffers ---------------------------------------------------------------

std::uint32_t VvcVoice::ChunkBlocks() const noexcept {
  const std::uint32_t count = block_count_.load();
  // Signed 64-bit, so that a negative configured chunk is clamped to 1 instead of wrapping to a
  // huge count. With a block count of 10, a type 3 chunk of 4 gives 4, one of 25 gives 10 and one
  // of -2 gives 1.
  std::int64_t n = count;
  switch (model_type_.load()) {
    case 3: n = type3_chunk_.load(); break;
    case 4: n = type4_chunk_.load(); break;
    default: break;
  }
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 1, std::max<std::uint32_t>(count, 1)));
}

// Builds a complete new set of buffers and swaps it in; the caller holds buffer_mutex_. If an
// allocation fails, a null pointer is installed and the process thread skips its work until a
// later rebuild succeeds. With no frames or block count yet, the result is also null but counts as
// success.
EngineResultCode VvcVoice::RebuildLocked() {
  const std::uint32_t frames = frames_per_block_.load();
  Buffers* fresh = nullptr;
  EngineResultCode result = 0;
  if (frames > 0 && block_count_.load() > 0) {
    const std::uint32_t n = ChunkBlocks();
    fresh = new (std::nothrow) Buffers;
    if (!fresh || !fresh->mailbox.Allocate(std::size_t(frames) * n)) {
      result = Fail(kSiteStaging);
    } else {
      fresh->frames = frames;
      fresh->chunk_blocks = n;
      // Room for two chunks and two spare blocks; the ring gets one chunk more. For 4 blocks of
      // 960 samples the limit is 10 blocks and the ring holds 14 blocks, or 13440 samples.
      fresh->queue_limit = 2 * n + 2;
      // Lets the process thread notice that the buffers it took a chunk from have been replaced
      // while the bridge was working.
      fresh->generation = ++generation_;
      try {
        fresh->converted =
            std::make_unique<qm::dsp::SpscRing>(std::size_t(fresh->queue_limit + n) * frames);
      } catch (...) {
        result = Fail(kSiteConverted);
      }
    }
    if (result != 0) {
      delete fresh;
      fresh = nullptr;
    }
  }
  // The mixer may still be inside Process with the old buffers: free them
  // only once it has left (it loads the new pointer on its next call).
  Buffers* old = buffers_.exchange(fresh, std::memory_order_seq_cst);
  while (mixer_busy_.load(std::memory_order_seq_cst)) std::this_thread::yield();
  // This is sound only while the mixer sets mixer_busy_ before it loads the pointer, both
  // sequentially consistent. The process thread needs no such wait, because it touches the buffers
  // only under buffer_mutex_, which the caller holds.
  delete old;
  return result;
}

// Replaces the buffers instead of draining them, so the chunk length is worked out again from the
// current model type and block count.
void VvcVoice::ClearBuffers() {
  std::lock_guard<std::mutex> lock(buffer_mutex_);
  (void)RebuildLocked();
}

std::size_t VvcVoice::QueuedBlocks() {
  std::lock_guard<std::mutex> lock(buffer_mutex_);
  const Buffers* b = buffers_.load();
  // The division is safe from zero and converted is set, since RebuildLocked installs a set only
  // when frames is above 0 and the ring was allocated.
  return b ? b->converted->readable() / b->frames : 0;
}

// Sets the mixer block size and the chunk length and rebuilds the buffers. The queue is kept even
// when a size is refused, while the old sizes and buffers then stay in place. Success also forgets
// the model info and an owed start event.
EngineResultCode VvcVoice::Init(std::uint32_t frames_per_block, std::uint32_t block_count,
                                eu_ptr<CallbackMsgQueue> queue) {
  std::lock_guard<std::mutex> lock(buffer_mutex_);
  {
    std::lock_guard<std::mutex> q(queue_mutex_);
    queue_ = queue;
  }
  if (frames_per_block == 0) return Fail(kSiteInitFrames);
  if (block_count == 0) return Fail(kSiteInitCount);
  // Multiplied in 64 bits, so that two large arguments cannot wrap to a small product and pass the
  // limit.
  if (std::uint64_t(frames_per_block) * block_count > kMaxChunkSamples) return Fail(kSiteStaging);
  frames_per_block_.store(frames_per_block);
  block_count_.store(block_count);
  const std::uint32_t product = frames_per_block * block_count * 1000u;  // 32-bit, as the duration always was
  // Playing time of a full block count, which RunLagRule compares with the processing time. At a
  // rate of 48000 Hz, 10 blocks of 960 samples give 9600000 / 48000 = 200 ms.
  chunk_duration_ms_.store(static_cast<std::uint32_t>(static_cast<float>(product) /
                                                      static_cast<float>(qm::dsp::kSampleRate)));
  const EngineResultCode rebuilt = RebuildLocked();
  if (rebuilt != 0) return rebuilt;
  ClearStartInfo();
  start_event_owed_.store(false);
  return 0;
}

void VvcVoice::ClearStartInfo() {
  std::lock_guard<std::mutex> lock(info_mutex_);
  std::memset(info_model_, 0, sizeof info_model_);
  std::memset(info_hubert_, 0, sizeof info_hubert_);
  info_model_len_ = 0;
  info_hubert_len_ = 0;
  info_version_ = 0;
  info_rate_ = 0;
}

// ---- events and notes ------------------------------------------------------

eu_ptr<CallbackMsgQueue> VvcVoice::Queue() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queue_;
}

// Works on its own reference to the queue, so queue_mutex_ is not held during Push. Without a
// queue the event is dropped.
void VvcVoice::PostEvent(std::uint32_t event, EngineResultCode code) {
  eu_ptr<CallbackMsgQueue> queue = Queue();
  if (queue) queue->Push(MakeEvent(event, code));
}

// Turns the bridge's start code into one event: 0 is ready, -3 is a timeout, and other codes are a
// failed start.
void VvcVoice::PostStartEvent(std::int32_t code) {
  if (code == 0) {
    PostEvent(kEventAiVoiceReady);
  } else {
    PostEvent(code == -3 ? kEventAiVoiceStartTimeout : kEventAiVoiceStartFailed,
              Code(kSiteStartEvent));
  }
}

// Writes failures that were noted where logging was not possible. The process thread, Release and
// the destructor call it, so notes_mutex_ lets one of them drain the ring at a time.
void VvcVoice::WriteNotes() {
  std::lock_guard<std::mutex> lock(notes_mutex_);
  Note note{};
  while (notes_.Take(note)) {
    LogFailureVar(1, note.os_error, note.line,
                  ResultLow(MakeEngineResult(EngineResultKind::FAIL, note.line, note.os_error)),
                  SourceTag(__FILE__));
  }
  if (const std::uint64_t lost = notes_.TakeDropped()) {
    LogMessageUtf8("vvc process: %llu failure notes not logged", static_cast<unsigned long long>(lost));
  }
}

// ---- bridge ----------------------------------------------------------------

bool VvcVoice::EnsureBackendLocked() {
  if (!bridge_) bridge_ = LoadConvBridge();
  return static_cast<bool>(bridge_);
}

// Stores the voice first, so that a call while paused returns 0 and its arguments are checked only
// when Resume replays them. Otherwise it loads the model with switching_ set, during which the
// process thread takes no new chunk and discards the result of one under way.
EngineResultCode VvcVoice::SetVoice(std::u16string_view model_path, std::u16string_view hubert_path,
                                    std::uint32_t model_version, std::uint32_t sample_rate,
                                    std::int32_t model_type) {
  std::lock_guard<std::recursive_mutex> state(state_mutex_);
  voice_stored_ = true;
  stored_model_ = std::u16string(model_path);
  stored_hubert_ = std::u16string(hubert_path);
  stored_version_ = model_version;
  stored_rate_ = sample_rate;
  stored_type_ = model_type;
  if (paused_.load()) return 0;

  switching_.store(true);
  // Drops audio of the old voice before the load, which may take a while; the second call below
  // sizes the buffers for the new type.
  ClearBuffers();
  model_type_.store(model_type);
  EngineResultCode result = 0;
  const std::string model = WideToUtf8(model_path);
  if (model.empty()) {
    result = Fail(kSiteVoicePath);
  } else {
    const std::string hubert = WideToUtf8(hubert_path);
    if (model_type < 2) {
      result = Fail(kSiteVoiceTypeLow);
    } else if (model_type > 4) {
      result = Fail(kSiteVoiceTypeHigh);
    } else {
      std::lock_guard<std::mutex> lock(bridge_mutex_);
      if (!EnsureBackendLocked()) {
        result = Fail(kSiteVoiceBridge);
      } else {
        const std::int32_t r = bridge_->SetModel(model.c_str(), hubert.c_str(), model_version, sample_rate,
                                                 BackendOf(model_type));
        if (r != 0) {
          // Before the backend runs, a refusal is only logged and the call succeeds, which lets
          // Resume go on to Start. Once running, the same code is a failure.
          if (running_.load()) {
            result = Fail(kSiteVoiceRefused);
          } else {
            LogMessageUtf8("vvc model staged until start, load code=%d", r);
          }
        }
      }
    }
  }
  ClearBuffers();  // with the chunk of the new model type
  switching_.store(false);
  // StartBackend leaves the event owed when the bridge started but named no model. The exchange
  // makes sure it is posted once.
  if (start_event_owed_.exchange(false)) PostStartEvent(last_start_code_.load());
  return result;
}

// Checks the range of -12 to 12 before storing, so a refused value does not replace the one Resume
// replays.
EngineResultCode VvcVoice::SetPitch(std::int32_t semitones) {
  if (semitones < -12) return Fail(kSitePitchLow);
  if (semitones > 12) return Fail(kSitePitchHigh);
  std::lock_guard<std::recursive_mutex> state(state_mutex_);
  pitch_stored_ = true;
  pitch_ = semitones;
  if (paused_.load()) return 0;
  std::lock_guard<std::mutex> lock(bridge_mutex_);
  if (!bridge_) return Fail(kSitePitchNoBridge, EngineResultKind::NOT_INIT);
  if (bridge_->SetPitch(semitones) != 0) return Fail(kSitePitchRefused);
  return 0;
}

// Stores the texts for Resume, applies the configuration and starts the bridge on the start
// thread. A result of 0 means the start was launched; its outcome arrives as an event.
EngineResultCode VvcVoice::Start(std::u16string_view param_text, std::u16string_view config_text) {
  std::lock_guard<std::recursive_mutex> state(state_mutex_);
  if (param_text.empty()) return Fail(kSiteStartEmpty);
  start_stored_ = true;
  stored_param_ = std::u16string(param_text);
  stored_config_ = std::u16string(config_text);
  if (paused_.load()) return 0;

  param_text_ = WideToUtf8(param_text);
  if (param_text_.empty()) return Fail(kSiteStartUtf8);
  config_text_ = WideToUtf8(config_text);
  {
    std::lock_guard<std::mutex> lock(bridge_mutex_);
    if (!EnsureBackendLocked()) return Fail(kSiteStartBridge);
  }
  // Must follow EnsureBackendLocked: without a bridge, AdjustParam silently skips the parameters
  // meant for it.
  ApplyConfigText(config_text_);

  // Joined with the state mutex held, so StartBackend must not take that mutex or both threads
  // would wait for each other.
  start_thread_.Join();  // a previous start finishes first
  // Set before the thread starts, because StartBackend clears it at its end; set afterwards, it
  // could stay true after a quick start.
  start_pending_.store(true);
  try {
    start_thread_.Start();
  } catch (const std::exception& e) {
    start_pending_.store(false);
    QM_LOG_EXCEPTION(e.what());
    return Code(kSiteStartBridge);
  }
  return 0;
}

// Gives each number in a space-separated text the next parameter index. Words that are not numbers
// are skipped without using up an index: "0.25 abc 0.05" sets parameter 0 to 0.25 and parameter 1
// to 0.05. A parameter that fails does not stop the rest.
void VvcVoice::ApplyConfigText(const std::string& text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::uint32_t index = 0;
  while (true) {
    while (p < end && *p == ' ') ++p;
    if (p == end) break;
    float value = 0;
    if (const char* next = ReadNumber(p, end, value)) {
      p = next;
      (void)AdjustParam(index, value);
      ++index;
    } else {
      while (p < end && *p != ' ') ++p;
    }
  }
}

// Indexes 0 to 12 go to the bridge, 13 and 14 belong to the lag rule kept here, and higher ones
// are ignored with 0. Index 0 also resizes the local buffers, which happens even without a bridge.
EngineResultCode VvcVoice::AdjustParam(std::uint32_t index, float value) {
  if (index > 14) return 0;
  if (index == 13) {
    std::lock_guard<std::mutex> lock(lag_mutex_);
    lag_threshold_ = value;
    return 0;
  }
  if (index == 14) {
    std::lock_guard<std::mutex> lock(lag_mutex_);
    // The value is cut to an integer first, so 0.9 switches the check off and 1 switches it on.
    // Both totals start again either way.
    lag_check_ = Truncate(value) != 0;
    lag_total_ = 0;
    in_time_total_ = 0;
    return 0;
  }
  if (index == 0) {
    const std::uint32_t frames = frames_per_block_.load();
    std::int64_t count = 1;
    if (frames > 0) {
      // The value is in seconds. At 48000 Hz with 960-sample blocks, 0.25 gives 12000 / 960 = 12
      // whole blocks; the rest is dropped, and the clamp keeps at least one block.
      count = Truncate(value * static_cast<float>(qm::dsp::kSampleRate)) / frames;
    }
    count = std::clamp<std::int64_t>(count, 1, kMaxBlockCount);
    type3_chunk_.store(ReadAiConfigChunkNum());
    type4_chunk_.store(1);
    (void)Init(frames, static_cast<std::uint32_t>(count), Queue());
  }

  std::lock_guard<std::mutex> lock(bridge_mutex_);
  if (!bridge_) return 0;
  IConvBridge64& b = *bridge_;
  std::int32_t r = 0;
  switch (index) {
    case 0: r = b.SetBlockTime(value); break;
    case 1: r = b.SetCrossFadeTime(value); break;
    case 2: r = b.SetSolaSearchTime(value); break;
    case 3: r = b.SetDelayTime(value); break;
    case 4: r = b.SetExtraTime(value); break;
    case 5: r = b.SetNoiseScale(value); break;
    case 6: r = b.SetInputEnhancement(value); break;
    case 7: r = b.SetNoiseReduce(TruncateI32(value)); break;
    case 8: r = b.SetGpuNo(TruncateU32(value)); break;
    case 9: r = b.SetCrossFadeWindow(TruncateU32(value)); break;
    case 10: r = b.SetSpareLevel(TruncateI32(value)); break;
    case 11: r = b.EnableVolume(TruncateI32(value)); break;
    case 12:
      // The value is not used. While the flag is off, a chunk that reaches the process thread's
      // check is passed through unconverted instead of waiting for the bridge mutex, which is held
      // for the whole restart.
      bridge_enabled_.store(false);
      r = b.Restart();
      bridge_enabled_.store(true);
      break;
    default: break;
  }
  return r != 0 ? Code(kSiteParamRefused) : 0;
}

EngineResultCode VvcVoice::SwitchMode(std::uint8_t mode) {
  std::lock_guard<std::recursive_mutex> state(state_mutex_);
  // Kept even when paused or without a bridge, since StartBackend applies it after the next
  // successful start.
  mode_.store(mode);
  if (paused_.load()) return 0;
  std::lock_guard<std::mutex> lock(bridge_mutex_);
  if (!bridge_) return Code(__LINE__, EngineResultKind::NOT_INIT);
  return bridge_->SwitchMode(mode) != 0 ? Code(__LINE__) : 0;
}

// ---- start thread ------------------------------------------------------------

EngineResultCode VvcVoice::StartBackend() {
  std::int32_t code = -1;
  {
    std::lock_guard<std::mutex> lock(bridge_mutex_);
    if (bridge_) code = bridge_->Start();
  }
  LogMessageUtf8("vvc start %d", code);
  EngineResultCode result = 0;
  if (code != 0) {
    result = Fail(kSiteStartRefused);
  } else {
    if (!stopping_.load()) {
      try {
        process_thread_.Start();
        running_.store(true);
      } catch (const std::exception& e) {
        QM_LOG_EXCEPTION(e.what());
      }
    }
    const std::int32_t mode = mode_.load();
    // Negative means no mode was chosen, as SwitchMode can store only 0 to 255.
    if (mode >= 0) {
      std::lock_guard<std::mutex> lock(bridge_mutex_);
      if (bridge_) (void)bridge_->SwitchMode(mode == 1 ? 1 : 0);
    }
  }

  char model[512] = {};
  char hubert[512] = {};
  std::uint32_t model_len = kInfoCapacity;
  std::uint32_t hubert_len = kInfoCapacity;
  std::int32_t version = 0;
  std::int32_t rate = 0;
  {
    std::lock_guard<std::mutex> lock(bridge_mutex_);
    if (bridge_) (void)bridge_->GetModelInfo(model, &model_len, hubert, &hubert_len, &version, &rate);
  }
  const bool has_model = model[0] != '\0';
  {
    std::lock_guard<std::mutex> lock(info_mutex_);
    std::memcpy(info_model_, model, sizeof model);
    std::memcpy(info_hubert_, hubert, sizeof hubert);
    // The lengths are both input and output of GetModelInfo, so they are limited again in case the
    // bridge reports more than it was offered.
    info_model_len_ = std::min(model_len, kInfoCapacity);
    info_hubert_len_ = std::min(hubert_len, kInfoCapacity);
    info_version_ = version;
    info_rate_ = rate;
  }

  if (code != 0 || has_model) {
    start_event_owed_.store(false);
    PostStartEvent(code);
  } else {
    // Written before the owed flag, so that SetVoice finds the code in place once it sees the
    // flag.
    last_start_code_.store(0);
    start_event_owed_.store(true);
  }
  start_pending_.store(false);
  return result;
}

// ---- process thread ----------------------------------------------------------

EngineResultCode VvcVoice::TaskProcessPcm() {
  std::vector<float> input;
  std::vector<float> output;
  while (!stop.load()) {
    {
      std::lock_guard<std::mutex> lock(bridge_mutex_);
      if (!bridge_) return Fail(kSiteWorkerNoBridge);
    }
    (void)wake_.WaitFor(kWorkerPoll);
    WriteNotes();
    if (stop.load()) break;
    // A chunk left in the mailbox here is not lost audio of the new voice: SetVoice replaces the
    // buffers before it clears the flag.
    if (switching_.load()) continue;

    std::uint64_t generation = 0;
    std::size_t total = 0;
    std::uint32_t n = 0;
    eu_ptr<CallbackMsgQueue> queue = Queue();
    {
      std::lock_guard<std::mutex> lock(buffer_mutex_);
      Buffers* b = buffers_.load();
      if (!b || !b->mailbox.Take()) continue;
      n = b->chunk_blocks;
      total = std::size_t(n) * b->frames;
      generation = b->generation;
      input.resize(total);
      output.resize(total);
      // The copy lets buffer_mutex_ go before the bridge call, so a rebuild can free these buffers
      // while the conversion is still running.
      std::memcpy(input.data(), b->mailbox.Front(), total * sizeof(float));
    }
    const std::int32_t type = model_type_.load();
    const bool lag_rule = type != 3 && type != 4;
    const bool enabled = bridge_enabled_.load();

    const std::int64_t t0 = NowNs();
    // A bridge that answers 0 without writing leaves silence, never an
    // earlier chunk.
    std::fill(output.begin(), output.end(), 0.0f);
    if (enabled) {
      std::int32_t r = 0;
      {
        std::lock_guard<std::mutex> lock(bridge_mutex_);
        if (!bridge_) return Fail(kSiteWorkerNoBridge);
        r = bridge_->ProcAudioBuffer(1, static_cast<std::uint32_t>(total), input.data(), output.data());
      }
      // On a refused chunk the listener hears the unconverted input, and the alarm counts the
      // failure instead of the thread ending.
      if (r != 0) {
        std::printf("ProcAudioBuffer %d, copy input to output direct.\n", r);
        std::fflush(stdout);
        output = input;
        alarm_.OnFailure(queue.get());
      } else {
        alarm_.OnSuccess(queue.get());
      }
    } else {
      output = input;
      alarm_.OnSuccess(queue.get());
    }

    {
      std::lock_guard<std::mutex> lock(buffer_mutex_);
      if (switching_.load()) continue;
      Buffers* b = buffers_.load();
      // The generation is compared because a new set may lie at the address of the freed one, and
      // old audio would then enter the new queue. A chunk dropped here also skips the lag rule.
      if (!b || b->generation != generation) continue;  // cleared meanwhile
      if (!b->converted->push(output.data(), total)) {
        LogMessageUtf8("vvc process: output queue full, %u blocks dropped", n);
      }
    }
    if (lag_rule) RunLagRule(t0);
  }
  return 0;
}

// Raises one event when processing stays slower than playback. With 200 ms chunks, a threshold of
// 500 and an in-time chunk before, lags of 250, 250 and 300 ms count as 0, 250 and 550, and the
// third raises it.
void VvcVoice::RunLagRule(std::int64_t t0_ns) {
  const auto lag = static_cast<std::int32_t>((NowNs() - t0_ns) / 1000000);
  const std::uint32_t duration = chunk_duration_ms_.load();
  std::printf("lag_milli_ = %d, buffer_len_t_ = %d\n", lag, static_cast<int>(duration));
  std::fflush(stdout);
  bool raise = false;
  {
    std::lock_guard<std::mutex> lock(lag_mutex_);
    if (!lag_check_) return;
    const float chunk = static_cast<float>(duration);
    // A lag equal to the chunk duration counts as late. The lag is in whole milliseconds, cut
    // down, so 199.9 is still in time for 200.
    if (lag < static_cast<std::int64_t>(duration)) {
      // Only an in-time chunk that follows another one counts toward recovery. After a late chunk,
      // 200 ms chunks need six in a row: the first sets the state and the next five add up to the
      // 1000 ms that clear the lag total.
      if (previous_state_ == 1) {
        in_time_total_ += chunk;
        if (in_time_total_ >= 1000.0f) {
          lag_total_ = 0;
          in_time_total_ = 0;
        }
      }
      previous_state_ = 1;
    } else {
      // A single late chunk after an in-time one adds no lag; it only ends the recovery count.
      if (previous_state_ != 0) {
        in_time_total_ = 0;
      } else {
        lag_total_ += static_cast<float>(lag);
        std::printf("Current lag total time : %fms, the lag threshold : %fms", lag_total_, lag_threshold_);
        std::fflush(stdout);
        if (lag_total_ >= lag_threshold_) {
          raise = true;
          lag_total_ = 0;
          in_time_total_ = 0;
          // The check stays off after the event until parameter 14 switches it on again, so a
          // lasting overload does not repeat it.
          lag_check_ = false;
        }
      }
      previous_state_ = 0;
    }
  }
  // Posted after lag_mutex_ is released, so the queue is not entered with that lock held.
  if (raise) PostEvent(kEventAiLag);
}

// ---- pause, resume, release ----------------------------------------------------

void VvcVoice::Pause() {
  std::lock_guard<std::recursive_mutex> state(state_mutex_);
  if (paused_.exchange(true)) return;
  Release();
}

// Shows a start as pending before Resume gets to run. Without a pause or a stored voice there is
// nothing to restart, so the flag is left alone.
void VvcVoice::MarkResumePending() {
  std::lock_guard<std::recursive_mutex> state(state_mutex_);
  if (paused_.load() && voice_stored_) start_pending_.store(true);
}

// Replays the stored voice, pitch and start. The voice comes first because it loads the bridge
// that SetPitch needs. On paths that launch no start, the pending flag is cleared here; otherwise
// StartBackend clears it.
EngineResultCode VvcVoice::Resume() {
  std::lock_guard<std::recursive_mutex> state(state_mutex_);
  if (!paused_.exchange(false)) return 0;
  if (!voice_stored_) {
    start_pending_.store(false);
    return 0;
  }
  start_pending_.store(true);
  // Copies are needed: SetVoice overwrites the stored strings while its views are still in use,
  // and views into those strings would dangle. The same holds for the two texts given to Start.
  const std::u16string model = stored_model_;
  const std::u16string hubert = stored_hubert_;
  EngineResultCode result = SetVoice(model, hubert, stored_version_, stored_rate_, stored_type_);
  if (result == 0) {
    if (pitch_stored_) (void)SetPitch(pitch_);
    if (start_stored_) {
      const std::u16string param = stored_param_;
      const std::u16string config = stored_config_;
      result = Start(param, config);
    } else {
      start_pending_.store(false);
    }
  }
  if (result != 0) start_pending_.store(false);
  LogMessageUtf8("vvc resume %d", static_cast<int>(ResultLow(result)));
  return result;
}

void VvcVoice::Release() {
  std::lock_guard<std::recursive_mutex> state(state_mutex_);
  // Comes before the process thread is stopped, since a start under way could otherwise launch it
  // again afterwards.
  start_thread_.Join();
  {
    std::lock_guard<std::mutex> lock(buffer_mutex_);
    stop.store(true);
  }
  wake_.Post();
  // The thread must have ended before the bridge is reset below, because it calls into the bridge.
  process_thread_.Stop();
  running_.store(false);
  {
    std::lock_guard<std::mutex> lock(bridge_mutex_);
    if (bridge_) {
      LogMessageUtf8("vvc release, stop %d", bridge_->Stop());
      bridge_.reset();
    }
  }
  WriteNotes();
  ClearBuffers();
  ClearStartInfo();
  start_event_owed_.store(false);
  start_pending_.store(false);
  // Cleared last, with both threads ended; left set, the loop of the next process thread would end
  // at once.
  stop.store(false);
}

// Release plus forgetting the stored voice, pitch and start, so a later Resume only lifts the
// pause. The mode is kept and applies to the next start.
void VvcVoice::ReleaseBackend() {
  std::lock_guard<std::recursive_mutex> state(state_mutex_);
  Release();
  voice_stored_ = false;
  pitch_stored_ = false;
  start_stored_ = false;
}
