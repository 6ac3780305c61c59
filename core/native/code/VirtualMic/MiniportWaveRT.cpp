/*
 * Decides whether a client may open a stream on the wave filter and in which format, using tables
 * taken from the endpoint record. CreateMiniportWaveRT builds the miniport, Init sizes its stream
 * table, and NewStream checks attributes, pin type, stream limit and format in that order before
 * it makes a stream object. A proposed format arrives through PropertyHandler_WaveFilter and ends
 * in the same IsFormatSupported check, so a proposal and an open agree on what matches. The count
 * of capture streams is atomic and moves in StreamCreated and StreamClosed, while m_FormatsLock
 * covers the table lookups.
 */
#include "MiniportWaveRT.h"

#include <cstring>

#include "MiniportWaveRTStream.h"

namespace qm::vmic {
namespace {

// Adds 7 and clears the low three bits, so 82 becomes 88 and 104 stays 104.
std::size_t AlignUp8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// Copies the value out instead of casting the pointer, because a request buffer may hold the
// structure at an address that does not suit its alignment. No bounds are checked here: the caller
// must already know that sizeof(T) bytes at offset are readable.
template <typename T>
T ReadAt(const void* base, std::size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(base) + offset, sizeof v);
  return v;
}

}  // namespace

// ---- free functions ------------------------------------------------------

NTSTATUS ReadSignalProcessingMode(const void* list, std::size_t length, GUID* mode) {
  if (!mode) return STATUS_INVALID_PARAMETER;
  *mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
  // The default mode is stored before this check, so the output is set even when the list is
  // refused.
  if (!list || length < sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_PARAMETER;
  const auto header = ReadAt<KSMULTIPLE_ITEM>(list, 0);
  std::size_t at = sizeof(KSMULTIPLE_ITEM);
  for (std::uint32_t i = 0; i < header.Count; ++i) {
    // The clamp at the end of the loop keeps at no greater than length, so this unsigned
    // subtraction cannot wrap. A Count larger than the list really holds runs out of bytes here
    // and fails.
    const std::size_t left = length - at;
    if (left < sizeof(KSATTRIBUTE)) return STATUS_INVALID_PARAMETER;
    const auto attribute = ReadAt<KSATTRIBUTE>(list, at);
    // One attribute of another kind fails the whole list. The output may by then hold the mode of
    // an earlier entry, so callers must go by the status.
    if (!IsEqualGUID(attribute.Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE)) return STATUS_NOT_SUPPORTED;
    if (left < sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE) ||
        attribute.Size != sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE)) {
      return STATUS_INVALID_PARAMETER;
    }
    *mode = ReadAt<GUID>(list, at + sizeof(KSATTRIBUTE));
    // Entries start on 8-byte boundaries. With an 8-byte header and a 40-byte mode attribute, at
    // moves from 8 to 48 for the second entry.
    at += AlignUp8(attribute.Size);
    if (at > length) at = length;
  }
  return STATUS_SUCCESS;
}

NTSTATUS FillPropertyBasicSupport(PCPROPERTY_REQUEST* request, std::uint32_t accessFlags, std::uint32_t valueType) {
  if (!request) return STATUS_INVALID_PARAMETER;
  // The larger answer is tried first, since a buffer with room for the description also has room
  // for the bare flags. ValueSize goes in as the room available and comes out as the bytes
  // written, or 0 when neither answer fits.
  if (request->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION) && request->Value) {
    KSPROPERTY_DESCRIPTION d{};
    d.AccessFlags = accessFlags;
    d.DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
    d.PropTypeSet.Set = valueType ? KSPROPTYPESETID_General : GUID_NULL;
    d.PropTypeSet.Id = valueType;
    d.PropTypeSet.Flags = 0;
    d.MembersListCount = 0;
    d.Reserved = 0;
    std::memcpy(request->Value, &d, sizeof d);
    request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
  }
  if (request->ValueSize >= sizeof(std::uint32_t) && request->Value) {
    std::memcpy(request->Value, &accessFlags, sizeof accessFlags);
    request->ValueSize = sizeof(std::uint32_t);
    return STATUS_SUCCESS;
  }
  request->ValueSize = 0;
  return STATUS_BUFFER_TOO_SMALL;
}

