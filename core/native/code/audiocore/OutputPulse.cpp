// The sound server through libpulse (PulseAudio, or PipeWire's pulse server).
//
// Output drivers are sinks, record drivers are sources (monitors carry
// " [loopback]" after their description); the server's default device comes
// first in each list. Device GUIDs come from the device's server name.
//
// Threads. libpulse runs its own event thread (a threaded main loop); stream
// callbacks run there. The mixer never takes the main-loop lock: it hands
// each block to a small ring and kicks the event thread through an eventfd;
// the event thread writes it to the playback stream at once and posts a
// semaphore that the mixer waits on. The mixer mixes a block when the server
// has asked for one (its requests, counted in bytes), so it is paced by the
// device and blocks only on that. Control calls take the main-loop lock and
// wait for the server's answers.
//
// Latency: all the audio queued ahead of the device waits in the server's
// queue, none in ours, so all of it covers a late server. The playback
// stream's target length starts at 90 ms (the server's share for the device
// included); each underrun adds 10 ms, up to 130 ms, and a minute without
// one takes 10 ms off again. Record streams deliver 5 ms fragments. The
// mixer thread and the event thread ask for real-time scheduling
// (Scheduling.h). Each time the server runs out of our audio, and each block
// dropped for want of room, counts as an underrun.
// Streams do not follow a device that goes away: the stream fails, output
// reports ErrOutputDeviceLost and the mixer keeps time on its own clock;
// a lost recording reports ErrRecordDisconnected.
#include <pulse/pulseaudio.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include "audiocore/CoreObjects.h"
#include "audiocore/PacedClock.h"
#include "audiocore/Scheduling.h"
#include "dsp/SpscRing.h"

namespace qmaudio::detail {

namespace {

SpeakerMode ModeOf(int channels) {
  switch (channels) {
    case 1: return SpeakerMode::Mono;
    case 2: return SpeakerMode::Stereo;
    case 4: return SpeakerMode::Quad;
    case 5: return SpeakerMode::Surround;
    case 6: return SpeakerMode::FivePointOne;
    case 8: return SpeakerMode::SevenPointOne;
    default: return SpeakerMode::Raw;
  }
}

constexpr const char* kLoopbackSuffix = " [loopback]";

// The playback stream's target length (the latency the server counts for
// it), in ms: where it starts, the bound of its growth after underruns and
// the step it grows and shrinks by. The server offers (target - 10 ms) / 2 of
// it to the device (40 ms at the start) and keeps the rest in our queue; a
// device that runs with less (the test server's null sinks) leaves the
// difference unused.
constexpr unsigned kTargetMs = 90;
constexpr unsigned kTargetMaxMs = 130;
constexpr unsigned kTargetStepMs = 10;
// A target that grew shrinks back one step after this long without an underrun.
constexpr std::int64_t kShrinkAfterNs = 60LL * 1000000000LL;

class PulseOutput;

struct Recording {
  PulseOutput* owner = nullptr;
  pa_stream* stream = nullptr;
  std::shared_ptr<UserData> target;
  std::atomic<bool> failed{false};
  std::atomic<bool> ready{false};
  bool closing = false;
};

class PulseOutput final : public OutputBackend {
 public:
  PulseOutput() {
    sem_init(&space_, 0, 0);
    kick_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }

  ~PulseOutput() override {
    close();
    if (loop_ && started_) pa_threaded_mainloop_stop(loop_);
    if (kickEvent_) pa_threaded_mainloop_get_api(loop_)->io_free(kickEvent_);
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
    if (kick_ >= 0) ::close(kick_);
    sem_destroy(&space_);
  }

