// libQuillmereVstProxy.so's export: CreateVstProxy and the proxy objects, thin
// handles onto the process-wide VstServiceConnection.
#include "VstServiceConnection.h"
#include "VstWire.h"

#include "interfaces/VstProxy.h"

#include <cstring>
#include <new>

namespace qm::vstproxy {
namespace {

// Handles share one connection, and with it the effect cache, endpoints and service, all of which
// outlive release(). When the connection could not be created c_ is null and the calls report
// failure: -1, or false from isAlive.
class VstProxy final : public IVstProxy {
 public:
  explicit VstProxy(VstServiceConnection* connection) : c_(connection) {}

  std::int32_t setServer(const char* ip, int port, std::uint32_t which) override {
    // Only the low 16 bits count: 65536 is refused as port 0, and 70000 becomes 4464. The new
    // endpoint is used from the next start or reconnect on; an open connection stays.
    if (!c_ || !ip || (port & 0xFFFF) == 0) return -1;
    if (which > 1) return -2;
    c_->SetEndpoint(which, ip, static_cast<std::uint16_t>(port & 0xFFFF));
    return 0;
  }

  std::int32_t addVst(const VstInfo* info) override {
    if (!c_ || !info) return -1;
    const std::size_t name_bytes = strnlen(info->name, sizeof info->name);
    // The unsigned cast turns a negative type into a large one, so types outside 0 to 36 need a
    // name.
    if (static_cast<std::uint32_t>(info->type) >= 37 && name_bytes == 0) return -2;
    if (info->count > VstInfo::kMaxParams) return -3;
    EffectCacheEntry entry;
    entry.type = static_cast<std::uint32_t>(info->type);
    entry.name.assign(info->name, name_bytes);
    entry.enabled = true;
    entry.params.assign(info->params, info->params + info->count);
    // The value is returned even when nothing was delivered: the effect is in the cache by then
    // and is sent again at the next start.
    return c_->AddVst(entry).value;
  }

  std::int32_t removeVst(std::uint32_t type) override { return c_ ? c_->RemoveVst(type).value : -1; }
  std::int32_t enableVst(std::uint32_t type, bool enabled) override {
    return c_ ? c_->EnableVst(type, enabled).value : -1;
  }
  std::int32_t setParam(std::uint32_t type, std::int32_t index, float value) override {
    return c_ ? c_->SetParam(type, index, value).value : -1;
  }

  // Not cached: -1 when nothing reached the service, so the caller sends
  // again once the service is back.
  std::int32_t moveVstToHead(std::int32_t type) override {
    if (!c_) return -1;
    const auto payload = EncodeType(static_cast<std::uint32_t>(type));
    return Delivered(c_->SendCommand(VST_PT_MOVE_TO_HEAD, payload.data(), 4));
  }
  std::int32_t setVoice(const char* data, int size) override {
    if (!c_ || size < 0) return -1;
    return Delivered(c_->SendCommand(VST_PT_SET_VOICE, data, static_cast<std::uint32_t>(size)));
  }
  std::int32_t clearVoice() override { return c_ ? Delivered(c_->SendCommand(VST_PT_CLEAR_VOICE, nullptr, 0)) : -1; }
  std::int32_t clearBuffers() override {
    return c_ ? Delivered(c_->SendCommand(VST_PT_CLEAR_BUFFERS, nullptr, 0)) : -1;
  }

  std::int32_t getVstInfo(std::uint32_t type, VstInfo* out) override {
    if (!c_ || !out) return -1;
    return c_->GetVstInfo(type, out) ? 0 : -1;
  }
  std::int32_t getVstParam(std::uint32_t type, std::int32_t index, float* out) override {
    if (!c_ || !out) return -1;
    return c_->GetVstParam(type, index, out) ? 0 : -1;
  }

  bool isAlive() override { return c_ && c_->IsAlive(); }
  std::int32_t start() override { return c_ ? c_->StartAndWait() : -1; }
  std::int32_t stop() override {
    if (!c_) return -1;
    c_->Stop();
    return 0;
  }

  std::int32_t ProcAudioBuffer(std::uint32_t channels, int samples, const float* in, float* out) override {
    // channels is only checked for its range. samples counts the floats of the whole buffer and is
    // not multiplied by channels. A refused call leaves out untouched.
    if (!c_ || !in || !out || samples <= 0 || channels < 1 || channels > 8) return -1;
    // The wire's byte count is 32-bit.
    if (static_cast<std::uint64_t>(samples) * sizeof(float) > 0xFFFFFFFFull) return -1;
    return c_->ProcessAudio(static_cast<std::size_t>(samples), in, out);
  }

  void release() override { delete this; }

 private:
  // Keeps a command that never arrived apart from the service's own answer.
  static std::int32_t Delivered(const CtrlReply& r) { return r.delivered ? r.value : -1; }

  VstServiceConnection* c_;
};

}  // namespace
}  // namespace qm::vstproxy

// Returns null when the handle cannot be allocated. The caller gives the handle back through
// release(), which deletes it.
extern "C" __attribute__((visibility("default"))) IVstProxy* CreateVstProxy() {
  return new (std::nothrow) qm::vstproxy::VstProxy(qm::vstproxy::VstServiceConnection::Instance());
}
