#include "Endpoints.h"

#include <cstring>

#include "MiniportWaveRT.h"

namespace qm::vmic {
namespace {

// ---- data ranges ---------------------------------------------------------

const KSDATARANGE kAnalogRange = {sizeof(KSDATARANGE), 0, 0, 0,
                                  KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE};

const KSATTRIBUTE kModeAttribute = {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
const KSATTRIBUTE* const kPcmRangeAttributes[] = {&kModeAttribute};
const KSATTRIBUTE_LIST kPcmRangeAttributeList = {1, kPcmRangeAttributes};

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

const PCAUTOMATION_TABLE kWaveFilterAutomation = {
    sizeof(PCPROPERTY_ITEM), 2, kWaveFilterProperties, 0, 0, nullptr, 0, 0, nullptr, 0};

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

const PCCONNECTION_DESCRIPTOR kWaveCaptureConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};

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

const PCCONNECTION_DESCRIPTOR kTopologyCaptureConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};

const PCFILTER_DESCRIPTOR kTopologyCaptureDescriptor = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR), 2, kTopologyCapturePins, 0, 0, nullptr, 1, kTopologyCaptureConnections,
    0, nullptr};

const PhysicalConnection kCaptureConnections[] = {{1, 0, 0}};

}  // namespace

const KSDATAFORMAT_WAVEFORMATEXTENSIBLE gCaptureFormat = {
    {kFormatWithExtensibleSize, 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
     KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
    {{WAVE_FORMAT_EXTENSIBLE, 2, 48000, 192000, 4, 16, sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)},
     16,
     SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT,
     KSDATAFORMAT_SUBTYPE_PCM}};