  Result connect() {
    if (kick_ < 0) return Result::ErrOutputInit;
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return Result::ErrOutputInit;
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Quillmere");
    if (!ctx_) return Result::ErrOutputInit;
    pa_context_set_state_callback(ctx_, &PulseOutput::onContextState, this);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return Result::ErrOutputInit;
    if (pa_threaded_mainloop_start(loop_) < 0) return Result::ErrOutputInit;
    started_ = true;
    EventThread thread{loop_};
    {
      Lock lock(loop_);
      for (;;) {
        pa_context_state_t st = pa_context_get_state(ctx_);
        if (st == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(st)) return Result::ErrOutputInit;
        pa_threaded_mainloop_wait(loop_);
      }
      connected_.store(true);
      pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
      kickEvent_ = api->io_new(api, kick_, PA_IO_EVENT_INPUT, &PulseOutput::onKick, this);
      pa_mainloop_api_once(api, &EventThread::identify, &thread);
      while (thread.tid == 0) pa_threaded_mainloop_wait(loop_);
    }
    // The event thread feeds the playback stream: it must wake as promptly
    // as the mixer.
    scheduling_ = makeRealtime(thread.tid, thread.handle, kMixerPriority).text;
    return Result::Ok;
  }

  const std::string& schedulingText() const override { return scheduling_; }

  Result enumerate(std::vector<DriverInfo>* outputs, std::vector<DriverInfo>* inputs) override {
    Lock lock(loop_);
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) return Result::ErrOutputInit;
    List list;
    list.self = this;
    if (!wait(pa_context_get_server_info(ctx_, &PulseOutput::onServerInfo, &list)) ||
        !wait(pa_context_get_sink_info_list(ctx_, &PulseOutput::onSinkInfo, &list)) ||
        !wait(pa_context_get_source_info_list(ctx_, &PulseOutput::onSourceInfo, &list)))
      return Result::ErrOutputInit;
    auto defaultFirst = [](std::vector<DriverInfo>& v, const std::string& name) {
      auto it = std::find_if(v.begin(), v.end(), [&](const DriverInfo& d) { return d.serverName == name; });
      if (it != v.end()) std::rotate(v.begin(), it, it + 1);
    };
    defaultFirst(list.sinks, list.defaultSink);
    defaultFirst(list.sources, list.defaultSource);
    for (auto& s : list.sources)
      if (s.serverName == list.defaultSource) s.state |= RecordDriverState::Default;
    outs_ = list.sinks;
    ins_ = list.sources;
    *outputs = list.sinks;
    *inputs = list.sources;
    return Result::Ok;
  }

  Result open(int driver, const qm::dsp::StreamFormat& format, int) override {
    format_ = format;
    blockSamples_ = std::size_t(format.maxBlockFrames) * std::size_t(format.channels);
    blockBytes_ = std::int64_t(blockSamples_ * sizeof(float));
    // A hand-off only: the event thread moves each block on at once.
    ring_ = std::make_unique<qm::dsp::SpscRing>(2 * blockSamples_);
    feedBuf_.assign(ring_->capacity(), 0.0f);
    pushed_ = 0;
    written_ = 0;
    accepted_.store(0);
    need_.store(blockBytes_);
    clock_.reset();
    err_.store(Result::Ok);
    underruns_.store(0);
    if (outs_.empty()) return Result::Ok;   // no sink: the mixer keeps time by itself
    Lock lock(loop_);
    return connectPlayback(driver);
  }

  Result setDriver(int driver) override {
    if (driver < 0 || driver >= int(outs_.size())) return Result::ErrInvalidParam;
    Lock lock(loop_);
    dropPlayback();
    err_.store(Result::Ok);
    return connectPlayback(driver);
  }

  void close() override {
    if (!loop_ || !started_) return;
    Lock lock(loop_);
    dropPlayback();
    for (auto& [id, rec] : recordings_) dropRecording(*rec);
    recordings_.clear();
  }

  Result error() const override { return err_.load(); }
  bool usable() const override { return connected_.load(); }
  std::uint64_t underruns() const override { return underruns_.load(std::memory_order_relaxed); }
  unsigned targetLatencyMs() const override { return playing_.load() ? targetMs_.load(std::memory_order_relaxed) : 0; }

