// The calls of the Sound, ChannelControl, Channel, ChannelGroup and DSP
// handles (control side).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "audiocore/CoreObjects.h"
#include "audiocore/Streamer.h"

namespace qmaudio {

using namespace detail;

namespace detail {

// Turns a caller's position into a frame of the data as held, which may have another rate than the
// file. Rounding up matches the rounding down in fromData: 1 ms at 44100 Hz is 44.1 frames, stored
// as 45, and 45 * 1000 / 44100 gives 1 again.
std::uint64_t SoundImpl::toData(std::uint64_t value, TimeUnit unit) const {
  const std::uint64_t dataRate = std::uint64_t(data ? data->rate : nativeRate);
  const std::uint64_t nr = std::uint64_t(nativeRate > 0 ? nativeRate : 1);
  switch (unit) {
    case TimeUnit::Ms: return (value * dataRate + 999) / 1000;   // rounds up: reads back as `value`
    case TimeUnit::PcmBytes: {
      // Bytes are counted in the file's own format, so they become native frames first and then
      // take the Pcm path. With 16-bit stereo a frame is 4 bytes, and byte 4410 falls in frame
      // 1102. The lower bound of 1 keeps the division valid when no format is set.
      const std::uint64_t frameBytes = std::uint64_t(std::max(1, channels * bits / 8));
      value /= frameBytes;
      [[fallthrough]];
    }
    // Native frames scale to the data rate, rounded up. For a 44100 Hz file held at 48000 Hz,
    // frame 1 becomes 2, and fromData turns 2 back into 1.
    case TimeUnit::Pcm: return dataRate == nr ? value : (value * dataRate + nr - 1) / nr;
  }
  return value;
}

// The reverse of toData, rounding down in each step. Byte positions therefore land on the start of
// a native frame.
std::uint64_t SoundImpl::fromData(std::uint64_t frame, TimeUnit unit) const {
  const std::uint64_t dataRate = std::uint64_t(data ? data->rate : nativeRate);
  const std::uint64_t nr = std::uint64_t(nativeRate > 0 ? nativeRate : 1);
  if (dataRate == 0) return 0;
  switch (unit) {
    case TimeUnit::Ms: return frame * 1000 / dataRate;
    case TimeUnit::Pcm: return dataRate == nr ? frame : frame * nr / dataRate;
    case TimeUnit::PcmBytes:
      return (dataRate == nr ? frame : frame * nr / dataRate) * std::uint64_t(std::max(1, channels * bits / 8));
  }
  return frame;
}

}  // namespace detail

namespace {

// The cast is not checked at run time, so the caller must have seen that c.isGroup is false;
// AsGroup needs the opposite.
ChannelImpl* AsChannel(ControlCore& c) { return static_cast<ChannelImpl*>(static_cast<Channel*>(c.owner)); }
GroupImpl* AsGroup(ControlCore& c) { return static_cast<GroupImpl*>(static_cast<ChannelGroup*>(c.owner)); }

// Graph lock held. A channel the mixer has ended is retired here.
Result Check(ControlCore& c) {
  // The order matters: a core that is no longer valid is turned away before its channel is
  // touched, and isGroup is tested before AsChannel may be used.
  if (!c.valid) return Result::ErrInvalidHandle;
  if (!c.isGroup && c.sys->refreshEnded(AsChannel(c))) return Result::ErrInvalidHandle;
  return Result::Ok;
}

// Searches the group's own channels and then its child groups, stopping at the first one that
// plays. The pause flag is not looked at, so a paused channel still counts. The recursion ends
// because addGroup refuses loops.
bool GroupPlaying(GroupImpl* g) {
  for (ChannelImpl* ch : g->channels)
    if (!ch->retired && !ch->ended.load()) return true;
  for (GroupImpl* child : g->groups)
    if (GroupPlaying(child)) return true;
  return false;
}

}  // namespace

// Declares c, sys and the lock in the calling method, so the graph stays locked until that method
// returns. The mutex is not recursive: code below this macro must not call another method that
// takes it.
#define QM_CORE                       \
  ControlCore& c = *core_;            \
  SystemImpl& sys = *c.sys;           \
  std::lock_guard<std::mutex> lock(sys.mutex)

// Needs the c from QM_CORE and the lock it holds, and returns from the calling method when the
// handle is no longer usable.
#define QM_CHECK                             \
  if (Result r_ = Check(c); r_ != Result::Ok) \
  return r_

// ---- Sound ----

Result Sound::getLength(unsigned* length, TimeUnit unit) {
  if (!length) return Result::ErrInvalidParam;
  SoundImpl* s = soundOf(this);
  std::lock_guard<std::mutex> lock(s->sys->mutex);
  if (!s->valid) return Result::ErrInvalidHandle;
  // Works from the native length, not from the frames held in memory. For 44100 frames of 16-bit
  // stereo at 44100 Hz the answers are 1000 ms, 44100 frames or 176400 bytes. Results beyond 32
  // bits are cut to 0xFFFFFFFF instead of wrapping.
  std::uint64_t v = std::uint64_t(s->nativeFrames);
  if (unit == TimeUnit::Ms) v = v * 1000 / std::uint64_t(s->nativeRate);
  else if (unit == TimeUnit::PcmBytes) v *= std::uint64_t(s->channels * s->bits / 8);
  *length = unsigned(std::min<std::uint64_t>(v, 0xFFFFFFFFu));
  return Result::Ok;
}

Result Sound::getFormat(SoundType* type, SoundFormat* format, int* channels, int* bits) {
  SoundImpl* s = soundOf(this);
  std::lock_guard<std::mutex> lock(s->sys->mutex);
  if (!s->valid) return Result::ErrInvalidHandle;
  if (type) *type = s->type;
  if (format) *format = s->format;
  if (channels) *channels = s->channels;
  if (bits) *bits = s->bits;
  return Result::Ok;
}

// The frequency is the file's own rate, even when the data was resampled. The priority is a fixed
// 128, the middle of the range Channel::setPriority accepts.
Result Sound::getDefaults(float* frequency, int* priority) {
  SoundImpl* s = soundOf(this);
  std::lock_guard<std::mutex> lock(s->sys->mutex);
  if (!s->valid) return Result::ErrInvalidHandle;
  if (frequency) *frequency = float(s->nativeRate);
  if (priority) *priority = 128;
  return Result::Ok;
}

Result Sound::getMode(unsigned* mode) {
  SoundImpl* s = soundOf(this);
  if (!mode) return Result::ErrInvalidParam;
  std::lock_guard<std::mutex> lock(s->sys->mutex);
  if (!s->valid) return Result::ErrInvalidHandle;
  *mode = s->mode;
  return Result::Ok;
}

Result Sound::release() {
  SoundImpl* s = soundOf(this);
  SystemImpl& sys = *s->sys;
  std::lock_guard<std::mutex> lock(sys.mutex);
  if (!s->valid) return Result::ErrInvalidHandle;
  // Loops over a copy, so the loop stays valid if retireChannel changes sys.live.
  const std::vector<ChannelImpl*> live = sys.live;
  for (ChannelImpl* ch : live)
    if (ch->sound == s) sys.retireChannel(ch, true);
  // The streamer must let go of the stream while s->data still holds the pointer; the move on the
  // next line takes it away.
  if (s->stream && sys.streamer) sys.streamer->remove(static_cast<StreamData*>(s->data.get()));
  sys.retireData(std::move(s->data));
  // The object itself stays, marked invalid, so a later call on the handle, a second release
  // included, gets ErrInvalidHandle.
  s->valid = false;
  sys.rebuild();
  return Result::Ok;
}

// Takes no lock and does not test validity, so a sound still names its system after release.
Result Sound::getSystemObject(System** system) {
  if (!system) return Result::ErrInvalidParam;
  *system = soundOf(this)->sys;
  return Result::Ok;
}

// ---- ChannelControl ----

Result ChannelControl::setVolume(float volume) {
  // NaN and infinity are refused here. Negative values are finite and are stored as given.
  if (!std::isfinite(volume)) return Result::ErrInvalidParam;
  QM_CORE;
  QM_CHECK;
  c.volume.store(volume, std::memory_order_relaxed);
  return Result::Ok;
}

Result ChannelControl::getVolume(float* volume) {
  if (!volume) return Result::ErrInvalidParam;
  QM_CORE;
  QM_CHECK;
  *volume = c.volume.load(std::memory_order_relaxed);
  return Result::Ok;
}

// Mute has its own flag and leaves the volume alone, so unmuting needs no saved level.
Result ChannelControl::setMute(bool mute) {
  QM_CORE;
  QM_CHECK;
  c.mute.store(mute, std::memory_order_relaxed);
  return Result::Ok;
}

Result ChannelControl::getMute(bool* mute) {
  if (!mute) return Result::ErrInvalidParam;
  QM_CORE;
  QM_CHECK;
  *mute = c.mute.load(std::memory_order_relaxed);
  return Result::Ok;
}

Result ChannelControl::setPaused(bool paused) {
  QM_CORE;
  QM_CHECK;
  // Only a flag changes. The channel stays in the graph, so no rebuild is needed and isPlaying
  // still answers true.
  c.paused.store(paused, std::memory_order_relaxed);
  return Result::Ok;
}

Result ChannelControl::getPaused(bool* paused) {
  if (!paused) return Result::ErrInvalidParam;
  QM_CORE;
  QM_CHECK;
  *paused = c.paused.load(std::memory_order_relaxed);
  return Result::Ok;
}

Result ChannelControl::isPlaying(bool* playing) {
  if (!playing) return Result::ErrInvalidParam;
  *playing = false;
  // The output was set to false before the check, so a channel that has ended gives false together
  // with ErrInvalidHandle. A channel that passes the check is playing by definition; a group has
  // to be searched.
  QM_CORE;
  QM_CHECK;
  *playing = c.isGroup ? GroupPlaying(AsGroup(c)) : true;
  return Result::Ok;
}

Result ChannelControl::stop() {
  QM_CORE;
  QM_CHECK;
  // Stopping changes which channels are in the graph, so one rebuild follows, after the whole tree
  // of a group has been handled.
  if (c.isGroup) sys.stopTree(AsGroup(c));
  else sys.retireChannel(AsChannel(c), true);
  sys.rebuild();
  return Result::Ok;
}

Result ChannelControl::setCallback(ChannelCallback callback) {
  QM_CORE;
  // Tests only the valid flag instead of using QM_CHECK, so this call does not retire a channel
  // that has just ended.
  if (!c.valid) return Result::ErrInvalidHandle;
  c.callback = callback;
  return Result::Ok;
}

// Takes no lock and makes no validity check: the atomic pointer can be set or read where the graph
// lock is already held, and after the channel has ended.
Result ChannelControl::setUserData(void* userData) {
  core_->userData.store(userData, std::memory_order_relaxed);
  return Result::Ok;
}

Result ChannelControl::getUserData(void** userData) {
  if (!userData) return Result::ErrInvalidParam;
  *userData = core_->userData.load(std::memory_order_relaxed);
  return Result::Ok;
}

Result ChannelControl::addDSP(int index, DSP* dsp) {
  if (!dsp) return Result::ErrInvalidParam;
  QM_CORE;
  QM_CHECK;
  DspNode* n = nodeOf(dsp);
  // A unit of another system is refused first, because the lock held here guards only this
  // system's graph.
  if (n->sys != &sys) return Result::ErrInvalidParam;
  if (!n->valid.load()) return Result::ErrInvalidHandle;
  // Fader and source units belong to the graph itself and cannot be placed by the caller;
  // DSP::release refuses them as well.
  if (n->kind == NodeKind::Fader || n->kind == NodeKind::Source) return Result::ErrInvalidParam;
  // A failed insert returns before the rebuild, so the mixer's graph is republished only after a
  // real change.
  if (Result r = sys.chainInsert(c, index, n); r != Result::Ok) return r;
  sys.rebuild();
  return Result::Ok;
}

Result ChannelControl::removeDSP(DSP* dsp) {
  if (!dsp) return Result::ErrInvalidParam;
  QM_CORE;
  QM_CHECK;
  DspNode* n = nodeOf(dsp);
  if (Result r = sys.chainRemove(c, n); r != Result::Ok) return r;
  sys.rebuild();
  return Result::Ok;
}

Result ChannelControl::getDSP(int index, DSP** dsp) {
  if (!dsp) return Result::ErrInvalidParam;
  *dsp = nullptr;
  QM_CORE;
  QM_CHECK;
  // The named positions are tested before plain indexes. Plain indexes count from the head, so
  // index 0 gives the same unit as DspHead. Any other value is an error and leaves *dsp null.
  if (index == DspHead) *dsp = c.chain.front();
  else if (index == DspFader) *dsp = c.fader;
  else if (index == DspTail) *dsp = c.chain.back();
  else if (index >= 0 && index < int(c.chain.size())) *dsp = c.chain[std::size_t(index)];
  else return Result::ErrInvalidParam;
  return Result::Ok;
}

Result ChannelControl::getNumDSPs(int* numDsps) {
  if (!numDsps) return Result::ErrInvalidParam;
  *numDsps = 0;
  QM_CORE;
  QM_CHECK;
  *numDsps = int(c.chain.size());
  return Result::Ok;
}

Result ChannelControl::getSystemObject(System** system) {
  if (!system) return Result::ErrInvalidParam;
  *system = core_->sys;
  return Result::Ok;
}

// ---- Channel ----

Result Channel::setChannelGroup(ChannelGroup* group) {
  if (!group) return Result::ErrInvalidParam;
  QM_CORE;
  QM_CHECK;
  GroupImpl* g = groupOf(group);
  if (g->core.sys != &sys) return Result::ErrInvalidParam;
  if (!g->core.valid) return Result::ErrInvalidHandle;
  // Joining the present group again changes nothing: the channel keeps its place and no rebuild is
  // made.
  if (c.parent == g) return Result::Ok;
  // Detach comes before attach, so the channel is not listed under two groups; both happen under
  // the lock, ahead of a single rebuild.
  sys.detachControl(c);
  sys.attachControl(c, g);
  sys.rebuild();
  return Result::Ok;
}

Result Channel::getChannelGroup(ChannelGroup** group) {
  if (!group) return Result::ErrInvalidParam;
  QM_CORE;
  QM_CHECK;
  *group = c.parent;
  return Result::Ok;
}

Result Channel::setPriority(int priority) {
  // Both ends of the range are allowed, so there are 257 levels.
  if (priority < 0 || priority > 256) return Result::ErrInvalidParam;
  QM_CORE;
  QM_CHECK;
  channelOf(this)->priority = priority;
  return Result::Ok;
}

Result Channel::getPriority(int* priority) {
  if (!priority) return Result::ErrInvalidParam;
  QM_CORE;
  QM_CHECK;
  *priority = channelOf(this)->priority;
  return Result::Ok;
}

Result Channel::setFrequency(float frequency) {
  if (!std::isfinite(frequency)) return Result::ErrInvalidParam;
  QM_CORE;
  QM_CHECK;
  // Negative frequencies become 0 instead of an error, so -5 is stored as 0; only NaN and infinity
  // are refused.
  channelOf(this)->frequency.store(std::max(0.0f, frequency), std::memory_order_relaxed);
  return Result::Ok;
}

Result Channel::getFrequency(float* frequency) {
  if (!frequency) return Result::ErrInvalidParam;
  QM_CORE;
  QM_CHECK;
  *frequency = channelOf(this)->frequency.load(std::memory_order_relaxed);
  return Result::Ok;
}

Result Channel::setPosition(unsigned position, TimeUnit unit) {
  QM_CORE;
  QM_CHECK;
  ChannelImpl* ch = channelOf(this);
  if (!ch->sound) return Result::ErrInvalidParam;   // a played unit has no position
  const std::uint64_t d = ch->sound->toData(position, unit);
  // The position must lie inside the data. With 48000 frames, 47999 is the last one accepted.
  if (!ch->data || d >= std::uint64_t(ch->data->frames)) return Result::ErrInvalidParam;
  // Stored one higher, so that 0 can mean no seek is pending: a seek to frame 0 is stored as 1.
  // getPosition subtracts the one again.
  ch->pendingSeek.store(d + 1, std::memory_order_release);
  // For a stream the target is also written to playPos and the streamer woken, so that it learns
  // of the jump without waiting for the mixer.
  if (ch->data->kind == DataKind::Stream) {
    static_cast<StreamData*>(ch->data.get())->playPos.store(std::int64_t(d));
    if (sys.streamer) sys.streamer->wake();
  }
  return Result::Ok;
}

Result Channel::getPosition(unsigned* position, TimeUnit unit) {
  if (!position) return Result::ErrInvalidParam;
  *position = 0;
  QM_CORE;
  QM_CHECK;
  ChannelImpl* ch = channelOf(this);
  if (!ch->sound) return Result::ErrInvalidParam;
  // A pending seek wins over the played position, so a caller reads back what it has just set even
  // if the mixer has not acted on it yet.
  const std::uint64_t seek = ch->pendingSeek.load(std::memory_order_acquire);
  const std::uint64_t d = seek ? seek - 1 : ch->position.load(std::memory_order_acquire);
  *position = unsigned(std::min<std::uint64_t>(ch->sound->fromData(d, unit), 0xFFFFFFFFu));
  return Result::Ok;
}

Result Channel::setLoopCount(int loopCount) {
  // The lowest count accepted is -1; -2 and below are errors.
  if (loopCount < -1) return Result::ErrInvalidParam;
  QM_CORE;
  QM_CHECK;
  channelOf(this)->loopCount.store(loopCount, std::memory_order_relaxed);
  return Result::Ok;
}

Result Channel::getLoopCount(int* loopCount) {
  if (!loopCount) return Result::ErrInvalidParam;
  QM_CORE;
  QM_CHECK;
  *loopCount = channelOf(this)->loopCount.load(std::memory_order_relaxed);
  return Result::Ok;
}

Result Channel::setLoopPoints(unsigned loopStart, TimeUnit startUnit, unsigned loopEnd, TimeUnit endUnit) {
  QM_CORE;
  QM_CHECK;
  ChannelImpl* ch = channelOf(this);
  if (!ch->sound) return Result::ErrInvalidParam;
  const std::uint64_t s = ch->sound->toData(loopStart, startUnit);
  const std::uint64_t e = ch->sound->toData(loopEnd, endUnit);
  // The end is the last frame of the loop, not one past it, so it must be below the length. For a
  // sound of 48000 frames at 48000 Hz, an end of 1000 ms is frame 48000 and is refused, while 999
  // ms is frame 47952 and passes.
  if (!ch->data || s >= e || e >= std::uint64_t(ch->data->frames)) return Result::ErrInvalidParam;
  // Packs both points into one atomic value, start in the upper 32 bits and end in the lower, so a
  // reader cannot pair a new start with an old end. The length limits of sounds and streams keep
  // frame numbers within 32 bits.
  ch->loopRange.store((s << 32) | e, std::memory_order_relaxed);
  return Result::Ok;
}

Result Channel::getLoopPoints(unsigned* loopStart, TimeUnit startUnit, unsigned* loopEnd, TimeUnit endUnit) {
  QM_CORE;
  QM_CHECK;
  ChannelImpl* ch = channelOf(this);
  if (!ch->sound) return Result::ErrInvalidParam;
  const std::uint64_t lr = ch->loopRange.load(std::memory_order_relaxed);
  // Either pointer may be null when the caller wants only one of the two points.
  if (loopStart) *loopStart = unsigned(ch->sound->fromData(lr >> 32, startUnit));
  if (loopEnd) *loopEnd = unsigned(ch->sound->fromData(lr & 0xFFFFFFFFu, endUnit));
  return Result::Ok;
}

// Gives null with Ok when the channel plays a DSP unit instead of a sound.
Result Channel::getCurrentSound(Sound** sound) {
  if (!sound) return Result::ErrInvalidParam;
  QM_CORE;
  QM_CHECK;
  *sound = channelOf(this)->sound;
  return Result::Ok;
}

// ---- ChannelGroup ----

Result ChannelGroup::addGroup(ChannelGroup* group, bool, DSPConnection** connection) {
  // No connection object is handed out: the pointer is set to null whatever the outcome, and the
  // flag argument is not used.
  if (connection) *connection = nullptr;
  if (!group) return Result::ErrInvalidParam;
  QM_CORE;
  QM_CHECK;
  GroupImpl* child = groupOf(group);
  if (child->core.sys != &sys) return Result::ErrInvalidParam;
  if (!child->core.valid) return Result::ErrInvalidHandle;
  if (child == sys.master) return Result::ErrInvalidParam;
  // Walks from this group up to the top. If A holds B, then B.addGroup(A) meets A on the way and
  // is refused. The walk starts at this group itself, so adding a group to itself fails too.
  for (GroupImpl* g = groupOf(this); g; g = g->core.parent)
    if (g == child) return Result::ErrInvalidParam;   // would make a loop
  if (child->core.parent == groupOf(this)) return Result::Ok;
  sys.detachControl(child->core);
  sys.attachControl(child->core, groupOf(this));
  sys.rebuild();
  return Result::Ok;
}

Result ChannelGroup::getNumGroups(int* numGroups) {
  if (!numGroups) return Result::ErrInvalidParam;
  QM_CORE;
  // Counts direct children only; groups nested deeper are not included.
  QM_CHECK;
  *numGroups = int(groupOf(this)->groups.size());
  return Result::Ok;
}

Result ChannelGroup::getGroup(int index, ChannelGroup** group) {
  if (!group) return Result::ErrInvalidParam;
  *group = nullptr;
  QM_CORE;
  QM_CHECK;
  auto& groups = groupOf(this)->groups;
  if (index < 0 || index >= int(groups.size())) return Result::ErrInvalidParam;
  *group = groups[std::size_t(index)];
  return Result::Ok;
}

Result ChannelGroup::getParentGroup(ChannelGroup** group) {
  if (!group) return Result::ErrInvalidParam;
  QM_CORE;
  // A group without a parent yields null with Ok.
  QM_CHECK;
  *group = c.parent;
  return Result::Ok;
}

Result ChannelGroup::getNumChannels(int* numChannels) {
  if (!numChannels) return Result::ErrInvalidParam;
  QM_CORE;
  QM_CHECK;
  // Counts the group's own channels, not those of child groups, and leaves out channels that have
  // ended but are not yet retired.
  int n = 0;
  for (ChannelImpl* ch : groupOf(this)->channels) n += (!ch->retired && !ch->ended.load()) ? 1 : 0;
  *numChannels = n;
  return Result::Ok;
}

Result ChannelGroup::getName(char* name, int nameLen) {
  if (!name || nameLen <= 0) return Result::ErrInvalidParam;
  QM_CORE;
  QM_CHECK;
  // A name that is too long is cut but still terminated: with room for 4 characters, "Music"
  // becomes "Mus".
  std::snprintf(name, std::size_t(nameLen), "%s", groupOf(this)->name.c_str());
  return Result::Ok;
}

// ---- DSP ----

#define QM_NODE                  \
  DspNode* n = nodeOf(this);     \
  SystemImpl& sys = *n->sys;     \
  std::lock_guard<std::mutex> lock(sys.mutex); \
  if (!n->valid.load()) return Result::ErrInvalidHandle

Result DSP::addInput(DSP* input, DSPConnection** connection, int) {
  if (connection) *connection = nullptr;
  if (!input) return Result::ErrInvalidParam;
  QM_NODE;
  DspNode* in = nodeOf(input);
  if (in->sys != &sys || in == n) return Result::ErrInvalidParam;
  if (!in->valid.load()) return Result::ErrInvalidHandle;
  // Connecting the same pair twice succeeds without a second entry, so an input appears at most
  // once in the list through this call.
  if (std::find(n->inputs.begin(), n->inputs.end(), in) != n->inputs.end()) return Result::Ok;
  // Tested before anything is changed, so a refused connection leaves the graph as it was.
  if (sys.reaches(in, n)) return Result::ErrDspConnection;
  sys.connect(n, in);
  sys.rebuild();
  return Result::Ok;
}

Result DSP::getInput(int index, DSP** input, DSPConnection** connection) {
  if (connection) *connection = nullptr;
  if (!input) return Result::ErrInvalidParam;
  *input = nullptr;
  QM_NODE;
  if (index < 0 || index >= int(n->inputs.size())) return Result::ErrInvalidParam;
  *input = n->inputs[std::size_t(index)];
  return Result::Ok;
}

Result DSP::getNumInputs(int* numInputs) {
  if (!numInputs) return Result::ErrInvalidParam;
  QM_NODE;
  *numInputs = int(n->inputs.size());
  return Result::Ok;
}

Result DSP::getOutput(int index, DSP** output, DSPConnection** connection) {
  if (connection) *connection = nullptr;
  if (!output) return Result::ErrInvalidParam;
  *output = nullptr;
  QM_NODE;
  if (index < 0 || index >= int(n->outputs.size())) return Result::ErrInvalidParam;
  *output = n->outputs[std::size_t(index)];
  return Result::Ok;
}

Result DSP::getNumOutputs(int* numOutputs) {
  if (!numOutputs) return Result::ErrInvalidParam;
  QM_NODE;
  *numOutputs = int(n->outputs.size());
  return Result::Ok;
}

Result DSP::disconnectFrom(DSP* target, DSPConnection*) {
  QM_NODE;
  if (!target) {
    // Copies both lists first, as disconnect may change the originals while the loops run.
    const std::vector<DspNode*> ins = n->inputs, outs = n->outputs;
    // The receiving unit comes first in the arguments, as with connect: n receives from its
    // inputs, while its outputs receive from n.
    for (DspNode* i : ins) sys.disconnect(n, i);
    for (DspNode* o : outs) sys.disconnect(o, n);
  } else {
    DspNode* t = nodeOf(target);
    bool found = false;
    // The target may stand on either side of this unit, so both directions are tried; it is an
    // error only when neither has a link.
    if (std::find(n->inputs.begin(), n->inputs.end(), t) != n->inputs.end()) {
      sys.disconnect(n, t);
      found = true;
    }
    if (std::find(n->outputs.begin(), n->outputs.end(), t) != n->outputs.end()) {
      sys.disconnect(t, n);
      found = true;
    }
    if (!found) return Result::ErrDspNotFound;
  }
  sys.rebuild();
  return Result::Ok;
}

// Works without the graph lock: bypass is an atomic flag, and the unit keeps its place and
// connections, so no rebuild follows. setActive, in contrast, does rebuild.
Result DSP::setBypass(bool bypass) {
  DspNode* n = nodeOf(this);
  if (!n->valid.load()) return Result::ErrInvalidHandle;
  n->bypass.store(bypass, std::memory_order_relaxed);
  return Result::Ok;
}

Result DSP::getBypass(bool* bypass) {
  if (!bypass) return Result::ErrInvalidParam;
  DspNode* n = nodeOf(this);
  if (!n->valid.load()) return Result::ErrInvalidHandle;
  *bypass = n->bypass.load(std::memory_order_relaxed);
  return Result::Ok;
}

Result DSP::setActive(bool active) {
  QM_NODE;
  // The exchange returns the former state, so setting the same state again skips the rebuild.
  if (n->active.exchange(active) != active) sys.rebuild();
  return Result::Ok;
}

Result DSP::getActive(bool* active) {
  if (!active) return Result::ErrInvalidParam;
  DspNode* n = nodeOf(this);
  if (!n->valid.load()) return Result::ErrInvalidHandle;
  *active = n->active.load(std::memory_order_relaxed);
  return Result::Ok;
}

Result DSP::setUserData(void* userData) {
  nodeOf(this)->userData.store(userData, std::memory_order_relaxed);
  return Result::Ok;
}

Result DSP::getUserData(void** userData) {
  if (!userData) return Result::ErrInvalidParam;
  *userData = nodeOf(this)->userData.load(std::memory_order_relaxed);
  return Result::Ok;
}

Result DSP::reset() {
  DspNode* n = nodeOf(this);
  if (!n->valid.load()) return Result::ErrInvalidHandle;
  // Only leaves a request; this call clears nothing itself and returns before the reset has been
  // carried out.
  n->resetPending.store(true, std::memory_order_release);
  return Result::Ok;
}

Result DSP::release() {
  DspNode* n = nodeOf(this);
  SystemImpl& sys = *n->sys;
  // Declared outside the block because the wait comes after the lock is released; waiting with the
  // lock held would block the other control calls.
  std::uint64_t seq;
  {
    std::lock_guard<std::mutex> lock(sys.mutex);
    if (!n->valid.load()) return Result::ErrInvalidHandle;
    if (n->kind == NodeKind::Fader || n->kind == NodeKind::Source) return Result::ErrInvalidParam;
    // The link between channel and unit is kept on both sides, so both pointers are cleared
    // together; otherwise the channel would keep pointing at a released unit.
    if (ChannelImpl* ch = n->playedBy) {
      // The channel plays on without a source (silence).
      ch->played = nullptr;
      n->playedBy = nullptr;
    }
    // A unit in a channel's or group's chain has to leave through chainRemove; a unit outside any
    // chain is only cut from its connections.
    if (n->chainOwner) sys.chainRemove(*n->chainOwner, n);
    else sys.detachNode(n);
    n->valid.store(false);
    // The processor and the output buffer are handed over to be retired instead of being freed
    // here, as the mixer may still be using the graph published before.
    sys.retireProcessor(std::move(n->processor));
    sys.retireBuffer(std::move(n->out));
    sys.rebuild();
    // Read after the rebuild and still under the lock, so it is the number of a graph that no
    // longer has this unit, and no other call can publish in between.
    seq = sys.published->seq;
  }
  // Once release returns Ok, the unit's callbacks are not called again, so
  // the caller may free what its user data points to.
  return sys.waitForMixer(seq);
}

Result DSP::getType(int* type) {
  if (!type) return Result::ErrInvalidParam;
  QM_NODE;
  *type = n->processor ? n->processor->type() : kDspTypeUnknown;
  return Result::Ok;
}

Result DSP::getInfo(char* name, unsigned* version, int* channels) {
  QM_NODE;
  const char* nm = "";
  unsigned ver = 0;
  // Custom units report their own description and processor units ask the processor. The two
  // built-in kinds have fixed names and version 0.
  switch (n->kind) {
    case NodeKind::Custom: nm = n->desc.name; ver = n->desc.version; break;
    case NodeKind::Processor: nm = n->processor->name(); ver = n->processor->version(); break;
    case NodeKind::Fader: nm = "Fader"; break;
    case NodeKind::Source: nm = "Source"; break;
  }
  // Writes up to 32 bytes with the terminator, so the caller's buffer must have that size and
  // longer names are cut to 31 characters.
  if (name) std::snprintf(name, 32, "%s", nm);
  if (version) *version = ver;
  if (channels) *channels = sys.fmt.channels;
  return Result::Ok;
}

Result DSP::getNumParameters(int* numParams) {
  if (!numParams) return Result::ErrInvalidParam;
  QM_NODE;
  *numParams = int(n->paramDescs.size());
  return Result::Ok;
}

Result DSP::getParameterInfo(int index, ParameterDesc** desc) {
  if (!desc) return Result::ErrInvalidParam;
  *desc = nullptr;
  QM_NODE;
  // On success the pointer leads into the unit's own list, not to a copy, so the caller must not
  // free it.
  if (index < 0 || index >= int(n->paramDescs.size())) return Result::ErrInvalidParam;
  *desc = &n->paramDescs[std::size_t(index)];
  return Result::Ok;
}

Result DSP::setParameterFloat(int index, float value) {
  QM_NODE;
  // Tested in this order so that a unit without a processor is never called and the processor
  // never receives NaN or infinity. Judging the index is left to the processor; each refusal gives
  // the same error.
  if (!n->processor || !std::isfinite(value) || !n->processor->setFloat(index, value)) return Result::ErrInvalidParam;
  return Result::Ok;
}

Result DSP::setParameterInt(int index, int value) {
  QM_NODE;
  if (!n->processor || !n->processor->setInt(index, value)) return Result::ErrInvalidParam;
  return Result::Ok;
}

Result DSP::setParameterBool(int index, bool value) {
  QM_NODE;
  if (!n->processor || !n->processor->setBool(index, value)) return Result::ErrInvalidParam;
  return Result::Ok;
}

Result DSP::getParameterFloat(int index, float* value, char* valueStr, int valueStrLen) {
  QM_NODE;
  // Read into a local first, so the caller's variable stays untouched when the processor refuses
  // the index.
  float v = 0;
  if (!n->processor || !n->processor->getFloat(index, &v)) return Result::ErrInvalidParam;
  if (value) *value = v;
  // The text is optional and has two decimals, so 0.5 reads "0.50"; it is cut to fit the given
  // length.
  if (valueStr && valueStrLen > 0) std::snprintf(valueStr, std::size_t(valueStrLen), "%.2f", double(v));
  return Result::Ok;
}

Result DSP::getParameterInt(int index, int* value, char* valueStr, int valueStrLen) {
  QM_NODE;
  int v = 0;
  if (!n->processor || !n->processor->getInt(index, &v)) return Result::ErrInvalidParam;
  if (value) *value = v;
  if (valueStr && valueStrLen > 0) std::snprintf(valueStr, std::size_t(valueStrLen), "%d", v);
  return Result::Ok;
}

Result DSP::getParameterBool(int index, bool* value, char* valueStr, int valueStrLen) {
  QM_NODE;
  bool v = false;
  if (!n->processor || !n->processor->getBool(index, &v)) return Result::ErrInvalidParam;
  if (value) *value = v;
  // Written as a word instead of a number; a buffer of 4 characters holds either one with its
  // terminator.
  if (valueStr && valueStrLen > 0) std::snprintf(valueStr, std::size_t(valueStrLen), "%s", v ? "On" : "Off");
  return Result::Ok;
}

Result DSP::getSystemObject(System** system) {
  if (!system) return Result::ErrInvalidParam;
  *system = nodeOf(this)->sys;
  return Result::Ok;
}

}  // namespace qmaudio