const KSDATARANGE_AUDIO gCapturePcmRange = {
    {sizeof(KSDATARANGE_AUDIO), KSDATARANGE_ATTRIBUTES, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
     KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
    2,
    16,
    16,
    48000,
    48000};

// The topology filter is described but has no create routine yet: only the
// wave filter is installed.
const EndpointRecord gCaptureEndpoint = {
    0,
    u"TopologyCapture",
    u"TopologyCaptureTemplate",
    nullptr,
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
  InitializeListHead(&m_SubdeviceCache);
}

SubdeviceHelper::~SubdeviceHelper() { Cleanup(); }

SubdeviceHelper::Entry* SubdeviceHelper::Find(const char16_t* name) {
  if (!name) return nullptr;
  const std::u16string_view wanted(name);
  for (ListEntry* e = m_SubdeviceCache.Flink; e != &m_SubdeviceCache; e = e->Flink) {
    auto* entry = reinterpret_cast<Entry*>(e);
    if (wanted == entry->name) return entry;
  }
  return nullptr;
}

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

NTSTATUS SubdeviceHelper::AddSubdeviceEntry(const char16_t* name, IUnknown* unknownPort, IUnknown* unknownMiniport) {
  if (!name) return STATUS_INVALID_PARAMETER;
  const std::u16string_view n(name);
  if (n.size() > 259) return STATUS_BUFFER_OVERFLOW;
  auto* entry = new (std::nothrow) Entry{};
  if (!entry) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(entry->name, n.data(), n.size() * sizeof(char16_t));
  entry->name[n.size()] = 0;
  entry->unknownPort = unknownPort;
  entry->unknownMiniport = unknownMiniport;
  if (unknownPort) unknownPort->AddRef();
  if (unknownMiniport) unknownMiniport->AddRef();
  InsertTailList(&m_SubdeviceCache, &entry->link);
  return STATUS_SUCCESS;
}

NTSTATUS SubdeviceHelper::RemoveSubdevice(const char16_t* name) {
  Entry* entry = Find(name);
  if (!entry) return STATUS_OBJECT_NAME_NOT_FOUND;
  SafeRelease(entry->unknownPort);
  SafeRelease(entry->unknownMiniport);
  std::memset(entry->name, 0, sizeof entry->name);
  RemoveEntryList(&entry->link);
  delete entry;
  return STATUS_SUCCESS;
}

void SubdeviceHelper::Cleanup() {
  while (!IsListEmpty(&m_SubdeviceCache)) {
    auto* entry = reinterpret_cast<Entry*>(m_SubdeviceCache.Flink);
    SafeRelease(entry->unknownPort);
    SafeRelease(entry->unknownMiniport);
    RemoveEntryList(&entry->link);
    delete entry;
  }
}

NTSTATUS SubdeviceHelper::InstallSubdevice(Irp* irp, const char16_t* name, const char16_t* /*templateName*/,
                                           REFCLSID portClassId, REFCLSID miniportClassId,
                                           PFNCREATEMINIPORT* miniportCreate, std::uint32_t /*interfacePropertyCount*/,
                                           const InterfaceProperty* /*interfaceProperties*/, void* deviceContext,
                                           const EndpointRecord* endpoint, IUnknown** unknownPort,
                                           IUnknown** unknownMiniport) {
  if (unknownPort) *unknownPort = nullptr;
  if (unknownMiniport) *unknownMiniport = nullptr;
  if (!name || !m_pAdapterCommon) return STATUS_INVALID_PARAMETER;
  // Without a create routine there is nothing to make the miniport from here.
  if (!miniportCreate) return STATUS_NOT_SUPPORTED;
  DeviceObject* device = m_pAdapterCommon->GetDeviceObject();

  IPort* port = nullptr;
  NTSTATUS status = PcNewPort(&port, portClassId);
  if (!NT_SUCCESS(status)) return status;
  IUnknown* miniport = nullptr;
  status = miniportCreate(&miniport, miniportClassId, nullptr, NonPagedPoolNx, m_pAdapterCommon, deviceContext,
                          endpoint);
  if (NT_SUCCESS(status)) status = port->Init(device, irp, miniport, m_pAdapterCommon, nullptr);
  if (NT_SUCCESS(status)) status = PcRegisterSubdevice(device, name, port);
  if (NT_SUCCESS(status)) {
    void* p = nullptr;
    if (unknownPort && NT_SUCCESS(port->QueryInterface(IID_IUnknown, &p))) *unknownPort = static_cast<IUnknown*>(p);
    p = nullptr;
    if (unknownMiniport) {
      status = miniport->QueryInterface(IID_IUnknown, &p);
      *unknownMiniport = NT_SUCCESS(status) ? static_cast<IUnknown*>(p) : nullptr;
    }
  }
  SafeRelease(miniport);
  SafeRelease(port);
  return status;
}

NTSTATUS SubdeviceHelper::InstallEndpointFilters(Irp* irp, const EndpointRecord* endpoint, void* deviceContext,
                                                 IUnknown** unknownTopologyPort, IUnknown** unknownWavePort,
                                                 IUnknown** unknownTopologyMiniport, IUnknown** unknownWaveMiniport) {
  DbgPrint("%s:%d\n", "SubdeviceHelper::InstallEndpointFilters", __LINE__);
  for (IUnknown** out : {unknownTopologyPort, unknownWavePort, unknownTopologyMiniport, unknownWaveMiniport}) {
    if (out) *out = nullptr;
  }
  if (!endpoint) return STATUS_INVALID_PARAMETER;

  IUnknown* wavePort = nullptr;
  IUnknown* waveMiniport = nullptr;
  bool waveInstalledHere = false;
  NTSTATUS status = GetCachedSubdevice(endpoint->WaveName, &wavePort, &waveMiniport);
  if (!NT_SUCCESS(status) || !wavePort || !waveMiniport) {
    SafeRelease(wavePort);
    SafeRelease(waveMiniport);
    waveInstalledHere = true;
    status = InstallSubdevice(irp, endpoint->WaveName, endpoint->WaveTemplateName, CLSID_PortWaveRT,
                              CLSID_PortWaveRT, endpoint->WaveCreateCallback, endpoint->WaveInterfacePropertyCount,
                              endpoint->WaveInterfaceProperties, deviceContext, endpoint, &wavePort, &waveMiniport);
    DbgPrint("%s:%d status:%x\n", "SubdeviceHelper::InstallEndpointFilters", __LINE__,
             static_cast<unsigned>(status));
    if (NT_SUCCESS(status)) {
      NTSTATUS added = AddSubdeviceEntry(endpoint->WaveName, wavePort, waveMiniport);
      DbgPrint("%s:%d status:%x\n", "SubdeviceHelper::InstallEndpointFilters", __LINE__,
               static_cast<unsigned>(added));
    }
  }

  if (!NT_SUCCESS(status)) {
    if (waveInstalledHere) RemoveSubdevice(endpoint->WaveName);
  } else {
    if (unknownWavePort && wavePort) {
      wavePort->AddRef();
      *unknownWavePort = wavePort;
    }
    if (unknownWaveMiniport && waveMiniport) {
      waveMiniport->AddRef();
      *unknownWaveMiniport = waveMiniport;
    }
  }
  SafeRelease(wavePort);
  SafeRelease(waveMiniport);
  DbgPrint("%s:%d status:%x\n", "SubdeviceHelper::InstallEndpointFilters", __LINE__, static_cast<unsigned>(status));
  return status;
}

}  // namespace qm::vmic
