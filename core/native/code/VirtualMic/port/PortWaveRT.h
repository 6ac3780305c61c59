// The WaveRT port of a wave filter and the pin instances that the audio
// engine side opens on it. The port initialises its miniport, hands out the
// filter descriptor, runs filter property requests through the descriptor's
// automation table and opens pins: it checks the pin-creation request the
// way the kernel-streaming layer would (pin id, format and attribute sizes),
// asks the miniport for a stream and owns the stream's cyclic buffer memory.
//
// A WaveRTPin is driven the way the operating system's audio engine drives a
// WaveRT pin: allocate the buffer (with or without notifications), register
// notification events, move through the states, read positions and packets,
// read the buffer. All of its calls are control-thread calls; GetPosition,
// GetReadPacket and reading the buffer may run on the consumer's audio
// thread (they take only the stream's spin lock).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "PortCls.h"

namespace qm::vmic::port {

class WaveRTPin;

class PortWaveRT final : public IPortWaveRT, private RefCount {
 public:
  PortWaveRT() = default;

  NTSTATUS QueryInterface(REFIID iid, void** out) override;
  std::uint32_t AddRef() override { return AddRefImpl(); }
  std::uint32_t Release() override { return ReleaseImpl(); }
  NTSTATUS Init(DeviceObject* deviceObject, Irp* irp, IUnknown* unknownMiniport, IUnknown* unknownAdapter,
                ResourceList* resourceList) override;

  const PCFILTER_DESCRIPTOR* FilterDescriptor() const noexcept override { return descriptor_; }
  IMiniportWaveRT* Miniport() const noexcept { return miniport_; }

  // Opens pin `pinId` with the data format in `format`: formatBytes bytes
  // holding the KSDATAFORMAT, its format-specific part and, when its flags
  // carry KSDATAFORMAT_ATTRIBUTES, the attribute list at the next 8-byte
  // boundary. The miniport's status is returned.
  NTSTATUS OpenPin(std::uint32_t pinId, const void* format, std::size_t formatBytes,
                   std::unique_ptr<WaveRTPin>* pin);

  // A property request on the filter itself. `instance` is what follows the
  // KSPROPERTY header; *valueSize is in/out. STATUS_NOT_FOUND when the filter
  // has no handler for the property and verb.
  NTSTATUS FilterProperty(const KSPROPERTY& property, void* instance, std::uint32_t instanceSize, void* value,
                          std::uint32_t* valueSize);

 private:
  ~PortWaveRT() override;

  IMiniportWaveRT* miniport_ = nullptr;  // counted
  const PCFILTER_DESCRIPTOR* descriptor_ = nullptr;
};

class WaveRTPin {
 public:
  ~WaveRTPin();
  WaveRTPin(const WaveRTPin&) = delete;
  WaveRTPin& operator=(const WaveRTPin&) = delete;

  // notificationCount 0 allocates a buffer without notifications.
  NTSTATUS AllocateBuffer(std::size_t requestedSize, std::uint32_t notificationCount);
  void FreeBuffer();
  NTSTATUS RegisterNotificationEvent(KEvent* event);
  NTSTATUS UnregisterNotificationEvent(KEvent* event);
  // Moves to `target` through the states in between (as the streaming layer
  // does); stops at the first failure.
  NTSTATUS SetState(KSSTATE target);
  NTSTATUS GetPosition(KSAUDIO_POSITION* position);
  NTSTATUS GetReadPacket(std::uint32_t* packetNumber, std::uint32_t* flags, std::uint64_t* performanceCounter,
                         bool* moreData);

  const std::uint8_t* Buffer() const noexcept { return buffer_; }
  std::size_t BufferSize() const noexcept { return bufferSize_; }
  std::uint32_t NotificationCount() const noexcept { return notifications_; }
  KSSTATE State() const noexcept { return state_; }
  IMiniportWaveRTStream* Stream() const noexcept { return stream_; }

 private:
  friend class PortWaveRT;
  WaveRTPin() = default;

  PortWaveRT* port_ = nullptr;                                 // counted
  IPortWaveRTStream* portStream_ = nullptr;                    // counted
  IMiniportWaveRTStream* stream_ = nullptr;                    // counted
  IMiniportWaveRTStreamNotification* notification_ = nullptr;  // counted, may be null
  IMiniportWaveRTInputStream* input_ = nullptr;                // counted, may be null
  std::vector<std::uint64_t> format_;                          // aligned copy of the creation format
  Mdl* mdl_ = nullptr;
  std::uint8_t* buffer_ = nullptr;
  std::size_t bufferSize_ = 0;
  std::uint32_t notifications_ = 0;
  bool withNotification_ = false;
  KSSTATE state_ = KSSTATE_STOP;
  std::vector<KEvent*> events_;
};

}  // namespace qm::vmic::port
