// The VST proxy (libQuillmereVstProxy.so): its factory, the effect record it
// takes and the interface the engine drives the VST host service through.
//
// The virtual slots below are in their fixed order; both sides are built
// from this header, so the order is the contract. Slot 0 is the destructor
// (the Itanium ABI gives it two vtable entries); the engine never deletes a
// proxy but calls release.
//
// Every control operation is one request to the host service over loopback
// and answers the service's i32 reply: control threads only. ProcAudioBuffer
// is one network round trip: the engine calls it from its exchange worker,
// never from the mixer thread.
#pragma once

#include <cstddef>
#include <cstdint>

// One parameter of an effect: kind 0 bool (low byte), 1 int, 2 float.
struct VstParam {
  std::int32_t index;
  std::int32_t kind;
  union {
    std::uint8_t b;
    std::int32_t i;
    float f;
    std::uint8_t bytes[4];
  } value;
};

// An effect to add: built-in types have an empty name; types 37 and up are
// plug-in files (UTF-8, zero-terminated).
struct VstInfo {
  static constexpr std::size_t kNameBytes = 512;
  static constexpr std::uint32_t kMaxParams = 64;

  std::int32_t type;
  char name[kNameBytes];
  std::uint32_t count;  // at most kMaxParams
  VstParam params[kMaxParams];
};

static_assert(sizeof(VstParam) == 12);
static_assert(sizeof(VstInfo) == 1288);
static_assert(offsetof(VstInfo, type) == 0);
static_assert(offsetof(VstInfo, name) == 4);
static_assert(offsetof(VstInfo, count) == 516);
static_assert(offsetof(VstInfo, params) == 520);
static_assert(offsetof(VstParam, kind) == 4 && offsetof(VstParam, value) == 8);

class IVstProxy {
 public:
  // 0
  virtual ~IVstProxy() = default;
  // 1: which 0 control, 1 audio endpoint; the port's low 16 bits are used.
  // -1 without a connection, for a null ip or port 0; -2 for another which.
  virtual std::int32_t setServer(const char* ip, int port, std::uint32_t which) = 0;
  // 2: -2 for a type of 37 or more without a name, -3 for a count above 64;
  // otherwise cached (replayed after a service restart) and sent.
  virtual std::int32_t addVst(const VstInfo* info) = 0;
  // 3
  virtual std::int32_t removeVst(std::uint32_t type) = 0;
  // 4-6
  virtual std::int32_t enableVst(std::uint32_t type, bool enabled) = 0;
  virtual std::int32_t setParam(std::uint32_t type, std::int32_t index, float value) = 0;
  virtual std::int32_t moveVstToHead(std::int32_t type) = 0;
  // 7: the bytes of a serialised voice record, sent unchanged.
  virtual std::int32_t setVoice(const char* data, int size) = 0;
  // 8
  virtual std::int32_t clearVoice() = 0;
  // 9-10: answered from the proxy's cache; -1 for a type not cached.
  virtual std::int32_t getVstInfo(std::uint32_t type, VstInfo* out) = 0;
  virtual std::int32_t getVstParam(std::uint32_t type, std::int32_t index, float* out) = 0;
  // 11: a ping; false without a connection or control socket.
  virtual bool isAlive() = 0;
  // 12: (re)starts the service and waits for the outcome: 0 launched and
  // connected, -3 connecting timed out, another value another failure.
  virtual std::int32_t start() = 0;
  // 13: closes the sockets and ends the service process.
  virtual std::int32_t stop() = 0;
  // 14: one exchange of `samples` floats. -1 (out untouched) for channels
  // outside 1..8, no samples or a null buffer; -1, -2 or -3 after a failed
  // exchange, with in copied to out and a restart requested.
  virtual std::int32_t ProcAudioBuffer(std::uint32_t channels, int samples, const float* in,
                                       float* out) = 0;
  // 15: the service empties its queues.
  virtual std::int32_t clearBuffers() = 0;
  // 16: deletes this proxy object; the connection and the service stay.
  virtual void release() = 0;
};

// Exported by the proxy library with C linkage; null only when out of memory.
extern "C" IVstProxy* CreateVstProxy();
using CreateVstProxyFn = IVstProxy* (*)();
inline constexpr const char* kCreateVstProxyName = "CreateVstProxy";