NTSTATUS PropertyHandler_WaveFilter(PCPROPERTY_REQUEST* request) {
  if (!request || !request->MajorTarget || !request->PropertyItem || !request->PropertyItem->Set) {
    return STATUS_INVALID_PARAMETER;
  }
  // The major target of a wave filter property is this driver's miniport.
  auto* miniport = static_cast<MiniportWaveRT*>(static_cast<IMiniportWaveRT*>(request->MajorTarget));
  // Holds the miniport for the length of the request, so every path below must reach the Release
  // at the end rather than return early.
  miniport->AddRef();
  // This is the answer for each set and id that no case below handles, the audio set included,
  // which is only logged.
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  const GUID& set = *request->PropertyItem->Set;
  if (IsEqualGUID(set, KSPROPSETID_Pin)) {
    switch (request->PropertyItem->Id) {
      case KSPROPERTY_PIN_PROPOSEDATAFORMAT:
        status = miniport->PropertyProposedFormat(request);
        break;
      case KSPROPERTY_PIN_PROPOSEDATAFORMAT2:
        status = miniport->PropertyProposedFormat2(request);
        break;
      default:
        DbgPrint("[PropertyHandler_WaveFilter: Invalid Device Request]");
        break;
    }
  } else if (IsEqualGUID(set, KSPROPSETID_Audio)) {
    DbgPrint("[PropertyHandler_WaveFilter: Invalid Device Request]");
  }
  miniport->Release();
  return status;
}

NTSTATUS CreateMiniportWaveRT(IUnknown** unknown, REFCLSID /*classId*/, IUnknown* /*unknownOuter*/,
                              std::uint32_t /*poolType*/, IUnknown* unknownAdapter, void* /*deviceContext*/,
                              const EndpointRecord* endpoint) {
  if (!unknown) return STATUS_INVALID_PARAMETER;
  *unknown = nullptr;
  auto* miniport = new (std::nothrow) MiniportWaveRT(unknownAdapter, endpoint);
  if (!miniport) return STATUS_INSUFFICIENT_RESOURCES;
  // The caller receives this reference through unknown and owns it.
  miniport->AddRef();
  *unknown = static_cast<IMiniportWaveRT*>(miniport);
  return STATUS_SUCCESS;
}

// ---- miniport ------------------------------------------------------------

MiniportWaveRT::MiniportWaveRT(IUnknown* unknownAdapter, const EndpointRecord* endpoint) {
  DbgPrint("%s:%d\n", "MiniportWaveRT::MiniportWaveRT", __LINE__);
  if (unknownAdapter) {
    void* p = nullptr;
    if (NT_SUCCESS(unknownAdapter->QueryInterface(IID_IAdapterCommon, &p))) {
      m_pAdapterCommon = static_cast<IAdapterCommon*>(p);
      // The adapter must therefore be kept alive by someone else for as long as the miniport uses
      // this pointer. The topology miniport differs here, as it keeps its reference.
      m_pAdapterCommon->Release();  // kept without a reference
    }
  }
  m_pEndpoint = endpoint;
  if (endpoint) {
    m_DeviceType = endpoint->DeviceType;
    m_PinFormatsAndModes = endpoint->PinFormatsAndModes;
    m_PinFormatsAndModesCount = endpoint->PinFormatsAndModesCount;
    if (endpoint->WaveDescriptor) {
      // The descriptor is copied by value, but its Pins pointer still leads to the record's array,
      // so the record must outlive the miniport.
      m_FilterDescriptor = *endpoint->WaveDescriptor;
      m_HasFilterDescriptor = true;
      // The instance limit of pin 1 becomes the stream limit. If the descriptor has fewer than two
      // pins the limit stays 0, and Init then refuses to start.
      if (m_FilterDescriptor.PinCount > 1 && m_FilterDescriptor.Pins) {
        m_MaxSystemStreams = m_FilterDescriptor.Pins[1].MaxFilterInstanceCount;
      }
    }
  }
  DbgPrint("%s:%d\n", "MiniportWaveRT::MiniportWaveRT", __LINE__);
}