  void waitForBlock(int frames) noexcept override {
    if (!playing_.load(std::memory_order_acquire)) {
      clock_.wait(frames, format_.sampleRate);
      return;
    }
    // Wait until the server has asked for the block (and the hand-off has
    // room); the event thread posts as the server asks for more.
    int waits = 0;
    while (accepted_.load(std::memory_order_acquire) - pushed_ < need_.load(std::memory_order_relaxed) ||
           ring_->capacity() - ring_->readable() < blockSamples_) {
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      ts.tv_nsec += 100000000;   // 100 ms
      if (ts.tv_nsec >= 1000000000) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000;
      }
      if (sem_timedwait(&space_, &ts) != 0 && errno == ETIMEDOUT && ++waits >= 30) {
        // The server took no audio for 3 s (a device that starts slowly
        // takes less): keep time on our own clock.
        err_.store(Result::ErrOutputDeviceLost);
        clock_.reset();
        clock_.wait(frames, format_.sampleRate);
        return;
      }
      if (!playing_.load(std::memory_order_acquire)) {
        clock_.wait(frames, format_.sampleRate);
        return;
      }
    }
  }

  void writeBlock(const float* block, int) noexcept override {
    // Without room (output lost or switching) the block is dropped; while
    // playing that is a gap, so it counts.
    if (!ring_->push(block, blockSamples_)) {
      if (playing_.load(std::memory_order_relaxed)) underruns_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    pushed_ += blockBytes_;
    const std::uint64_t one = 1;
    ssize_t w = ::write(kick_, &one, sizeof one);
    (void)w;
  }

  Result recordStart(int driver, std::shared_ptr<UserData> target, bool loop) override {
    if (driver < 0 || driver >= int(ins_.size())) return Result::ErrInvalidParam;
    Lock lock(loop_);
    if (auto it = recordings_.find(driver); it != recordings_.end()) {
      dropRecording(*it->second);
      recordings_.erase(it);
    }
    pa_sample_spec spec{};
    spec.format = target->format == SoundFormat::Pcm16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE;
    spec.rate = std::uint32_t(target->rate);
    spec.channels = std::uint8_t(target->channels);
    auto rec = std::make_unique<Recording>();
    rec->owner = this;
    rec->target = target;
    rec->stream = pa_stream_new(ctx_, "Quillmere record", &spec, nullptr);
    if (!rec->stream) return Result::ErrRecord;
    pa_stream_set_state_callback(rec->stream, &PulseOutput::onRecordState, rec.get());
    pa_stream_set_read_callback(rec->stream, &PulseOutput::onRead, rec.get());
    pa_buffer_attr attr{};
    attr.maxlength = std::uint32_t(-1);
    attr.fragsize = std::uint32_t(pa_usec_to_bytes(5000, &spec));
    target->beginRecording(loop);
    const std::string& name = ins_[std::size_t(driver)].serverName;
    if (pa_stream_connect_record(rec->stream, name.c_str(), &attr,
                                 pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0) {
      pa_stream_unref(rec->stream);
      return Result::ErrRecord;
    }
    if (!waitReady(rec->stream)) {
      rec->closing = true;
      pa_stream_disconnect(rec->stream);
      pa_stream_unref(rec->stream);
      return Result::ErrRecord;
    }
    recordings_[driver] = std::move(rec);
    return Result::Ok;
  }

  Result recordStop(int driver) override {
    Lock lock(loop_);
    auto it = recordings_.find(driver);
    if (it == recordings_.end()) return Result::Ok;
    dropRecording(*it->second);
    recordings_.erase(it);
    return Result::Ok;
  }

  // The record calls are serialised by the system's backend lock; the
  // recording itself is only read here.
  Result recordPosition(int driver, unsigned* position) override {
    auto it = recordings_.find(driver);
    if (it == recordings_.end()) {
      *position = 0;
      return Result::Ok;
    }
    *position = it->second->target->recordPosition();
    return it->second->failed.load() ? Result::ErrRecordDisconnected : Result::Ok;
  }

  bool isRecording(int driver) override {
    auto it = recordings_.find(driver);
    return it != recordings_.end() && !it->second->failed.load();
  }

 private:
  struct Lock {
    explicit Lock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
    ~Lock() { pa_threaded_mainloop_unlock(m_); }
    pa_threaded_mainloop* m_;
  };

  struct EventThread {
    pa_threaded_mainloop* loop;
    pid_t tid = 0;
    pthread_t handle{};
    static void identify(pa_mainloop_api*, void* ud) {
      auto* t = static_cast<EventThread*>(ud);
      t->handle = pthread_self();
      t->tid = gettid();
      pa_threaded_mainloop_signal(t->loop, 0);
    }
  };

  struct List {
    PulseOutput* self;
    std::string defaultSink, defaultSource;
    std::vector<DriverInfo> sinks, sources;
  };

  // Main-loop lock held.
  bool wait(pa_operation* op) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    const bool ok = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return ok;
  }

  bool waitReady(pa_stream* s) {
    for (;;) {
      pa_stream_state_t st = pa_stream_get_state(s);
      if (st == PA_STREAM_READY) return true;
      if (!PA_STREAM_IS_GOOD(st)) return false;
      pa_threaded_mainloop_wait(loop_);
    }
  }

  Result connectPlayback(int driver) {
    if (driver < 0 || driver >= int(outs_.size())) return Result::ErrInvalidParam;
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = std::uint32_t(format_.sampleRate);
    spec.channels = std::uint8_t(format_.channels);
    pa_stream* s = pa_stream_new(ctx_, "Quillmere", &spec, nullptr);
    if (!s) return Result::ErrOutputInit;
    pa_stream_set_state_callback(s, &PulseOutput::onPlayState, this);
    pa_stream_set_write_callback(s, &PulseOutput::onWrite, this);
    pa_stream_set_underflow_callback(s, &PulseOutput::onUnderflow, this);
    baseTarget_ = std::uint32_t(pa_usec_to_bytes(kTargetMs * 1000, &spec));
    maxTarget_ = std::uint32_t(pa_usec_to_bytes(kTargetMaxMs * 1000, &spec));
    step_ = std::uint32_t(pa_usec_to_bytes(kTargetStepMs * 1000, &spec));
    target_ = baseTarget_;
    targetMs_.store(unsigned(pa_bytes_to_usec(target_, &spec) / 1000), std::memory_order_relaxed);
    calm_ = PacedClock::now();
    pa_buffer_attr attr = playbackAttr();
    const std::string& name = outs_[std::size_t(driver)].serverName;
    if (pa_stream_connect_playback(s, name.c_str(), &attr,
                                   pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE),
                                   nullptr, nullptr) < 0) {
      const int e = pa_context_errno(ctx_);
      pa_stream_unref(s);
      return e == PA_ERR_BUSY ? Result::ErrOutputAllocated : Result::ErrOutputInit;
    }
    play_ = s;
    if (!waitReady(s)) {
      const int e = pa_context_errno(ctx_);
      dropPlayback();
      return e == PA_ERR_BUSY ? Result::ErrOutputAllocated : Result::ErrOutputInit;
    }
    updateNeed();
    playing_.store(true, std::memory_order_release);
    feed();
    return Result::Ok;
  }

