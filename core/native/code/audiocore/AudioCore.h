// Quillmere audio core: a mixing graph of sounds, channels, channel groups and
// DSP units, driven by one mixer thread per System, with outputs to the sound
// server, to nothing ("no sound") or to the deterministic scripted backend.
//
// Format: the engine's stream format (dsp/StreamFormat.h: 48 kHz stereo, in
// blocks of the DSP buffer length) unless setSoftwareFormat and
// setDSPBufferSize say otherwise; interleaved float.
//
// Outputs: Autodetect and SoundServer reach the sound server through libpulse
// (output drivers are sinks, record drivers are sources, monitors named with
// " [loopback]"); NoSound paces the mixer in real time with one driver,
// "NoSound Driver". When QUILLMERE_AUDIO_TEST_BACKEND names a configuration
// file, every output type uses the scripted backend instead (fake
// drivers, generated or WAV record sources, output captured to WAV; the file
// format is described in OutputScripted.cpp).
//
// Threads
//   - Every call may come from any thread, several at once. Calls take the
//     system's graph lock only briefly: slow work (decoding files, opening
//     devices, joining threads) runs outside it, so a DSP callback never waits
//     on a lock that a control thread holds across a slow call.
//   - The mixer thread runs DSP read callbacks and nothing else of the caller.
//     It takes no lock that a control thread holds, allocates nothing, does no
//     file I/O and no logging in steady state. Flush-to-zero is on there.
//   - From a DSP read callback, DSP::getUserData, getBypass, setBypass,
//     getActive and reset are lock-free; other graph calls take the graph
//     lock briefly. Driver, record, output and close/release calls must not be
//     made from a DSP callback (they may wait for the mixer).
//   - Channel end callbacks are delivered only from System::update(), on the
//     thread that calls it, with no lock of the core held.
//
// Handles stay valid memory until System::release(); a released or closed
// object answers Result::ErrInvalidHandle. A channel whose sound ended or that
// was stopped is no longer playing and becomes invalid once its end is known.
// Once update() has delivered its end, a channel's memory (and its head unit)
// is reused by a later playSound after more than 256 further channels have
// ended: a long session of short sounds stays at a fixed size, and a stale
// channel handle answers ErrInvalidHandle until then.
#pragma once

#include <cstdint>
#include <memory>

#include "audiocore/Processor.h"
#include "platform/DeviceGuid.h"

