// What the driver shows as an audio device: the endpoint record (filters,
// pins, formats, modes, connections) of the capture endpoint, and the
// helper that installs a record's filters as port class subdevices.
//
// Constant data and control-path code (device start and removal only).
#pragma once

#include <cstdint>

#include "Driver.h"

namespace qm::vmic {

struct EndpointRecord;

using PFNCREATEMINIPORT = NTSTATUS(IUnknown** unknown, REFCLSID classId, IUnknown* unknownOuter,
                                   std::uint32_t poolType, IUnknown* unknownAdapter, void* deviceContext,
                                   const EndpointRecord* endpoint);

enum PinType : std::uint32_t {
  NoPin = 0,
  BridgePin = 1,
  SystemRenderPin = 2,
  SystemCapturePin = 5,
};

struct ModeAndDefaultFormat {
  GUID Mode;
  const KSDATAFORMAT* DefaultFormat;
};

struct PinDeviceFormatsAndModes {
  PinType Type;
  const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* WaveFormats;
  std::uint32_t WaveFormatsCount;
  const ModeAndDefaultFormat* ModesAndDefaultFormat;
  std::uint32_t ModesAndDefaultFormatCount;
};

struct PhysicalConnection {
  std::uint32_t TopologyPin;
  std::uint32_t WavePin;
  std::uint32_t ConnectionType;  // 0: topology output feeds the wave filter; 1: the reverse
};

struct InterfaceProperty {
  const void* PropertyKey;
  std::uint32_t Type;
  std::uint32_t ValueSize;
  const void* Value;
};

struct EndpointRecord {
  std::uint32_t DeviceType;  // 0 capture
  const char16_t* TopoName;
  const char16_t* TopoTemplateName;
  PFNCREATEMINIPORT* TopoCreateCallback;
  const PCFILTER_DESCRIPTOR* TopoDescriptor;
  std::uint32_t TopoInterfacePropertyCount;
  const InterfaceProperty* TopoInterfaceProperties;
  const char16_t* WaveName;
  const char16_t* WaveTemplateName;
  PFNCREATEMINIPORT* WaveCreateCallback;
  const PCFILTER_DESCRIPTOR* WaveDescriptor;
  std::uint32_t WaveInterfacePropertyCount;
  const InterfaceProperty* WaveInterfaceProperties;
  std::uint16_t DeviceMaxChannels;
  const PinDeviceFormatsAndModes* PinFormatsAndModes;
  std::uint32_t PinFormatsAndModesCount;
  const PhysicalConnection* PhysicalConnections;
  std::uint32_t PhysicalConnectionCount;
  std::uint32_t DeviceFlags;
};

// The capture endpoint: a microphone with one PCM format (2 channels, 16 bits,
// 48000 Hz) and its wave filter "Quillmere_MicWaveCapture".
extern const EndpointRecord gCaptureEndpoint;
// Its one format and its PCM data range (with the attribute list after it).
extern const KSDATAFORMAT_WAVEFORMATEXTENSIBLE gCaptureFormat;
extern const KSDATARANGE_AUDIO gCapturePcmRange;

// Copies every subkey of `source` below `destination`, with all its values,
// to any depth; the values of `source` itself only when copyValues is set.
NTSTATUS CopyRegistryKey(HANDLE source, HANDLE destination, bool copyValues);
NTSTATUS CopyRegistryValues(HANDLE source, HANDLE destination);

// Installs a record's filters as subdevices (topology filter, wave filter,
// the physical connection between them) and keeps them by name until
// Cleanup. A filter's device interface gets the settings of its template
// interface (the template's subkeys, copied from the installation package's
// keys) and the record's interface properties.
class SubdeviceHelper {
 public:
  explicit SubdeviceHelper(IAdapterCommon* adapterCommon);
  ~SubdeviceHelper();
  SubdeviceHelper(const SubdeviceHelper&) = delete;
  SubdeviceHelper& operator=(const SubdeviceHelper&) = delete;

  // Each requested out receives a counted reference on success.
  NTSTATUS InstallEndpointFilters(Irp* irp, const EndpointRecord* endpoint, void* deviceContext,
                                  IUnknown** unknownTopologyPort, IUnknown** unknownWavePort,
                                  IUnknown** unknownTopologyMiniport, IUnknown** unknownWaveMiniport);
  NTSTATUS InstallSubdevice(Irp* irp, const char16_t* name, const char16_t* templateName, REFCLSID portClassId,
                            REFCLSID miniportClassId, PFNCREATEMINIPORT* miniportCreate,
                            std::uint32_t interfacePropertyCount, const InterfaceProperty* interfaceProperties,
                            void* deviceContext, const EndpointRecord* endpoint, IUnknown** unknownPort,
                            IUnknown** unknownMiniport);
  NTSTATUS GetCachedSubdevice(const char16_t* name, IUnknown** unknownPort, IUnknown** unknownMiniport);
  NTSTATUS AddSubdeviceEntry(const char16_t* name, IUnknown* unknownPort, IUnknown* unknownMiniport);
  NTSTATUS RemoveSubdevice(const char16_t* name);
  // Registers the table's connections (type 0: topology pin to wave pin,
  // type 1: the reverse, other types skipped); at the first failure every
  // row is unregistered again and the failure returned.
  NTSTATUS ConnectTopologies(IUnknown* unknownTopology, IUnknown* unknownWave,
                             const PhysicalConnection* connections, std::uint32_t count);
  void Cleanup();

 private:
  struct Entry {
    ListEntry link;
    char16_t name[260];
    IUnknown* unknownPort;
    IUnknown* unknownMiniport;
  };
  Entry* Find(const char16_t* name);
  void UnregisterConnections(IUnknown* unknownTopology, IUnknown* unknownWave,
                             const PhysicalConnection* connections, std::uint32_t count);

  ListEntry m_SubdeviceCache;
  IAdapterCommon* m_pAdapterCommon;
};

}  // namespace qm::vmic
