/*
 * Describes one capture endpoint as constant port class tables and installs its filters at run
 * time. The tables build up from data ranges through pins and filter descriptors to
 * gCaptureEndpoint, which InstallEndpointFilters takes as input. For the topology filter and then
 * the wave filter, that method looks in the helper's name cache, otherwise registers a device
 * interface, copies the template's registry settings, creates port and miniport, and caches the
 * pair; then it connects the two. The cache list is the state the helper's methods share, and it
 * holds counted references of its own. No lock is taken here, so calls on one helper must not
 * overlap.
 */
#include "Endpoints.h"

#include <cstring>
#include <memory>
#include <new>

#include "MiniportTopology.h"
#include "MiniportWaveRT.h"

namespace qm::vmic {
namespace {

// ---- data ranges ---------------------------------------------------------

const KSDATARANGE kAnalogRange = {sizeof(KSDATARANGE), 0, 0, 0,
                                  KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE};

// The attribute marks the PCM range as supporting signal processing modes; the modes themselves
// are listed in kCaptureModes.
const KSATTRIBUTE kModeAttribute = {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
const KSATTRIBUTE* const kPcmRangeAttributes[] = {&kModeAttribute};
const KSATTRIBUTE_LIST kPcmRangeAttributeList = {1, kPcmRangeAttributes};

// Shared by both topology pins and the wave filter's bridge pin, so the two ends of the physical
// connection offer the same analog range.
const KSDATARANGE* const kBridgePinRanges[] = {&kAnalogRange};
// A range flagged with KSDATARANGE_ATTRIBUTES is followed by its attribute list.
const KSDATARANGE* const kCapturePinRanges[] = {
    &gCapturePcmRange.DataRange,
    reinterpret_cast<const KSDATARANGE*>(&kPcmRangeAttributeList),
};

// ---- modes ---------------------------------------------------------------

const ModeAndDefaultFormat kCaptureModes[] = {
    {AUDIO_SIGNALPROCESSINGMODE_RAW, &gCaptureFormat.DataFormat},
    {AUDIO_SIGNALPROCESSINGMODE_DEFAULT, &gCaptureFormat.DataFormat},
    {AUDIO_SIGNALPROCESSINGMODE_SPEECH, &gCaptureFormat.DataFormat},
    {AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS, &gCaptureFormat.DataFormat},
};

// Rows follow the pin order of kWaveCapturePins: row 0 is the bridge pin, which has no formats or
// modes, and row 1 the capture pin. Keep both tables in step when a pin is added or moved.
const PinDeviceFormatsAndModes kCapturePins[] = {
    {BridgePin, nullptr, 0, nullptr, 0},
    {SystemCapturePin, &gCaptureFormat, 1, kCaptureModes, sizeof kCaptureModes / sizeof kCaptureModes[0]},
};

// ---- wave filter ---------------------------------------------------------

const PCPROPERTY_ITEM kWaveFilterProperties[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT,
     PropertyHandler_WaveFilter},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
     PropertyHandler_WaveFilter},
};

// The property count 2 is written by hand and must match kWaveFilterProperties. There are no
// methods or events, hence the zero counts and null tables.
const PCAUTOMATION_TABLE kWaveFilterAutomation = {
    sizeof(PCPROPERTY_ITEM), 2, kWaveFilterProperties, 0, 0, nullptr, 0, 0, nullptr, 0};

// The three leading numbers of a row are the maximum global instances, the maximum instances per
// filter and the minimum instances. The capture pin's range count is 2 although it has one PCM
// range, because the attribute list that follows the range takes an array slot of its own and is
// counted too.
const PCPIN_DESCRIPTOR kWaveCapturePins[] = {
    // 0: bridge pin, analog in from the topology filter
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, kBridgePinRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE,
      &KSNODETYPE_MICROPHONE, nullptr, 0, nullptr}},
    // 1: the capture pin the audio engine opens (one instance at a time)
    {1, 1, 0, nullptr,
     {0, nullptr, 0, nullptr, 2, kCapturePinRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK,
      &KSNODETYPE_MICROPHONE, nullptr, 0, nullptr}},
};

// With PCFILTER_NODE on both sides the numbers are pins of the filter itself: audio enters at pin
// 0 and leaves at pin 1, with no processing node between them.
const PCCONNECTION_DESCRIPTOR kWaveCaptureConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};