namespace qmaudio {

inline constexpr unsigned kHeaderVersion = 0x00020221;

// Result of every call; 0 is success. The numbers 47, 51 and 52 are part of
// the contract with the engine; the others are this core's own.
enum class Result : int {
  Ok = 0,
  ErrInternal = 1,
  ErrInvalidParam = 2,
  ErrInvalidHandle = 3,
  ErrUninitialized = 4,
  ErrInitialized = 5,
  ErrMemory = 6,
  ErrFileNotFound = 7,
  ErrFileBad = 8,
  ErrFormat = 9,
  ErrHeaderMismatch = 10,
  ErrDspConnection = 11,
  ErrDspInUse = 12,
  ErrDspNotFound = 13,
  ErrRecordDisconnected = 14,
  ErrRecord = 15,
  ErrUnsupported = 16,
  ErrNotReady = 17,
  ErrOutputDeviceLost = 18,
  ErrOutputWrite = 19,
  ErrTimeout = 20,
  ErrPluginFormat = 21,
  ErrOutputAllocated = 47,
  ErrOutputInit = 51,
  ErrOutputNoDrivers = 52,
};

// Description of a result, never null ("Unknown result." for other values).
const char* resultString(Result result);
inline const char* resultString(int result) { return resultString(static_cast<Result>(result)); }

using Guid = qm::platform::Guid;

enum class OutputType : int {
  Autodetect = 0,   // the sound server; the scripted backend when configured
  Unknown = 1,
  NoSound = 2,      // real-time silent output, one driver "NoSound Driver"
  SoundServer = 10, // the sound server (PulseAudio protocol)
};

enum class SpeakerMode : int {
  Default = 0,
  Raw = 1,
  Mono = 2,
  Stereo = 3,
  Quad = 4,
  Surround = 5,
  FivePointOne = 6,
  SevenPointOne = 7,
};

// Channels of a speaker mode (Raw and Default: 0).
int speakerModeChannels(SpeakerMode mode);

enum InitFlags : unsigned {
  InitNormal = 0,
  InitVol0BecomesVirtual = 0x2,   // accepted; channels never go virtual here
};

// Sound modes. The loop and accurate-time values are fixed by the engine.
enum Mode : unsigned {
  ModeDefault = 0,
  ModeLoopOff = 0x1,
  ModeLoopNormal = 0x2,
  ModeOpenUser = 0x10,       // empty user buffer described by the extra info
  ModeCreateStream = 0x80,   // what createStream sets
  ModeAccurateTime = 0x4000, // accepted; lengths are always exact here
};

enum class TimeUnit : unsigned { Ms = 1, Pcm = 2, PcmBytes = 4 };

enum class SoundFormat : int { None = 0, Pcm8 = 1, Pcm16 = 2, Pcm24 = 3, Pcm32 = 4, PcmFloat = 5 };

enum class SoundType : int { Unknown = 0, User = 1, Wav = 2, Mp3 = 3, OggVorbis = 4, Flac = 5, Other = 6 };

// Description of a user buffer or of a raw file (ModeOpenUser).
struct CreateSoundExInfo {
  int cbsize = sizeof(CreateSoundExInfo);  // at least sizeof(CreateSoundExInfo)
  unsigned length = 0;                     // bytes of the buffer
  int numchannels = 0;
  int defaultfrequency = 0;
  SoundFormat format = SoundFormat::None;
};

enum class ChannelControlType : int { Channel = 0, ChannelGroup = 1 };
enum class ChannelCallbackType : int { End = 0 };

// Chain positions for ChannelControl::addDSP / getDSP.
enum DspIndex : int { DspHead = -1, DspFader = -2, DspTail = -3 };

namespace detail {
class ControlCore;
}

class System;
class Sound;
class ChannelControl;
class Channel;
class ChannelGroup;
class DSP;
class DSPConnection;

// State handed to a custom DSP's callbacks.
struct DspState {
  DSP* instance = nullptr;
  void* pluginData = nullptr;
};

// Read callback of a custom DSP: `length` frames of interleaved float, `inChannels`
// channels in; write the same layout to `out`. Runs on the mixer thread.
using DspReadCallback = Result (*)(DspState* state, float* in, float* out, unsigned length,
                                   int inChannels, int* outChannels);
using DspResetCallback = Result (*)(DspState* state);

struct DspDescription {
  unsigned pluginSdkVersion = 0;
  char name[32] = {};
  unsigned version = 0;
  int numInputBuffers = 1;
  int numOutputBuffers = 1;
  DspReadCallback read = nullptr;
  DspResetCallback reset = nullptr;   // optional, mixer thread
  void* userData = nullptr;
};

using ChannelCallback = Result (*)(ChannelControl* control, ChannelControlType controlType,
                                   ChannelCallbackType callbackType, void* data1, void* data2);

// How the mixer thread is scheduled.
enum class Scheduling : int {
  Normal = 0,        // no real-time scheduling could be had
  RealtimeKit = 1,   // granted by RealtimeKit over the system bus
  Fifo = 2,          // SCHED_FIFO set by the process itself
};

struct RecordDriverState {
  enum : unsigned { Connected = 0x1, Default = 0x2 };
};

// Creates a system (not yet initialised).
Result System_Create(System** system, unsigned headerVersion = kHeaderVersion);

class System {
 public:
  // Set-up, before init.
  Result setDSPBufferSize(unsigned bufferLength, int numBuffers);
  Result getDSPBufferSize(unsigned* bufferLength, int* numBuffers);
  Result setSoftwareFormat(int sampleRate, SpeakerMode speakerMode, int numRawSpeakers);
  Result getSoftwareFormat(int* sampleRate, SpeakerMode* speakerMode, int* numRawSpeakers);
  // Before or after init; after init the output is switched live.
  Result setOutput(OutputType output);
  Result getOutput(OutputType* output);
  Result init(int maxChannels, unsigned flags, void* extraDriverData);
  // Stops the mixer and the output; every object made on the system becomes
  // invalid. init may be called again.
  Result close();
  // close, then frees the system and every handle made on it.
  Result release();
  // Delivers channel end callbacks and frees what the mixer let go of. Returns
  // an error when the output device was lost.
  Result update();
  // Since init (or the last output switch): times the output device ran out
  // of audio, plus blocks the mixer could not deliver in time. Each one is a
  // gap in the output; the silent and no-sound outputs count none.
  Result getUnderruns(unsigned* underruns);
  // The sound-server output's playback target, in ms (the latency the server
  // counts between the mixer and the device): 90 at the start, up to 130
  // after underruns (10 ms more per underrun, 10 ms less per minute without
  // one); 0 for the other outputs.
  Result getOutputLatency(unsigned* milliseconds);
  // How the mixer thread runs since init; `text` gets one line saying what
  // was granted or why nothing was, for the mixer and for the output's own
  // thread where it has one (for the engine's log, once). `priority` is 0
  // without real-time scheduling. ErrUninitialized before init.
  Result getSchedulingInfo(Scheduling* scheduling, int* priority, char* text = nullptr, int textLen = 0);
  // Keeps `object` until the mixer has finished every block that may have
  // started before this call, then frees it on a control thread (update() or
  // a later graph change), never on the mixer thread. For state a DSP
  // callback reaches through a pointer that the caller has already swapped.
  // Without a running mixer it is freed at once, on the calling thread.
  Result retire(std::shared_ptr<void> object);

