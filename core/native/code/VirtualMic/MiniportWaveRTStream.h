// The capture stream of the virtual microphone. There is no hardware: the
// stream owns the cyclic buffer the audio engine reads, and a 1 ms periodic
// timer plays the device's DMA engine. Each update works out how many bytes
// of audio time have passed (192 per ms at 48 kHz stereo 16-bit), copies
// that many from the driver's ring into the cyclic buffer, fills silence
// where the ring had nothing and advances the position.
//
// A buffer with n notifications is cut into n packets of whole frames. A
// packet is complete once the position has passed its end; the tick that
// finds one or more newly complete packets signals the registered events,
// and GetReadPacket reports the latest of them with the counter value at
// which its first byte was captured. Packets of any length (also not whole
// milliseconds, also shorter than the 1 ms tick) keep their exact times.
//
// Threads:
//  - NotificationTimerTick runs in the timer callback: no allocation, only
//    the stream's spin lock and (inside it) the ring's spin lock.
//  - GetPosition and GetReadPacket take the same spin lock; they may run on
//    the consumer's audio thread.
//  - SetState, buffer allocation, event registration, Init and destruction
//    are control calls. SetState(PAUSE) and KillNotificationTimer wait for a
//    running timer callback: never call them from it.
// Lock order: stream spin lock, then ring lock; gStreamListLock before the
// stream's timer lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Driver.h"

namespace qm::vmic {

class MiniportWaveRT;

class MiniportWaveRTStream final : public IMiniportWaveRTStreamNotification,
                                   public IMiniportWaveRTInputStream,
                                   private RefCount {
 public:
  // Links the stream into gStreamList and counts it in gStreamCount.
  MiniportWaveRTStream();

  NTSTATUS Init(MiniportWaveRT* miniport, IPortWaveRTStream* portStream, std::uint32_t pin, bool capture,
                const KSDATAFORMAT* dataFormat, const GUID& signalProcessingMode);

  NTSTATUS QueryInterface(REFIID iid, void** out) override;
  std::uint32_t AddRef() override { return AddRefImpl(); }
  std::uint32_t Release() override { return ReleaseImpl(); }

  NTSTATUS SetFormat(const KSDATAFORMAT* dataFormat) override;
  NTSTATUS SetState(KSSTATE state) override;
  NTSTATUS GetPosition(KSAUDIO_POSITION* position) override;
  NTSTATUS AllocateAudioBuffer(std::size_t requestedSize, Mdl** audioBufferMdl, std::size_t* actualSize,
                               std::uint32_t* offsetFromFirstPage, MEMORY_CACHING_TYPE* cacheType) override;
  void FreeAudioBuffer(Mdl* audioBufferMdl, std::size_t bufferSize) override;
  void GetHWLatency(KSRTAUDIO_HWLATENCY* latency) override;
  NTSTATUS GetPositionRegister(KSRTAUDIO_HWREGISTER* reg) override;
  NTSTATUS GetClockRegister(KSRTAUDIO_HWREGISTER* reg) override;
  NTSTATUS AllocateBufferWithNotification(std::uint32_t notificationCount, std::size_t requestedSize,
                                          Mdl** audioBufferMdl, std::size_t* actualSize,
                                          std::uint32_t* offsetFromFirstPage,
                                          MEMORY_CACHING_TYPE* cacheType) override;
  void FreeBufferWithNotification(Mdl* audioBufferMdl, std::size_t bufferSize) override;
  NTSTATUS RegisterNotificationEvent(KEvent* notificationEvent) override;
  NTSTATUS UnregisterNotificationEvent(KEvent* notificationEvent) override;
  NTSTATUS GetReadPacket(std::uint32_t* packetNumber, std::uint32_t* flags, std::uint64_t* performanceCounterValue,
                         bool* moreData) override;

  // Deletes the timer (waiting for a running callback); the stream then no
  // longer notifies and its state changes do nothing.
  void KillNotificationTimer();
  // The timer callback's work.
  void NotificationTimerTick() noexcept;

  static MiniportWaveRTStream* FromListEntry(ListEntry* entry) noexcept;

  // Observers for diagnostics and tests.
  std::uint32_t PacketBytes() const noexcept { return m_PacketBytes; }
  std::uint32_t BytesPerSecond() const noexcept { return m_BytesPerSecond; }
  const GUID& SignalProcessingMode() const noexcept { return m_SignalProcessingMode; }
  bool HasTimer();

 private:
  struct EventNode {
    ListEntry link;
    KEvent* event;
  };

  ~MiniportWaveRTStream() override;
  static void TimerNotifyRT(ExTimer* timer, void* context);
  std::uint64_t To100ns(std::uint64_t counter) const noexcept;
  void UpdatePosition(std::uint64_t counter) noexcept;  // m_PositionLock held
  // Counts the packets the position has passed; true when there are new ones.
  bool CompletePackets() noexcept;  // m_PositionLock held
  // When the next packet will be complete, in 100-ns units (0: now).
  std::uint64_t NextPacketTime() const noexcept;  // m_PositionLock held
  NTSTATUS AllocateBuffer(std::size_t requestedSize, Mdl** audioBufferMdl, std::size_t* actualSize);
  void FreeBuffer(Mdl* audioBufferMdl);

  MiniportWaveRT* m_pMiniport = nullptr;         // counted
  IPortWaveRTStream* m_pPortStream = nullptr;    // counted
  std::uint32_t m_Pin = 0;
  bool m_Capture = false;
  bool m_StreamRegistered = false;
  GUID m_SignalProcessingMode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
  std::unique_ptr<std::uint8_t[]> m_pWaveFormat;  // WAVEFORMATEX + cbSize bytes
  std::uint16_t m_BlockAlign = 0;
  std::uint32_t m_BytesPerSecond = 0;
  std::uint8_t* m_pDmaBuffer = nullptr;
  Mdl* m_pDmaMdl = nullptr;
  std::uint32_t m_DmaBufferSize = 0;
  std::uint32_t m_NotificationsPerBuffer = 0;
  std::uint32_t m_PacketBytes = 0;  // m_DmaBufferSize / m_NotificationsPerBuffer, whole frames
  std::atomic<KSSTATE> m_State{KSSTATE_STOP};

  SpinLock m_PositionLock;
  std::uint64_t m_DmaPosition = 0;
  std::uint64_t m_LinearPosition = 0;
  std::uint64_t m_PacketCount = 0;
  std::uint64_t m_LastReportedPacket = ~0ull;  // "no packet reported", as after STOP
  std::uint64_t m_LastUpdateTime = 0;
  std::uint64_t m_TimeCarry = 0;
  std::uint32_t m_ByteCarry = 0;
  // Written under m_PositionLock, read by the tick before it takes the lock.
  std::atomic<std::uint64_t> m_NextNotificationTime{0};
  std::uint64_t m_QpcFrequency = 0;
  ListEntry m_NotificationEvents;

  std::mutex m_TimerLock;  // serialises timer use with its deletion
  ExTimer* m_pTimer = nullptr;
  struct StreamLink {
    ListEntry entry;  // first: a list entry converts to its link
    MiniportWaveRTStream* owner;
  } m_StreamLink{{}, this};
};

}  // namespace qm::vmic
