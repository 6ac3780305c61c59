// Driver entry and unload, device addition and start, the adapter object,
// and the two request hooks in front of the port class: device control
// (the private I/O controls) and Plug and Play.
#include <cstring>
#include <new>

#include "Driver.h"
#include "Endpoints.h"
#include "IoControls.h"
#include "MiniportWaveRTStream.h"
#include "RingBuffer.h"

namespace qm::vmic {

std::atomic<std::int32_t> gAdapterInstances{0};
std::atomic<NTSTATUS> gAdapterStatus{STATUS_SUCCESS};
DRIVER_UNLOAD* gPortClsDriverUnload = nullptr;
DRIVER_DISPATCH* gPortClsDeviceControl = nullptr;
std::atomic<RingBuffer*> gRingBuffer{nullptr};
std::atomic<std::int32_t> gStreamCount{0};
FastMutex gStreamListLock;
ListEntry gStreamList{&gStreamList, &gStreamList};

namespace {

NTSTATUS CompleteRequest(Irp* irp, NTSTATUS status, std::uint64_t information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

PortClassDeviceContext* DeviceContext(DeviceObject* deviceObject) {
  return deviceObject ? static_cast<PortClassDeviceContext*>(deviceObject->DeviceExtension) : nullptr;
}

}  // namespace

// ---- driver --------------------------------------------------------------

NTSTATUS DriverEntry(DriverObject* driverObject, const char16_t* registryPath) {
  DbgPrint("%s:%d\n", "DriverEntry", __LINE__);
  {
    std::lock_guard<FastMutex> lock(gStreamListLock);
    InitializeListHead(&gStreamList);
  }
  // A freshly loaded driver starts with no adapter outcome recorded.
  gAdapterStatus.store(STATUS_SUCCESS);

  NTSTATUS status = PcInitializeAdapterDriver(driverObject, registryPath, AddDevice);
  DbgPrint("%s:%d status:%x\n", "DriverEntry", __LINE__, static_cast<unsigned>(status));
  if (!NT_SUCCESS(status)) return status;

  gPortClsDriverUnload = driverObject->DriverUnload;
  gPortClsDeviceControl = driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL];
  driverObject->DriverUnload = DriverUnload;
  driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceIoCtrlHandler;

