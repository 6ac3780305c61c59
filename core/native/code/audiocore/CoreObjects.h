// Internal objects behind the public handles, and the render program that the
// control side publishes to the mixer.
//
// Ownership and threads:
//   - The control side (every public call, under SystemImpl::mutex) owns the
//     topology: inputs/outputs of units, chains, group trees. After each
//     change it builds a RenderProgram, a flat evaluation order with raw
//     pointers, and publishes it with one atomic store.
//   - The mixer reads only the published program and the atomics marked
//     "shared with the mixer"; fields marked "mixer only" belong to it.
//   - Buffers, processors and sound data that a program may still reach are
//     freed only once the mixer has moved on to a later program (graveyard).
//   - Handle objects themselves live until System::release.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audiocore/AudioCore.h"
#include "audiocore/Output.h"
#include "audiocore/PluginTable.h"
#include "audiocore/Processor.h"
#include "audiocore/SoundData.h"
#include "dsp/StreamFormat.h"

namespace qmaudio::detail {

class SystemImpl;
class ControlCore;
class ChannelImpl;
class GroupImpl;
class Mixer;
class Streamer;

enum class NodeKind : std::uint8_t { Custom, Processor, Fader, Source };

class DspNode final : public DSP {
 public:
  DspNode(SystemImpl* s, NodeKind k) : sys(s), kind(k) {}

  SystemImpl* const sys;
  const NodeKind kind;

  // Graph lock.
  std::vector<DspNode*> inputs;
  std::vector<DspNode*> outputs;
  ControlCore* chainOwner = nullptr;   // the channel or group whose chain lists it
  std::vector<ParameterDesc> paramDescs;
  std::uint64_t buildSeq = 0;          // rebuild() bookkeeping
  int buildIndex = -1;
  bool building = false;

  // Shared with the mixer.
  std::atomic<bool> valid{true};
  std::atomic<bool> bypass{false};
  std::atomic<bool> active{false};
  std::atomic<bool> resetPending{false};
  std::atomic<void*> userData{nullptr};

  // Custom units (immutable after creation).
  DspDescription desc{};
  DspState state{};
  // Processor units.
  std::unique_ptr<Processor> processor;
  // Faders and sources.
  ControlCore* control = nullptr;
  ChannelImpl* channel = nullptr;
  // A unit played as a channel's source (System::playDSP); graph lock.
  ChannelImpl* playedBy = nullptr;

  std::unique_ptr<float[]> out;   // channels x block frames

  // Mixer only.
  float gainNow = 0.0f;
  bool gainPrimed = false;
};

class ControlCore {
 public:
  ControlCore(SystemImpl* s, ChannelControl* o, bool group) : sys(s), owner(o), isGroup(group) {}

  SystemImpl* const sys;
  ChannelControl* const owner;
  const bool isGroup;

  // Graph lock.
  std::vector<DspNode*> chain;   // [0] feeds the output; back() is the input side
  DspNode* fader = nullptr;
  GroupImpl* parent = nullptr;
  bool valid = true;
  ChannelCallback callback = nullptr;

  // Shared with the mixer.
  std::atomic<float> volume{1.0f};
  std::atomic<bool> mute{false};
  std::atomic<bool> paused{false};
  std::atomic<void*> userData{nullptr};
};

class SoundImpl final : public Sound {
 public:
  explicit SoundImpl(SystemImpl* s) : sys(s) {}

  SystemImpl* const sys;
  bool valid = true;
  unsigned mode = 0;
  bool stream = false;
  std::shared_ptr<SoundData> data;
  int nativeRate = 0;
  std::int64_t nativeFrames = 0;
  int channels = 0;
  SoundType type = SoundType::Unknown;
  SoundFormat format = SoundFormat::Pcm16;
  int bits = 16;
  ChannelImpl* streamChannel = nullptr;   // a stream plays on one channel at a time