// The pin count 2 and connection count 1 are literals, so they have to change together with
// kWaveCapturePins and kWaveCaptureConnections.
const PCFILTER_DESCRIPTOR kWaveCaptureDescriptor = {
    0,       &kWaveFilterAutomation,  sizeof(PCPIN_DESCRIPTOR), 2, kWaveCapturePins, 0, 0, nullptr, 1,
    kWaveCaptureConnections, 0, nullptr};

// ---- topology filter -----------------------------------------------------

const PCPIN_DESCRIPTOR kTopologyCapturePins[] = {
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, kBridgePinRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE,
      &KSNODETYPE_MICROPHONE, nullptr, 0, nullptr}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, kBridgePinRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO,
      nullptr, 0, nullptr}},
};

// The same straight path as in the wave filter: pin 0 in, pin 1 out. Pin 1 is the one that
// kCaptureConnections joins to the wave filter.
const PCCONNECTION_DESCRIPTOR kTopologyCaptureConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};

// No automation table, so this filter adds no property handlers of its own. As above, the counts
// are literals tied to the two arrays.
const PCFILTER_DESCRIPTOR kTopologyCaptureDescriptor = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR), 2, kTopologyCapturePins, 0, 0, nullptr, 1, kTopologyCaptureConnections,
    0, nullptr};

// Topology pin 1 feeds wave pin 0, the bridge pin; the last 0 is the connection type that selects
// this direction in ConnectTopologies.
const PhysicalConnection kCaptureConnections[] = {{1, 0, 0}};

}  // namespace

// The derived numbers must agree with each other: 2 channels of 16 bits make a block of 2 * 16 / 8
// = 4 bytes, and 48000 blocks of 4 bytes make 192000 bytes per second. A change of channels,
// sample size or rate has to be carried through to both, and to gCapturePcmRange.
const KSDATAFORMAT_WAVEFORMATEXTENSIBLE gCaptureFormat = {
    {kFormatWithExtensibleSize, 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
     KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
    {{WAVE_FORMAT_EXTENSIBLE, 2, 48000, 192000, 4, 16, sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)},
     16,
     SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT,
     KSDATAFORMAT_SUBTYPE_PCM}};