  auto* ring = new (std::nothrow) RingBuffer;
  DbgPrint("%s:%d RingBuffer:%p\n", "DriverEntry", __LINE__, static_cast<void*>(ring));
  if (!ring) return STATUS_INSUFFICIENT_RESOURCES;
  gRingBuffer.store(ring, std::memory_order_release);
  return status;
}

void DriverUnload(DriverObject* driverObject) {
  DbgPrint("%s:%d\n", "DriverUnload", __LINE__);
  KillAllNotificationTimers();
  if (gPortClsDriverUnload) gPortClsDriverUnload(driverObject);
  delete gRingBuffer.exchange(nullptr, std::memory_order_acq_rel);
  DbgPrint("%s:%d\n", "DriverUnload", __LINE__);
}

NTSTATUS AddDevice(DriverObject* driverObject, DeviceObject* physicalDeviceObject) {
  NTSTATUS status = PcAddAdapterDevice(driverObject, physicalDeviceObject, StartDevice, 20, 0);
  DbgPrint("%s:%d status:%x\n", "AddDevice", __LINE__, static_cast<unsigned>(status));
  return status;
}

NTSTATUS StartDevice(DeviceObject* deviceObject, Irp* irp, ResourceList* /*resourceList*/) {
  IUnknown* unknownAdapter = nullptr;
  NTSTATUS status =
      AdapterCommon::Create(&unknownAdapter, IID_IAdapterCommon, nullptr, NonPagedPoolNx, deviceObject, irp);
  DbgPrint("%s:%d status:%x\n", "StartDevice", __LINE__, static_cast<unsigned>(status));
  if (!NT_SUCCESS(status)) return status;

  void* p = nullptr;
  status = unknownAdapter->QueryInterface(IID_IAdapterCommon, &p);
  DbgPrint("%s:%d status:%x AdapterCommon:%p\n", "StartDevice", __LINE__, static_cast<unsigned>(status), p);
  if (p) DeviceContext(deviceObject)->m_pCommon = static_cast<IAdapterCommon*>(p);
  unknownAdapter->Release();
  return status;
}

void KillAllNotificationTimers() {
  std::lock_guard<FastMutex> lock(gStreamListLock);
  for (ListEntry* e = gStreamList.Flink; e != &gStreamList; e = e->Flink) {
    MiniportWaveRTStream::FromListEntry(e)->KillNotificationTimer();
  }
}

NTSTATUS DispatchPnp(DeviceObject* deviceObject, Irp* irp) {
  const IoStackLocation* stack = IoGetCurrentIrpStackLocation(irp);
  if (stack && (stack->MinorFunction == IRP_MN_REMOVE_DEVICE || stack->MinorFunction == IRP_MN_STOP_DEVICE ||
                stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL)) {
    KillAllNotificationTimers();
    PortClassDeviceContext* context = DeviceContext(deviceObject);
    if (context && context->m_pCommon) {
      context->m_pCommon->Cleanup();
      context->m_pCommon->Release();
      context->m_pCommon = nullptr;
    }
  }
  return PcDispatchIrp(deviceObject, irp);
}

NTSTATUS DeviceIoCtrlHandler(DeviceObject* deviceObject, Irp* irp) {
  RingBuffer* ring = gRingBuffer.load(std::memory_order_acquire);
  if (gAdapterStatus.load() != STATUS_SUCCESS || !ring) {
    return CompleteRequest(irp, STATUS_INVALID_DEVICE_STATE, 0);
  }
  const IoStackLocation* stack = IoGetCurrentIrpStackLocation(irp);
  if (!stack) return CompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);

  const std::uint32_t code = stack->DeviceIoControl.IoControlCode;
  const std::uint32_t inputLength = stack->DeviceIoControl.InputBufferLength;
  if (code == IOCTL_GET_OCCUPY && irp->MdlAddress && stack->DeviceIoControl.OutputBufferLength == 4) {
    const auto count = static_cast<std::uint32_t>(gStreamCount.load(std::memory_order_relaxed));
    DbgPrint("%s:%d OCCUPY:%d\n", "DeviceIoCtrlHandler", __LINE__, static_cast<int>(count));
    if (void* out = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority)) {
      std::memcpy(out, &count, sizeof count);
      irp->IoStatus.Information = sizeof count;
    }
  } else if (code == IOCTL_SHUTDOWN_TIMER) {
    DbgPrint("%s:%d IOCTL_SHUTDOWN_TIMER\n", "DeviceIoCtrlHandler", __LINE__);
    KillAllNotificationTimers();
  } else if (code == IOCTL_WRITE_AUDIO && inputLength && irp->SystemBuffer) {
    NTSTATUS status = ring->Put(static_cast<const std::uint8_t*>(irp->SystemBuffer), inputLength);
    if (!NT_SUCCESS(status)) {
      DbgPrint("%s:%d RingBuffer Put status:%x inBufLength:%lu available:%llu size:%llu\n", "DeviceIoCtrlHandler",
               __LINE__, static_cast<unsigned>(status), static_cast<unsigned long>(inputLength),
               static_cast<unsigned long long>(ring->FreeSpace()), static_cast<unsigned long long>(ring->GetSize()));
      return CompleteRequest(irp, status, 0);
    }
    // A stored write is answered here: the port class knows no such control
    // and would report a failure.
    return CompleteRequest(irp, STATUS_SUCCESS, 0);
  }
  return gPortClsDeviceControl(deviceObject, irp);
}

// ---- adapter -------------------------------------------------------------