  void dropPlayback() {
    playing_.store(false, std::memory_order_release);
    sem_post(&space_);   // wake a waiting mixer
    if (!play_) return;
    pa_stream* s = play_;
    play_ = nullptr;
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_write_callback(s, nullptr, nullptr);
    pa_stream_set_underflow_callback(s, nullptr, nullptr);
    pa_stream_disconnect(s);
    pa_stream_unref(s);
  }

  void dropRecording(Recording& r) {
    r.closing = true;
    if (!r.stream) return;
    pa_stream_set_state_callback(r.stream, nullptr, nullptr);
    pa_stream_set_read_callback(r.stream, nullptr, nullptr);
    pa_stream_disconnect(r.stream);
    pa_stream_unref(r.stream);
    r.stream = nullptr;
  }

  // The stream's buffer metrics for the current target. The server's queue
  // is the only buffer: each block goes there as soon as it is mixed (the
  // mixer is paced by what the server asks for), so all of the latency
  // covers a late server. Refilled in quarter blocks; after an underrun
  // playback resumes with one block queued.
  pa_buffer_attr playbackAttr() const {
    const std::uint32_t block = std::uint32_t(blockBytes_);
    pa_buffer_attr attr{};
    attr.maxlength = maxTarget_ + 2 * block;
    attr.tlength = target_;
    attr.prebuf = block;
    attr.minreq = block / 4;
    attr.fragsize = std::uint32_t(-1);
    return attr;
  }