  // Manual mixing, for deterministic tests: while it is on, the mixer thread
  // renders only the blocks mixBlocks asks for (the output's clock is not
  // followed), so a test decides exactly when each block runs. Before or
  // after init; switching it off resumes real-time pacing. While the mixer
  // waits for a request, DSP::release and other calls that wait for the
  // mixer return at once (no block is running).
  Result setManualMix(bool on);
  // Renders `blocks` blocks on the mixer thread and returns once they are
  // done. ErrInvalidParam when manual mixing is off or `blocks` < 1;
  // ErrUninitialized without a running mixer. Control threads only, never
  // from a DSP callback.
  Result mixBlocks(int blocks);

  // Output drivers of the current output type.
  Result getNumDrivers(int* numDrivers);
  Result getDriverInfo(int id, char* name, int nameLen, Guid* guid, int* systemRate,
                       SpeakerMode* speakerMode, int* speakerModeChannels);
  Result setDriver(int driver);   // before or after init
  Result getDriver(int* driver);

  // Record drivers. `state` gets RecordDriverState bits.
  Result getRecordNumDrivers(int* numDrivers, int* numConnected = nullptr);
  Result getRecordDriverInfo(int id, char* name, int nameLen, Guid* guid, int* systemRate,
                             SpeakerMode* speakerMode, int* speakerModeChannels,
                             unsigned* state = nullptr);
  // Records into a user sound (ModeOpenUser) at its rate and channel count;
  // with loop the buffer is a ring, otherwise recording stops when it is full.
  Result recordStart(int id, Sound* sound, bool loop);
  Result recordStop(int id);
  // Write position in the sound, in PCM frames.
  Result getRecordPosition(int id, unsigned* position);
  Result isRecording(int id, bool* recording);

