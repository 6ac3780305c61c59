// The system: set-up, drivers, recording, object creation, update, and the
// graph operations behind every topology change (control side).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>

#include "audiocore/CoreObjects.h"
#include "audiocore/Decoder.h"
#include "audiocore/Mixer.h"
#include "audiocore/Streamer.h"

namespace qmaudio {

using namespace detail;

namespace {

std::atomic<int> g_serial{0};

// Copies a UTF-8 name into a caller's buffer without splitting a character.
void CopyName(const std::string& src, char* dst, int len) {
  if (!dst || len <= 0) return;
  // One byte is kept for the terminator. Byte n is the first one cut off; while it continues a
  // character, n moves back. A letter followed by a two-byte character, copied into 3 bytes,
  // starts with n = 2, steps back to 1 and yields just the letter.
  std::size_t n = std::min<std::size_t>(src.size(), std::size_t(len - 1));
  while (n > 0 && n < src.size() && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80) --n;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// The new node takes the old one's place in the list, so the order of the other connections is
// unchanged. Nothing happens when the old node is absent.
void ReplaceOnce(std::vector<DspNode*>& v, DspNode* from, DspNode* to) {
  auto it = std::find(v.begin(), v.end(), from);
  if (it != v.end()) *it = to;
}

void EraseOnce(std::vector<DspNode*>& v, DspNode* x) {
  auto it = std::find(v.begin(), v.end(), x);
  if (it != v.end()) v.erase(it);
}

bool Contains(const std::vector<DspNode*>& v, DspNode* x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

Result System_Create(System** system, unsigned headerVersion) {
  if (!system) return Result::ErrInvalidParam;
  *system = nullptr;
  // Checked before the object is built, so a caller with a different header gets null and an error
  // and no object whose layout it would misread.
  if (headerVersion != kHeaderVersion) return Result::ErrHeaderMismatch;
  try {
    *system = new SystemImpl();
  } catch (const std::bad_alloc&) {
    return Result::ErrMemory;
  }
  return Result::Ok;
}

namespace detail {

SystemImpl::SystemImpl() : serial(g_serial.fetch_add(1) + 1) {}

// The mixer was constructed with a reference to the backend, so it has to stop and go before the
// backend is closed.
SystemImpl::~SystemImpl() {
  if (mixer) mixer->stop();
  mixer.reset();
  if (backend) backend->close();
  streamer.reset();
}

// ---------------------------------------------------------------------------
// Graph operations (graph lock held).

DspNode* SystemImpl::newNode(NodeKind kind) {
  // The buffer holds one block of the largest size, for example 2 channels of 1024 frames as 2048
  // floats. Format and block size are locked after init, so it need not grow. The nodes list owns
  // the unit, and invalidateAll leaves the object in place, so a handle kept past close still
  // points at a node that says it is invalid.
  auto node = std::make_unique<DspNode>(this, kind);
  node->out.reset(new float[std::size_t(fmt.channels) * std::size_t(fmt.maxBlockFrames)]());
  node->state.instance = node.get();
  DspNode* raw = node.get();
  nodes.push_back(std::move(node));
  return raw;
}

ChannelImpl* SystemImpl::reuseChannel() {
  // A channel is reused when more than kChannelQuarantine are waiting, oldest first. This delays
  // the moment when an old handle starts to refer to a new sound.
  if (spareChannels.size() <= kChannelQuarantine) return nullptr;
  const auto [ch, seq] = spareChannels.front();
  // The stored seq is that of the newest program when the channel was queued. Until the mixer has
  // reached it, a block may still be working with an older program that names this channel.
  if (mixerRunning && mixerSeq.load(std::memory_order_acquire) < seq) return nullptr;
  spareChannels.pop_front();
  // Handles point at these objects: they are renewed where they are.
  DspNode* fader = ch->core.fader;
  DspNode* source = ch->source;
  for (DspNode* n : {fader, source}) {
    const NodeKind kind = n->kind;
    // Destroying and constructing in place keeps the address, so the owning pointers in nodes and
    // channels stay right. The channel is renewed after its two nodes, which is why their pointers
    // were saved first and are put back at the end.
    n->~DspNode();
    new (n) DspNode(this, kind);
    n->out.reset(new float[std::size_t(fmt.channels) * std::size_t(fmt.maxBlockFrames)]());
    n->state.instance = n;
  }
  ch->~ChannelImpl();
  new (ch) ChannelImpl(this);
  ch->core.fader = fader;
  ch->source = source;
  return ch;
}

// Sound flows from in to out, and the link is recorded on both sides. Code that changes one list
// must change the other too, since rebuild follows inputs while detaching follows outputs.
// Duplicates are not filtered here.
void SystemImpl::connect(DspNode* out, DspNode* in) {
  out->inputs.push_back(in);
  in->outputs.push_back(out);
}

void SystemImpl::disconnect(DspNode* out, DspNode* in) {
  EraseOnce(out->inputs, in);
  EraseOnce(in->outputs, out);
}

// Example: if o has the inputs a, n, b and n has x, y, then o ends with a, x, y, b. An input that
// o already has is not added twice. A unit without inputs simply disappears from its outputs. Both
// lists are copied first because the loops change the originals.
void SystemImpl::detachNode(DspNode* n) {
  // Every output of n takes n's inputs in n's place, so the signal flows on.
  const std::vector<DspNode*> ins = n->inputs;
  const std::vector<DspNode*> outs = n->outputs;
  for (DspNode* i : ins) EraseOnce(i->outputs, n);
  for (DspNode* o : outs) {
    auto it = std::find(o->inputs.begin(), o->inputs.end(), n);
    if (it == o->inputs.end()) continue;
    std::size_t at = std::size_t(it - o->inputs.begin());
    o->inputs.erase(it);
    for (DspNode* i : ins) {
      if (Contains(o->inputs, i)) continue;
      o->inputs.insert(o->inputs.begin() + std::ptrdiff_t(at++), i);
      i->outputs.push_back(o);
    }
  }
  n->inputs.clear();
  n->outputs.clear();
}

// Searches upstream through the inputs with an explicit stack, and the seen list keeps shared
// inputs from being walked again. The answer is also true when from and target are the same node.
bool SystemImpl::reaches(DspNode* from, DspNode* target) {
  std::vector<DspNode*> stack{from};
  std::vector<DspNode*> seen;
  while (!stack.empty()) {
    DspNode* n = stack.back();
    stack.pop_back();
    if (n == target) return true;
    if (Contains(seen, n)) continue;
    seen.push_back(n);
    for (DspNode* i : n->inputs) stack.push_back(i);
  }
  return false;
}

// chain[0] is the head, where the signal leaves, and the last entry is the tail, where it enters.
// DspFader resolves to the fader's own index, so the new unit lands in front of it on the output
// side. The checks come before any link is changed, so a refusal leaves the graph as it was. A
// rebuild must follow for the mixer to notice a success.
Result SystemImpl::chainInsert(ControlCore& c, int index, DspNode* n) {
  if (n->chainOwner || !n->inputs.empty() || !n->outputs.empty()) return Result::ErrDspInUse;
  const int size = int(c.chain.size());
  int pos;
  if (index == DspHead) pos = 0;
  else if (index == DspFader) pos = int(std::find(c.chain.begin(), c.chain.end(), c.fader) - c.chain.begin());
  else if (index == DspTail) pos = size;
  else if (index >= 0 && index <= size) pos = index;
  else return Result::ErrInvalidParam;

  DspNode* played = c.isGroup ? nullptr : static_cast<ChannelImpl*>(static_cast<Channel*>(c.owner))->played;
  // Turns played -> o into played -> n -> o. With several outputs there is no single place after
  // the unit, and the general branch below is used.
  if (pos == size && played && played->outputs.size() == 1) {
    // The tail of a played unit's channel is right after the unit, whatever
    // was connected by hand between it and the chain.
    DspNode* o = played->outputs[0];
    ReplaceOnce(o->inputs, played, n);
    n->outputs.assign(1, o);
    played->outputs.assign(1, n);
    n->inputs.assign(1, played);
  } else if (pos == 0) {
    // New head: it takes over the old head's outputs.
    DspNode* old = c.chain[0];
    for (DspNode* o : old->outputs) ReplaceOnce(o->inputs, old, n);
    n->outputs = old->outputs;
    old->outputs.clear();
    connect(n, old);
  } else {
    // On the input side of the unit above it.
    DspNode* above = c.chain[std::size_t(pos - 1)];
    // For a chain holding just the fader, a tail insert has pos 1: the fader is above, n takes
    // over its inputs, and n becomes the fader's one input.
    for (DspNode* i : above->inputs) ReplaceOnce(i->outputs, above, n);
    n->inputs = above->inputs;
    above->inputs.clear();
    connect(above, n);
  }
  c.chain.insert(c.chain.begin() + pos, n);
  n->chainOwner = &c;
  n->active.store(true, std::memory_order_relaxed);
  return Result::Ok;
}

Result SystemImpl::chainRemove(ControlCore& c, DspNode* n) {
  if (n->chainOwner != &c) return Result::ErrDspNotFound;
  // The fader has to stay, because a chain is never empty: attachControl and detachControl use its
  // front and back without a check.
  if (n == c.fader) return Result::ErrInvalidParam;
  detachNode(n);
  EraseOnce(c.chain, n);
  n->chainOwner = nullptr;
  return Result::Ok;
}

// The child's head feeds the parent's tail, so the parent's whole chain processes the sum of its
// children. The child's chain must already contain its fader.
void SystemImpl::attachControl(ControlCore& c, GroupImpl* parent) {
  c.parent = parent;
  connect(parent->core.chain.back(), c.chain.front());
  if (c.isGroup) parent->groups.push_back(static_cast<GroupImpl*>(static_cast<ChannelGroup*>(c.owner)));
  else parent->channels.push_back(static_cast<ChannelImpl*>(static_cast<Channel*>(c.owner)));
}

void SystemImpl::detachControl(ControlCore& c) {
  DspNode* head = c.chain.front();
  // Cuts whatever the head feeds, including links made by hand outside the group. The inputs of
  // the control stay, so it can be attached elsewhere with its content. The list is copied because
  // disconnect shortens the original.
  const std::vector<DspNode*> outs = head->outputs;
  for (DspNode* o : outs) disconnect(o, head);
  if (GroupImpl* p = c.parent) {
    if (c.isGroup) {
      auto* g = static_cast<GroupImpl*>(static_cast<ChannelGroup*>(c.owner));
      p->groups.erase(std::remove(p->groups.begin(), p->groups.end(), g), p->groups.end());
    } else {
      auto* ch = static_cast<ChannelImpl*>(static_cast<Channel*>(c.owner));
      p->channels.erase(std::remove(p->channels.begin(), p->channels.end(), ch), p->channels.end());
    }
  }
  c.parent = nullptr;
}

// Takes a channel out of the graph but publishes nothing, so the caller has to rebuild afterwards;
// several channels can share one rebuild. The retired flag makes a second call harmless and keeps
// the end from being reported twice. The object itself remains, since handles point at it, while
// its buffers and sample data go to the graveyard because the mixer may be reading them.
void SystemImpl::retireChannel(ChannelImpl* ch, bool reportEnd) {
  if (ch->retired) return;
  ch->retired = true;
  ch->core.valid = false;
  // Free the units of its chain for reuse elsewhere, then cut every
  // connection of its own units (manual splices included).
  std::vector<DspNode*> chain = ch->core.chain;
  for (DspNode* n : chain) {
    if (n == ch->core.fader) continue;
    detachNode(n);
    n->chainOwner = nullptr;
  }
  ch->core.chain.assign(1, ch->core.fader);
  detachControl(ch->core);
  // Clearing playedBy lets the unit be played again; it belongs to the caller and is not retired
  // with the channel.
  if (DspNode* p = ch->played) {
    p->playedBy = nullptr;
    ch->played = nullptr;
  }
  for (DspNode* own : {ch->core.fader, ch->source}) {
    const std::vector<DspNode*> ins = own->inputs, outs = own->outputs;
    for (DspNode* i : ins) disconnect(own, i);
    for (DspNode* o : outs) disconnect(o, own);
    own->valid.store(false);
    retireBuffer(std::move(own->out));
  }
  live.erase(std::remove(live.begin(), live.end(), ch), live.end());
  // A stream may already have been handed to another channel, so the link is cleared when it still
  // names this one.
  if (ch->sound && ch->sound->streamChannel == ch) ch->sound->streamChannel = nullptr;
  retireData(std::move(ch->data));
  if (reportEnd) endQueue.push_back(ch);
}

// Settles a channel whose ended flag is set but which update has not visited yet. True means that
// the channel is over. Its callback is not called here; it waits in endQueue for the next update.
bool SystemImpl::refreshEnded(ChannelImpl* ch) {
  if (ch->retired) return true;
  if (!ch->ended.load(std::memory_order_acquire)) return false;
  retireChannel(ch, true);
  rebuild();
  return true;
}

void SystemImpl::stopTree(GroupImpl* g) {
  // Copied because retireChannel erases from g->channels during the loop. Child groups are emptied
  // but stay in the tree, and the caller has to rebuild.
  const std::vector<ChannelImpl*> chans = g->channels;
  for (ChannelImpl* ch : chans) retireChannel(ch, true);
  for (GroupImpl* child : g->groups) stopTree(child);
}

void SystemImpl::retireBuffer(std::unique_ptr<float[]> b) {
  // nextSeq is the number the next rebuild will publish. If program 7 is current, the entry is
  // tagged 8 and collect frees it once mixerSeq has reached 8, so a rebuild must follow or the
  // memory stays.
  if (b) graveyard.push_back(Retired{nextSeq, nullptr, std::move(b), nullptr, nullptr});
}
void SystemImpl::retireProcessor(std::unique_ptr<Processor> p) {
  if (p) graveyard.push_back(Retired{nextSeq, nullptr, nullptr, std::move(p), nullptr});
}
void SystemImpl::retireData(std::shared_ptr<SoundData> d) {
  if (d) graveyard.push_back(Retired{nextSeq, nullptr, nullptr, nullptr, std::move(d)});
}

// Without a running mixer nothing can be reading the entries, so the whole list goes. Destructors
// run here with the graph lock held and must not call back into the system.
void SystemImpl::collect() {
  if (!mixerRunning) {
    graveyard.clear();
    return;
  }
  const std::uint64_t seq = mixerSeq.load(std::memory_order_acquire);
  graveyard.erase(std::remove_if(graveyard.begin(), graveyard.end(), [&](const Retired& r) { return r.seq <= seq; }),
                  graveyard.end());
}

// Flattens the graph into a new RenderProgram and swaps it in with one atomic store, so the mixer
// sees either the old or the new graph and needs no lock. Changes made under the lock reach the
// mixer through this call. Before init the program has no steps.
void SystemImpl::rebuild() {
  auto p = std::make_unique<RenderProgram>();
  p->seq = nextSeq++;
  if (master && initialized) {
    // Depth-first from the master head: inputs come before their outputs.
    struct Builder {
      RenderProgram& p;
      std::uint64_t seq;
      int visit(DspNode* n) {
        // The seq of this build doubles as the visited mark, so nothing has to be reset between
        // builds. A node that feeds two others gets one step, and the second visit returns its
        // index. A node still being built means a loop, and that input is dropped.
        if (n->buildSeq == seq) return n->building ? -1 : n->buildIndex;   // -1: a loop
        n->buildSeq = seq;
        n->building = true;
        RenderStep s;
        s.node = n;
        s.kind = n->kind;
        s.out = n->out.get();
        s.processor = n->processor.get();
        // An inactive unit gets a step, but its inputs are not visited, so whatever is reachable
        // through it alone is left out of the program.
        s.active = n->kind == NodeKind::Fader || n->kind == NodeKind::Source || n->active.load();
        // Collected locally first, because the recursive visits append their own inputs to
        // p.inputs. Writing directly would mix them into this node's range, which firstInput and
        // numInputs require to be contiguous.
        std::vector<std::uint32_t> ins;
        if (s.active) {
          for (DspNode* i : n->inputs) {
            int idx = visit(i);
            if (idx >= 0) ins.push_back(std::uint32_t(idx));
          }
        }
        s.firstInput = std::uint32_t(p.inputs.size());
        s.numInputs = std::uint32_t(ins.size());
        p.inputs.insert(p.inputs.end(), ins.begin(), ins.end());
        if (n->kind == NodeKind::Source && n->channel) {
          ChannelImpl* ch = n->channel;
          s.channel = ch;
          s.data = ch->data.get();
          s.firstAncestor = std::uint32_t(p.ancestors.size());
          // Lists the channel first and then its groups up to the master. A channel in a group
          // right below the master gives three entries, whose settings can be read without
          // following parent pointers.
          p.ancestors.push_back(&ch->core);
          for (GroupImpl* g = ch->core.parent; g; g = g->core.parent) p.ancestors.push_back(&g->core);
          s.numAncestors = std::uint32_t(p.ancestors.size()) - s.firstAncestor;
          // The index is the one this step is about to get: steps.size() is read before the push
          // below, and no visit happens in between.
          if (s.data && s.data->kind == DataKind::Stream) p.streamSteps.push_back(std::uint32_t(p.steps.size()));
        } else if (ChannelImpl* ch = n->playedBy) {
          // A played unit: silent while its channel or a group above is paused.
          s.channel = ch;
          s.firstAncestor = std::uint32_t(p.ancestors.size());
          p.ancestors.push_back(&ch->core);
          for (GroupImpl* g = ch->core.parent; g; g = g->core.parent) p.ancestors.push_back(&g->core);
          s.numAncestors = std::uint32_t(p.ancestors.size()) - s.firstAncestor;
        }
        // A retired channel's nodes have given their buffers away, so a step without a buffer must
        // not render.
        if (!s.out) s.active = false;
        n->building = false;
        n->buildIndex = int(p.steps.size());
        p.steps.push_back(s);
        return n->buildIndex;
      }
    } b{*p, p->seq};
    p->outputStep = b.visit(master->core.chain.front());
  }
  // The old program is tagged with the new one's number: once the mixer has moved on to the new
  // program, it can no longer be using the old one.
  if (published) graveyard.push_back(Retired{p->seq, std::move(published), nullptr, nullptr, nullptr});
  program.store(p.get(), std::memory_order_release);
  published = std::move(p);
  collect();
}

// Returns once the mixer has reached program seq, or after one second with ErrTimeout. The graph
// lock must not be held by the caller, since it is taken here. On the mixer thread the wait would
// be for the caller itself, so it returns at once.
Result SystemImpl::waitForMixer(std::uint64_t seq) {
  if (mixerThread.load() == std::this_thread::get_id()) return Result::Ok;   // called from a DSP callback
  std::unique_lock<std::mutex> lock(mutex);
  auto passed = [&] {
    // A parked manual mixer runs no block, and its next one takes the
    // newest program.
    return !mixerRunning || !mixer || mixerSeq.load(std::memory_order_acquire) >= seq || mixerIsParked();
  };
  if (!manualMix.load(std::memory_order_acquire))
    return mixerAdvanced.wait_for(lock, std::chrono::seconds(1), passed) ? Result::Ok : Result::ErrTimeout;
  // The manual mixer parks without a notice: look again every millisecond.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!passed()) {
    if (std::chrono::steady_clock::now() >= deadline) return Result::ErrTimeout;
    mixerAdvanced.wait_for(lock, std::chrono::milliseconds(1));
  }
  return Result::Ok;
}

// The mixer must already be stopped, since programs and buffers are freed at once. Nodes,
// channels, groups and sounds are emptied and marked invalid but not deleted, so old handles can
// still be answered with an error. Clearing endQueue means that channels cut off by closing get no
// End callback.
void SystemImpl::invalidateAll() {
  program.store(nullptr, std::memory_order_release);
  published.reset();
  graveyard.clear();
  for (auto& n : nodes) {
    n->valid.store(false);
    n->inputs.clear();
    n->outputs.clear();
    n->chainOwner = nullptr;
    n->out.reset();
    n->processor.reset();
  }
  for (auto& c : channels) {
    c->retired = true;
    c->core.valid = false;
    c->data.reset();
  }
  for (auto& g : groups) {
    g->core.valid = false;
    g->channels.clear();
    g->groups.clear();
  }
  for (auto& s : sounds) {
    s->valid = false;
    s->data.reset();
    s->streamChannel = nullptr;
  }
  live.clear();
  endQueue.clear();
  spareChannels.clear();
  master = nullptr;
}

// ---------------------------------------------------------------------------
// Output (backend lock held).

Result SystemImpl::ensureBackend() {
  OutputType want;
  {
    std::lock_guard<std::mutex> lock(mutex);
    want = outputType;
  }
  if (want == OutputType::Unknown) return Result::ErrInvalidParam;
  // The backend is kept while it has the wanted type and still works. Otherwise it is replaced,
  // and driversListed is cleared because the ids index the old backend's lists.
  if (backend && backendType == want && backend->usable()) return Result::Ok;
  if (backend) backend->close();
  backend.reset();
  driversListed = false;
  Result r = Result::Ok;
  // Three outcomes: an object is used as it is, null with an error ends the call, and null with Ok
  // goes on to the regular outputs below.
  std::unique_ptr<OutputBackend> b = makeScriptedOutput(serial, want == OutputType::NoSound, &r);
  if (!b && r != Result::Ok) return r;
  if (!b) {
    if (want == OutputType::NoSound) b = makeNoSoundOutput();
    else b = makePulseOutput(&r);
  }
  // A factory that returned nothing without giving a reason is reported as ErrOutputInit, so that
  // null does not pass for success.
  if (!b) return r == Result::Ok ? Result::ErrOutputInit : r;
  backend = std::move(b);
  backendType = want;
  return Result::Ok;
}

Result SystemImpl::refreshDrivers() {
  Result r = ensureBackend();
  if (r != Result::Ok) return r;
  std::vector<DriverInfo> outs, ins;
  // Fills local lists first, so that a failed enumeration leaves the previous lists intact.
  r = backend->enumerate(&outs, &ins);
  if (r != Result::Ok) return r;
  outputDrivers = std::move(outs);
  inputDrivers = std::move(ins);
  driversListed = true;
  return Result::Ok;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Public System calls.

#define QM_SYS SystemImpl* self = SystemImpl::of(this)

Result System::setDSPBufferSize(unsigned bufferLength, int numBuffers) {
  QM_SYS;
  std::lock_guard<std::mutex> lock(self->mutex);
  if (self->initialized) return Result::ErrInitialized;
  // Refused after init because newNode has by then sized its buffers by this length. The limits
  // are inclusive: 64 to 8192 frames and 2 to 16 buffers.
  if (bufferLength < 64 || bufferLength > 8192 || numBuffers < 2 || numBuffers > 16) return Result::ErrInvalidParam;
  self->fmt.maxBlockFrames = int(bufferLength);
  self->numBuffers = numBuffers;
  return Result::Ok;
}

Result System::getDSPBufferSize(unsigned* bufferLength, int* numBuffers) {
  QM_SYS;
  std::lock_guard<std::mutex> lock(self->mutex);
  if (bufferLength) *bufferLength = unsigned(self->fmt.maxBlockFrames);
  if (numBuffers) *numBuffers = self->numBuffers;
  return Result::Ok;
}

Result System::setSoftwareFormat(int sampleRate, SpeakerMode speakerMode, int numRawSpeakers) {
  QM_SYS;
  std::lock_guard<std::mutex> lock(self->mutex);
  if (self->initialized) return Result::ErrInitialized;
  if (sampleRate < 8000 || sampleRate > 192000) return Result::ErrInvalidParam;
  int channels;
  // Default becomes stereo and Raw takes the caller's speaker count. Raw with 1 speaker is stored
  // as Mono, and with 4 it fails the check below. Nothing is stored before that check, so a
  // refused call keeps the old format.
  if (speakerMode == SpeakerMode::Default) channels = 2, speakerMode = SpeakerMode::Stereo;
  else if (speakerMode == SpeakerMode::Raw) channels = numRawSpeakers;
  else channels = speakerModeChannels(speakerMode);
  if (channels != 1 && channels != 2) return Result::ErrFormat;   // the mixer is mono or stereo
  if (speakerMode == SpeakerMode::Raw) speakerMode = channels == 1 ? SpeakerMode::Mono : SpeakerMode::Stereo;
  self->fmt.sampleRate = sampleRate;
  self->fmt.channels = channels;
  self->speakerMode = speakerMode;
  self->rawSpeakers = numRawSpeakers > 0 ? numRawSpeakers : channels;
  return Result::Ok;
}

Result System::getSoftwareFormat(int* sampleRate, SpeakerMode* speakerMode, int* numRawSpeakers) {
  QM_SYS;
  std::lock_guard<std::mutex> lock(self->mutex);
  if (sampleRate) *sampleRate = self->fmt.sampleRate;
  if (speakerMode) *speakerMode = self->speakerMode;
  if (numRawSpeakers) *numRawSpeakers = self->rawSpeakers;
  return Result::Ok;
}

Result System::setOutput(OutputType output) {
  QM_SYS;
  if (output != OutputType::Autodetect && output != OutputType::NoSound && output != OutputType::SoundServer)
    return Result::ErrInvalidParam;
  // Lock order: backendMutex first, then mutex for short stretches inside it. Code in this file
  // that needs both in the other order releases mutex before it takes backendMutex; nesting them
  // the other way could deadlock.
  std::lock_guard<std::mutex> blk(self->backendMutex);
  bool running;
  {
    std::lock_guard<std::mutex> lock(self->mutex);
    if (self->outputType == output) return Result::Ok;
    self->outputType = output;
    // Driver ids index the list of one output type, so the old number means nothing for the new
    // one.
    self->driver = 0;
    running = self->initialized;
  }
  if (!running) {
    if (self->backend) self->backend->close();
    self->backend.reset();
    self->driversListed = false;
    return Result::Ok;
  }
  // Live switch: the graph stays, the mixer restarts on the new output.
  self->mixer->stop();
  // The mixer refers to the backend, so it goes first. Channels, groups and units are untouched
  // and continue on the mixer created below.
  self->mixer.reset();
  self->backend->close();
  self->backend.reset();
  Result r = self->refreshDrivers();
  if (r == Result::Ok) r = self->backend->open(0, self->fmt, self->numBuffers);
  if (r != Result::Ok) {
    // Keep the graph running on a silent clock.
    if (self->backend) self->backend->close();
    self->backend = makeNoSoundOutput();
    self->backendType = OutputType::NoSound;
    self->backend->open(0, self->fmt, self->numBuffers);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->outputType = OutputType::NoSound;
  }
  self->mixer = std::make_unique<Mixer>(*self, *self->backend, self->fmt);
  self->mixer->start();
  // The error of the wanted output is returned even though the system goes on with NoSound;
  // getOutput then reports NoSound.
  return r;
}

Result System::getOutput(OutputType* output) {
  QM_SYS;
  if (!output) return Result::ErrInvalidParam;
  std::lock_guard<std::mutex> lock(self->mutex);
  *output = self->outputType;
  return Result::Ok;
}

// The backend is opened before any graph object exists, so a failure leaves the system
// uninitialised and init can be tried again. maxChannels is checked for a negative value and
// otherwise not used.
Result System::init(int maxChannels, unsigned, void*) {
  QM_SYS;
  if (maxChannels < 0) return Result::ErrInvalidParam;
  std::lock_guard<std::mutex> blk(self->backendMutex);
  int driver;
  {
    std::lock_guard<std::mutex> lock(self->mutex);
    if (self->initialized) return Result::ErrInitialized;
    driver = self->driver;
  }
  Result r = self->ensureBackend();
  if (r != Result::Ok) return r;
  if (!self->driversListed && (r = self->refreshDrivers()) != Result::Ok) return r;
  // A driver chosen earlier may have vanished from the list. The first one is taken then, and the
  // stored number is corrected below.
  if (driver >= int(self->outputDrivers.size())) driver = 0;
  r = self->backend->open(driver, self->fmt, self->numBuffers);
  if (r != Result::Ok) return r;
  {
    std::lock_guard<std::mutex> lock(self->mutex);
    self->driver = driver;
    auto master = std::make_unique<GroupImpl>(self);
    master->name = "master";
    DspNode* fader = self->newNode(NodeKind::Fader);
    fader->control = &master->core;
    fader->active.store(true);
    master->core.fader = fader;
    master->core.chain.push_back(fader);
    fader->chainOwner = &master->core;
    self->master = master.get();
    self->groups.push_back(std::move(master));
    self->initialized = true;
    self->mixerRunning = true;
    // Publishes a program with the master fader before the mixer starts, so its first block
    // already finds one.
    self->rebuild();
  }
  self->mixer = std::make_unique<Mixer>(*self, *self->backend, self->fmt);
  self->mixer->start();
  return Result::Ok;
}

Result System::close() {
  QM_SYS;
  std::lock_guard<std::mutex> blk(self->backendMutex);
  {
    std::lock_guard<std::mutex> lock(self->mutex);
    // Closing twice, or before init, is no error; release relies on this.
    if (!self->initialized) return Result::Ok;
    self->closing = true;
  }
  // Join the mixer without the graph lock: a DSP callback may be calling in.
  if (self->mixer) self->mixer->stop();
  self->mixer.reset();
  if (self->backend) self->backend->close();
  std::unique_ptr<Streamer> streamer;
  {
    std::lock_guard<std::mutex> lock(self->mutex);
    self->mixerRunning = false;
    self->invalidateAll();
    self->initialized = false;
    self->closing = false;
    // Moved out under the lock and destroyed after it, because the destructor joins a thread that
    // may be in the middle of decoding a page.
    streamer = std::move(self->streamer);
  }
  // Wakes callers of waitForMixer, who now see mixerRunning as false and return without waiting
  // out their second.
  self->mixerAdvanced.notify_all();
  streamer.reset();
  return Result::Ok;
}

Result System::release() {
  close();
  delete SystemImpl::of(this);
  return Result::Ok;
}

// Works in three stages: under the lock it retires ended channels and takes over endQueue, without
// a lock it calls the callbacks, and under the lock again it offers the channels for reuse. It has
// to be called regularly, as End callbacks are delivered here.
Result System::update() {
  QM_SYS;
  std::vector<std::pair<ChannelImpl*, ChannelCallback>> ends;
  {
    std::lock_guard<std::mutex> lock(self->mutex);
    if (!self->initialized) return Result::ErrUninitialized;
    bool changed = false;
    // Copied because retireChannel erases from self->live. The graph is rebuilt once after the
    // loop, however many channels ended.
    const std::vector<ChannelImpl*> live = self->live;
    for (ChannelImpl* ch : live) {
      if (ch->ended.load(std::memory_order_acquire)) {
        self->retireChannel(ch, true);
        changed = true;
      }
    }
    // rebuild collects by itself, so collect is called separately when nothing changed; otherwise
    // retired memory would wait for the next graph change.
    if (changed) self->rebuild();
    else self->collect();
    for (ChannelImpl* ch : self->endQueue) ends.emplace_back(ch, ch->core.callback);
    self->endQueue.clear();
  }
  // No lock is held, so a callback may play sounds or make other calls on the system. The callback
  // pointers were copied under the lock above.
  for (auto& [ch, cb] : ends)
    if (cb) cb(ch, ChannelControlType::Channel, ChannelCallbackType::End, nullptr, nullptr);
  if (!ends.empty()) {
    std::lock_guard<std::mutex> lock(self->mutex);
    // A callback may have closed the system, which emptied spareChannels. Channels join that list
    // after their callbacks, so the handle a callback receives cannot have been given to a new
    // sound yet.
    if (self->initialized) {
      for (auto& [ch, cb] : ends) {
        if (ch->retired) self->spareChannels.emplace_back(ch, self->nextSeq - 1);
      }
    }
  }
  std::lock_guard<std::mutex> blk(self->backendMutex);
  return self->backend ? self->backend->error() : Result::Ok;
}

// The count is compared as a 64-bit value and stops at 4294967295 instead of wrapping to a small
// number.
Result System::getUnderruns(unsigned* underruns) {
  QM_SYS;
  if (!underruns) return Result::ErrInvalidParam;
  *underruns = 0;
  std::lock_guard<std::mutex> blk(self->backendMutex);
  if (!self->mixer || !self->backend) return Result::ErrUninitialized;
  *underruns = unsigned(std::min<std::uint64_t>(self->backend->underruns(), ~0u));
  return Result::Ok;
}

Result System::getOutputLatency(unsigned* milliseconds) {
  QM_SYS;
  if (!milliseconds) return Result::ErrInvalidParam;
  *milliseconds = 0;
  std::lock_guard<std::mutex> blk(self->backendMutex);
  if (!self->mixer || !self->backend) return Result::ErrUninitialized;
  *milliseconds = self->backend->targetLatencyMs();
  return Result::Ok;
}

// The results are set to Normal, 0 and an empty text before the check, so they are defined even
// when the call fails. The text combines the mixer thread's outcome with that of the output
// thread, if the backend reports one.
Result System::getSchedulingInfo(Scheduling* scheduling, int* priority, char* text, int textLen) {
  QM_SYS;
  if (scheduling) *scheduling = Scheduling::Normal;
  if (priority) *priority = 0;
  CopyName("", text, textLen);
  std::lock_guard<std::mutex> blk(self->backendMutex);
  if (!self->mixer) return Result::ErrUninitialized;
  const SchedulingOutcome& o = self->mixer->scheduling();
  if (scheduling) *scheduling = o.how;
  if (priority) *priority = o.priority;
  const std::string& output = self->backend ? self->backend->schedulingText() : std::string();
  CopyName(output.empty() ? o.text : o.text + "; output thread: " + output, text, textLen);
  return Result::Ok;
}

Result System::retire(std::shared_ptr<void> object) {
  QM_SYS;
  if (!object) return Result::ErrInvalidParam;
  {
    std::lock_guard<std::mutex> lock(self->mutex);
    if (self->mixerRunning) {
      // Tagged with the seq of the program published next: freed once the
      // mixer has begun a block with it, so the block running now is over.
      self->graveyard.push_back(SystemImpl::Retired{self->nextSeq, nullptr, nullptr, nullptr, nullptr, std::move(object)});
      self->rebuild();
      return Result::Ok;
    }
  }
  // No mixer runs, so the object is dropped here, after the lock has been released.
  object.reset();
  return Result::Ok;
}

Result System::setManualMix(bool on) {
  QM_SYS;
  self->manualMix.store(on, std::memory_order_release);
  std::lock_guard<std::mutex> blk(self->backendMutex);
  // Makes the mixer look at the new mode now, whichever state it is waiting in.
  if (self->mixer) self->mixer->wake();
  return Result::Ok;
}

Result System::mixBlocks(int blocks) {
  QM_SYS;
  if (blocks < 1 || !self->manualMix.load(std::memory_order_acquire)) return Result::ErrInvalidParam;
  std::lock_guard<std::mutex> blk(self->backendMutex);
  if (!self->mixer) return Result::ErrUninitialized;
  // backendMutex is held until the blocks are done, so calls that change the output wait
  // meanwhile. A refused step is reported as ErrUninitialized.
  return self->mixer->step(blocks) ? Result::Ok : Result::ErrUninitialized;
}

// Lists the devices anew at each call, while getDriverInfo and setDriver use the stored list if
// there is one. Ids are therefore good until the next count. An empty list is an error here,
// unlike for record devices.
Result System::getNumDrivers(int* numDrivers) {
  QM_SYS;
  if (!numDrivers) return Result::ErrInvalidParam;
  *numDrivers = 0;
  std::lock_guard<std::mutex> blk(self->backendMutex);
  Result r = self->refreshDrivers();
  if (r != Result::Ok) return r;
  *numDrivers = int(self->outputDrivers.size());
  return *numDrivers == 0 ? Result::ErrOutputNoDrivers : Result::Ok;
}

namespace {

Result FillDriverInfo(const DriverInfo& d, char* name, int nameLen, Guid* guid, int* systemRate,
                      SpeakerMode* speakerMode, int* channels) {
  CopyName(d.name, name, nameLen);
  if (guid) *guid = d.guid;
  if (systemRate) *systemRate = d.rate;
  if (speakerMode) *speakerMode = d.mode;
  if (channels) *channels = d.channels;
  return Result::Ok;
}

}  // namespace

Result System::getDriverInfo(int id, char* name, int nameLen, Guid* guid, int* systemRate, SpeakerMode* speakerMode,
                             int* speakerModeChannels) {
  QM_SYS;
  std::lock_guard<std::mutex> blk(self->backendMutex);
  if (!self->driversListed) {
    Result r = self->refreshDrivers();
    if (r != Result::Ok) return r;
  }
  if (id < 0 || id >= int(self->outputDrivers.size())) return Result::ErrInvalidParam;
  return FillDriverInfo(self->outputDrivers[std::size_t(id)], name, nameLen, guid, systemRate, speakerMode,
                        speakerModeChannels);
}

Result System::setDriver(int driver) {
  QM_SYS;
  std::lock_guard<std::mutex> blk(self->backendMutex);
  if (!self->driversListed) {
    Result r = self->refreshDrivers();
    if (r != Result::Ok) return r;
  }
  if (driver < 0 || driver >= int(self->outputDrivers.size())) return Result::ErrInvalidParam;
  bool running;
  {
    std::lock_guard<std::mutex> lock(self->mutex);
    running = self->initialized;
  }
  if (running) {
    // The backend switches first, so if it refuses, getDriver still gives the old number. Before
    // init the number is just stored, and init opens that driver.
    Result r = self->backend->setDriver(driver);
    if (r != Result::Ok) return r;
  }
  std::lock_guard<std::mutex> lock(self->mutex);
  self->driver = driver;
  return Result::Ok;
}

Result System::getDriver(int* driver) {
  QM_SYS;
  if (!driver) return Result::ErrInvalidParam;
  std::lock_guard<std::mutex> lock(self->mutex);
  *driver = self->driver;
  return Result::Ok;
}

Result System::getRecordNumDrivers(int* numDrivers, int* numConnected) {
  QM_SYS;
  if (numDrivers) *numDrivers = 0;
  if (numConnected) *numConnected = 0;
  // Unplugged devices can stay in the list, so the connected ones are counted separately by their
  // state flag. Ids run over the whole list.
  std::lock_guard<std::mutex> blk(self->backendMutex);
  Result r = self->refreshDrivers();
  if (r != Result::Ok) return r;
  if (numDrivers) *numDrivers = int(self->inputDrivers.size());
  if (numConnected)
    *numConnected = int(std::count_if(self->inputDrivers.begin(), self->inputDrivers.end(),
                                      [](const DriverInfo& d) { return d.state & RecordDriverState::Connected; }));
  return Result::Ok;
}

Result System::getRecordDriverInfo(int id, char* name, int nameLen, Guid* guid, int* systemRate,
                                   SpeakerMode* speakerMode, int* speakerModeChannels, unsigned* state) {
  QM_SYS;
  std::lock_guard<std::mutex> blk(self->backendMutex);
  if (!self->driversListed) {
    Result r = self->refreshDrivers();
    if (r != Result::Ok) return r;
  }
  if (id < 0 || id >= int(self->inputDrivers.size())) return Result::ErrInvalidParam;
  const DriverInfo& d = self->inputDrivers[std::size_t(id)];
  if (state) *state = d.state;
  return FillDriverInfo(d, name, nameLen, guid, systemRate, speakerMode, speakerModeChannels);
}

// Needs a user sound of this system, whose buffer is looked up under the graph lock. That lock is
// released before backendMutex is taken, in keeping with the lock order. The shared pointer keeps
// the buffer alive if the sound is released in between.
Result System::recordStart(int id, Sound* sound, bool loop) {
  QM_SYS;
  if (!sound) return Result::ErrInvalidParam;
  std::shared_ptr<UserData> target;
  {
    std::lock_guard<std::mutex> lock(self->mutex);
    SoundImpl* s = soundOf(sound);
    if (!self->initialized) return Result::ErrUninitialized;
    if (s->sys != self) return Result::ErrInvalidParam;
    if (!s->valid || !s->data) return Result::ErrInvalidHandle;
    if (s->data->kind != DataKind::User) return Result::ErrInvalidParam;
    target = std::static_pointer_cast<UserData>(s->data);
  }
  std::lock_guard<std::mutex> blk(self->backendMutex);
  if (!self->backend) return Result::ErrUninitialized;
  if (!self->driversListed) {
    Result r = self->refreshDrivers();
    if (r != Result::Ok) return r;
  }
  if (id < 0 || id >= int(self->inputDrivers.size())) return Result::ErrInvalidParam;
  return self->backend->recordStart(id, std::move(target), loop);
}

Result System::recordStop(int id) {
  QM_SYS;
  std::lock_guard<std::mutex> blk(self->backendMutex);
  if (!self->backend) return Result::ErrUninitialized;
  // Uses the stored list without refreshing it, so ids keep their meaning during a recording.
  // Before the first listing the list is empty and any id is refused.
  if (id < 0 || id >= int(self->inputDrivers.size())) return Result::ErrInvalidParam;
  return self->backend->recordStop(id);
}

Result System::getRecordPosition(int id, unsigned* position) {
  QM_SYS;
  if (!position) return Result::ErrInvalidParam;
  *position = 0;
  std::lock_guard<std::mutex> blk(self->backendMutex);
  if (!self->backend) return Result::ErrUninitialized;
  if (id < 0 || id >= int(self->inputDrivers.size())) return Result::ErrInvalidParam;
  return self->backend->recordPosition(id, position);
}

Result System::isRecording(int id, bool* recording) {
  QM_SYS;
  if (!recording) return Result::ErrInvalidParam;
  *recording = false;
  std::lock_guard<std::mutex> blk(self->backendMutex);
  if (!self->backend) return Result::ErrUninitialized;
  if (id < 0 || id >= int(self->inputDrivers.size())) return Result::ErrInvalidParam;
  *recording = self->backend->isRecording(id);
  return Result::Ok;
}

namespace {

// Gives 0 for formats without a fixed sample size. createSound divides by this value and so
// refuses everything but Pcm16 and PcmFloat first.
int BytesOf(SoundFormat f) {
  switch (f) {
    case SoundFormat::Pcm8: return 1;
    case SoundFormat::Pcm16: return 2;
    case SoundFormat::Pcm24: return 3;
    case SoundFormat::Pcm32: case SoundFormat::PcmFloat: return 4;
    default: return 0;
  }
}

}  // namespace

// Opening and decoding can take long, so they run without the graph lock; the lock is held briefly
// at the start to read the rate and again at the end to register the sound. An error on the way
// destroys impl and leaves *sound null.
Result System::createSound(const char* nameOrData, unsigned mode, CreateSoundExInfo* exinfo, Sound** sound) {
  QM_SYS;
  if (!sound) return Result::ErrInvalidParam;
  *sound = nullptr;
  int rate;
  {
    std::lock_guard<std::mutex> lock(self->mutex);
    if (!self->initialized) return Result::ErrUninitialized;
    rate = self->fmt.sampleRate;
  }
  if ((mode & ModeLoopOff) && (mode & ModeLoopNormal)) return Result::ErrInvalidParam;
  // A caller that passes a smaller structure is refused before the other fields are read.
  if (exinfo && exinfo->cbsize < int(sizeof(CreateSoundExInfo))) return Result::ErrInvalidParam;

  auto impl = std::make_unique<SoundImpl>(self);
  impl->mode = mode;
  if (mode & ModeOpenUser) {
    if (!exinfo) return Result::ErrInvalidParam;
    const int bytes = BytesOf(exinfo->format);
    if (exinfo->format != SoundFormat::Pcm16 && exinfo->format != SoundFormat::PcmFloat) return Result::ErrFormat;
    if (exinfo->numchannels < 1 || exinfo->numchannels > 8 || exinfo->defaultfrequency < 1000 ||
        exinfo->defaultfrequency > 384000)
      return Result::ErrInvalidParam;
    // Length is in bytes: 192000 bytes of stereo Pcm16 give 192000 / (2 * 2) = 48000 frames. Bytes
    // beyond the last whole frame are ignored, and a length below one frame is refused.
    const std::int64_t frames = std::int64_t(exinfo->length) / (std::int64_t(bytes) * exinfo->numchannels);
    if (frames <= 0) return Result::ErrInvalidParam;
    try {
      impl->data = std::make_shared<UserData>(exinfo->numchannels, exinfo->defaultfrequency, frames, exinfo->format);
    } catch (const std::bad_alloc&) {
      return Result::ErrMemory;
    }
    impl->nativeRate = exinfo->defaultfrequency;
    impl->nativeFrames = frames;
    impl->channels = exinfo->numchannels;
    impl->type = SoundType::User;
    impl->format = exinfo->format;
    impl->bits = bytes * 8;
  } else {
    if (!nameOrData || !*nameOrData) return Result::ErrInvalidParam;
    Result r = Result::Ok;
    try {
      auto decoder = Decoder::open(nameOrData, &r);
      if (!decoder) return r;
      impl->channels = decoder->channels();
      impl->type = decoder->type();
      impl->format = decoder->format();
      impl->bits = decoder->bits();
      const int nativeRate = decoder->rate();
      // From here on the data is at the mixer rate. The file's own rate is kept in nativeRate,
      // which playSound uses as the starting frequency.
      auto reader = std::make_unique<ResampledReader>(std::move(decoder), rate);
      if (!reader->valid()) return Result::ErrFormat;
      if (mode & ModeCreateStream) {
        impl->stream = true;
        r = reader->measure(kMaxStreamFrames);
        if (r != Result::Ok) return r;
        impl->nativeFrames = reader->nativeFrames();
        const std::int64_t frames = reader->frames();
        const int ch = reader->channels();
        auto data = std::make_shared<StreamData>(ch, rate, frames, std::move(reader));
        // Done before the streamer knows the stream, so two threads do not use the reader at once
        // and a play can start with pages in place.
        data->prime();
        impl->data = std::move(data);
      } else {
        std::vector<float> samples;
        r = readAll(*reader, &samples);
        if (r != Result::Ok) return r;
        impl->nativeFrames = reader->nativeFrames();
        impl->data = std::make_shared<MemoryData>(reader->channels(), rate, std::move(samples));
      }
      impl->nativeRate = nativeRate;
    } catch (const std::bad_alloc&) {
      return Result::ErrMemory;
    } catch (const std::exception&) {
      return Result::ErrFormat;
    }
  }
  std::lock_guard<std::mutex> lock(self->mutex);
  // close may have run during the decoding, and a sound added after it would escape invalidateAll.
  if (!self->initialized) return Result::ErrUninitialized;
  if (impl->stream) {
    if (!self->streamer) self->streamer = std::make_unique<Streamer>();
    self->streamer->add(std::static_pointer_cast<StreamData>(impl->data));
  }
  *sound = impl.get();
  self->sounds.push_back(std::move(impl));
  return Result::Ok;
}

Result System::createStream(const char* nameOrData, unsigned mode, CreateSoundExInfo* exinfo, Sound** sound) {
  return createSound(nameOrData, mode | ModeCreateStream, exinfo, sound);
}

Result System::playSound(Sound* sound, ChannelGroup* group, bool paused, Channel** channel) {
  QM_SYS;
  if (channel) *channel = nullptr;
  if (!sound) return Result::ErrInvalidParam;
  std::lock_guard<std::mutex> lock(self->mutex);
  if (!self->initialized) return Result::ErrUninitialized;
  SoundImpl* s = soundOf(sound);
  if (s->sys != self) return Result::ErrInvalidParam;
  if (!s->valid || !s->data) return Result::ErrInvalidHandle;
  GroupImpl* g = group ? groupOf(group) : self->master;
  if (g->core.sys != self) return Result::ErrInvalidParam;
  if (!g->core.valid) return Result::ErrInvalidHandle;
  // A stream has one play position and one page cache, so it plays on one channel at a time. The
  // earlier channel is stopped and its end is reported.
  if (s->stream && s->streamChannel) {
    self->retireChannel(s->streamChannel, true);
  }
  std::unique_ptr<ChannelImpl> made;
  // A reused channel is already owned by self->channels. A new one is held by made and moved there
  // at the end.
  ChannelImpl* ch = self->reuseChannel();
  if (!ch) {
    made = std::make_unique<ChannelImpl>(self);
    ch = made.get();
    ch->core.fader = self->newNode(NodeKind::Fader);
    ch->source = self->newNode(NodeKind::Source);
  }
  DspNode* fader = ch->core.fader;
  fader->control = &ch->core;
  fader->active.store(true);
  DspNode* source = ch->source;
  source->channel = ch;
  source->active.store(true);
  ch->core.chain.push_back(fader);
  self->connect(fader, source);
  ch->sound = s;
  ch->data = s->data;
  // Times a frequency in Hz this gives data frames per output frame. A 44100 Hz file decoded for a
  // 48000 Hz mixer has data at 48000, so the scale is 1 / 44100 and normal speed is a step of 1. A
  // 44100 Hz user buffer has the scale 1 / 48000 and a step of 0.91875.
  ch->stepScale = double(s->data->rate) / (double(s->nativeRate) * double(self->fmt.sampleRate));
  ch->frequency.store(float(s->nativeRate));
  ch->loopMode = (s->mode & ModeLoopNormal) != 0;
  ch->loopCount.store(ch->loopMode ? -1 : 0);
  // Start and inclusive end share one 64-bit value, so that both change together. The start is 0
  // here, so the value equals the end: 100 frames give 99.
  ch->loopRange.store(std::uint64_t(std::max<std::int64_t>(0, s->data->frames - 1)));
  ch->core.paused.store(paused);
  fader->chainOwner = &ch->core;
  self->attachControl(ch->core, g);
  if (s->stream) {
    s->streamChannel = ch;
    auto* sd = static_cast<StreamData*>(s->data.get());
    // The data outlives a channel, so position and loop still hold the values of the last play.
    // They are reset before the wake, which sends the streamer back to the first pages.
    sd->playPos.store(0);
    sd->loopRange.store(ch->loopRange.load());
    sd->looping.store(ch->loopMode);
    if (self->streamer) self->streamer->wake();
  }
  ChannelImpl* raw = ch;
  self->live.push_back(raw);
  if (made) self->channels.push_back(std::move(made));
  self->rebuild();
  if (channel) *channel = raw;
  return Result::Ok;
}

Result System::playDSP(DSP* dsp, ChannelGroup* group, bool paused, Channel** channel) {
  QM_SYS;
  if (channel) *channel = nullptr;
  if (!dsp) return Result::ErrInvalidParam;
  std::lock_guard<std::mutex> lock(self->mutex);
  if (!self->initialized) return Result::ErrUninitialized;
  DspNode* n = nodeOf(dsp);
  if (n->sys != self) return Result::ErrInvalidParam;
  if (!n->valid.load()) return Result::ErrInvalidHandle;
  if (n->kind == NodeKind::Fader || n->kind == NodeKind::Source) return Result::ErrInvalidParam;
  // The unit must be free on its output side. Inputs are allowed, so a small network can be played
  // through its last unit.
  if (n->chainOwner || !n->outputs.empty() || n->playedBy) return Result::ErrDspInUse;
  GroupImpl* g = group ? groupOf(group) : self->master;
  if (g->core.sys != self) return Result::ErrInvalidParam;
  if (!g->core.valid) return Result::ErrInvalidHandle;
  std::unique_ptr<ChannelImpl> made;
  ChannelImpl* ch = self->reuseChannel();
  if (!ch) {
    made = std::make_unique<ChannelImpl>(self);
    ch = made.get();
    ch->core.fader = self->newNode(NodeKind::Fader);
    ch->source = self->newNode(NodeKind::Source);   // unused: the unit is the source
  }
  DspNode* fader = ch->core.fader;
  fader->control = &ch->core;
  fader->active.store(true);
  ch->core.chain.push_back(fader);
  fader->chainOwner = &ch->core;
  ch->played = n;
  n->playedBy = ch;
  n->active.store(true);
  // The unit takes the place of the source as the fader's input. The channel's own source node
  // stays unconnected, so rebuild does not reach it.
  self->connect(fader, n);
  ch->frequency.store(float(self->fmt.sampleRate));
  ch->core.paused.store(paused);
  self->attachControl(ch->core, g);
  self->live.push_back(ch);
  if (made) self->channels.push_back(std::move(made));
  self->rebuild();
  if (channel) *channel = ch;
  return Result::Ok;
}

Result System::getMasterChannelGroup(ChannelGroup** group) {
  QM_SYS;
  if (!group) return Result::ErrInvalidParam;
  std::lock_guard<std::mutex> lock(self->mutex);
  *group = self->master;
  // Before init and after close there is no master, and the caller gets null together with the
  // error.
  return self->master ? Result::Ok : Result::ErrUninitialized;
}

Result System::createChannelGroup(const char* name, ChannelGroup** group) {
  QM_SYS;
  if (!group) return Result::ErrInvalidParam;
  *group = nullptr;
  std::lock_guard<std::mutex> lock(self->mutex);
  if (!self->initialized) return Result::ErrUninitialized;
  auto g = std::make_unique<GroupImpl>(self);
  g->name = name ? name : "";
  DspNode* fader = self->newNode(NodeKind::Fader);
  fader->control = &g->core;
  fader->active.store(true);
  g->core.fader = fader;
  g->core.chain.push_back(fader);
  fader->chainOwner = &g->core;
  // A new group starts below the master. The fader must be in the chain by now, since
  // attachControl connects the front of it.
  self->attachControl(g->core, self->master);
  *group = g.get();
  self->groups.push_back(std::move(g));
  self->rebuild();
  return Result::Ok;
}

Result System::createDSP(const DspDescription* description, DSP** dsp) {
  QM_SYS;
  if (!dsp) return Result::ErrInvalidParam;
  *dsp = nullptr;
  // A unit has exactly one output buffer and at most one input buffer; zero inputs describe a
  // generator.
  if (!description || description->numOutputBuffers != 1 || description->numInputBuffers < 0 ||
      description->numInputBuffers > 1)
    return Result::ErrInvalidParam;
  std::lock_guard<std::mutex> lock(self->mutex);
  if (!self->initialized) return Result::ErrUninitialized;
  DspNode* n = self->newNode(NodeKind::Custom);
  n->desc = *description;
  // A name that fills the caller's whole array may lack its terminator, so the last byte is forced
  // to zero.
  n->desc.name[sizeof(n->desc.name) - 1] = '\0';
  // No rebuild follows, because the unit is not connected to anything yet and would not appear in
  // a program.
  n->userData.store(description->userData);
  *dsp = n;
  return Result::Ok;
}

Result createDSPFromProcessor(System* system, std::unique_ptr<Processor> processor, DSP** dsp) {
  if (!system || !processor || !dsp) return Result::ErrInvalidParam;
  *dsp = nullptr;
  SystemImpl* self = SystemImpl::of(system);
  qm::dsp::StreamFormat format;
  {
    std::lock_guard<std::mutex> lock(self->mutex);
    if (!self->initialized) return Result::ErrUninitialized;
    format = self->fmt;
  }
  // prepare runs without the graph lock, so a slow one does not hold up other calls. The format
  // copied above cannot change while the system is initialised. If any step fails, the processor
  // is destroyed with the parameter that owns it.
  std::vector<ParameterDesc> descs;
  try {
    if (!processor->prepare(format)) return Result::ErrFormat;
    const auto table = processor->parameters();
    descs.assign(table.begin(), table.end());
  } catch (const std::bad_alloc&) {
    return Result::ErrMemory;
  }
  std::lock_guard<std::mutex> lock(self->mutex);
  // Checked again because the system may have been closed while the processor was being prepared.
  if (!self->initialized) return Result::ErrUninitialized;
  DspNode* n = self->newNode(NodeKind::Processor);
  n->paramDescs = std::move(descs);
  n->processor = std::move(processor);
  *dsp = n;
  return Result::Ok;
}

}  // namespace qmaudio
