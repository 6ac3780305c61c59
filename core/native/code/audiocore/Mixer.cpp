/*
 * Runs the thread that turns the current render program into blocks of interleaved float samples
 * and hands them to the output backend. awaitBlock() sets the pace, either by the backend or, in
 * manual mode, by blocks granted through step(); run() then renders, writes the block and reports
 * the finished step. render() walks the program's steps in order, and a step reads the output
 * buffers of its inputs, so inputs have to come earlier in the list than their consumers. Control
 * threads talk to the mixer through atomics: a wake-up counter, step counters, the parked flag and
 * per-channel fields, some of which the mixer updates too.
 */
#include "audiocore/Mixer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace qmaudio::detail {

// The control register belongs to the calling thread, so run() calls this on the mixer thread
// itself. On other architectures it does nothing.
void enableFlushToZero() noexcept {
#if defined(__SSE__) || defined(__x86_64__)
  _mm_setcsr(_mm_getcsr() | 0x8040);   // FTZ | DAZ
#endif
}

namespace {

// Catmull-Rom interpolation between y1 (t = 0) and y2 (t = 1), with y0 and y3 shaping the slopes.
// For 0, 0, 1, 1 at t = 0.5 it gives 0.25 * (1 + 0.5 * (3 - 1)) = 0.5.
inline float cubic(float y0, float y1, float y2, float y3, float t) noexcept {
  return y1 + 0.5f * t * (y2 - y0 + t * (2.0f * y0 - 5.0f * y1 + 4.0f * y2 - y3 + t * (3.0f * (y1 - y2) + y3 - y0)));
}

// Offers the same at() and finish() as StreamReader, so that renderFrames() is compiled once per
// kind of source without a virtual call per sample.
struct MemoryReader {
  const MemoryData& d;
  float at(std::int64_t f, int c) const noexcept { return d.at(f, c); }
  bool finish() const noexcept { return true; }
};

struct UserReader {
  const UserData& d;
  float at(std::int64_t f, int c) const noexcept { return d.at(f, c); }
  bool finish() const noexcept { return true; }
};

// Reads stream pages; remembers the pages it used so that the block can be
// checked afterwards against pages evicted while it was read.
struct StreamReader {
  const StreamData& d;
  // Mutable because renderFrames() takes its reader by const reference while at() has to keep this
  // cache.
  mutable std::int64_t lastPage = -1;
  mutable const float* lastData = nullptr;
  mutable std::int64_t used[4] = {-1, -1, -1, -1};
  mutable const float* usedData[4] = {};
  mutable int numUsed = 0;
  mutable bool missing = false;

  float at(std::int64_t f, int c) const noexcept {
    const std::int64_t page = f / StreamData::kPageFrames;
    // The page is looked up again only when it changes, so neighbouring samples cost one
    // findPage(). A missing page is cached too and reads as zero.
    if (page != lastPage) {
      lastPage = page;
      lastData = d.findPage(page);
      if (!lastData) {
        missing = true;
      } else if (numUsed < 4) {
        used[numUsed] = page;
        usedData[numUsed++] = lastData;
      }
    }
    if (!lastData) return 0.0f;
    // Samples are interleaved within a page: the frame's offset in the page times the channel
    // count, plus the channel.
    return StreamData::load(lastData, (f - page * StreamData::kPageFrames) * d.channels + c);
  }
  // Meaningful only after the block's last read, since a page may be evicted at any time up to
  // then.
  bool finish() const noexcept {
    if (missing) return false;
    for (int i = 0; i < numUsed; ++i)
      if (!d.stillHolds(usedData[i], used[i])) return false;
    return true;
  }
};

}  // namespace