NTSTATUS AdapterCommon::Create(IUnknown** unknown, REFIID /*refiid*/, IUnknown* /*unknownOuter*/,
                               std::uint32_t /*poolType*/, DeviceObject* deviceObject, Irp* startupIrp) {
  DbgPrint("%s:%d\n", "AdapterCommon::Create", __LINE__);
  if (!unknown) return STATUS_INVALID_PARAMETER;
  *unknown = nullptr;

  // Only one adapter: a refused second one leaves the first one's outcome
  // (the device-control gate) as it is.
  std::int32_t expected = 0;
  if (!gAdapterInstances.compare_exchange_strong(expected, 1)) {
    DbgPrint("%s:%d Instances:%d\n", "AdapterCommon::Create", __LINE__, static_cast<int>(expected));
    return STATUS_DEVICE_BUSY;
  }
  gAdapterStatus.store(STATUS_DEVICE_BUSY);  // not ready until Init has run

  auto* adapter = new (std::nothrow) AdapterCommon;
  DbgPrint("%s:%d self:%p\n", "AdapterCommon::Create", __LINE__, static_cast<void*>(adapter));
  if (!adapter) {
    gAdapterInstances.store(0);
    gAdapterStatus.store(STATUS_INSUFFICIENT_RESOURCES);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  adapter->AddRef();
  NTSTATUS status = adapter->Init(startupIrp, deviceObject);
  gAdapterStatus.store(status);
  DbgPrint("%s:%d status:%x\n", "AdapterCommon::Create", __LINE__, static_cast<unsigned>(status));
  if (!NT_SUCCESS(status)) {
    adapter->Release();  // the destructor gives the instance back
    return status;
  }
  *unknown = static_cast<IAdapterCommon*>(adapter);
  return STATUS_SUCCESS;
}

AdapterCommon::~AdapterCommon() {
  delete m_pDeviceHelper;
  gAdapterInstances.fetch_sub(1);
}

NTSTATUS AdapterCommon::QueryInterface(REFIID iid, void** out) {
  if (!out) return STATUS_INVALID_PARAMETER;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IAdapterCommon)) {
    *out = static_cast<IAdapterCommon*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *out = nullptr;
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS AdapterCommon::Init(Irp* startupIrp, DeviceObject* deviceObject) {
  DbgPrint("%s:%d\n", "AdapterCommon::Init", __LINE__);
  m_pDeviceObject = deviceObject;
  m_pDeviceHelper = new (std::nothrow) SubdeviceHelper(this);
  DbgPrint("%s:%d DeviceHelper:%p\n", "AdapterCommon::Init", __LINE__, static_cast<void*>(m_pDeviceHelper));
  if (!m_pDeviceHelper) return STATUS_INSUFFICIENT_RESOURCES;

  NTSTATUS status = PcGetPhysicalDeviceObject(deviceObject, &m_pPhysicalDeviceObject);
  DbgPrint("%s:%d status:%x PhysicalDeviceObject:%p\n", "AdapterCommon::Init", __LINE__,
           static_cast<unsigned>(status), static_cast<void*>(m_pPhysicalDeviceObject));
  if (!NT_SUCCESS(status)) {
    delete m_pDeviceHelper;
    m_pDeviceHelper = nullptr;
    return status;
  }

  IUnknown* unknownMic = nullptr;
  m_pDeviceHelper->InstallEndpointFilters(startupIrp, &gCaptureEndpoint, nullptr, nullptr, nullptr, nullptr,
                                          &unknownMic);
  DbgPrint("%s:%d unknownMic:%p\n", "AdapterCommon::Init", __LINE__, static_cast<void*>(unknownMic));
  if (!unknownMic) return STATUS_INSUFFICIENT_RESOURCES;
  unknownMic->Release();
  return status;
}

void AdapterCommon::Cleanup() {
  if (m_pDeviceHelper) m_pDeviceHelper->Cleanup();
}

}  // namespace qm::vmic