  // A file (decoded into memory, resampled to the mixer rate) or, with
  // ModeOpenUser, an empty user buffer described by `exinfo`.
  // A file's length is what really decodes, whatever its header says (a
  // stream decodes the file once to find it, unless the header's length is
  // one the file's bytes can hold). ErrFileBad: not a sound file;
  // ErrFormat: nothing decodes, a rate outside 1-384 kHz, more than 32
  // channels, or a stream longer than 2^32 - 2 frames at the mixer rate;
  // ErrMemory: a sound of more than 2^28 samples at the mixer rate (stream
  // it), or memory ran out.
  Result createSound(const char* nameOrData, unsigned mode, CreateSoundExInfo* exinfo, Sound** sound);
  // A file read from disk while it plays.
  Result createStream(const char* nameOrData, unsigned mode, CreateSoundExInfo* exinfo, Sound** sound);
  Result playSound(Sound* sound, ChannelGroup* group, bool paused, Channel** channel);
  // A channel whose source is `dsp` (a custom or processor unit that is in no
  // chain and feeds nothing): the unit's output is the channel's signal, so
  // its read callback runs once per block while the channel and its groups
  // are not paused. The channel never ends by itself; it has no sound, no
  // position and no loop (those calls answer ErrInvalidParam). Its chain
  // starts as the fader alone, and a unit added at the tail goes right after
  // the source, also when other units were connected by hand in between.
  // Stopping the channel (or releasing the unit) parts the two; the unit can
  // then be played again. ErrDspInUse for a unit already in a chain, feeding
  // another unit or played.
  Result playDSP(DSP* dsp, ChannelGroup* group, bool paused, Channel** channel);
  Result getMasterChannelGroup(ChannelGroup** group);
  // A new group, child of the master group.
  Result createChannelGroup(const char* name, ChannelGroup** group);
  // A custom DSP; it starts inactive and not bypassed (addDSP activates it).
  Result createDSP(const DspDescription* description, DSP** dsp);
  // A built-in effect, type 1..36; type 0 is a parameterless pass-through.
  Result createDSPByType(int type, DSP** dsp);

  // Plug-ins, in the format registered on the system (PluginFormat.h; VST 2
  // through qm::vst::UseVstPlugins). Files are taken only from the plug-in
  // folder (relative names, no way out of it); until a folder is set every
  // load is refused. Without a format loadPlugin answers ErrPluginFormat.
  Result setPluginPath(const char* folder);
  Result loadPlugin(const char* file, unsigned* handle, unsigned priority = 0);
  // A new unit running one instance of the plug-in; its parameters look like
  // a built-in unit's (floats 0..1). The first unit gets the instance
  // loadPlugin checked the file with, so a file is loaded once.
  Result createDSPByPlugin(unsigned handle, DSP** dsp);
  // Forgets the handle; units made from it keep working.
  Result unloadPlugin(unsigned handle);

 protected:
  System() = default;
  ~System() = default;
  System(const System&) = delete;
  System& operator=(const System&) = delete;
};

class Sound {
 public:
  // Length in the sound's own units (PCM frames at its own rate).
  Result getLength(unsigned* length, TimeUnit unit);
  Result getFormat(SoundType* type, SoundFormat* format, int* channels, int* bits);
  // The file's own rate (not the mixer rate it was resampled to).
  Result getDefaults(float* frequency, int* priority);
  Result getMode(unsigned* mode);
  // Stops the channels that play it and frees its data.
  Result release();
  Result getSystemObject(System** system);

 protected:
  Sound() = default;
  ~Sound() = default;
  Sound(const Sound&) = delete;
  Sound& operator=(const Sound&) = delete;
};

class ChannelControl {
 public:
  Result setVolume(float volume);
  Result getVolume(float* volume);
  Result setMute(bool mute);
  Result getMute(bool* mute);
  Result setPaused(bool paused);
  Result getPaused(bool* paused);
  Result isPlaying(bool* playing);
  Result stop();
  Result setCallback(ChannelCallback callback);
  Result setUserData(void* userData);
  Result getUserData(void** userData);
  // DSP chain: index 0 (DspHead) feeds the output, the highest index (DspTail)
  // is the input side; a DSP added at the tail processes the signal first.
  // getDSP(DspHead) is the unit at index 0 (the fader unless a unit was
  // added at the head), getDSP(DspTail) the unit at the highest index (the
  // fader while the chain holds nothing else); a channel's source is not
  // part of its chain.
  Result addDSP(int index, DSP* dsp);
  Result removeDSP(DSP* dsp);
  Result getDSP(int index, DSP** dsp);
  Result getNumDSPs(int* numDsps);
  Result getSystemObject(System** system);