  // Unit conversions between the sound's own units and data frames.
  std::uint64_t toData(std::uint64_t value, TimeUnit unit) const;
  std::uint64_t fromData(std::uint64_t frame, TimeUnit unit) const;
};

class ChannelImpl final : public Channel {
 public:
  explicit ChannelImpl(SystemImpl* s) : core(s, this, false) { core_ = &core; }

  ControlCore core;
  DspNode* source = nullptr;
  SoundImpl* sound = nullptr;
  std::shared_ptr<SoundData> data;
  double stepScale = 1.0;   // data frames per output frame per Hz of frequency
  bool loopMode = false;
  int priority = 128;
  bool retired = false;     // its end has been handled (graph lock)
  DspNode* played = nullptr;  // the unit it plays (System::playDSP), else null

  // Shared with the mixer.
  std::atomic<float> frequency{float(qm::dsp::kSampleRate)};
  std::atomic<int> loopCount{0};
  std::atomic<std::uint64_t> loopRange{0};    // start << 32 | end, inclusive, data frames
  std::atomic<std::uint64_t> pendingSeek{0};  // data frame + 1; 0 when none
  std::atomic<std::uint64_t> position{0};     // data frame, published after each block
  std::atomic<bool> ended{false};             // set by the mixer at the end of the sound

  // Mixer only.
  double pos = 0.0;
  double step = 0.0;
  bool stepPrimed = false;
};

class GroupImpl final : public ChannelGroup {
 public:
  explicit GroupImpl(SystemImpl* s) : core(s, this, true) { core_ = &core; }

  ControlCore core;
  std::string name;
  std::vector<GroupImpl*> groups;
  std::vector<ChannelImpl*> channels;
};

struct RenderStep {
  DspNode* node = nullptr;
  NodeKind kind = NodeKind::Custom;
  bool active = true;
  float* out = nullptr;
  Processor* processor = nullptr;
  std::uint32_t firstInput = 0;
  std::uint32_t numInputs = 0;
  // Sources.
  ChannelImpl* channel = nullptr;
  SoundData* data = nullptr;
  std::uint32_t firstAncestor = 0;   // the channel and its groups, for pause
  std::uint32_t numAncestors = 0;
};

struct RenderProgram {
  std::uint64_t seq = 0;
  std::vector<RenderStep> steps;
  std::vector<std::uint32_t> inputs;
  std::vector<ControlCore*> ancestors;
  std::vector<std::uint32_t> streamSteps;
  int outputStep = -1;
};

class SystemImpl final : public System {
 public:
  SystemImpl();
  ~SystemImpl();

  static SystemImpl* of(System* s) { return static_cast<SystemImpl*>(s); }

  std::mutex mutex;   // the graph lock; never held across slow work

  // Plug-in handles (their own lock).
  PluginTable plugins;

  // Settings (graph lock).
  qm::dsp::StreamFormat fmt;   // the engine's format until set-up changes it
  int numBuffers = 4;
  SpeakerMode speakerMode = SpeakerMode::Stereo;
  int rawSpeakers = 2;
  OutputType outputType = OutputType::Autodetect;
  int driver = 0;
  bool initialized = false;
  bool closing = false;
  const int serial;

  // Handles (graph lock); freed by release().
  std::vector<std::unique_ptr<DspNode>> nodes;
  std::vector<std::unique_ptr<ChannelImpl>> channels;
  std::vector<std::unique_ptr<GroupImpl>> groups;
  std::vector<std::unique_ptr<SoundImpl>> sounds;
  GroupImpl* master = nullptr;
  std::vector<ChannelImpl*> live;      // channels whose end is not yet handled
  std::vector<ChannelImpl*> endQueue;  // ends to report from update()
  // Ended channels whose end update() has delivered, each with the seq of
  // the last program published then. playSound reuses the oldest one, with
  // its two units, once the mixer runs a later program and more than
  // kChannelQuarantine others have ended since, so a finished channel costs
  // no memory and a stale handle keeps answering ErrInvalidHandle for a
  // while.
  static constexpr std::size_t kChannelQuarantine = 256;
  std::deque<std::pair<ChannelImpl*, std::uint64_t>> spareChannels;