MiniportWaveRT::~MiniportWaveRT() {
  DbgPrint("%s:%d\n", "MiniportWaveRT::~MiniportWaveRT", __LINE__);
  // Frees only the table of pointers, not the streams they might name.
  delete[] SystemStreamArray;
}

NTSTATUS MiniportWaveRT::QueryInterface(REFIID iid, void** out) {
  if (!out) return STATUS_INVALID_PARAMETER;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportWaveRT)) {
    *out = static_cast<IMiniportWaveRT*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *out = nullptr;
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS MiniportWaveRT::GetDescription(const PCFILTER_DESCRIPTOR** description) {
  if (!description) return STATUS_INVALID_PARAMETER;
  *description = m_HasFilterDescriptor ? &m_FilterDescriptor : nullptr;
  // Succeeds even without a descriptor, so the caller must test the pointer as well as the status.
  return STATUS_SUCCESS;
}

NTSTATUS MiniportWaveRT::DataRangeIntersection(std::uint32_t /*pinId*/, const KSDATARANGE* clientDataRange,
                                               const KSDATARANGE* myDataRange, std::uint32_t outputBufferLength,
                                               void* /*resultantFormat*/, std::uint32_t* resultantFormatLength) {
  if (!clientDataRange || !myDataRange || !resultantFormatLength) return STATUS_INVALID_PARAMETER;
  // Not implemented is no refusal here: it passes the range on to the port class's default
  // handling.
  if (!IsEqualGUID(clientDataRange->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) return STATUS_NOT_IMPLEMENTED;
  // A zero length is a size query. It is answered before the channel counts are compared, so
  // getting a size does not mean that the ranges match.
  if (outputBufferLength == 0) {
    *resultantFormatLength = kFormatWithWaveFormatExSize;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (outputBufferLength < kFormatWithWaveFormatExSize) return STATUS_BUFFER_TOO_SMALL;
  // Both must be audio ranges before their channel counts can be read.
  if (clientDataRange->FormatSize < sizeof(KSDATARANGE_AUDIO) || myDataRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
    return STATUS_NO_MATCH;
  }
  const auto* client = reinterpret_cast<const KSDATARANGE_AUDIO*>(clientDataRange);
  const auto* mine = reinterpret_cast<const KSDATARANGE_AUDIO*>(myDataRange);
  // The maximum channel counts must be equal, not merely overlap: a client range of up to 8
  // channels does not match a range of up to 2.
  if (client->MaximumChannels != mine->MaximumChannels) return STATUS_NO_MATCH;
  // Equal: the port class's default intersection builds the format.
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS MiniportWaveRT::Init(IUnknown* /*unknownAdapter*/, ResourceList* /*resourceList*/, IPortWaveRT* /*port*/) {
  if (m_MaxSystemStreams == 0) return STATUS_INVALID_DEVICE_STATE;
  // The trailing parentheses set every slot to null.
  SystemStreamArray = new (std::nothrow) MiniportWaveRTStream*[m_MaxSystemStreams]();
  DbgPrint("%s:%d SystemStreamArray:%p\n", "MiniportWaveRT::Init", __LINE__, static_cast<void*>(SystemStreamArray));
  return SystemStreamArray ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS MiniportWaveRT::GetDeviceDescription(DEVICE_DESCRIPTION* deviceDescription) {
  if (!deviceDescription) return STATUS_INVALID_PARAMETER;
  *deviceDescription = DEVICE_DESCRIPTION{};
  deviceDescription->Master = true;
  deviceDescription->ScatterGather = true;
  deviceDescription->Dma32BitAddresses = true;
  deviceDescription->InterfaceType = PCIBus;
  // The largest 32-bit value, so the description itself sets no tighter bound on transfer length.
  deviceDescription->MaximumLength = 0xFFFFFFFFu;
  return STATUS_SUCCESS;
}

NTSTATUS MiniportWaveRT::NewStream(IMiniportWaveRTStream** stream, IPortWaveRTStream* portStream, std::uint32_t pin,
                                   bool capture, const KSDATAFORMAT* dataFormat) {
  if (!stream || !dataFormat) return STATUS_INVALID_PARAMETER;
  *stream = nullptr;
  GUID mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
  if (dataFormat->Flags & KSDATAFORMAT_ATTRIBUTES) {
    // The attribute list follows the format at the next 8-byte boundary; the
    // streaming layer checked that its stated size lies inside the request.
    const auto* list = reinterpret_cast<const std::uint8_t*>(dataFormat) + AlignUp8(dataFormat->FormatSize);
    const auto header = ReadAt<KSMULTIPLE_ITEM>(list, 0);
    // The list's own Size field serves as its length and counts the header too; a value smaller
    // than the header is refused by the reader.
    NTSTATUS status = ReadSignalProcessingMode(list, header.Size, &mode);
    DbgPrint("%s:%d status:%x\n", "MiniportWaveRT::NewStream", __LINE__, static_cast<unsigned>(status));
    if (!NT_SUCCESS(status)) return status;
  }

  // The direction must agree with the pin's type in the table. An unknown pin has type NoPin and a
  // bridge pin is neither kind, so both fail here.
  if ((capture && !IsSystemCapturePin(pin)) || (!capture && !IsSystemRenderPin(pin))) return STATUS_NOT_SUPPORTED;
  // With a limit of 1 and one live capture stream, 1 >= 1 refuses the next open. The count is
  // changed by StreamCreated and StreamClosed, not by this method.
  if (m_SystemAllocated.load() >= m_MaxSystemStreams) return STATUS_INSUFFICIENT_RESOURCES;

  NTSTATUS status = IsFormatSupported(pin, capture, dataFormat);
  DbgPrint("%s:%d status:%x\n", "MiniportWaveRT::NewStream", __LINE__, static_cast<unsigned>(status));
  if (!NT_SUCCESS(status)) return status;

  auto* created = new (std::nothrow) MiniportWaveRTStream;
  DbgPrint("%s:%d stream:%p\n", "MiniportWaveRT::NewStream", __LINE__, static_cast<void*>(created));
  if (!created) return STATUS_INSUFFICIENT_RESOURCES;
  // A working reference that keeps the stream alive through Init. On success a second one is taken
  // for the caller, and the Release below then drops the working one; on failure the caller's
  // pointer stays null.
  created->AddRef();
  status = created->Init(this, portStream, pin, capture, dataFormat, mode);
  DbgPrint("%s:%d status:%x\n", "MiniportWaveRT::NewStream", __LINE__, static_cast<unsigned>(status));
  if (NT_SUCCESS(status)) {
    created->AddRef();
    *stream = static_cast<IMiniportWaveRTStreamNotification*>(created);
  }
  created->Release();
  return status;
}

NTSTATUS MiniportWaveRT::IsFormatSupported(std::uint32_t pin, bool /*capture*/, const KSDATAFORMAT* format) {
  if (!m_pEndpoint || !m_HasFilterDescriptor) return STATUS_INVALID_DEVICE_STATE;
  // Pin ids are zero-based, so an id equal to PinCount is already out of range.
  if (pin >= m_FilterDescriptor.PinCount) return STATUS_INVALID_PARAMETER;
  const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* formats = nullptr;
  const std::uint32_t count = GetPinSupportedFormats(pin, &formats);
  if (!count || !formats || !format) return STATUS_NO_MATCH;

  // Only the bytes the request holds are read.
  if (format->FormatSize < kFormatWithWaveFormatExSize) return STATUS_NO_MATCH;
  // Reads just the basic wave header, which the size check above covers. The longer extensible
  // part is read only after its own size check.
  const auto wfx = ReadAt<WAVEFORMATEX>(format, sizeof(KSDATAFORMAT));
  const bool extensible = wfx.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
  if (extensible && format->FormatSize < kFormatWithExtensibleSize) return STATUS_NO_MATCH;

  for (std::uint32_t i = 0; i < count; ++i) {
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& stored = formats[i];
    // All three GUIDs must match, so a format with the right numbers but another specifier or
    // subformat is passed over.
    if (!IsEqualGUID(stored.DataFormat.MajorFormat, format->MajorFormat) ||
        !IsEqualGUID(stored.DataFormat.SubFormat, format->SubFormat) ||
        !IsEqualGUID(stored.DataFormat.Specifier, format->Specifier)) {
      continue;
    }
    if (stored.DataFormat.FormatSize < kFormatWithWaveFormatExSize) continue;
    const WAVEFORMATEXTENSIBLE& s = stored.WaveFormatExt;
    // Stored formats are extensible, whereas a plain header names its encoding by tag. The low 16
    // bits of the subformat GUID's first field carry that same tag: for PCM the field is 1, which
    // equals WAVE_FORMAT_PCM.
    if (!extensible && wfx.wFormatTag != static_cast<std::uint16_t>(s.SubFormat.Data1 & 0xFFFF)) continue;
    // The values must match exactly and no conversion is offered. For example, 16-bit stereo has a
    // block align of 4, so a client that states 8 is passed over. The average byte rate is not
    // compared.
    if (wfx.nChannels != s.Format.nChannels || wfx.nSamplesPerSec != s.Format.nSamplesPerSec ||
        wfx.nBlockAlign != s.Format.nBlockAlign || wfx.wBitsPerSample != s.Format.wBitsPerSample) {
      continue;
    }
    if (extensible) {
      const auto ext = ReadAt<WAVEFORMATEXTENSIBLE>(format, sizeof(KSDATAFORMAT));
      // cbSize counts the bytes after the basic header. The extensible part takes 40 - 18 = 22, so
      // a smaller value means that the fields compared next are not declared present.
      if (ext.Format.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) continue;
      if (ext.wValidBitsPerSample != s.wValidBitsPerSample || ext.dwChannelMask != s.dwChannelMask ||
          !IsEqualGUID(ext.SubFormat, s.SubFormat)) {
        continue;
      }
    }
    return STATUS_SUCCESS;
  }
  return STATUS_NO_MATCH;
}

PinType MiniportWaveRT::GetPinType(std::uint32_t pin) {
  std::lock_guard<FastMutex> lock(m_FormatsLock);
  // An id outside the table yields NoPin, which makes all three pin tests below false.
  if (!m_PinFormatsAndModes || pin >= m_PinFormatsAndModesCount) return NoPin;
  return m_PinFormatsAndModes[pin].Type;
}

bool MiniportWaveRT::IsSystemCapturePin(std::uint32_t pin) { return GetPinType(pin) == SystemCapturePin; }
bool MiniportWaveRT::IsSystemRenderPin(std::uint32_t pin) { return GetPinType(pin) == SystemRenderPin; }
bool MiniportWaveRT::IsBridgePin(std::uint32_t pin) { return GetPinType(pin) == BridgePin; }

std::uint32_t MiniportWaveRT::GetPinSupportedFormats(std::uint32_t pin,
                                                     const KSDATAFORMAT_WAVEFORMATEXTENSIBLE** formats) {
  // The lock covers the lookup only. The caller goes on using the returned array after it is
  // released, so the table must stay in place and unchanged while the miniport lives.
  std::lock_guard<FastMutex> lock(m_FormatsLock);
  *formats = nullptr;
  if (!m_PinFormatsAndModes || pin >= m_PinFormatsAndModesCount) return 0;
  *formats = m_PinFormatsAndModes[pin].WaveFormats;
  return m_PinFormatsAndModes[pin].WaveFormatsCount;
}

std::uint32_t MiniportWaveRT::GetPinSupportedModes(std::uint32_t pin, const ModeAndDefaultFormat** modes) {
  std::lock_guard<FastMutex> lock(m_FormatsLock);
  *modes = nullptr;
  // A count of 0 comes with a null array, so callers must not index before checking.
  if (!m_PinFormatsAndModes || pin >= m_PinFormatsAndModesCount) return 0;
  *modes = m_PinFormatsAndModes[pin].ModesAndDefaultFormat;
  return m_PinFormatsAndModes[pin].ModesAndDefaultFormatCount;
}

NTSTATUS MiniportWaveRT::StreamCreated(std::uint32_t pin, MiniportWaveRTStream* /*stream*/) {
  DbgPrint("%s:%d\n", "MiniportWaveRT::StreamCreated", __LINE__);
  // Only capture pins are counted, and StreamClosed applies the same test, so each counted open
  // must be matched by one close on the same pin.
  if (IsSystemCapturePin(pin)) m_SystemAllocated.fetch_add(1);
  return STATUS_SUCCESS;
}

NTSTATUS MiniportWaveRT::StreamClosed(std::uint32_t pin, MiniportWaveRTStream* /*stream*/) {
  DbgPrint("%s:%d\n", "MiniportWaveRT::StreamClosed", __LINE__);
  // The count is unsigned: a close without a matching open would wrap 0 to 0xFFFFFFFF, and
  // NewStream would then refuse every stream.
  if (IsSystemCapturePin(pin)) m_SystemAllocated.fetch_sub(1);
  return STATUS_SUCCESS;
}

// ---- pin properties ------------------------------------------------------

NTSTATUS MiniportWaveRT::PropertyProposedFormat(PCPROPERTY_REQUEST* request) {
  // The instance data must hold two 32-bit values, 8 bytes in all; the pin id is the first of
  // them.
  if (request->InstanceSize < 2 * sizeof(std::uint32_t) || !request->Instance) return STATUS_INVALID_PARAMETER;
  const auto pin = ReadAt<std::uint32_t>(request->Instance, 0);
  if (!m_HasFilterDescriptor || pin >= m_FilterDescriptor.PinCount) return STATUS_INVALID_PARAMETER;
  // Formats can be proposed on streaming pins only. A bridge pin exists but does not support this,
  // while any other type counts as a bad parameter.
  if (!IsSystemRenderPin(pin) && !IsSystemCapturePin(pin)) {
    return IsBridgePin(pin) ? STATUS_NOT_SUPPORTED : STATUS_INVALID_PARAMETER;
  }
  // Comes before the size checks below because a support query may bring a buffer of only 4 bytes,
  // too small for a format.
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
    return FillPropertyBasicSupport(request, request->PropertyItem->Flags, 0);
  }
  // An empty value asks how much room is needed, and the overflow status tells the caller to come
  // back with a buffer of that size.
  if (request->ValueSize == 0) {
    request->ValueSize = kFormatWithExtensibleSize;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (request->ValueSize < kFormatWithExtensibleSize || !request->Value) return STATUS_BUFFER_TOO_SMALL;
  if (request->Verb & KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
  if (request->Verb & KSPROPERTY_TYPE_SET) {
    // The proposed format, aligned, and no longer than the value.
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE proposed;
    std::memcpy(&proposed, request->Value, sizeof proposed);
    // A stated size beyond the value is refused. A size that fits the value but exceeds the local
    // copy is cut down next, so that IsFormatSupported sees no more bytes than the copy holds.
    if (proposed.DataFormat.FormatSize > request->ValueSize) return STATUS_INVALID_PARAMETER;
    if (proposed.DataFormat.FormatSize > sizeof proposed) proposed.DataFormat.FormatSize = sizeof proposed;
    // Setting a proposal only tests it: nothing is stored, and the status is the whole answer.
    return IsFormatSupported(pin, IsSystemCapturePin(pin), &proposed.DataFormat);
  }
  return STATUS_SUCCESS;
}

NTSTATUS MiniportWaveRT::PropertyProposedFormat2(PCPROPERTY_REQUEST* request) {
  if (request->InstanceSize < 2 * sizeof(std::uint32_t) || !request->Instance) return STATUS_INVALID_PARAMETER;
  if (!m_pEndpoint || !m_HasFilterDescriptor) return STATUS_INVALID_DEVICE_STATE;
  const auto pin = ReadAt<std::uint32_t>(request->Instance, 0);
  if (pin >= m_FilterDescriptor.PinCount) return STATUS_INVALID_PARAMETER;

  const ModeAndDefaultFormat* modes = nullptr;
  const std::uint32_t modeCount = GetPinSupportedModes(pin, &modes);
  bool anyDefault = false;
  // Looks for at least one mode with a default format. Passing this test also proves that modes is
  // not null, which the search loop further down relies on.
  for (std::uint32_t i = 0; modes && i < modeCount; ++i) anyDefault = anyDefault || modes[i].DefaultFormat;
  if (!anyDefault) return STATUS_NOT_SUPPORTED;

  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
    return FillPropertyBasicSupport(request, request->PropertyItem->Flags, 0);
  }

  // Whatever follows the two 32-bit values is the client's attribute list. If nothing follows, the
  // default mode is looked up.
  const auto* list = static_cast<const std::uint8_t*>(request->Instance) + 2 * sizeof(std::uint32_t);
  const std::size_t listLength = request->InstanceSize - 2 * sizeof(std::uint32_t);
  GUID mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
  if (listLength > 0) {
    NTSTATUS status = ReadSignalProcessingMode(list, listLength, &mode);
    if (!NT_SUCCESS(status)) return status;
  }
  const KSDATAFORMAT* defaultFormat = nullptr;
  for (std::uint32_t i = 0; i < modeCount; ++i) {
    // The first entry for the mode decides, even if its default format is null; the request is
    // then not supported.
    if (IsEqualGUID(modes[i].Mode, mode)) {
      defaultFormat = modes[i].DefaultFormat;
      break;
    }
  }
  if (!defaultFormat) return STATUS_NOT_SUPPORTED;

  // The reply is the format padded to 8 bytes, followed by the client's list. A 104-byte format
  // with a 48-byte list needs 152 bytes. The sum is 64-bit so that a total too large for the
  // 32-bit ValueSize is caught instead of wrapping.
  const std::uint64_t formatPart = AlignUp8(defaultFormat->FormatSize);
  const std::uint64_t needed = formatPart + listLength;
  if (needed > 0xFFFFFFFFull) return STATUS_INVALID_PARAMETER;
  if (request->ValueSize == 0) {
    request->ValueSize = static_cast<std::uint32_t>(needed);
    return STATUS_BUFFER_OVERFLOW;
  }
  if (request->ValueSize < needed || !request->Value) return STATUS_BUFFER_TOO_SMALL;
  if (request->Verb & KSPROPERTY_TYPE_GET) {
    auto* out = static_cast<std::uint8_t*>(request->Value);
    // Clears the whole reply first, so the padding between format and list holds zeros and not old
    // buffer contents.
    std::memset(out, 0, static_cast<std::size_t>(needed));
    std::memcpy(out, defaultFormat, defaultFormat->FormatSize);
    // The flag goes into the reply and not into the shared default format, which other requests
    // read too.
    const std::uint32_t flags = KSDATAFORMAT_ATTRIBUTES;
    std::memcpy(out + offsetof(KSDATAFORMAT, Flags), &flags, sizeof flags);
    // The client's list is returned as it came, at the aligned offset where NewStream looks for
    // attributes.
    if (listLength) std::memcpy(out + formatPart, list, listLength);
    request->ValueSize = static_cast<std::uint32_t>(needed);
    return STATUS_SUCCESS;
  }
  // Requests with enough room but without the get verb end here, since this property only reports
  // a format.
  return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace qm::vmic