 protected:
  ChannelControl() = default;
  ~ChannelControl() = default;
  ChannelControl(const ChannelControl&) = delete;
  ChannelControl& operator=(const ChannelControl&) = delete;
  detail::ControlCore* core_ = nullptr;   // set by the implementation
};

class Channel : public ChannelControl {
 public:
  Result setChannelGroup(ChannelGroup* group);
  Result getChannelGroup(ChannelGroup** group);
  Result setPriority(int priority);
  Result getPriority(int* priority);
  // Playback rate in Hz; the sound's default frequency plays at its own pitch.
  Result setFrequency(float frequency);
  Result getFrequency(float* frequency);
  Result setPosition(unsigned position, TimeUnit unit);
  Result getPosition(unsigned* position, TimeUnit unit);
  // -1 loops for ever, 0 plays on to the end, n loops n more times. Only
  // sounds made with ModeLoopNormal loop.
  Result setLoopCount(int loopCount);
  Result getLoopCount(int* loopCount);
  // Inclusive loop range.
  Result setLoopPoints(unsigned loopStart, TimeUnit startUnit, unsigned loopEnd, TimeUnit endUnit);
  Result getLoopPoints(unsigned* loopStart, TimeUnit startUnit, unsigned* loopEnd, TimeUnit endUnit);
  Result getCurrentSound(Sound** sound);

 protected:
  Channel() = default;
  ~Channel() = default;
};

class ChannelGroup : public ChannelControl {
 public:
  // Makes `group` a child of this group (it leaves its former parent).
  Result addGroup(ChannelGroup* group, bool propagateDspClock = true, DSPConnection** connection = nullptr);
  Result getNumGroups(int* numGroups);
  Result getGroup(int index, ChannelGroup** group);
  Result getParentGroup(ChannelGroup** group);
  Result getNumChannels(int* numChannels);
  Result getName(char* name, int nameLen);

 protected:
  ChannelGroup() = default;
  ~ChannelGroup() = default;
};

class DSP {
 public:
  // Connects `input` as an input of this unit (its output is mixed in).
  Result addInput(DSP* input, DSPConnection** connection = nullptr, int type = 0);
  Result getInput(int index, DSP** input, DSPConnection** connection = nullptr);
  Result getNumInputs(int* numInputs);
  Result getOutput(int index, DSP** output, DSPConnection** connection = nullptr);
  Result getNumOutputs(int* numOutputs);
  // Removes the connection to `target` (an input or an output); null removes
  // every connection of this unit.
  Result disconnectFrom(DSP* target, DSPConnection* connection = nullptr);
  // A bypassed unit passes its input through and is not processed.
  Result setBypass(bool bypass);
  Result getBypass(bool* bypass);
  // An inactive unit outputs silence and its inputs are not processed.
  Result setActive(bool active);
  Result getActive(bool* active);
  Result setUserData(void* userData);
  Result getUserData(void** userData);
  // Clears the processing state (delay lines, envelopes); parameters keep
  // their values. Applied before the unit's next block.
  Result reset();
  // Disconnects the unit (taking it out of any chain) and frees it. Once it
  // returns Ok, the unit's callbacks are not called again (it waits for the
  // mixer to finish the block in progress, unless called from a callback).
  // ErrTimeout: the unit is released, but the mixer did not finish its block
  // within a second, so a callback may still be running; keep what its user
  // data points to.
  Result release();
  Result getType(int* type);
  Result getInfo(char* name, unsigned* version, int* channels);
  Result getNumParameters(int* numParams);
  Result getParameterInfo(int index, ParameterDesc** desc);
  Result setParameterFloat(int index, float value);
  Result setParameterInt(int index, int value);
  Result setParameterBool(int index, bool value);
  Result getParameterFloat(int index, float* value, char* valueStr = nullptr, int valueStrLen = 0);
  Result getParameterInt(int index, int* value, char* valueStr = nullptr, int valueStrLen = 0);
  Result getParameterBool(int index, bool* value, char* valueStr = nullptr, int valueStrLen = 0);
  Result getSystemObject(System** system);

 protected:
  DSP() = default;
  ~DSP() = default;
  DSP(const DSP&) = delete;
  DSP& operator=(const DSP&) = delete;
};

// Connections are not objects of their own here; the type exists for the
// signatures only and no call hands one out.
class DSPConnection {
 protected:
  DSPConnection() = default;
};

// A DSP unit whose processing is `processor`, prepared here once with the
// system's stream format. Starts inactive, like createDSP. ErrFormat when
// the processor cannot run in that format.
Result createDSPFromProcessor(System* system, std::unique_ptr<Processor> processor, DSP** dsp);

}  // namespace qmaudio
