/*
 * Turns elapsed clock time into captured audio: each update converts the time since the last one
 * into bytes, moves them from the global ring into the cyclic buffer and advances the position.
 * Init stores the format and creates the timer, a buffer allocation sets the packet size and sizes
 * the ring, and SetState(RUN) takes the time base and starts ticking. From then on the tick,
 * GetPosition and the change to PAUSE all go through UpdatePosition, while the tick and PAUSE also
 * count finished packets for GetReadPacket. Buffer, position and event list are shared under
 * m_PositionLock, and m_TimerLock guards the timer.
 */
#include "MiniportWaveRTStream.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "MiniportWaveRT.h"
#include "RingBuffer.h"

namespace qm::vmic {
namespace {

constexpr std::uint64_t k100nsPerSecond = 10000000ull;
constexpr std::uint64_t k100nsPerMs = 10000ull;
constexpr std::size_t kRingBuffersPerCyclicBuffer = 20;

// The 128-bit product matters for counters: at 10 MHz, counter * 10000000 would overflow 64 bits
// after about 51 hours. A zero divisor gives 0, which is what To100ns returns until the first RUN
// has filled m_QpcFrequency.
std::uint64_t MulDiv(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept {
  return c ? static_cast<std::uint64_t>(static_cast<unsigned __int128>(a) * b / c) : 0;
}

}  // namespace

// The stream can be found through gStreamList from here on, before Init has run, so code walking
// that list may meet one without a timer, format or miniport.
MiniportWaveRTStream::MiniportWaveRTStream() {
  InitializeListHead(&m_NotificationEvents);
  InitializeListHead(&m_StreamLink.entry);
  {
    std::lock_guard<FastMutex> lock(gStreamListLock);
    InsertTailList(&gStreamList, &m_StreamLink.entry);
  }
  gStreamCount.fetch_add(1);
}

MiniportWaveRTStream::~MiniportWaveRTStream() {
  DbgPrint("%s:%d\n", "MiniportWaveRTStream::~MiniportWaveRTStream", __LINE__);
  // Only a stream that StreamCreated accepted is reported closed, and this must come before the
  // miniport reference is given up.
  if (m_StreamRegistered && m_pMiniport) m_pMiniport->StreamClosed(m_Pin, this);
  SafeRelease(m_pMiniport);
  m_pWaveFormat.reset();
  // The timer holds a plain pointer to this object, so it has to be gone before the buffer and the
  // event nodes its callback uses are freed.
  KillNotificationTimer();
  {
    std::lock_guard<FastMutex> lock(gStreamListLock);
    RemoveEntryList(&m_StreamLink.entry);
  }
  gStreamCount.fetch_sub(1);
  if (m_pDmaMdl) FreeBuffer(m_pDmaMdl);
  while (!IsListEmpty(&m_NotificationEvents)) {
    ListEntry* e = m_NotificationEvents.Flink;
    RemoveEntryList(e);
    delete reinterpret_cast<EventNode*>(e);
  }
  // Released last because FreeBuffer needs the port stream to unmap and free the pages.
  SafeRelease(m_pPortStream);
  DbgPrint("%s:%d\n", "MiniportWaveRTStream::~MiniportWaveRTStream", __LINE__);
}

// The entry must be the one inside a StreamLink. The list head has no owner behind it, so a walk
// has to stop before converting it.
MiniportWaveRTStream* MiniportWaveRTStream::FromListEntry(ListEntry* entry) noexcept {
  return reinterpret_cast<StreamLink*>(entry)->owner;
}

NTSTATUS MiniportWaveRTStream::QueryInterface(REFIID iid, void** out) {
  if (!out) return STATUS_INVALID_PARAMETER;
  // All three ids go through the same base cast, so a caller comparing IUnknown pointers gets one
  // identity for the object. The reference added here belongs to the caller.
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniportWaveRTStream) ||
      IsEqualGUID(iid, IID_IMiniportWaveRTStreamNotification)) {
    *out = static_cast<IMiniportWaveRTStreamNotification*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  // m_Capture is false until Init sets it, so the input interface is refused before that and for a
  // stream that does not capture.
  if (m_Capture && IsEqualGUID(iid, IID_IMiniportWaveRTInputStream)) {
    *out = static_cast<IMiniportWaveRTInputStream*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *out = nullptr;
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS MiniportWaveRTStream::Init(MiniportWaveRT* miniport, IPortWaveRTStream* portStream, std::uint32_t pin,
                                    bool capture, const KSDATAFORMAT* dataFormat, const GUID& signalProcessingMode) {
  DbgPrint("%s:%d\n", "MiniportWaveRTStream::Init", __LINE__);
  if (!miniport || !dataFormat) return STATUS_INVALID_PARAMETER;

  // The WAVEFORMATEX of the data format, with all of its extension inside it.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(dataFormat);
  const bool isWave = IsEqualGUID(dataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
                      IsEqualGUID(dataFormat->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
                      dataFormat->FormatSize >= kFormatWithWaveFormatExSize;
  DbgPrint("%s:%d waveFmtEx:%p\n", "MiniportWaveRTStream::Init", __LINE__,
           isWave ? static_cast<const void*>(bytes + sizeof(KSDATAFORMAT)) : nullptr);
  if (!isWave) return STATUS_UNSUCCESSFUL;
  WAVEFORMATEX wfx;
  std::memcpy(&wfx, bytes + sizeof(KSDATAFORMAT), sizeof wfx);
  // cbSize is the format's own claim about its extension, so it is checked against FormatSize
  // before formatBytes sets the length of the allocation and copy below.
  const std::size_t formatBytes = sizeof(WAVEFORMATEX) + wfx.cbSize;
  if (formatBytes > dataFormat->FormatSize - sizeof(KSDATAFORMAT)) return STATUS_INVALID_PARAMETER;

  // Bytes per second from rate and frame size (both checked against the
  // pin's format), not from the format's own average, which is not checked.
  m_BytesPerSecond = wfx.nSamplesPerSec * wfx.nBlockAlign;
  m_BlockAlign = wfx.nBlockAlign;
  m_Capture = capture;
  m_Pin = pin;
  m_pPortStream = portStream;
  // The references are taken before the steps that can fail. An early return below needs no
  // cleanup, since the destructor releases whatever was set.
  if (m_pPortStream) m_pPortStream->AddRef();
  m_pMiniport = miniport;
  m_pMiniport->AddRef();
  m_SignalProcessingMode = signalProcessingMode;

  // The timer is only created here; SetState(RUN) starts it. Its context is this object without a
  // counted reference, so the destructor has to delete it.
  m_pTimer = ExAllocateTimer(TimerNotifyRT, this, EX_TIMER_HIGH_RESOLUTION);
  DbgPrint("%s:%d timer:%p\n", "MiniportWaveRTStream::Init", __LINE__, static_cast<void*>(m_pTimer));
  if (!m_pTimer) return STATUS_INSUFFICIENT_RESOURCES;

  m_pWaveFormat.reset(new (std::nothrow) std::uint8_t[formatBytes]);
  DbgPrint("%s:%d waveFmt:%p\n", "MiniportWaveRTStream::Init", __LINE__, static_cast<void*>(m_pWaveFormat.get()));
  if (!m_pWaveFormat) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(m_pWaveFormat.get(), bytes + sizeof(KSDATAFORMAT), formatBytes);

  // Registration comes last, when the stream is fully set up. If it is refused, m_StreamRegistered
  // stays false and the destructor skips StreamClosed.
  NTSTATUS status = m_pMiniport->StreamCreated(m_Pin, this);
  if (NT_SUCCESS(status)) m_StreamRegistered = true;
  DbgPrint("%s:%d status:%x\n", "MiniportWaveRTStream::Init", __LINE__, static_cast<unsigned>(status));
  return status;
}

std::uint64_t MiniportWaveRTStream::To100ns(std::uint64_t counter) const noexcept {
  return MulDiv(counter, k100nsPerSecond, m_QpcFrequency);
}

bool MiniportWaveRTStream::HasTimer() {
  std::lock_guard<std::mutex> lock(m_TimerLock);
  return m_pTimer != nullptr;
}

// Can be called more than once: the first call clears m_pTimer, and later ones return at once.
void MiniportWaveRTStream::KillNotificationTimer() {
  std::lock_guard<std::mutex> lock(m_TimerLock);
  if (!m_pTimer) return;
  DbgPrint("%s:%d %p\n", "MiniportWaveRTStream::KillNotificationTimer", __LINE__, static_cast<void*>(m_pTimer));
  // Cancels the timer and waits for a running callback. Waiting with m_TimerLock held cannot
  // deadlock, because the callback takes only the position lock and the ring's lock.
  ExDeleteTimer(m_pTimer, true, true);
  m_pTimer = nullptr;
  KeFlushQueuedDpcs();
}

// ---- buffers -------------------------------------------------------------

NTSTATUS MiniportWaveRTStream::AllocateBuffer(std::size_t requestedSize, Mdl** audioBufferMdl,
                                              std::size_t* actualSize) {
  // Rounds down to whole frames: 3842 bytes with 4-byte frames become 3840. Both callers have
  // already refused a zero m_BlockAlign, which would divide by zero here.
  const std::size_t size = requestedSize - requestedSize % m_BlockAlign;
  // The size is kept in the 32-bit m_DmaBufferSize, so a larger one is refused rather than cut.
  if (size > 0xFFFFFFFFu || !m_pPortStream) return STATUS_UNSUCCESSFUL;
  Mdl* mdl = m_pPortStream->AllocatePagesForMdl(0x00000000FFFFFFFFull, size);
  if (!mdl) return STATUS_UNSUCCESSFUL;
  void* buffer = m_pPortStream->MapAllocatedPages(mdl, MmCached);
  if (!buffer) {
    m_pPortStream->FreePagesFromMdl(mdl);
    return STATUS_UNSUCCESSFUL;
  }
  // Allocation and mapping are done before the spin lock is taken. Pointer and size then change
  // together, so an update never pairs the new buffer with an old size.
  SpinLockGuard guard(m_PositionLock);
  m_pDmaMdl = mdl;
  m_pDmaBuffer = static_cast<std::uint8_t*>(buffer);
  m_DmaBufferSize = static_cast<std::uint32_t>(size);
  *audioBufferMdl = mdl;
  *actualSize = size;
  return STATUS_SUCCESS;
}

void MiniportWaveRTStream::FreeBuffer(Mdl* audioBufferMdl) {
  if (audioBufferMdl && m_pPortStream) {
    // The mapping has to go before the pages behind it are freed.
    if (audioBufferMdl->MappedSystemVa) m_pPortStream->UnmapAllocatedPages(audioBufferMdl->MappedSystemVa, audioBufferMdl);
    m_pPortStream->FreePagesFromMdl(audioBufferMdl);
  }
  SpinLockGuard guard(m_PositionLock);
  if (audioBufferMdl == m_pDmaMdl) {
    m_pDmaMdl = nullptr;
    m_pDmaBuffer = nullptr;
  }
  // With a zero size UpdatePosition keeps the DMA position at 0, and with zero packet bytes
  // CompletePackets and NextPacketTime report no packets.
  m_DmaBufferSize = 0;
  m_NotificationsPerBuffer = 0;
  m_PacketBytes = 0;
}

// The outputs are written only on success. Example with 4-byte frames: 3844 bytes and 2
// notifications give 1922 bytes each, rounded down to packets of 1920, so *actualSize is 3840.
NTSTATUS MiniportWaveRTStream::AllocateBufferWithNotification(std::uint32_t notificationCount,
                                                              std::size_t requestedSize, Mdl** audioBufferMdl,
                                                              std::size_t* actualSize,
                                                              std::uint32_t* offsetFromFirstPage,
                                                              MEMORY_CACHING_TYPE* cacheType) {
  if (!audioBufferMdl || !actualSize || !offsetFromFirstPage || !cacheType) return STATUS_INVALID_PARAMETER;
  if (requestedSize == 0 || requestedSize < m_BlockAlign || m_BlockAlign == 0) return STATUS_UNSUCCESSFUL;
  if (notificationCount == 0 || requestedSize % notificationCount != 0) return STATUS_INVALID_PARAMETER;
  // One buffer at a time: the old one must be freed first, or its only record in m_pDmaMdl would
  // be overwritten.
  if (m_pDmaMdl) return STATUS_UNSUCCESSFUL;
  // Every packet holds whole frames, and the packets fill the buffer exactly.
  const std::uint64_t packetBytes = requestedSize / notificationCount / m_BlockAlign * m_BlockAlign;
  // Reached when a packet's share is less than one frame: 8 bytes in 4 packets is 2 bytes each,
  // which rounds down to 0 with 4-byte frames.
  if (packetBytes == 0) return STATUS_UNSUCCESSFUL;

  Mdl* mdl = nullptr;
  std::size_t size = 0;
  NTSTATUS status = AllocateBuffer(packetBytes * notificationCount, &mdl, &size);
  if (!NT_SUCCESS(status)) return status;
  {
    SpinLockGuard guard(m_PositionLock);
    m_NotificationsPerBuffer = notificationCount;
    m_PacketBytes = static_cast<std::uint32_t>(packetBytes);
  }

  RingBuffer* ring = gRingBuffer.load(std::memory_order_acquire);
  if (ring) {
    const std::uint64_t needed = static_cast<std::uint64_t>(size) * kRingBuffersPerCyclicBuffer;
    // The ring only grows here. A 3840-byte buffer needs 3840 * 20 = 76800 bytes, or 400 ms at 192
    // bytes per ms; a ring that is already larger keeps its storage.
    if (ring->GetSize() < needed) {
      status = ring->Init(needed, m_BlockAlign);
      if (!NT_SUCCESS(status)) {
        // Gives the buffer back so that a later attempt is not refused because m_pDmaMdl is still
        // set.
        FreeBuffer(mdl);
        return status;
      }
    }
    // Drops audio queued earlier, which would otherwise be the first thing the new buffer
    // receives.
    ring->Clear();
  }
  *audioBufferMdl = mdl;
  *actualSize = size;
  *offsetFromFirstPage = 0;
  *cacheType = MmCached;
  return STATUS_SUCCESS;
}

// Without packets RUN does not start the timer, so the position and the audio copy advance only
// when GetPosition is called or the stream pauses. The ring is neither resized nor cleared here.
NTSTATUS MiniportWaveRTStream::AllocateAudioBuffer(std::size_t requestedSize, Mdl** audioBufferMdl,
                                                   std::size_t* actualSize, std::uint32_t* offsetFromFirstPage,
                                                   MEMORY_CACHING_TYPE* cacheType) {
  if (!audioBufferMdl || !actualSize || !offsetFromFirstPage || !cacheType) return STATUS_INVALID_PARAMETER;
  if (requestedSize == 0 || requestedSize < m_BlockAlign || m_BlockAlign == 0) return STATUS_UNSUCCESSFUL;
  if (m_pDmaMdl) return STATUS_UNSUCCESSFUL;
  Mdl* mdl = nullptr;
  std::size_t size = 0;
  NTSTATUS status = AllocateBuffer(requestedSize, &mdl, &size);
  if (!NT_SUCCESS(status)) return status;
  {
    SpinLockGuard guard(m_PositionLock);
    m_NotificationsPerBuffer = 0;
    m_PacketBytes = 0;
  }
  *audioBufferMdl = mdl;
  *actualSize = size;
  *offsetFromFirstPage = 0;
  *cacheType = MmCached;
  return STATUS_SUCCESS;
}

void MiniportWaveRTStream::FreeAudioBuffer(Mdl* audioBufferMdl, std::size_t /*bufferSize*/) {
  FreeBuffer(audioBufferMdl);
}

void MiniportWaveRTStream::FreeBufferWithNotification(Mdl* audioBufferMdl, std::size_t /*bufferSize*/) {
  FreeBuffer(audioBufferMdl);
}

// ---- fixed answers -------------------------------------------------------

NTSTATUS MiniportWaveRTStream::SetFormat(const KSDATAFORMAT* /*dataFormat*/) { return STATUS_NOT_SUPPORTED; }

void MiniportWaveRTStream::GetHWLatency(KSRTAUDIO_HWLATENCY* latency) {
  if (!latency) return;
  latency->FifoSize = 0;
  latency->ChipsetDelay = 0;
  latency->CodecDelay = 0;
}

NTSTATUS MiniportWaveRTStream::GetPositionRegister(KSRTAUDIO_HWREGISTER* /*reg*/) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS MiniportWaveRTStream::GetClockRegister(KSRTAUDIO_HWREGISTER* /*reg*/) { return STATUS_NOT_IMPLEMENTED; }

// ---- events --------------------------------------------------------------

NTSTATUS MiniportWaveRTStream::RegisterNotificationEvent(KEvent* notificationEvent) {
  // Allocated before the spin lock is taken, since the tick contends for that lock, and deleted
  // after it if the event is already registered.
  auto* node = new (std::nothrow) EventNode{{}, notificationEvent};
  if (!node) return STATUS_INSUFFICIENT_RESOURCES;
  bool duplicate = false;
  {
    SpinLockGuard guard(m_PositionLock);
    for (ListEntry* e = m_NotificationEvents.Flink; e != &m_NotificationEvents; e = e->Flink) {
      if (reinterpret_cast<EventNode*>(e)->event == notificationEvent) duplicate = true;
    }
    if (!duplicate) InsertTailList(&m_NotificationEvents, &node->link);
  }
  if (duplicate) {
    delete node;
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS MiniportWaveRTStream::UnregisterNotificationEvent(KEvent* notificationEvent) {
  EventNode* found = nullptr;
  {
    // Once the node is unlinked under the lock, no tick can signal the event any more, so the
    // caller may dispose of it after the return.
    SpinLockGuard guard(m_PositionLock);
    for (ListEntry* e = m_NotificationEvents.Flink; e != &m_NotificationEvents; e = e->Flink) {
      auto* node = reinterpret_cast<EventNode*>(e);
      if (node->event == notificationEvent) {
        RemoveEntryList(e);
        found = node;
        break;
      }
    }
  }
  if (!found) return STATUS_NOT_FOUND;
  delete found;
  return STATUS_SUCCESS;
}

// ---- state and position --------------------------------------------------

NTSTATUS MiniportWaveRTStream::SetState(KSSTATE state) {
  // Held for the whole change so that KillNotificationTimer cannot delete the timer between the
  // test below and its use.
  std::lock_guard<std::mutex> timerLock(m_TimerLock);
  if (!m_pTimer || !m_pMiniport || !m_pMiniport->GetAdapterCommon()) return STATUS_SUCCESS;

  const KSSTATE recorded = m_State.load();
  switch (state) {
    case KSSTATE_STOP: {
      {
        SpinLockGuard guard(m_PositionLock);
        m_PacketCount = 0;
        m_DmaPosition = 0;
        m_LinearPosition = 0;
        // Equals m_PacketCount - 1 when the count is 0, so GetReadPacket answers "not ready" until
        // a first packet completes.
        m_LastReportedPacket = ~0ull;
      }
      if (RingBuffer* ring = gRingBuffer.load(std::memory_order_acquire)) ring->Clear();
      break;
    }
    case KSSTATE_ACQUIRE:
      break;
    case KSSTATE_PAUSE: {
      if (recorded == KSSTATE_RUN && m_NotificationsPerBuffer > 0) {
        // Done before the position lock is taken: the flush waits for a running tick, and that
        // tick may itself be waiting for the lock.
        ExCancelTimer(m_pTimer);
        KeFlushQueuedDpcs();
      }
      // Leaving RUN: the position catches up with the clock, and the packets
      // it completed can be read while paused (no event is set for them).
      SpinLockGuard guard(m_PositionLock);
      // Only a running stream catches up. When coming from another state, m_LastUpdateTime is old
      // and the idle time would be counted as captured audio.
      if (m_State.load() == KSSTATE_RUN) {
        UpdatePosition(KeQueryPerformanceCounter(nullptr));
        CompletePackets();
      }
      break;
    }
    case KSSTATE_RUN: {
      {
        SpinLockGuard guard(m_PositionLock);
        // This call also fills m_QpcFrequency, which To100ns divides by, so it must precede the
        // conversion.
        const std::uint64_t counter = KeQueryPerformanceCounter(&m_QpcFrequency);
        // Restarts the time base at now, so time spent stopped or paused adds no bytes.
        m_LastUpdateTime = To100ns(counter);
        m_NextNotificationTime.store(NextPacketTime(), std::memory_order_relaxed);
      }
      // Both values are in 100-ns units: a negative due time is relative, so the first tick comes
      // after 1 ms and then one every 1 ms.
      if (m_NotificationsPerBuffer > 0) ExSetTimer(m_pTimer, -10000, 10000);
      break;
    }
  }
  // Stored last, because the PAUSE case needs to see RUN here while it catches up.
  m_State.store(state);
  return STATUS_SUCCESS;
}

void MiniportWaveRTStream::UpdatePosition(std::uint64_t counter) noexcept {
  const std::uint64_t now = To100ns(counter);
  // 64-bit throughout: the elapsed time and byte count stay exact however
  // long the position was not updated.
  const std::uint64_t elapsed = m_TimeCarry + now - m_LastUpdateTime;
  // Only whole milliseconds turn into bytes, and both remainders are carried. An elapsed 2.5 ms
  // counts 2 ms and carries 5000 units. At 176400 bytes per second, successive milliseconds give
  // 176, 176 and 177 bytes, so the fractions are not lost.
  const std::uint64_t ms = elapsed / k100nsPerMs;
  m_TimeCarry = elapsed % k100nsPerMs;
  const std::uint64_t total = m_ByteCarry + ms * m_BytesPerSecond;
  const std::uint64_t bytes = total / 1000;
  m_ByteCarry = static_cast<std::uint32_t>(total % 1000);

  const std::uint64_t size = m_DmaBufferSize;
  if (m_Capture && m_pDmaBuffer && size) {
    RingBuffer* ring = gRingBuffer.load(std::memory_order_acquire);
    std::uint64_t offset = m_LinearPosition % size;
    std::uint64_t left = bytes;
    // Splits the copy at the buffer's end. With a size of 3840, an offset of 3744 and 192 bytes
    // due, it writes 96 bytes at the end and 96 at the start.
    while (left) {
      const std::uint64_t piece = std::min(left, size - offset);
      std::uint64_t got = 0;
      if (ring) ring->Get(m_pDmaBuffer + offset, piece, &got);
      // got stays 0 without a ring or when Get fails. The rest of the piece is silenced so that
      // the reader does not hear the previous lap again.
      if (got < piece) std::memset(m_pDmaBuffer + offset + got, 0, piece - got);
      left -= piece;
      offset = (offset + piece) % size;
    }
  }
  m_LinearPosition += bytes;
  m_DmaPosition = size ? (m_DmaPosition + bytes) % size : 0;
  m_LastUpdateTime = now;
  m_NextNotificationTime.store(NextPacketTime(), std::memory_order_relaxed);
}

// Several packets passed at once count together and give a single true: position 4032 with
// 1920-byte packets is 2 complete packets, whether the count was 0 or 1.
bool MiniportWaveRTStream::CompletePackets() noexcept {
  if (m_PacketBytes == 0) return false;
  const std::uint64_t complete = m_LinearPosition / m_PacketBytes;
  if (complete <= m_PacketCount) return false;
  m_PacketCount = complete;
  m_NextNotificationTime.store(NextPacketTime(), std::memory_order_relaxed);
  return true;
}

std::uint64_t MiniportWaveRTStream::NextPacketTime() const noexcept {
  // The largest value is a time the clock will not reach, so ticks return early when there are no
  // packets.
  if (m_PacketBytes == 0 || m_BytesPerSecond == 0) return ~0ull;
  const std::uint64_t end = (m_PacketCount + 1) * m_PacketBytes;
  // Happens when an update has passed the packet's end but CompletePackets has not run, as after
  // GetPosition. Zero makes the next tick go on and signal it.
  if (m_LinearPosition >= end) return 0;
  // The position moves in whole milliseconds counted from the last update
  // less its carry: k more of them add (m_ByteCarry + k * m_BytesPerSecond)
  // / 1000 bytes.
  const std::uint64_t needed = (end - m_LinearPosition) * 1000 - m_ByteCarry;
  // Rounds up to the first millisecond that reaches the end. At 192000 bytes per second, 1000
  // missing bytes take 5.2 ms, so the answer is 6.
  const std::uint64_t ms = (needed + m_BytesPerSecond - 1) / m_BytesPerSecond;
  return m_LastUpdateTime - m_TimeCarry + ms * k100nsPerMs;
}

void MiniportWaveRTStream::TimerNotifyRT(ExTimer* /*timer*/, void* context) {
  static_cast<MiniportWaveRTStream*>(context)->NotificationTimerTick();
}

void MiniportWaveRTStream::NotificationTimerTick() noexcept {
  const std::uint64_t counter = KeQueryPerformanceCounter(nullptr);
  // Cheap exit without the lock: with 10 ms packets about nine ticks in ten end here. The value is
  // only a hint, and CompletePackets decides under the lock.
  if (To100ns(counter) < m_NextNotificationTime.load(std::memory_order_relaxed)) return;

  SpinLockGuard guard(m_PositionLock);
  UpdatePosition(counter);
  // CompletePackets stands first so that packets are counted even when the state is not RUN and no
  // event is set.
  if (CompletePackets() && m_State.load(std::memory_order_relaxed) == KSSTATE_RUN) {
    for (ListEntry* e = m_NotificationEvents.Flink; e != &m_NotificationEvents; e = e->Flink) {
      KeSetEvent(reinterpret_cast<EventNode*>(e)->event, 0, false);
    }
  }
}

NTSTATUS MiniportWaveRTStream::GetPosition(KSAUDIO_POSITION* position) {
  if (!position) return STATUS_INVALID_PARAMETER;
  SpinLockGuard guard(m_PositionLock);
  // The update also copies the audio due, so the buffer is filled up to the offset returned.
  // Outside RUN the position stands still.
  if (m_State.load() == KSSTATE_RUN) UpdatePosition(KeQueryPerformanceCounter(nullptr));
  position->PlayOffset = m_DmaPosition;
  position->WriteOffset = m_DmaPosition;
  return STATUS_SUCCESS;
}

NTSTATUS MiniportWaveRTStream::GetReadPacket(std::uint32_t* packetNumber, std::uint32_t* flags,
                                             std::uint64_t* performanceCounterValue, bool* moreData) {
  if (m_NotificationsPerBuffer == 0) return STATUS_NOT_SUPPORTED;
  if (flags) *flags = 0;
  // Relies on the order STOP, ACQUIRE, PAUSE, RUN: packets can be read while paused as well as
  // running.
  if (m_State.load() < KSSTATE_PAUSE) return STATUS_INVALID_DEVICE_STATE;

  SpinLockGuard guard(m_PositionLock);
  const std::uint64_t packet = m_PacketCount - 1;  // all ones before the first notification
  // Compared in 32 bits, the width in which callers receive the packet number. A packet is
  // reported once.
  if (static_cast<std::uint32_t>(packet) == static_cast<std::uint32_t>(m_LastReportedPacket)) {
    return STATUS_DEVICE_NOT_READY;
  }
  // The packet's first byte was captured when the position stood at its
  // start: the time of the last whole-millisecond step (the last update less
  // its carry) less the bytes since, in 64-bit counts and 128-bit products.
  const std::uint64_t bytesSince = m_LinearPosition - packet * m_PacketBytes;
  const std::uint64_t step = m_LastUpdateTime - m_TimeCarry;
  const std::uint64_t back = MulDiv(bytesSince, k100nsPerSecond, m_BytesPerSecond);
  const std::uint64_t start = step > back ? step - back : 0;
  if (packetNumber) *packetNumber = static_cast<std::uint32_t>(packet);
  if (performanceCounterValue) *performanceCounterValue = MulDiv(start, m_QpcFrequency, k100nsPerSecond);
  // The newest complete packet is the one reported and older unread ones are skipped, so none is
  // left waiting.
  if (moreData) *moreData = false;
  m_LastReportedPacket = packet;
  return STATUS_SUCCESS;
}

}  // namespace qm::vmic