  // Rendering.
  std::atomic<RenderProgram*> program{nullptr};
  std::atomic<std::uint64_t> mixerSeq{0};   // seq of the program the mixer uses
  std::unique_ptr<RenderProgram> published;
  std::uint64_t nextSeq = 1;
  bool mixerRunning = false;
  // System::setManualMix; read by the mixer. mixerParked: set by a manual
  // mixer while it waits for a request (no block runs); read it through
  // mixerIsParked().
  std::atomic<bool> manualMix{false};
  std::atomic<bool> mixerParked{false};
  bool mixerIsParked() noexcept;
  struct Retired {
    std::uint64_t seq;
    std::unique_ptr<RenderProgram> program;
    std::unique_ptr<float[]> buffer;
    std::unique_ptr<Processor> processor;
    std::shared_ptr<SoundData> data;
    std::shared_ptr<void> object = nullptr;   // System::retire
  };
  std::vector<Retired> graveyard;
  // Notified by the mixer after each block (without the graph lock, so a
  // waiter may miss one block's notice and wake at the next) and by close().
  std::condition_variable mixerAdvanced;

  // Output (backendMutex; the mixer never takes it).
  std::mutex backendMutex;
  std::unique_ptr<OutputBackend> backend;
  OutputType backendType = OutputType::Unknown;
  std::unique_ptr<Mixer> mixer;
  std::atomic<std::thread::id> mixerThread{};
  std::vector<DriverInfo> outputDrivers;
  std::vector<DriverInfo> inputDrivers;
  bool driversListed = false;

  std::unique_ptr<Streamer> streamer;

  // --- graph operations; the graph lock is held ---
  void rebuild();
  void collect();
  void retireBuffer(std::unique_ptr<float[]> b);
  void retireProcessor(std::unique_ptr<Processor> p);
  void retireData(std::shared_ptr<SoundData> d);
  DspNode* newNode(NodeKind kind);
  // A spare channel made new in place (its units too), or null.
  ChannelImpl* reuseChannel();
  void connect(DspNode* out, DspNode* in);       // `in` becomes an input of `out`
  void disconnect(DspNode* out, DspNode* in);
  void detachNode(DspNode* n);                    // splices the unit out of the signal path
  bool reaches(DspNode* from, DspNode* target);   // target is upstream of from
  Result chainInsert(ControlCore& c, int index, DspNode* n);
  Result chainRemove(ControlCore& c, DspNode* n);
  void attachControl(ControlCore& c, GroupImpl* parent);
  void detachControl(ControlCore& c);
  void retireChannel(ChannelImpl* ch, bool reportEnd);
  bool refreshEnded(ChannelImpl* ch);   // retires a channel the mixer ended
  void stopTree(GroupImpl* g);
  void invalidateAll();
  // Called without the graph lock. Waits on mixerAdvanced until the mixer
  // runs program `seq` or a later one, so that nothing unpublished before it
  // is called again; ErrTimeout when it has not got there within a second.
  Result waitForMixer(std::uint64_t seq);

  // --- output; backendMutex held ---
  Result ensureBackend();
  Result refreshDrivers();
};

// Handle -> internal object.
inline DspNode* nodeOf(DSP* d) { return static_cast<DspNode*>(d); }
inline SoundImpl* soundOf(Sound* s) { return static_cast<SoundImpl*>(s); }
inline ChannelImpl* channelOf(Channel* c) { return static_cast<ChannelImpl*>(c); }
inline GroupImpl* groupOf(ChannelGroup* g) { return static_cast<GroupImpl*>(g); }

}  // namespace qmaudio::detail
