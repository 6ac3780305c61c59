// The I/O objects and the port class services the audio driver is written
// against: driver and device objects, requests, memory descriptors, filter
// and pin descriptors, the port and miniport interfaces, and the Pc* calls.
//
// Everything here runs on control paths (driver load, device start and
// removal, device-control requests, stream creation) except where an
// interface says otherwise; the miniport stream's own header states which of
// its members run from the timer callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Guid.h"
#include "Kernel.h"
#include "Ks.h"
#include "Registry.h"
#include "Status.h"

namespace qm::vmic::port {

class DeviceHost;
class IPort;

// ---- requests ------------------------------------------------------------

inline constexpr std::uint8_t IRP_MJ_CREATE = 0x00;
inline constexpr std::uint8_t IRP_MJ_CLOSE = 0x02;
inline constexpr std::uint8_t IRP_MJ_DEVICE_CONTROL = 0x0e;
inline constexpr std::uint8_t IRP_MJ_PNP = 0x1b;
inline constexpr std::uint8_t IRP_MJ_MAXIMUM_FUNCTION = 0x1b;

inline constexpr std::uint8_t IRP_MN_START_DEVICE = 0x00;
inline constexpr std::uint8_t IRP_MN_REMOVE_DEVICE = 0x02;
inline constexpr std::uint8_t IRP_MN_STOP_DEVICE = 0x04;
inline constexpr std::uint8_t IRP_MN_SURPRISE_REMOVAL = 0x17;

inline constexpr std::uint32_t METHOD_BUFFERED = 0;
inline constexpr std::uint32_t METHOD_IN_DIRECT = 1;
inline constexpr std::uint32_t METHOD_OUT_DIRECT = 2;
inline constexpr std::uint32_t FILE_ANY_ACCESS = 0;

constexpr std::uint32_t CTL_CODE(std::uint32_t deviceType, std::uint32_t function, std::uint32_t method,
                                 std::uint32_t access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

enum MEMORY_CACHING_TYPE : std::uint32_t { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };
enum MM_PAGE_PRIORITY : std::uint32_t { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };

// Memory descriptor list: one block of memory and its system mapping.
struct Mdl {
  void* MappedSystemVa = nullptr;
  std::size_t ByteCount = 0;
  void* Pages = nullptr;  // owning allocation for pages the port allocated
};

// Address of the block in system space: the existing mapping (null when the
// block has none).
inline void* MmGetSystemAddressForMdlSafe(Mdl* mdl, std::uint32_t /*priority*/) noexcept {
  return mdl ? mdl->MappedSystemVa : nullptr;
}

struct IoStatusBlock {
  NTSTATUS Status = STATUS_SUCCESS;
  std::uint64_t Information = 0;
};

struct IoStackLocation {
  std::uint8_t MajorFunction = 0;
  std::uint8_t MinorFunction = 0;
  struct {
    std::uint32_t OutputBufferLength = 0;
    std::uint32_t InputBufferLength = 0;
    std::uint32_t IoControlCode = 0;
  } DeviceIoControl;
};

struct Irp {
  IoStatusBlock IoStatus;
  void* SystemBuffer = nullptr;  // input of a device-control request, copied
  Mdl* MdlAddress = nullptr;     // output of a direct-I/O device-control request
  IoStackLocation* CurrentStackLocation = nullptr;
  bool Completed = false;
};

inline IoStackLocation* IoGetCurrentIrpStackLocation(Irp* irp) noexcept { return irp->CurrentStackLocation; }
inline void IoCompleteRequest(Irp* irp, int /*priorityBoost*/) noexcept { irp->Completed = true; }
inline constexpr int IO_NO_INCREMENT = 0;

// ---- driver and device objects -------------------------------------------

struct DriverObject;
struct DeviceObject;
struct ResourceList;  // no hardware resources on this platform: always null

using DRIVER_DISPATCH = NTSTATUS(DeviceObject* device, Irp* irp);
using DRIVER_UNLOAD = void(DriverObject* driver);
using DRIVER_ADD_DEVICE = NTSTATUS(DriverObject* driver, DeviceObject* physicalDevice);
using PCPFNSTARTDEVICE = NTSTATUS(DeviceObject* device, Irp* irp, ResourceList* resources);

struct DriverObject {
  DRIVER_DISPATCH* MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
  DRIVER_UNLOAD* DriverUnload = nullptr;
  DRIVER_ADD_DEVICE* AddDevice = nullptr;  // the driver extension's add-device routine
  DeviceHost* Host = nullptr;
};

// A registered subdevice: a filter with its port, reached by its name.
struct Subdevice {
  std::u16string Name;
  IPort* Port = nullptr;  // counted
};

// A physical connection between two filters of a device: the data leaving
// pin FromPin of FromFilter enters pin ToPin of ToFilter.
struct PhysicalLink {
  std::u16string FromFilter;
  std::uint32_t FromPin = 0;
  std::u16string ToFilter;
  std::uint32_t ToPin = 0;
  friend bool operator==(const PhysicalLink&, const PhysicalLink&) = default;
};

struct InstallPackage;

struct DeviceObject {
  DriverObject* Driver = nullptr;
  void* DeviceExtension = nullptr;
  DeviceObject* PhysicalDevice = nullptr;  // for a functional device: its physical device
  DeviceHost* Host = nullptr;
  std::string InstanceName;  // e.g. "QuillmereVirtualMic-0000"
  // Port class data of a functional device.
  PCPFNSTARTDEVICE* StartDevice = nullptr;
  std::uint32_t MaxObjects = 0;
  std::vector<Subdevice> Subdevices;
  std::vector<PhysicalLink> PhysicalConnections;
  bool Started = false;
  // Of a physical device: the package it was installed with (may be null)
  // and the symbolic links of the device interfaces registered for it.
  const InstallPackage* Package = nullptr;
  std::vector<std::u16string> InterfaceLinks;
};

// Size of the port class device context at the start of every device
// extension; its first five pointer-sized fields belong to the port class.
inline constexpr std::size_t PORT_CLASS_DEVICE_EXTENSION_SIZE = 64 * sizeof(void*);

// ---- filter descriptors --------------------------------------------------

struct PCPROPERTY_ITEM;

struct PCPROPERTY_REQUEST {
  IUnknown* MajorTarget = nullptr;
  IUnknown* MinorTarget = nullptr;
  std::uint32_t Node = 0xFFFFFFFFu;
  const PCPROPERTY_ITEM* PropertyItem = nullptr;
  std::uint32_t Verb = 0;
  std::uint32_t InstanceSize = 0;
  void* Instance = nullptr;
  std::uint32_t ValueSize = 0;
  void* Value = nullptr;
  Irp* Request = nullptr;
};

using PCPFNPROPERTY_HANDLER = NTSTATUS(PCPROPERTY_REQUEST* request);

struct PCPROPERTY_ITEM {
  const GUID* Set;
  std::uint32_t Id;
  std::uint32_t Flags;
  PCPFNPROPERTY_HANDLER* Handler;
};

struct PCAUTOMATION_TABLE {
  std::uint32_t PropertyItemSize;
  std::uint32_t PropertyCount;
  const PCPROPERTY_ITEM* Properties;
  std::uint32_t MethodItemSize;
  std::uint32_t MethodCount;
  const void* Methods;
  std::uint32_t EventItemSize;
  std::uint32_t EventCount;
  const void* Events;
  std::uint32_t Reserved;
};

struct KSPIN_DESCRIPTOR {
  std::uint32_t InterfacesCount;
  const void* Interfaces;
  std::uint32_t MediumsCount;
  const void* Mediums;
  std::uint32_t DataRangesCount;
  // A range with KSDATARANGE_ATTRIBUTES is followed by its KSATTRIBUTE_LIST.
  const KSDATARANGE* const* DataRanges;
  KSPIN_DATAFLOW DataFlow;
  KSPIN_COMMUNICATION Communication;
  const GUID* Category;
  const GUID* Name;
  std::uint32_t ConstrainedDataRangesCount;
  const KSDATARANGE* const* ConstrainedDataRanges;
};

struct PCPIN_DESCRIPTOR {
  std::uint32_t MaxGlobalInstanceCount;
  std::uint32_t MaxFilterInstanceCount;
  std::uint32_t MinFilterInstanceCount;
  const PCAUTOMATION_TABLE* AutomationTable;
  KSPIN_DESCRIPTOR KsPinDescriptor;
};

inline constexpr std::uint32_t PCFILTER_NODE = 0xFFFFFFFFu;

struct PCCONNECTION_DESCRIPTOR {
  std::uint32_t FromNode;
  std::uint32_t FromNodePin;
  std::uint32_t ToNode;
  std::uint32_t ToNodePin;
};

struct PCFILTER_DESCRIPTOR {
  std::uint32_t Version;
  const PCAUTOMATION_TABLE* AutomationTable;
  std::uint32_t PinSize;
  std::uint32_t PinCount;
  const PCPIN_DESCRIPTOR* Pins;
  std::uint32_t NodeSize;
  std::uint32_t NodeCount;
  const void* Nodes;
  std::uint32_t ConnectionCount;
  const PCCONNECTION_DESCRIPTOR* Connections;
  std::uint32_t CategoryCount;
  const GUID* Categories;
};

inline constexpr std::uint32_t PCIBus = 5;

struct DEVICE_DESCRIPTION {
  std::uint32_t Version;
  bool Master;
  bool ScatterGather;
  bool DemandMode;
  bool AutoInitialize;
  bool Dma32BitAddresses;
  bool IgnoreCount;
  bool Reserved1;
  bool Dma64BitAddresses;
  std::uint32_t BusNumber;
  std::uint32_t DmaChannel;
  std::uint32_t InterfaceType;
  std::uint32_t DmaWidth;
  std::uint32_t DmaSpeed;
  std::uint32_t MaximumLength;
  std::uint32_t DmaPort;
};

// ---- interfaces ----------------------------------------------------------

inline constexpr GUID IID_IPort{0xB4C90A25, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IMiniport{0xB4C90A24, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IPortWaveRT{0x339FF909, 0x68A9, 0x4310, {0xB0, 0x9B, 0x27, 0x4E, 0x96, 0xEE, 0x4C, 0xBD}};
inline constexpr GUID IID_IPortWaveRTStream{0x1809CE5A, 0x64BC, 0x4E62, {0xBD, 0x7D, 0x95, 0xBC, 0xE4, 0x3D, 0xE3, 0x93}};
inline constexpr GUID IID_IMiniportWaveRT{0x0F9FC4D6, 0x6061, 0x4F3C, {0xB1, 0xFC, 0x07, 0x5E, 0x35, 0xF7, 0x96, 0x0A}};
inline constexpr GUID IID_IMiniportWaveRTStream{0x000AC9AB, 0xFAAB, 0x4F3D, {0x94, 0x55, 0x6F, 0xF8, 0x30, 0x6A, 0x74, 0xA0}};
inline constexpr GUID IID_IMiniportWaveRTStreamNotification{0x23759128, 0x96F1, 0x423B, {0xAB, 0x4D, 0x81, 0x63, 0x5B, 0xCF, 0x8C, 0xA1}};
inline constexpr GUID IID_IMiniportWaveRTInputStream{0xA455C5CE, 0xBE65, 0x4F8B, {0xA7, 0x6A, 0x04, 0x3D, 0x4C, 0x1F, 0x19, 0x43}};
inline constexpr GUID CLSID_PortWaveRT{0xCC9BE57A, 0xEB9E, 0x42B4, {0x94, 0xFC, 0x0C, 0xAD, 0x3D, 0xBC, 0xE7, 0xFA}};
inline constexpr GUID CLSID_PortTopology{0xB4C90A32, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IPortTopology{0xB4C90A30, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IMiniportTopology{0xB4C90A31, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IUnregisterPhysicalConnection{0x6C38E231, 0x2A0D, 0x11D2, {0x95, 0x1F, 0x00, 0x60, 0x08, 0x00, 0x9A, 0x9A}};

class IPortWaveRT;
class IPortTopology;
class IMiniportWaveRTStream;

// The port's stream object: memory for the cyclic buffer.
class IPortWaveRTStream : public IUnknown {
 public:
  virtual Mdl* AllocatePagesForMdl(std::uint64_t highestAddress, std::size_t totalBytes) = 0;
  virtual void* MapAllocatedPages(Mdl* mdl, MEMORY_CACHING_TYPE cacheType) = 0;
  virtual void UnmapAllocatedPages(void* baseAddress, Mdl* mdl) = 0;
  virtual void FreePagesFromMdl(Mdl* mdl) = 0;

 protected:
  ~IPortWaveRTStream() = default;
};

class IMiniport : public IUnknown {
 public:
  virtual NTSTATUS GetDescription(const PCFILTER_DESCRIPTOR** description) = 0;
  virtual NTSTATUS DataRangeIntersection(std::uint32_t pinId, const KSDATARANGE* clientDataRange,
                                         const KSDATARANGE* myDataRange, std::uint32_t outputBufferLength,
                                         void* resultantFormat, std::uint32_t* resultantFormatLength) = 0;

 protected:
  ~IMiniport() = default;
};

class IMiniportTopology : public IMiniport {
 public:
  virtual NTSTATUS Init(IUnknown* unknownAdapter, ResourceList* resourceList, IPortTopology* port) = 0;

 protected:
  ~IMiniportTopology() = default;
};

class IMiniportWaveRT : public IMiniport {
 public:
  virtual NTSTATUS Init(IUnknown* unknownAdapter, ResourceList* resourceList, IPortWaveRT* port) = 0;
  virtual NTSTATUS NewStream(IMiniportWaveRTStream** stream, IPortWaveRTStream* portStream, std::uint32_t pin,
                             bool capture, const KSDATAFORMAT* dataFormat) = 0;
  virtual NTSTATUS GetDeviceDescription(DEVICE_DESCRIPTION* deviceDescription) = 0;

 protected:
  ~IMiniportWaveRT() = default;
};

class IMiniportWaveRTStream : public IUnknown {
 public:
  virtual NTSTATUS SetFormat(const KSDATAFORMAT* dataFormat) = 0;
  virtual NTSTATUS SetState(KSSTATE state) = 0;
  virtual NTSTATUS GetPosition(KSAUDIO_POSITION* position) = 0;
  virtual NTSTATUS AllocateAudioBuffer(std::size_t requestedSize, Mdl** audioBufferMdl, std::size_t* actualSize,
                                       std::uint32_t* offsetFromFirstPage, MEMORY_CACHING_TYPE* cacheType) = 0;
  virtual void FreeAudioBuffer(Mdl* audioBufferMdl, std::size_t bufferSize) = 0;
  virtual void GetHWLatency(KSRTAUDIO_HWLATENCY* latency) = 0;
  virtual NTSTATUS GetPositionRegister(KSRTAUDIO_HWREGISTER* reg) = 0;
  virtual NTSTATUS GetClockRegister(KSRTAUDIO_HWREGISTER* reg) = 0;

 protected:
  ~IMiniportWaveRTStream() = default;
};

class IMiniportWaveRTStreamNotification : public IMiniportWaveRTStream {
 public:
  virtual NTSTATUS AllocateBufferWithNotification(std::uint32_t notificationCount, std::size_t requestedSize,
                                                  Mdl** audioBufferMdl, std::size_t* actualSize,
                                                  std::uint32_t* offsetFromFirstPage,
                                                  MEMORY_CACHING_TYPE* cacheType) = 0;
  virtual void FreeBufferWithNotification(Mdl* audioBufferMdl, std::size_t bufferSize) = 0;
  virtual NTSTATUS RegisterNotificationEvent(KEvent* notificationEvent) = 0;
  virtual NTSTATUS UnregisterNotificationEvent(KEvent* notificationEvent) = 0;

 protected:
  ~IMiniportWaveRTStreamNotification() = default;
};

class IMiniportWaveRTInputStream : public IUnknown {
 public:
  virtual NTSTATUS GetReadPacket(std::uint32_t* packetNumber, std::uint32_t* flags,
                                 std::uint64_t* performanceCounterValue, bool* moreData) = 0;

 protected:
  ~IMiniportWaveRTInputStream() = default;
};

class IPort : public IUnknown {
 public:
  virtual NTSTATUS Init(DeviceObject* deviceObject, Irp* irp, IUnknown* unknownMiniport, IUnknown* unknownAdapter,
                        ResourceList* resourceList) = 0;
  // The miniport's filter descriptor once Init succeeded (null before).
  virtual const PCFILTER_DESCRIPTOR* FilterDescriptor() const noexcept = 0;

 protected:
  ~IPort() = default;
};

class IPortWaveRT : public IPort {
 protected:
  ~IPortWaveRT() = default;
};

class IPortTopology : public IPort {
 protected:
  ~IPortTopology() = default;
};

// Undoes PcRegisterPhysicalConnection; answered by the topology port.
class IUnregisterPhysicalConnection : public IUnknown {
 public:
  virtual NTSTATUS UnregisterPhysicalConnection(DeviceObject* deviceObject, IUnknown* fromUnknown,
                                                std::uint32_t fromPin, IUnknown* toUnknown,
                                                std::uint32_t toPin) = 0;

 protected:
  ~IUnregisterPhysicalConnection() = default;
};

// ---- device interfaces -----------------------------------------------------

// A device property key (format id and property id).
struct DEVPROPKEY {
  GUID fmtid;
  std::uint32_t pid;
};
inline constexpr std::uint32_t PLUGPLAY_PROPERTY_PERSISTENT = 0x1;

// Registers an interface of `classGuid` with `referenceString` on a physical
// device; *symbolicLink names it. The interface's registry key exists from
// then on; when it is new and the device's package has settings for that
// reference string, they are its content. Registering again gives the same
// link. An interface is only published (a socket) for a registered subdevice.
NTSTATUS IoRegisterDeviceInterface(DeviceObject* physicalDevice, const GUID* classGuid,
                                   const char16_t* referenceString, std::u16string* symbolicLink);
// The registry key of a registered interface.
NTSTATUS IoOpenDeviceInterfaceRegistryKey(const std::u16string& symbolicLink, std::uint32_t desiredAccess,
                                          HANDLE* key);
// Stores a property of a registered interface (under its key's
// "Properties" subkey).
NTSTATUS IoSetDeviceInterfacePropertyData(const std::u16string& symbolicLink, const DEVPROPKEY* propertyKey,
                                          std::uint32_t lcid, std::uint32_t flags, std::uint32_t type,
                                          std::uint32_t size, const void* data);
// The registry path of an interface's key.
std::u16string DeviceInterfaceKeyPath(std::u16string_view symbolicLink);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::u16string GuidText(const GUID& guid);

// ---- port class services -------------------------------------------------

// Installs the port class's own dispatch routines (PnP, device control,
// unload) and the add-device routine in `driver`.
NTSTATUS PcInitializeAdapterDriver(DriverObject* driver, const char16_t* registryPath,
                                   DRIVER_ADD_DEVICE* addDevice);
// Creates the functional device for `physicalDevice` with a zeroed device
// extension of PORT_CLASS_DEVICE_EXTENSION_SIZE + extraExtensionSize bytes.
NTSTATUS PcAddAdapterDevice(DriverObject* driver, DeviceObject* physicalDevice, PCPFNSTARTDEVICE* startDevice,
                            std::uint32_t maxObjects, std::uint32_t extraExtensionSize);
// The port class's handling of a request: PnP start calls the start routine,
// stop and removal unregister the subdevices, device-control requests it
// does not know are completed with STATUS_INVALID_DEVICE_REQUEST (the
// information the driver set is kept).
NTSTATUS PcDispatchIrp(DeviceObject* device, Irp* irp);
NTSTATUS PcGetPhysicalDeviceObject(DeviceObject* device, DeviceObject** physicalDevice);
// Ports of class CLSID_PortWaveRT and CLSID_PortTopology.
NTSTATUS PcNewPort(IPort** port, REFCLSID classId);
// The port class's own miniports: there are none here (STATUS_NOT_SUPPORTED).
NTSTATUS PcNewMiniport(IMiniport** miniport, REFCLSID classId);
// Records that pin fromPin (data flowing out) of the filter served by
// `fromPort` feeds pin toPin (data flowing in) of the filter of `toPort`;
// both filters must be registered subdevices of `device`. A connection made
// before is kept once.
NTSTATUS PcRegisterPhysicalConnection(DeviceObject* device, IUnknown* fromPort, std::uint32_t fromPin,
                                      IUnknown* toPort, std::uint32_t toPin);
// Registers the filter `name` served by `port`; its device interface is
// published (DeviceHost) until the device stops or is removed.
NTSTATUS PcRegisterSubdevice(DeviceObject* device, const char16_t* name, IUnknown* port);

}  // namespace qm::vmic::port