// The buffers are sized once for a full block, so rendering does not allocate them. Members are
// initialised in declaration order, so samples_ has to be declared ahead of the buffers that use
// it.
Mixer::Mixer(SystemImpl& system, OutputBackend& backend, const qm::dsp::StreamFormat& format)
    : system_(system),
      backend_(backend),
      format_(format),
      realtime_(backend.realtime()),
      samples_(std::size_t(format.channels) * std::size_t(format.maxBlockFrames)),
      scratch_(samples_),
      zeros_(samples_),
      block_(samples_) {}

// Destroying a std::thread that is still joinable terminates the process, so it is joined first.
Mixer::~Mixer() { stop(); }

// Does nothing if the thread is already running. Otherwise it waits until run() has stored its
// thread id, because makeRealtime() needs that id; 0 means not started yet.
void Mixer::start() {
  if (thread_.joinable()) return;
  stop_.store(false);
  tid_.store(0);
  thread_ = std::thread([this] { run(); });
  while (tid_.load(std::memory_order_acquire) == 0) std::this_thread::yield();
  if (realtime_) {
    scheduling_ = makeRealtime(tid_.load(), thread_.native_handle(), kMixerPriority);
  } else {
    // It runs flat out: real-time priority would take a whole core.
    scheduling_ = SchedulingOutcome{Scheduling::Normal, 0, "normal scheduling (the output is faster than real time)"};
  }
}

// stop_ is set before the wake-up, so a mixer that wakes finds it set and leaves its loop. The
// step counter is moved only after the join, when the thread can no longer add to it.
void Mixer::stop() {
  stop_.store(true, std::memory_order_release);
  wake();
  if (thread_.joinable()) thread_.join();
  system_.mixerParked.store(false);
  // Nothing more is rendered: a step still waiting returns.
  stepsDone_.store(stepsGranted_.load());
  stepsDone_.notify_all();
}

// A counter rather than a flag: awaitBlock() waits for a change from the value it read, so a
// wake-up that comes before the wait is not lost.
void Mixer::wake() noexcept {
  wakeups_.fetch_add(1, std::memory_order_acq_rel);
  wakeups_.notify_all();
}

bool SystemImpl::mixerIsParked() noexcept {
  // A read-modify-write that the mixer's exchange on leaving its park reads
  // from: either the mixer is still parked, or its next block sees all that
  // was published before this call.
  bool parked = true;
  // Swapping true for true leaves the value alone but counts as a write, which a plain load would
  // not.
  return mixerParked.compare_exchange_strong(parked, true, std::memory_order_acq_rel, std::memory_order_acquire);
}

// Blocks until the granted blocks are written, and returns false if stopped, if there is no thread
// or if blocks is below 1. Concurrent callers get stacked targets: with 10 granted so far, step(3)
// waits for 13 and a following step(2) for 15.
bool Mixer::step(int blocks) {
  if (!thread_.joinable() || blocks < 1) return false;
  const std::uint64_t target = stepsGranted_.fetch_add(std::uint64_t(blocks), std::memory_order_acq_rel) + std::uint64_t(blocks);
  wake();
  for (;;) {
    const std::uint64_t done = stepsDone_.load(std::memory_order_acquire);
    if (done >= target) return !stop_.load(std::memory_order_acquire);
    // Returns at once if the count has moved on since it was read; the loop is needed because each
    // finished block wakes the waiter.
    stepsDone_.wait(done, std::memory_order_acquire);
  }
}

// Returns true when a block is to be rendered and false on stop. *stepped tells run() whether the
// block serves a step() request and must be counted as done.
bool Mixer::awaitBlock(bool* stepped) noexcept {
  *stepped = false;
  for (;;) {
    // Must be read before the conditions below. A change made after them then also changes the
    // counter, and the wait returns immediately.
    const std::uint32_t w = wakeups_.load(std::memory_order_acquire);
    if (stop_.load(std::memory_order_acquire)) return false;
    const bool pending = stepsTaken_ < stepsGranted_.load(std::memory_order_acquire);
    if (!system_.manualMix.load(std::memory_order_acquire)) {
      backend_.waitForBlock(format_.maxBlockFrames);
      // Requests made before manual mixing went off are served by the clock.
      if (pending) ++stepsTaken_, *stepped = true;
      // Checked again because stop() may have been called during the backend's wait.
      return !stop_.load(std::memory_order_acquire);
    }
    if (pending) {
      ++stepsTaken_;
      *stepped = true;
      return true;
    }
    system_.mixerParked.store(true, std::memory_order_release);
    wakeups_.wait(w, std::memory_order_acquire);
    system_.mixerParked.exchange(false, std::memory_order_acq_rel);
  }
}