  // Event thread: hands what the mixer queued to the server, then tells the
  // mixer how much more the server asks for.
  void feed() {
    if (!play_ || pa_stream_get_state(play_) != PA_STREAM_READY) return;
    const std::size_t samples = ring_->pop(feedBuf_.data(), feedBuf_.size());
    if (samples > 0) {
      pa_stream_write(play_, feedBuf_.data(), samples * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
      written_ += std::int64_t(samples * sizeof(float));
    }
    std::size_t want = pa_stream_writable_size(play_);
    if (want == std::size_t(-1)) want = 0;
    accepted_.store(written_ + std::int64_t(want), std::memory_order_release);
    sem_post(&space_);
  }

  // Event thread: a new target length, within its bounds.
  void retarget(std::uint32_t target) {
    target = std::clamp(target, baseTarget_, maxTarget_);
    if (target == target_ || !play_) return;
    target_ = target;
    targetMs_.store(unsigned(pa_bytes_to_usec(target, pa_stream_get_sample_spec(play_)) / 1000),
                    std::memory_order_relaxed);
    const pa_buffer_attr attr = playbackAttr();
    if (pa_operation* op = pa_stream_set_buffer_attr(play_, &attr, &PulseOutput::onAttrSet, this))
      pa_operation_unref(op);
  }

  // Main-loop lock held. How much the server must ask for before the mixer
  // mixes the next block: a block, or half the server's queue where a sink
  // with a long latency of its own leaves less than two blocks to us (the
  // queue then runs over its length by less than a block).
  void updateNeed() {
    std::int64_t need = blockBytes_;
    if (const pa_buffer_attr* a = pa_stream_get_buffer_attr(play_); a && a->tlength != std::uint32_t(-1))
      need = std::clamp<std::int64_t>(std::int64_t(a->tlength) / 2, 1, blockBytes_);
    need_.store(need, std::memory_order_relaxed);
    sem_post(&space_);
  }

  static void onAttrSet(pa_stream* s, int, void* ud) {
    auto* self = static_cast<PulseOutput*>(ud);
    if (s == self->play_) self->updateNeed();
  }

  static void onContextState(pa_context* c, void* ud) {
    auto* self = static_cast<PulseOutput*>(ud);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
      self->connected_.store(false);
      self->err_.store(Result::ErrOutputDeviceLost);
      self->playing_.store(false);
      sem_post(&self->space_);
    }
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void onPlayState(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseOutput*>(ud);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
      self->err_.store(Result::ErrOutputDeviceLost);
      self->playing_.store(false);
      sem_post(&self->space_);
    }
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void onWrite(pa_stream*, std::size_t, void* ud) {
    auto* self = static_cast<PulseOutput*>(ud);
    self->feed();
    if (self->target_ > self->baseTarget_) {
      const std::int64_t now = PacedClock::now();
      if (now - self->calm_ > kShrinkAfterNs) {
        self->calm_ = now;
        self->retarget(self->target_ - self->step_);
      }
    }
  }

  // The server ran out of our audio (it was late, or we were): count it and
  // keep more queued from now on.
  static void onUnderflow(pa_stream*, void* ud) {
    auto* self = static_cast<PulseOutput*>(ud);
    self->underruns_.fetch_add(1, std::memory_order_relaxed);
    self->calm_ = PacedClock::now();
    self->retarget(self->target_ + self->step_);
  }

  static void onKick(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* ud) {
    std::uint64_t v = 0;
    ssize_t r = ::read(fd, &v, sizeof v);
    (void)r;
    static_cast<PulseOutput*>(ud)->feed();
  }

  static void onRecordState(pa_stream* s, void* ud) {
    auto* rec = static_cast<Recording*>(ud);
    pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY) rec->ready.store(true);
    if (!PA_STREAM_IS_GOOD(st) && !rec->closing) rec->failed.store(true);
    pa_threaded_mainloop_signal(rec->owner->loop_, 0);
  }

