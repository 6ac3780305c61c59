/*
 * Connects wave clients to a miniport: Init binds the miniport and takes its filter descriptor,
 * then OpenPin checks a client's format and builds a pin around a new miniport stream. The pin
 * drives that stream through its states, its cyclic buffer and its notification events. Buffer
 * memory comes from a port stream object that OpenPin hands to the miniport. A pin holds
 * references to its port and streams, so it may outlive the caller's own reference to the port.
 */
#include "PortWaveRT.h"

#include <cstdlib>
#include <cstring>

namespace qm::vmic::port {
namespace {

constexpr std::size_t kPageSize = 4096;

// Memory of one stream's cyclic buffer, page-aligned and zeroed.
class PortWaveRTStream final : public IPortWaveRTStream, private RefCount {
 public:
  NTSTATUS QueryInterface(REFIID iid, void** out) override {
    if (!out) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPortWaveRTStream)) {
      *out = static_cast<IPortWaveRTStream*>(this);
      AddRef();
      return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  std::uint32_t AddRef() override { return AddRefImpl(); }
  std::uint32_t Release() override { return ReleaseImpl(); }

  // Rounds the allocation up to whole pages, as aligned_alloc wants a multiple of the alignment:
  // 5000 bytes become (5000 + 4095) / 4096 = 2 pages, or 8192 bytes. ByteCount keeps the 5000
  // asked for. Returns null for a zero size or when memory runs out.
  Mdl* AllocatePagesForMdl(std::uint64_t /*highestAddress*/, std::size_t totalBytes) override {
    if (totalBytes == 0) return nullptr;
    const std::size_t rounded = (totalBytes + kPageSize - 1) / kPageSize * kPageSize;
    void* pages = std::aligned_alloc(kPageSize, rounded);
    if (!pages) return nullptr;
    std::memset(pages, 0, rounded);
    auto* mdl = new (std::nothrow) Mdl;
    if (!mdl) {
      std::free(pages);
      return nullptr;
    }
    mdl->Pages = pages;
    mdl->ByteCount = totalBytes;
    return mdl;
  }
  // The pages are already addressable, so mapping only publishes their address in the descriptor.
  // Until then MmGetSystemAddressForMdlSafe gives null for this block.
  void* MapAllocatedPages(Mdl* mdl, MEMORY_CACHING_TYPE /*cacheType*/) override {
    if (!mdl) return nullptr;
    mdl->MappedSystemVa = mdl->Pages;
    return mdl->MappedSystemVa;
  }
  void UnmapAllocatedPages(void* /*baseAddress*/, Mdl* mdl) override {
    if (mdl) mdl->MappedSystemVa = nullptr;
  }
  // Frees both the pages and the descriptor, so neither the Mdl nor a mapped address may be used
  // afterwards.
  void FreePagesFromMdl(Mdl* mdl) override {
    if (!mdl) return;
    std::free(mdl->Pages);
    delete mdl;
  }

 private:
  ~PortWaveRTStream() override = default;
};

}  // namespace

// ---- port ----------------------------------------------------------------

PortWaveRT::~PortWaveRT() { SafeRelease(miniport_); }

NTSTATUS PortWaveRT::QueryInterface(REFIID iid, void** out) {
  if (!out) return STATUS_INVALID_PARAMETER;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPort) || IsEqualGUID(iid, IID_IPortWaveRT)) {
    *out = static_cast<IPortWaveRT*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *out = nullptr;
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS PortWaveRT::Init(DeviceObject* /*deviceObject*/, Irp* /*irp*/, IUnknown* unknownMiniport,
                          IUnknown* unknownAdapter, ResourceList* resourceList) {
  // A port serves one miniport for its whole life; a second Init after a successful one is
  // refused.
  if (!unknownMiniport || miniport_) return STATUS_INVALID_PARAMETER;
  void* mp = nullptr;
  NTSTATUS status = unknownMiniport->QueryInterface(IID_IMiniportWaveRT, &mp);
  if (!NT_SUCCESS(status)) return status;
  auto* miniport = static_cast<IMiniportWaveRT*>(mp);
  status = miniport->Init(unknownAdapter, resourceList, this);
  if (NT_SUCCESS(status)) status = miniport->GetDescription(&descriptor_);
  if (NT_SUCCESS(status) && !descriptor_) status = STATUS_INVALID_DEVICE_STATE;
  // Drops the reference from QueryInterface and clears the descriptor, so that OpenPin and
  // FilterProperty keep refusing calls after a failed Init.
  if (!NT_SUCCESS(status)) {
    miniport->Release();
    descriptor_ = nullptr;
    return status;
  }
  miniport_ = miniport;
  return STATUS_SUCCESS;
}

NTSTATUS PortWaveRT::OpenPin(std::uint32_t pinId, const void* format, std::size_t formatBytes,
                             std::unique_ptr<WaveRTPin>* pin) {
  if (!pin) return STATUS_INVALID_PARAMETER;
  // Cleared before the other checks, so a failed open leaves the caller with a null pin. A pin
  // already held there is destroyed first.
  pin->reset();
  if (!miniport_ || !descriptor_) return STATUS_INVALID_DEVICE_STATE;
  if (pinId >= descriptor_->PinCount || !format) return STATUS_INVALID_PARAMETER;

  // The creation request: a whole data format, and its attribute list when flagged.
  KSDATAFORMAT head;
  if (formatBytes < sizeof head) return STATUS_BUFFER_TOO_SMALL;
  // Copied out rather than read in place, because the caller's bytes need not be aligned for the
  // structure.
  std::memcpy(&head, format, sizeof head);
  if (head.FormatSize < sizeof head || head.FormatSize > formatBytes) return STATUS_INVALID_PARAMETER;
  std::size_t used = head.FormatSize;
  if (head.Flags & KSDATAFORMAT_ATTRIBUTES) {
    // The attribute list starts at the next multiple of 8 after the format: a FormatSize of 82
    // puts it at (82 + 7) & ~7 = 88. With a list of 24 bytes, used becomes 112.
    const std::size_t at = (static_cast<std::size_t>(head.FormatSize) + 7) & ~std::size_t{7};
    KSMULTIPLE_ITEM list;
    if (at + sizeof list > formatBytes) return STATUS_INVALID_PARAMETER;
    std::memcpy(&list, static_cast<const std::uint8_t*>(format) + at, sizeof list);
    // list.Size includes its own header. The subtraction cannot wrap, since the check above proved
    // that at lies within formatBytes.
    if (list.Size < sizeof list || list.Size > formatBytes - at) return STATUS_INVALID_PARAMETER;
    used = at + list.Size;
  }

  std::unique_ptr<WaveRTPin> p(new (std::nothrow) WaveRTPin);
  if (!p) return STATUS_INSUFFICIENT_RESOURCES;
  // Storage is counted in units of eight bytes, rounded up, and zero-filled past the copied data.
  // The miniport is given this copy, which lives as long as the pin.
  p->format_.assign((used + 7) / 8, 0);
  std::memcpy(p->format_.data(), format, used);
  auto* portStream = new (std::nothrow) PortWaveRTStream;
  if (!portStream) return STATUS_INSUFFICIENT_RESOURCES;
  portStream->AddRef();
  p->portStream_ = portStream;
  // From here the pin owns references to the port stream and the port, so each early return below
  // releases them through its destructor.
  p->port_ = this;
  AddRef();

  // Direction is seen from the filter: data flowing out of it to the client is capture.
  const bool capture = descriptor_->Pins[pinId].KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
  IMiniportWaveRTStream* stream = nullptr;
  NTSTATUS status = miniport_->NewStream(&stream, portStream, pinId, capture,
                                         reinterpret_cast<const KSDATAFORMAT*>(p->format_.data()));
  // Success without a stream is turned into an error, so a pin handed out has a stream.
  if (!NT_SUCCESS(status) || !stream) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  p->stream_ = stream;
  void* q = nullptr;
  // Both extra interfaces are optional. A null notification_ or input_ later makes the calls that
  // need it return STATUS_NOT_SUPPORTED.
  if (NT_SUCCESS(stream->QueryInterface(IID_IMiniportWaveRTStreamNotification, &q))) {
    p->notification_ = static_cast<IMiniportWaveRTStreamNotification*>(q);
  }
  q = nullptr;
  if (NT_SUCCESS(stream->QueryInterface(IID_IMiniportWaveRTInputStream, &q))) {
    p->input_ = static_cast<IMiniportWaveRTInputStream*>(q);
  }
  *pin = std::move(p);
  return STATUS_SUCCESS;
}

NTSTATUS PortWaveRT::FilterProperty(const KSPROPERTY& property, void* instance, std::uint32_t instanceSize,
                                    void* value, std::uint32_t* valueSize) {
  if (!descriptor_ || !valueSize) return STATUS_INVALID_PARAMETER;
  const PCAUTOMATION_TABLE* table = descriptor_->AutomationTable;
  const std::uint32_t verb = property.Flags;
  if (table) {
    for (std::uint32_t i = 0; i < table->PropertyCount; ++i) {
      const PCPROPERTY_ITEM& item = table->Properties[i];
      if (!item.Set || !IsEqualGUID(*item.Set, property.Set) || item.Id != property.Id) continue;
      // An entry that lacks the requested verb is passed over, not treated as an error, so a later
      // entry for the same property can still answer.
      if (!(item.Flags & verb) || !item.Handler) continue;
      PCPROPERTY_REQUEST request;
      request.MajorTarget = miniport_;
      request.PropertyItem = &item;
      request.Verb = verb;
      request.InstanceSize = instanceSize;
      request.Instance = instance;
      request.ValueSize = *valueSize;
      request.Value = value;
      // The handler may change ValueSize; it is copied back even when the handler fails, so the
      // caller can learn a needed size.
      NTSTATUS status = item.Handler(&request);
      *valueSize = request.ValueSize;
      return status;
    }
  }
  return STATUS_NOT_FOUND;
}

// ---- pin -----------------------------------------------------------------

WaveRTPin::~WaveRTPin() {
  // stream_ is null when NewStream failed; then there is nothing to stop or free. Otherwise the
  // stream is stopped before its events and buffer are taken away.
  if (stream_) {
    SetState(KSSTATE_STOP);
    for (KEvent* e : events_) {
      // Calls the miniport directly, because the pin's own UnregisterNotificationEvent would erase
      // from events_ during this loop.
      if (notification_) notification_->UnregisterNotificationEvent(e);
    }
    events_.clear();
    FreeBuffer();
  }
  SafeRelease(input_);
  SafeRelease(notification_);
  SafeRelease(stream_);
  SafeRelease(portStream_);
  SafeRelease(port_);
}

NTSTATUS WaveRTPin::AllocateBuffer(std::size_t requestedSize, std::uint32_t notificationCount) {
  if (!stream_) return STATUS_INVALID_DEVICE_STATE;
  // One buffer at a time: FreeBuffer must run before another allocation.
  if (mdl_) return STATUS_INVALID_DEVICE_REQUEST;
  if (notificationCount && !notification_) return STATUS_NOT_SUPPORTED;
  Mdl* mdl = nullptr;
  std::size_t size = 0;
  std::uint32_t offset = 0;
  MEMORY_CACHING_TYPE cache = MmCached;
  NTSTATUS status = notificationCount
                        ? notification_->AllocateBufferWithNotification(notificationCount, requestedSize, &mdl,
                                                                        &size, &offset, &cache)
                        : stream_->AllocateAudioBuffer(requestedSize, &mdl, &size, &offset, &cache);
  if (!NT_SUCCESS(status)) return status;
  mdl_ = mdl;
  buffer_ = static_cast<std::uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority)) + offset;
  // Keeps the size the miniport granted, which may differ from the request and must be passed back
  // when freeing.
  bufferSize_ = size;
  notifications_ = notificationCount;
  withNotification_ = notificationCount != 0;
  return STATUS_SUCCESS;
}