// Minimum and maximum are equal for sample size and rate, so the range admits the 16 bit, 48000 Hz
// layout of gCaptureFormat. KSDATARANGE_ATTRIBUTES promises an attribute list right after this
// entry, so a pin that uses the range must place kPcmRangeAttributeList next to it, as
// kCapturePinRanges does.
const KSDATARANGE_AUDIO gCapturePcmRange = {
    {sizeof(KSDATARANGE_AUDIO), KSDATARANGE_ATTRIBUTES, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
     KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
    2,
    16,
    16,
    48000,
    48000};

// The initialisers are positional, so their order must match EndpointRecord exactly. Both filters
// have zero interface properties with a null table, which makes the property loop in
// InstallSubdevice do nothing.
const EndpointRecord gCaptureEndpoint = {
    0,
    u"TopologyCapture",
    u"TopologyCaptureTemplate",
    MiniportTopology::Create,
    &kTopologyCaptureDescriptor,
    0,
    nullptr,
    u"Quillmere_MicWaveCapture",
    u"Quillmere_MicWaveCaptureTemplate",
    CreateMiniportWaveRT,
    &kWaveCaptureDescriptor,
    0,
    nullptr,
    2,
    kCapturePins,
    sizeof kCapturePins / sizeof kCapturePins[0],
    kCaptureConnections,
    sizeof kCaptureConnections / sizeof kCaptureConnections[0],
    0};

// ---- SubdeviceHelper -----------------------------------------------------

SubdeviceHelper::SubdeviceHelper(IAdapterCommon* adapterCommon) : m_pAdapterCommon(adapterCommon) {
  // An empty list head points to itself. This has to happen before any other method runs, since
  // Find and Cleanup recognise the end of the list by reaching the head again.
  InitializeListHead(&m_SubdeviceCache);
}

// Drops whatever references are still cached; after an explicit Cleanup the list is empty and this
// does nothing.
SubdeviceHelper::~SubdeviceHelper() { Cleanup(); }

// Exact, case-sensitive search from the head of the list. The result still belongs to the cache
// and is valid until the entry is removed.
SubdeviceHelper::Entry* SubdeviceHelper::Find(const char16_t* name) {
  if (!name) return nullptr;
  const std::u16string_view wanted(name);
  for (ListEntry* e = m_SubdeviceCache.Flink; e != &m_SubdeviceCache; e = e->Flink) {
    // The cast from list link to entry works because link is the first member of Entry; it must
    // stay there.
    auto* entry = reinterpret_cast<Entry*>(e);
    if (wanted == entry->name) return entry;
  }
  return nullptr;
}

// On success the caller owns one reference per non-null object it asked for and must release it.
// For an unknown name the outs are left untouched, so callers should set them to null beforehand.
NTSTATUS SubdeviceHelper::GetCachedSubdevice(const char16_t* name, IUnknown** unknownPort,
                                             IUnknown** unknownMiniport) {
  Entry* entry = Find(name);
  if (!entry) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (unknownPort) {
    *unknownPort = entry->unknownPort;
    if (*unknownPort) (*unknownPort)->AddRef();
  }
  if (unknownMiniport) {
    *unknownMiniport = entry->unknownMiniport;
    if (*unknownMiniport) (*unknownMiniport)->AddRef();
  }
  return STATUS_SUCCESS;
}

// The cache takes its own references and the caller keeps the ones it had. Either object may be
// null. Names are not checked for duplicates: new entries go to the tail, so Find keeps returning
// the older one.
NTSTATUS SubdeviceHelper::AddSubdeviceEntry(const char16_t* name, IUnknown* unknownPort, IUnknown* unknownMiniport) {
  if (!name) return STATUS_INVALID_PARAMETER;
  const std::u16string_view n(name);
  // 259 characters plus the terminator exactly fill the 260 elements of Entry::name; a longer name
  // is refused, not cut, because a cut name would never match in Find.
  if (n.size() > 259) return STATUS_BUFFER_OVERFLOW;
  auto* entry = new (std::nothrow) Entry{};
  if (!entry) return STATUS_INSUFFICIENT_RESOURCES;
  // The size is in bytes, the terminator's index in characters: "TopologyCapture" has 15
  // characters, so 30 bytes are copied and the zero goes to index 15.
  std::memcpy(entry->name, n.data(), n.size() * sizeof(char16_t));
  entry->name[n.size()] = 0;
  entry->unknownPort = unknownPort;
  entry->unknownMiniport = unknownMiniport;
  if (unknownPort) unknownPort->AddRef();
  if (unknownMiniport) unknownMiniport->AddRef();
  InsertTailList(&m_SubdeviceCache, &entry->link);
  return STATUS_SUCCESS;
}

// Gives up the cache's references and the entry itself. References handed out earlier by
// GetCachedSubdevice or InstallEndpointFilters are separate and stay valid.
NTSTATUS SubdeviceHelper::RemoveSubdevice(const char16_t* name) {
  Entry* entry = Find(name);
  if (!entry) return STATUS_OBJECT_NAME_NOT_FOUND;
  SafeRelease(entry->unknownPort);
  SafeRelease(entry->unknownMiniport);
  std::memset(entry->name, 0, sizeof entry->name);
  // Unlinking reads the entry's own links to join its neighbours, so it must come before the
  // delete.
  RemoveEntryList(&entry->link);
  delete entry;
  return STATUS_SUCCESS;
}

// Takes the first entry until none is left, so no pointer to a deleted entry is ever followed. The
// list head stays usable, and the method may be called again.
void SubdeviceHelper::Cleanup() {
  while (!IsListEmpty(&m_SubdeviceCache)) {
    auto* entry = reinterpret_cast<Entry*>(m_SubdeviceCache.Flink);
    SafeRelease(entry->unknownPort);
    SafeRelease(entry->unknownMiniport);
    RemoveEntryList(&entry->link);
    delete entry;
  }
}

// ---- registry copies -----------------------------------------------------

namespace {

// Starting size for one record; a larger record costs a second query after the buffer has grown.
constexpr std::uint32_t kInfoBufferBytes = 280;

// A buffer for enumeration records that grows to the size the registry asks for.
class InfoBuffer {
 public:
  // Never shrinks, and does not keep the old contents, which is fine because the caller repeats
  // its query after growing. The storage is made of 64-bit words so that the records are aligned,
  // and the size is rounded up: 280 bytes take 35 words, 281 take 36. On failure the old buffer
  // stays in place.
  bool Grow(std::uint32_t bytes) {
    if (bytes <= size_) return true;
    std::unique_ptr<std::uint64_t[]> bigger(new (std::nothrow) std::uint64_t[(bytes + 7) / 8]);
    if (!bigger) return false;
    data_ = std::move(bigger);
    size_ = bytes;
    return true;
  }
  void* data() { return data_.get(); }
  std::uint32_t size() const { return size_; }

 private:
  std::unique_ptr<std::uint64_t[]> data_;
  std::uint32_t size_ = 0;
};

// The registry uses either status for a buffer that is too small, depending on whether the fixed
// part of the record fitted. Both fail NT_SUCCESS, so the loops must test for them before the
// general error check.
bool NeedsMore(NTSTATUS status) { return status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL; }

}  // namespace

// Values of the same name in the destination are overwritten, others there are kept. The first
// error ends the copy, and values written up to then remain.
NTSTATUS CopyRegistryValues(HANDLE source, HANDLE destination) {
  if (!source || !destination) return STATUS_INVALID_PARAMETER;
  InfoBuffer buffer;
  if (!buffer.Grow(kInfoBufferBytes)) return STATUS_INSUFFICIENT_RESOURCES;
  // The loop header does not advance the index: a retry after growing must ask for the same value
  // again, and the index moves on after a successful write.
  for (std::uint32_t index = 0;;) {
    std::uint32_t needed = 0;
    NTSTATUS status = ZwEnumerateValueKey(source, index, KeyValueFullInformation, buffer.data(), buffer.size(), &needed);
    if (status == STATUS_NO_MORE_ENTRIES) return STATUS_SUCCESS;
    if (NeedsMore(status)) {
      if (!buffer.Grow(needed)) return STATUS_INSUFFICIENT_RESOURCES;
      continue;  // the same index again
    }
    if (!NT_SUCCESS(status)) return status;
    const auto* info = static_cast<const KEY_VALUE_FULL_INFORMATION*>(buffer.data());
    // NameLength counts bytes and the name in the record has no terminator. A length of 10 gives 5
    // characters, and the string supplies the zero that ZwSetValueKey needs from c_str().
    std::u16string name(info->NameLength / sizeof(char16_t), u'\0');
    std::memcpy(name.data(), info->Name, name.size() * sizeof(char16_t));
    // DataOffset counts bytes from the start of the record, not from the name.
    const auto* data = static_cast<const std::uint8_t*>(buffer.data()) + info->DataOffset;
    status = ZwSetValueKey(destination, name.c_str(), 0, info->Type, data, info->DataLength);
    if (!NT_SUCCESS(status)) return status;
    ++index;
  }
}

// Walks the subkeys depth first and copies this key's own values last, once the enumeration has
// run out. Every level of the recursion has its own buffer, so a nested call cannot overwrite its
// caller's record. An error at any depth stops the whole copy and leaves what was already created.
NTSTATUS CopyRegistryKey(HANDLE source, HANDLE destination, bool copyValues) {
  if (!source || !destination) return STATUS_INVALID_PARAMETER;
  InfoBuffer buffer;
  if (!buffer.Grow(kInfoBufferBytes)) return STATUS_INSUFFICIENT_RESOURCES;
  for (std::uint32_t index = 0;;) {
    std::uint32_t needed = 0;
    NTSTATUS status = ZwEnumerateKey(source, index, KeyBasicInformation, buffer.data(), buffer.size(), &needed);
    if (status == STATUS_NO_MORE_ENTRIES) return copyValues ? CopyRegistryValues(source, destination) : STATUS_SUCCESS;
    if (NeedsMore(status)) {
      if (!buffer.Grow(needed)) return STATUS_INSUFFICIENT_RESOURCES;
      continue;
    }
    if (!NT_SUCCESS(status)) return status;
    const auto* info = static_cast<const KEY_BASIC_INFORMATION*>(buffer.data());
    std::u16string name(info->NameLength / sizeof(char16_t), u'\0');
    std::memcpy(name.data(), info->Name, name.size() * sizeof(char16_t));

    // Both start as null so that the closing code below can tell which handles were really opened.
    HANDLE from = nullptr;
    HANDLE to = nullptr;
    OBJECT_ATTRIBUTES fromAttributes{source, name.c_str(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE};
    status = ZwOpenKey(&from, KEY_READ, &fromAttributes);
    if (NT_SUCCESS(status)) {
      OBJECT_ATTRIBUTES toAttributes{destination, name.c_str(), OBJ_KERNEL_HANDLE};
      // ZwCreateKey opens the key if it already exists, so copying onto an earlier installation
      // merges with it instead of failing.
      status = ZwCreateKey(&to, KEY_WRITE, &toAttributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
    }
    // Passes true whatever this call was given: copyValues limits the topmost key alone, and below
    // it values are copied at every level.
    if (NT_SUCCESS(status)) status = CopyRegistryKey(from, to, true);
    // The handles are closed before the status is looked at, so a failed copy does not leak them.
    if (from) ZwClose(from);
    if (to) ZwClose(to);
    if (!NT_SUCCESS(status)) return status;
    ++index;
  }
}

// ---- installation --------------------------------------------------------

NTSTATUS SubdeviceHelper::InstallSubdevice(Irp* irp, const char16_t* name, const char16_t* templateName,
                                           REFCLSID portClassId, REFCLSID miniportClassId,
                                           PFNCREATEMINIPORT* miniportCreate, std::uint32_t interfacePropertyCount,
                                           const InterfaceProperty* interfaceProperties, void* deviceContext,
                                           const EndpointRecord* endpoint, IUnknown** unknownPort,
                                           IUnknown** unknownMiniport) {
  // The order here is interface, settings, objects, registration: the interface's registry data is
  // in place before PcRegisterSubdevice makes the filter available. The outs are cleared first, so
  // a caller finds null after any early return.
  if (unknownPort) *unknownPort = nullptr;
  if (unknownMiniport) *unknownMiniport = nullptr;
  if (!name || !m_pAdapterCommon) return STATUS_INVALID_PARAMETER;
  DeviceObject* device = m_pAdapterCommon->GetDeviceObject();
  DeviceObject* physicalDevice = m_pAdapterCommon->GetPhysicalDeviceObject();

  // The filter's interface, and the settings of its template interface.
  std::u16string symbolicLink;
  // The name serves as the interface's reference string and again as the subdevice name in
  // PcRegisterSubdevice below; the two must be the same for the settings to belong to this filter.
  NTSTATUS status = IoRegisterDeviceInterface(physicalDevice, &KSCATEGORY_AUDIO, name, &symbolicLink);
  if (!NT_SUCCESS(status)) return status;
  if (templateName) {
    std::u16string templateLink;
    IoRegisterDeviceInterface(physicalDevice, &KSCATEGORY_AUDIO, templateName, &templateLink);
    HANDLE templateKey = nullptr;
    HANDLE interfaceKey = nullptr;
    status = IoOpenDeviceInterfaceRegistryKey(templateLink, KEY_READ, &templateKey);
    if (NT_SUCCESS(status)) status = IoOpenDeviceInterfaceRegistryKey(symbolicLink, KEY_WRITE, &interfaceKey);
    // With copyValues false the template's subkeys are copied with their values, but values lying
    // directly in the template's interface key are not.
    if (NT_SUCCESS(status)) status = CopyRegistryKey(templateKey, interfaceKey, false);
    if (templateKey) ZwClose(templateKey);
    if (interfaceKey) ZwClose(interfaceKey);
    if (!NT_SUCCESS(status)) return status;
  }
  // A null property table counts as empty, whatever the count says.
  for (std::uint32_t i = 0; i < interfacePropertyCount && interfaceProperties; ++i) {
    const InterfaceProperty& p = interfaceProperties[i];
    status = IoSetDeviceInterfacePropertyData(symbolicLink, static_cast<const DEVPROPKEY*>(p.PropertyKey), 0,
                                              PLUGPLAY_PROPERTY_PERSISTENT, p.Type, p.ValueSize, p.Value);
    if (!NT_SUCCESS(status)) return status;
  }
  DbgPrint("%s:%d symbolicLink:%p\n", "SubdeviceHelper::InstallSubdevice", __LINE__,
           static_cast<const void*>(symbolicLink.c_str()));

  IPort* port = nullptr;
  status = PcNewPort(&port, portClassId);
  if (!NT_SUCCESS(status)) return status;
  IUnknown* miniport = nullptr;
  // With a callback the miniport comes from the driver itself and receives the endpoint record;
  // without one the port class is asked for a miniport of the given class.
  if (miniportCreate) {
    status = miniportCreate(&miniport, miniportClassId, nullptr, NonPagedPoolNx, m_pAdapterCommon, deviceContext,
                            endpoint);
  } else {
    IMiniport* own = nullptr;
    status = PcNewMiniport(&own, miniportClassId);
    miniport = own;
  }
  // Each step runs only if the one before succeeded. The port must be initialised with its
  // miniport before it can be registered as a subdevice.
  if (NT_SUCCESS(status)) status = port->Init(device, irp, miniport, m_pAdapterCommon, nullptr);
  if (NT_SUCCESS(status)) status = PcRegisterSubdevice(device, name, port);
  if (NT_SUCCESS(status)) {
    // QueryInterface adds a reference for the caller, so the outs stay valid after the local
    // references are released below.
    void* p = nullptr;
    if (unknownPort && NT_SUCCESS(port->QueryInterface(IID_IUnknown, &p))) *unknownPort = static_cast<IUnknown*>(p);
    p = nullptr;
    if (unknownMiniport) {
      status = miniport->QueryInterface(IID_IUnknown, &p);
      *unknownMiniport = NT_SUCCESS(status) ? static_cast<IUnknown*>(p) : nullptr;
    }
  }
  // Reached on success and failure alike once the port exists. SafeRelease also has to cope with a
  // miniport that was never created.
  SafeRelease(miniport);
  SafeRelease(port);
  return status;
}

NTSTATUS SubdeviceHelper::ConnectTopologies(IUnknown* unknownTopology, IUnknown* unknownWave,
                                            const PhysicalConnection* connections, std::uint32_t count) {
  // Tested before the pointers, so an endpoint without connections may pass a null table.
  if (count == 0) return STATUS_SUCCESS;
  if (!unknownTopology || !unknownWave || !connections || !m_pAdapterCommon) return STATUS_INVALID_PARAMETER;
  DeviceObject* device = m_pAdapterCommon->GetDeviceObject();
  NTSTATUS status = STATUS_SUCCESS;
  for (std::uint32_t i = 0; i < count && NT_SUCCESS(status); ++i) {
    const PhysicalConnection& c = connections[i];
    // The arguments go from source to destination. The row {1, 0, 0} of the capture endpoint
    // therefore registers topology pin 1 as the source and wave pin 0 as the sink; type 1 swaps
    // the two sides.
    if (c.ConnectionType == 0) {
      status = PcRegisterPhysicalConnection(device, unknownTopology, c.TopologyPin, unknownWave, c.WavePin);
    } else if (c.ConnectionType == 1) {
      status = PcRegisterPhysicalConnection(device, unknownWave, c.WavePin, unknownTopology, c.TopologyPin);
    }
  }
  // The full count is passed, so the undo also covers rows that were never reached; its results
  // are ignored and the first failure is what the caller sees.
  if (!NT_SUCCESS(status)) UnregisterConnections(unknownTopology, unknownWave, connections, count);
  return status;
}

void SubdeviceHelper::UnregisterConnections(IUnknown* unknownTopology, IUnknown* unknownWave,
                                            const PhysicalConnection* connections, std::uint32_t count) {
  void* p = nullptr;
  // The topology port is asked for the interface that can undo connections. Without it the method
  // returns quietly, since it runs on an error path that already has a status to report.
  if (!NT_SUCCESS(unknownTopology->QueryInterface(IID_IUnregisterPhysicalConnection, &p))) return;
  auto* unregister = static_cast<IUnregisterPhysicalConnection*>(p);
  DeviceObject* device = m_pAdapterCommon->GetDeviceObject();
  for (std::uint32_t i = 0; i < count; ++i) {
    const PhysicalConnection& c = connections[i];
    // Source and destination must be given in the same order as in ConnectTopologies, or the
    // connection would not be recognised.
    if (c.ConnectionType == 0) {
      unregister->UnregisterPhysicalConnection(device, unknownTopology, c.TopologyPin, unknownWave, c.WavePin);
    } else if (c.ConnectionType == 1) {
      unregister->UnregisterPhysicalConnection(device, unknownWave, c.WavePin, unknownTopology, c.TopologyPin);
    }
  }
  unregister->Release();
}

NTSTATUS SubdeviceHelper::InstallEndpointFilters(Irp* irp, const EndpointRecord* endpoint, void* deviceContext,
                                                 IUnknown** unknownTopologyPort, IUnknown** unknownWavePort,
                                                 IUnknown** unknownTopologyMiniport, IUnknown** unknownWaveMiniport) {
  DbgPrint("%s:%d\n", "SubdeviceHelper::InstallEndpointFilters", __LINE__);
  // Cleared before the first return, so that outs are null on failure and also for a topology
  // filter that could not be installed.
  for (IUnknown** out : {unknownTopologyPort, unknownWavePort, unknownTopologyMiniport, unknownWaveMiniport}) {
    if (out) *out = nullptr;
  }
  if (!endpoint) return STATUS_INVALID_PARAMETER;

  // A filter this helper installed already is reused; one it has not is
  // installed and counts as installed by this call.
  struct Filter {
    // Both pointers hold counted references, whether they came from the cache or from a new
    // installation, and are released at the end of the method. installedHere records what a
    // rollback may remove.
    IUnknown* port = nullptr;
    IUnknown* miniport = nullptr;
    bool installedHere = false;
  };
  auto install = [&](Filter& f, const char16_t* name, const char16_t* templateName, REFCLSID classId,
                     PFNCREATEMINIPORT* create, std::uint32_t propertyCount, const InterfaceProperty* properties) {
    NTSTATUS status = GetCachedSubdevice(name, &f.port, &f.miniport);
    // A cached entry counts only if it has both objects; otherwise whatever reference was obtained
    // is released and the filter is installed afresh.
    if (NT_SUCCESS(status) && f.port && f.miniport) return status;
    SafeRelease(f.port);
    SafeRelease(f.miniport);
    f.installedHere = true;
    status = InstallSubdevice(irp, name, templateName, classId, classId, create, propertyCount, properties,
                              deviceContext, endpoint, &f.port, &f.miniport);
    DbgPrint("%s:%d status:%x\n", "SubdeviceHelper::InstallEndpointFilters", __LINE__, static_cast<unsigned>(status));
    if (NT_SUCCESS(status)) {
      // The cache adds its own references here, so f keeps the ones it got from InstallSubdevice.
      const NTSTATUS added = AddSubdeviceEntry(name, f.port, f.miniport);
      DbgPrint("%s:%d status:%x\n", "SubdeviceHelper::InstallEndpointFilters", __LINE__, static_cast<unsigned>(added));
    } else {
      SafeRelease(f.port);
      SafeRelease(f.miniport);
    }
    return status;
  };

  Filter topology;
  Filter wave;
  // A topology filter that fails alone leaves the endpoint without it.
  install(topology, endpoint->TopoName, endpoint->TopoTemplateName, CLSID_PortTopology, endpoint->TopoCreateCallback,
          endpoint->TopoInterfacePropertyCount, endpoint->TopoInterfaceProperties);
  // The wave filter's status replaces that of the topology filter: without a wave filter the call
  // fails, without a topology filter it can still succeed, and the connection step is then
  // skipped.
  NTSTATUS status = install(wave, endpoint->WaveName, endpoint->WaveTemplateName, CLSID_PortWaveRT,
                            endpoint->WaveCreateCallback, endpoint->WaveInterfacePropertyCount,
                            endpoint->WaveInterfaceProperties);
  if (NT_SUCCESS(status) && topology.port && wave.port) {
    status = ConnectTopologies(topology.port, wave.port, endpoint->PhysicalConnections,
                               endpoint->PhysicalConnectionCount);
  }

  // Only filters installed by this call leave the cache. If the topology filter was reused and the
  // wave filter fails, the topology entry stays for its earlier users.
  if (!NT_SUCCESS(status)) {
    if (topology.installedHere) RemoveSubdevice(endpoint->TopoName);
    if (wave.installedHere) RemoveSubdevice(endpoint->WaveName);
  } else {
    // Adds one reference per out for the caller. A missing object leaves the out at the null set
    // above.
    auto handOut = [](IUnknown* from, IUnknown** to) {
      if (to && from) {
        from->AddRef();
        *to = from;
      }
    };
    handOut(topology.port, unknownTopologyPort);
    handOut(wave.port, unknownWavePort);
    handOut(topology.miniport, unknownTopologyMiniport);
    handOut(wave.miniport, unknownWaveMiniport);
  }
  // Releases this call's own references on both paths; the cache and the caller hold theirs
  // separately.
  for (Filter* f : {&topology, &wave}) {
    SafeRelease(f->port);
    SafeRelease(f->miniport);
  }
  DbgPrint("%s:%d status:%x\n", "SubdeviceHelper::InstallEndpointFilters", __LINE__, static_cast<unsigned>(status));
  return status;
}

}  // namespace qm::vmic
