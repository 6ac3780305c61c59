// The VST 2 plug-in binary interface, as hosts and plug-ins on x86-64 Linux
// see it: the exported entry point, the effect record it returns, the
// dispatcher and host-callback opcode numbers we use, and the flag bits.
// Written from the public description of the interface; only what the host
// class and our plug-ins need is declared.
//
// Calling convention: the platform's C convention. All strings are 8-bit,
// NUL-terminated, written by the callee into a buffer of the caller's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::vst {

struct Effect;

// Host callback ("audio master") and plug-in dispatcher share one shape:
// (record, opcode, index, value, pointer, float option) -> result.
using HostCallback = std::intptr_t (*)(Effect* effect, std::int32_t opcode, std::int32_t index,
                                       std::intptr_t value, void* ptr, float opt);
using DispatcherProc = std::intptr_t (*)(Effect* effect, std::int32_t opcode, std::int32_t index,
                                         std::intptr_t value, void* ptr, float opt);
// Planar buffers: inputs[numInputs][frames], outputs[numOutputs][frames].
using ProcessProc = void (*)(Effect* effect, float** inputs, float** outputs, std::int32_t frames);
using ProcessDoubleProc = void (*)(Effect* effect, double** inputs, double** outputs,
                                   std::int32_t frames);
using SetParameterProc = void (*)(Effect* effect, std::int32_t index, float value);
using GetParameterProc = float (*)(Effect* effect, std::int32_t index);

// Entry point exported by a plug-in file; older files export "main".
using EntryProc = Effect* (*)(HostCallback host);
inline constexpr const char* kEntryName = "VSTPluginMain";
inline constexpr const char* kLegacyEntryName = "main";

inline constexpr std::int32_t FourCc(char a, char b, char c, char d) {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(static_cast<unsigned char>(a)) << 24) |
                                   (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 16) |
                                   (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 8) |
                                   static_cast<std::uint32_t>(static_cast<unsigned char>(d)));
}
inline constexpr std::int32_t kEffectMagic = FourCc('V', 's', 't', 'P');

// The effect record. Field order and sizes are the binary contract.
struct Effect {
  std::int32_t magic;                 // kEffectMagic
  DispatcherProc dispatcher;
  ProcessProc processAccumulating;    // old accumulating process; unused
  SetParameterProc setParameter;
  GetParameterProc getParameter;
  std::int32_t numPrograms;
  std::int32_t numParams;
  std::int32_t numInputs;
  std::int32_t numOutputs;
  std::int32_t flags;                 // EffectFlags
  std::intptr_t hostReserved1;        // the host's; zero from the plug-in
  std::intptr_t hostReserved2;        // the host's; zero from the plug-in
  std::int32_t initialDelay;          // latency in frames
  std::int32_t realQualities;         // unused
  std::int32_t offQualities;          // unused
  float ioRatio;                      // unused
  void* object;                       // the plug-in's own instance
  void* user;                         // free for the plug-in's use
  std::int32_t uniqueId;
  std::int32_t version;
  ProcessProc processReplacing;
  ProcessDoubleProc processDoubleReplacing;
  char future[56];
};

static_assert(offsetof(Effect, dispatcher) == 8);
static_assert(offsetof(Effect, numPrograms) == 40);
static_assert(offsetof(Effect, flags) == 56);
static_assert(offsetof(Effect, hostReserved1) == 64);
static_assert(offsetof(Effect, initialDelay) == 80);
static_assert(offsetof(Effect, object) == 96);
static_assert(offsetof(Effect, uniqueId) == 112);
static_assert(offsetof(Effect, processReplacing) == 120);
static_assert(offsetof(Effect, future) == 136);
static_assert(sizeof(Effect) == 192);

enum EffectFlags : std::int32_t {
  kFlagHasEditor = 1 << 0,
  kFlagCanReplacing = 1 << 4,
  kFlagProgramChunks = 1 << 5,
  kFlagIsSynth = 1 << 8,
  kFlagNoSoundInStop = 1 << 9,
  kFlagCanDoubleReplacing = 1 << 12,
};

// Dispatcher opcodes (host -> plug-in).
enum Opcode : std::int32_t {
  kOpOpen = 0,
  kOpClose = 1,               // the plug-in frees itself; the record is gone after it
  kOpSetProgram = 2,
  kOpGetProgram = 3,
  kOpGetParamLabel = 6,       // index; ptr: text (unit, e.g. "dB")
  kOpGetParamDisplay = 7,     // index; ptr: text (value as shown)
  kOpGetParamName = 8,        // index; ptr: text
  kOpSetSampleRate = 10,      // opt: rate
  kOpSetBlockSize = 11,       // value: largest frames per process call
  kOpMainsChanged = 12,       // value: 0 suspend, 1 resume
  kOpGetEffectName = 45,      // ptr: text
  kOpGetVendorString = 47,    // ptr: text
  kOpGetProductString = 48,   // ptr: text
  kOpGetVendorVersion = 49,   // result: version
  kOpCanDo = 51,              // ptr: capability text; result 1 yes, -1 no, 0 unknown
  kOpGetTailSize = 52,
  kOpGetVstVersion = 58,      // result: 2400 for the 2.4 interface
  kOpStartProcess = 71,
  kOpStopProcess = 72,
};

// Host-callback opcodes (plug-in -> host).
enum HostOpcode : std::int32_t {
  kHostAutomate = 0,
  kHostVersion = 1,
  kHostCurrentId = 2,
  kHostIdle = 3,
  kHostGetTime = 7,
  kHostIoChanged = 13,
  kHostGetSampleRate = 16,
  kHostGetBlockSize = 17,
  kHostGetCurrentProcessLevel = 23,
  kHostGetVendorString = 32,
  kHostGetProductString = 33,
  kHostGetVendorVersion = 34,
  kHostCanDo = 37,
  kHostGetLanguage = 38,
  kHostUpdateDisplay = 42,
  kHostBeginEdit = 43,
  kHostEndEdit = 44,
};

inline constexpr std::intptr_t kInterfaceVersion = 2400;

// Text sizes of the interface. Plug-ins often write more than the short
// limits; a host hands out larger buffers and terminates them itself.
inline constexpr std::size_t kMaxParamTextLen = 8;
inline constexpr std::size_t kMaxEffectNameLen = 32;
inline constexpr std::size_t kMaxVendorTextLen = 64;
inline constexpr std::size_t kMaxProductTextLen = 64;

}  // namespace qm::vst