void WaveRTPin::FreeBuffer() {
  if (!mdl_) return;
  // The buffer goes back through the counterpart of the call that allocated it.
  if (withNotification_) {
    notification_->FreeBufferWithNotification(mdl_, bufferSize_);
  } else {
    stream_->FreeAudioBuffer(mdl_, bufferSize_);
  }
  mdl_ = nullptr;
  buffer_ = nullptr;
  bufferSize_ = 0;
  notifications_ = 0;
}

NTSTATUS WaveRTPin::RegisterNotificationEvent(KEvent* event) {
  if (!notification_) return STATUS_NOT_SUPPORTED;
  NTSTATUS status = notification_->RegisterNotificationEvent(event);
  if (NT_SUCCESS(status)) events_.push_back(event);
  return status;
}

NTSTATUS WaveRTPin::UnregisterNotificationEvent(KEvent* event) {
  if (!notification_) return STATUS_NOT_SUPPORTED;
  NTSTATUS status = notification_->UnregisterNotificationEvent(event);
  if (NT_SUCCESS(status)) std::erase(events_, event);
  return status;
}

// Moves one state at a time, so going from run to stop passes through pause and acquire. If the
// miniport refuses a step, state_ stays at the last accepted state and a later call resumes there.
NTSTATUS WaveRTPin::SetState(KSSTATE target) {
  if (!stream_) return STATUS_INVALID_DEVICE_STATE;
  while (state_ != target) {
    const KSSTATE next = static_cast<KSSTATE>(state_ < target ? state_ + 1 : state_ - 1);
    NTSTATUS status = stream_->SetState(next);
    if (!NT_SUCCESS(status)) return status;
    state_ = next;
  }
  return STATUS_SUCCESS;
}

NTSTATUS WaveRTPin::GetPosition(KSAUDIO_POSITION* position) {
  return stream_ ? stream_->GetPosition(position) : STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS WaveRTPin::GetReadPacket(std::uint32_t* packetNumber, std::uint32_t* flags,
                                  std::uint64_t* performanceCounter, bool* moreData) {
  if (!input_) return STATUS_NOT_SUPPORTED;
  return input_->GetReadPacket(packetNumber, flags, performanceCounter, moreData);
}

}  // namespace qm::vmic::port