  static void onRead(pa_stream* s, std::size_t, void* ud) {
    auto* rec = static_cast<Recording*>(ud);
    UserData& t = *rec->target;
    const std::size_t bytes = t.format == SoundFormat::Pcm16 ? 2 : 4;
    const std::size_t frameBytes = bytes * std::size_t(t.channels);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0) break;
      if (n == 0) break;
      if (data) {
        const std::int64_t frames = std::int64_t(n / frameBytes);
        if (bytes == 2) t.write16(static_cast<const std::int16_t*>(data), frames, t.channels);
        else t.write(static_cast<const float*>(data), frames, t.channels);
      }
      pa_stream_drop(s);
    }
  }

  static void onServerInfo(pa_context*, const pa_server_info* i, void* ud) {
    auto* l = static_cast<List*>(ud);
    if (i) {
      l->defaultSink = i->default_sink_name ? i->default_sink_name : "";
      l->defaultSource = i->default_source_name ? i->default_source_name : "";
    }
    pa_threaded_mainloop_signal(l->self->loop_, 0);
  }

  static void onSinkInfo(pa_context*, const pa_sink_info* i, int eol, void* ud) {
    auto* l = static_cast<List*>(ud);
    if (eol == 0 && i) {
      DriverInfo d;
      d.serverName = i->name ? i->name : "";
      d.name = i->description && *i->description ? i->description : d.serverName;
      d.guid = qm::platform::DeviceGuidFromName(d.serverName);
      d.rate = int(i->sample_spec.rate);
      d.channels = int(i->sample_spec.channels);
      d.mode = ModeOf(d.channels);
      l->sinks.push_back(d);
    }
    pa_threaded_mainloop_signal(l->self->loop_, 0);
  }

  static void onSourceInfo(pa_context*, const pa_source_info* i, int eol, void* ud) {
    auto* l = static_cast<List*>(ud);
    if (eol == 0 && i) {
      DriverInfo d;
      d.serverName = i->name ? i->name : "";
      d.name = i->description && *i->description ? i->description : d.serverName;
      if (i->monitor_of_sink != PA_INVALID_INDEX) d.name += kLoopbackSuffix;
      d.guid = qm::platform::DeviceGuidFromName(d.serverName);
      d.rate = int(i->sample_spec.rate);
      d.channels = int(i->sample_spec.channels);
      d.mode = ModeOf(d.channels);
      d.state = RecordDriverState::Connected;
      l->sources.push_back(d);
    }
    pa_threaded_mainloop_signal(l->self->loop_, 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  bool started_ = false;
  std::string scheduling_;
  pa_context* ctx_ = nullptr;
  pa_io_event* kickEvent_ = nullptr;
  int kick_ = -1;
  sem_t space_;
  std::vector<DriverInfo> outs_, ins_;
  qm::dsp::StreamFormat format_;
  std::size_t blockSamples_ = 0;
  std::int64_t blockBytes_ = 0;
  // Bytes the mixer handed over (mixer thread), bytes written to the server
  // (event thread) and written plus what the server asks for beyond them.
  std::int64_t pushed_ = 0;
  std::int64_t written_ = 0;
  std::atomic<std::int64_t> accepted_{0};
  std::atomic<std::int64_t> need_{0};
  // Event thread: the stream's target length in bytes (its start, bound,
  // step and current value) and when it last grew or shrank.
  std::uint32_t baseTarget_ = 0, maxTarget_ = 0, step_ = 0, target_ = 0;
  std::int64_t calm_ = 0;
  std::atomic<unsigned> targetMs_{0};
  std::unique_ptr<qm::dsp::SpscRing> ring_;
  std::vector<float> feedBuf_;
  pa_stream* play_ = nullptr;
  std::atomic<bool> playing_{false};
  std::atomic<Result> err_{Result::Ok};
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> underruns_{0};
  PacedClock clock_;
  std::map<int, std::unique_ptr<Recording>> recordings_;
};

}  // namespace

std::unique_ptr<OutputBackend> makePulseOutput(Result* result) {
  auto out = std::make_unique<PulseOutput>();
  Result r = out->connect();
  if (r != Result::Ok) {
    *result = r;
    return nullptr;
  }
  *result = Result::Ok;
  return out;
}

}  // namespace qmaudio::detail