void Mixer::run() {
  pthread_setname_np(pthread_self(), "qm-mixer");
  tid_.store(gettid(), std::memory_order_release);
  system_.mixerThread.store(std::this_thread::get_id());
  enableFlushToZero();
  bool stepped = false;
  while (awaitBlock(&stepped)) {
    backend_.beginBlock();
    render();
    // Without the graph lock; with no waiter it makes no system call.
    system_.mixerAdvanced.notify_all();
    backend_.writeBlock(block_.data(), format_.maxBlockFrames);
    blocks_.fetch_add(1, std::memory_order_relaxed);
    // Counted only after writeBlock(), so step() returns once its blocks have reached the backend.
    if (stepped) {
      stepsDone_.fetch_add(1, std::memory_order_acq_rel);
      stepsDone_.notify_all();
    }
  }
}

void Mixer::waitForStreams(const RenderProgram& p) noexcept {
  // Faster than real time: wait for the streamer rather than starve.
  for (std::uint32_t idx : p.streamSteps) {
    const RenderStep& s = p.steps[idx];
    ChannelImpl& ch = *s.channel;
    if (ch.ended.load(std::memory_order_relaxed)) continue;
    auto& d = static_cast<StreamData&>(*s.data);
    std::uint64_t seek = ch.pendingSeek.load(std::memory_order_acquire);
    // A pending seek is stored as frame + 1, so that 0 can mean none: a seek to frame 0 is stored
    // as 1.
    std::int64_t from = seek ? std::int64_t(seek - 1) : std::int64_t(ch.pos);
    double step = ch.frequency.load(std::memory_order_relaxed) * ch.stepScale;
    // The step ramps from ch.step to the new value during the block, so the larger one bounds the
    // frames needed. A step of 1.5 over 512 frames gives 768 + 8 = 776.
    std::int64_t count = std::int64_t(std::ceil(std::max(step, ch.step) * format_.maxBlockFrames)) + 8;
    std::uint64_t lr = ch.loopRange.load(std::memory_order_relaxed);
    bool looping = ch.loopMode && ch.loopCount.load(std::memory_order_relaxed) != 0;
    // Published before the wait, so that the streamer can see which frames are wanted.
    d.playPos.store(from, std::memory_order_relaxed);
    d.loopRange.store(lr, std::memory_order_relaxed);
    d.looping.store(looping, std::memory_order_relaxed);
    // Gives up after 20000 sleeps of 250 microseconds, about 5 seconds at least. Rendering then
    // goes on, and renderSource() silences the block if pages are missing.
    for (int i = 0; i < 20000 && !d.ready(std::max<std::int64_t>(0, from - 2), count + 2); ++i) {
      if (stop_.load(std::memory_order_relaxed)) return;
      std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
  }
}

void Mixer::render() noexcept {
  RenderProgram* p = system_.program.load(std::memory_order_acquire);
  if (!p) {
    // mixerSeq announces which program the mixer is working with; 0 stands for none.
    system_.mixerSeq.store(0, std::memory_order_release);
    std::fill(block_.begin(), block_.end(), 0.0f);
    return;
  }
  system_.mixerSeq.store(p->seq, std::memory_order_release);
  if (!realtime_ && !p->streamSteps.empty()) waitForStreams(*p);

  const std::size_t n = samples_;
  const int frames = format_.maxBlockFrames;
  const int channels = format_.channels;
  for (const RenderStep& s : p->steps) {
    // The buffer is cleared even for an inactive step, because a later step may read it.
    if (!s.active) {
      std::fill(s.out, s.out + n, 0.0f);
      continue;
    }
    if (s.kind == NodeKind::Source) {
      renderSource(*p, s);
      continue;
    }
    if (s.numAncestors > 0 && paused(*p, s)) {
      // A played unit whose channel is paused is not pulled.
      std::fill(s.out, s.out + n, 0.0f);
      continue;
    }
    // Mix the inputs.
    const float* in = zeros_.data();
    // A single input is read straight from its buffer, without a copy. That buffer may be s.out
    // itself, hence the in != s.out tests before copying.
    if (s.numInputs == 1) {
      in = p->steps[p->inputs[s.firstInput]].out;
    } else if (s.numInputs > 1) {
      // The sum is built in scratch_, so that the inputs' own buffers stay unchanged.
      const float* a = p->steps[p->inputs[s.firstInput]].out;
      std::copy(a, a + n, scratch_.begin());
      for (std::uint32_t k = 1; k < s.numInputs; ++k) {
        const float* b = p->steps[p->inputs[s.firstInput + k]].out;
        for (std::size_t i = 0; i < n; ++i) scratch_[i] += b[i];
      }
      in = scratch_.data();
    }
    DspNode& node = *s.node;
    if (s.kind == NodeKind::Fader) {
      renderFader(s, in);
      continue;
    }
    // Tested before the reset request is taken, so a reset asked for during bypass stays pending
    // until the unit runs again.
    if (node.bypass.load(std::memory_order_relaxed)) {
      if (in != s.out) std::copy(in, in + n, s.out);
      continue;
    }
    const bool reset = node.resetPending.exchange(false, std::memory_order_acq_rel);
    if (s.kind == NodeKind::Processor) {
      if (reset) s.processor->reset();
      s.processor->process(in, s.out, frames, channels);
      continue;
    }
    // Custom unit: hand it a private copy of the input.
    if (in != scratch_.data()) std::copy(in, in + n, scratch_.begin());
    if (reset && node.desc.reset) node.desc.reset(&node.state);
    // A unit without a read callback passes its input through.
    if (node.desc.read) {
      int outChannels = channels;
      node.desc.read(&node.state, scratch_.data(), s.out, unsigned(frames), channels, &outChannels);
    } else {
      std::copy(scratch_.begin(), scratch_.end(), s.out);
    }
  }
  if (p->outputStep >= 0) {
    const float* out = p->steps[std::size_t(p->outputStep)].out;
    std::copy(out, out + n, block_.begin());
  } else {
    std::fill(block_.begin(), block_.end(), 0.0f);
  }
}

// One paused ancestor is enough, so pausing a group also silences what plays below it.
bool Mixer::paused(const RenderProgram& p, const RenderStep& s) noexcept {
  for (std::uint32_t k = 0; k < s.numAncestors; ++k)
    if (p.ancestors[s.firstAncestor + k]->paused.load(std::memory_order_relaxed)) return true;
  return false;
}

// Applies volume and mute as one gain. Muting is a target of 0, so it ramps like a volume change.
void Mixer::renderFader(const RenderStep& s, const float* in) noexcept {
  DspNode& node = *s.node;
  ControlCore& c = *node.control;
  const float target = c.mute.load(std::memory_order_relaxed) ? 0.0f : c.volume.load(std::memory_order_relaxed);
  // The first block starts at the target gain instead of fading in from the initial value.
  if (!node.gainPrimed) {
    node.gainNow = target;
    node.gainPrimed = true;
  }
  const int frames = format_.maxBlockFrames;
  const int channels = format_.channels;
  const float g0 = node.gainNow;
  if (g0 == target) {
    if (target == 1.0f) {
      if (in != s.out) std::copy(in, in + samples_, s.out);
    } else {
      for (std::size_t i = 0; i < samples_; ++i) s.out[i] = in[i] * target;
    }
  } else {
    // Ramp over the block so that volume changes do not click.
    const float d = (target - g0) / float(frames);
    // The last frame lands exactly on the target: from 0 to 1 over 512 frames, frame 0 gets 1/512
    // and frame 511 gets 1. The next block therefore continues without a jump.
    for (int f = 0; f < frames; ++f) {
      const float g = g0 + d * float(f + 1);
      for (int c2 = 0; c2 < channels; ++c2) s.out[f * channels + c2] = in[f * channels + c2] * g;
    }
  }
  node.gainNow = target;
}

// Resamples one block from the fractional position ch.pos, which it advances and stores. *ended is
// only ever set to true, so the caller must initialise it. renderSource() makes sure that data has
// at least one frame.
template <class Reader>
void Mixer::renderFrames(ChannelImpl& ch, const Reader& rd, const SoundData& data, float* out,
                         bool* ended) noexcept {
  const int frames = format_.maxBlockFrames;
  const int channels = format_.channels;
  const int srcChannels = data.channels;
  const std::int64_t length = data.frames;

  // Source frames per output frame. Negative values become 0, which holds the position rather than
  // playing backwards.
  const double target = std::max(0.0, double(ch.frequency.load(std::memory_order_relaxed)) * ch.stepScale);
  if (!ch.stepPrimed) {
    ch.step = target;
    ch.stepPrimed = true;
  }
  const double s0 = ch.step;
  // The pitch ramps like the gain: from 1 to 2 over 4 frames the steps are 1.25, 1.5, 1.75 and 2.
  const double ds = (target - s0) / frames;

  // Start and inclusive end share one atomic, high and low 32 bits, so that both come from the
  // same update.
  const std::uint64_t lr = ch.loopRange.load(std::memory_order_relaxed);
  const std::int64_t ls = std::int64_t(lr >> 32);
  const std::int64_t le = std::min<std::int64_t>(std::int64_t(lr & 0xFFFFFFFFu), length - 1);
  // With start 100 and end 199 the span is 100 frames. The minimum of 1 keeps the modulo in
  // fetch() from dividing by zero when the start lies after the end.
  const std::int64_t span = std::max<std::int64_t>(1, le + 1 - ls);
  int loops = ch.loopCount.load(std::memory_order_relaxed);

  // Lets the interpolation read across the loop seam: in a loop from 100 to 199, frame 201 becomes
  // 100 + 1 % 100 = 101. Frame -1 wraps to the loop end only if the loop starts at 0; otherwise
  // frames outside the data read as silence.
  auto fetch = [&](std::int64_t j, int c, bool looping) noexcept -> float {
    if (looping) {
      if (j > le) j = ls + (j - le - 1) % span;
      else if (j < 0 && ls == 0) j += le + 1;
    }
    if (j < 0 || j >= length) return 0.0f;
    return rd.at(j, c);
  };

  double pos = ch.pos;
  int f = 0;
  for (; f < frames; ++f) {
    const bool looping = ch.loopMode && loops != 0 && ls <= le;
    if (pos >= double(length) && !(looping && pos < double(le + 1))) {
      *ended = true;
      break;
    }
    const std::int64_t i = std::int64_t(pos);
    const float t = float(pos - double(i));
    float* o = out + std::size_t(f) * std::size_t(channels);
    auto sample = [&](int c) noexcept {
      // On a whole frame the curve equals that frame, so its neighbours need not be fetched.
      if (t == 0.0f) return fetch(i, c, looping);
      return cubic(fetch(i - 1, c, looping), fetch(i, c, looping), fetch(i + 1, c, looping),
                   fetch(i + 2, c, looping), t);
    };
    // Mono output averages the first two source channels. Otherwise extra outputs repeat the last
    // source channel, so a mono source plays on both sides of a stereo output.
    if (channels == 1 && srcChannels >= 2) {
      o[0] = 0.5f * (sample(0) + sample(1));
    } else {
      for (int c = 0; c < channels; ++c) o[c] = sample(std::min(c, srcChannels - 1));
    }
    // Only a step that crosses the loop end wraps and uses up a repeat; a position already beyond
    // it is not pulled back.
    const bool before = pos < double(le + 1);
    pos += s0 + ds * double(f + 1);
    if (looping && before && pos >= double(le + 1)) {
      // Subtracting the span keeps the fraction: 200.25 becomes 100.25 in a loop from 100 to 199.
      pos -= double(span);
      int cur = ch.loopCount.load(std::memory_order_relaxed);
      // A negative count is never lowered and so loops forever. The exchange fails if another
      // thread has just set a new count, which the reload then picks up.
      if (cur > 0) ch.loopCount.compare_exchange_strong(cur, cur - 1, std::memory_order_relaxed);
      loops = ch.loopCount.load(std::memory_order_relaxed);
    }
  }
  if (f < frames) std::fill(out + std::size_t(f) * std::size_t(channels), out + samples_, 0.0f);
  ch.pos = pos;
  ch.step = target;
}

// Seeks are applied even while the channel is paused, so the reported position follows at once.
void Mixer::renderSource(const RenderProgram& p, const RenderStep& s) noexcept {
  ChannelImpl& ch = *s.channel;
  if (ch.ended.load(std::memory_order_relaxed) || !s.data || s.data->frames <= 0) {
    std::fill(s.out, s.out + samples_, 0.0f);
    if (!ch.ended.load(std::memory_order_relaxed)) ch.ended.store(true, std::memory_order_release);
    return;
  }
  // Publish the new position before the seek stops being pending, so that a
  // reader never sees neither.
  if (std::uint64_t seek = ch.pendingSeek.load(std::memory_order_acquire)) {
    ch.pos = double(seek - 1);
    ch.position.store(seek - 1, std::memory_order_release);
    // Clears only the seek that was just applied; a newer one stored meanwhile survives for the
    // next block.
    ch.pendingSeek.compare_exchange_strong(seek, 0, std::memory_order_acq_rel);
  }
  bool ended = false;
  if (paused(p, s)) {
    std::fill(s.out, s.out + samples_, 0.0f);
  } else {
    switch (s.data->kind) {
      case DataKind::Memory:
        renderFrames(ch, MemoryReader{static_cast<const MemoryData&>(*s.data)}, *s.data, s.out, &ended);
        break;
      case DataKind::User:
        renderFrames(ch, UserReader{static_cast<const UserData&>(*s.data)}, *s.data, s.out, &ended);
        break;
      case DataKind::Stream: {
        auto& d = static_cast<StreamData&>(*s.data);
        StreamReader rd{d};
        renderFrames(ch, rd, *s.data, s.out, &ended);
        // A page was missing or was replaced during reading, so the whole block is dropped. ch.pos
        // has already advanced, so playback keeps its timing.
        if (!rd.finish()) {
          std::fill(s.out, s.out + samples_, 0.0f);
          d.starved.fetch_add(1, std::memory_order_relaxed);
        }
        d.playPos.store(std::int64_t(ch.pos), std::memory_order_relaxed);
        d.loopRange.store(ch.loopRange.load(std::memory_order_relaxed), std::memory_order_relaxed);
        d.looping.store(ch.loopMode && ch.loopCount.load(std::memory_order_relaxed) != 0,
                        std::memory_order_relaxed);
        break;
      }
    }
  }
  const std::int64_t posFrames = std::max<std::int64_t>(0, std::int64_t(ch.pos));
  ch.position.store(std::uint64_t(std::min<std::int64_t>(posFrames, s.data->frames)), std::memory_order_release);
  // Stored after the position and with release order, so a thread that sees ended with acquire
  // order also sees the final position.
  if (ended) ch.ended.store(true, std::memory_order_release);
}

}  // namespace qmaudio::detail
