#include "PortCls.h"

#include <cstdlib>

#include "DeviceHost.h"
#include "PortWaveRT.h"

namespace qm::vmic::port {
namespace {

void PortClassUnload(DriverObject* /*driver*/) {}

}  // namespace

NTSTATUS PcInitializeAdapterDriver(DriverObject* driver, const char16_t* /*registryPath*/,
                                   DRIVER_ADD_DEVICE* addDevice) {
  if (!driver || !addDevice) return STATUS_INVALID_PARAMETER;
  driver->MajorFunction[IRP_MJ_CREATE] = PcDispatchIrp;
  driver->MajorFunction[IRP_MJ_CLOSE] = PcDispatchIrp;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = PcDispatchIrp;
  driver->MajorFunction[IRP_MJ_PNP] = PcDispatchIrp;
  driver->DriverUnload = PortClassUnload;
  driver->AddDevice = addDevice;
  return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(DriverObject* driver, DeviceObject* physicalDevice, PCPFNSTARTDEVICE* startDevice,
                            std::uint32_t maxObjects, std::uint32_t extraExtensionSize) {
  if (!driver || !physicalDevice || !physicalDevice->Host || !startDevice) return STATUS_INVALID_PARAMETER;
  void* extension = std::calloc(1, PORT_CLASS_DEVICE_EXTENSION_SIZE + extraExtensionSize);
  if (!extension) return STATUS_INSUFFICIENT_RESOURCES;
  DeviceObject* device = nullptr;
  NTSTATUS status = physicalDevice->Host->CreateFunctionalDevice(physicalDevice, &device);
  if (!NT_SUCCESS(status)) {
    std::free(extension);
    return status;
  }
  device->DeviceExtension = extension;
  device->StartDevice = startDevice;
  device->MaxObjects = maxObjects;
  return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(DeviceObject* device, Irp* irp) {
  if (!device || !irp || !irp->CurrentStackLocation) return STATUS_INVALID_PARAMETER;
  const IoStackLocation* stack = irp->CurrentStackLocation;
  NTSTATUS status = STATUS_SUCCESS;
  switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
      switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
          status = device->StartDevice ? device->StartDevice(device, irp, nullptr) : STATUS_INVALID_DEVICE_STATE;
          break;
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_REMOVE_DEVICE:
          if (device->Host) device->Host->UnregisterSubdevices(device);
          status = STATUS_SUCCESS;
          break;
        default:
          status = irp->IoStatus.Status;
          break;
      }
      break;
    case IRP_MJ_DEVICE_CONTROL:
      // Control codes of the device itself are not the port class's: it
      // knows none. The information the driver set stays as it is.
      status = STATUS_INVALID_DEVICE_REQUEST;
      break;
    default:
      status = STATUS_SUCCESS;
      break;
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS PcGetPhysicalDeviceObject(DeviceObject* device, DeviceObject** physicalDevice) {
  if (!device || !physicalDevice) return STATUS_INVALID_PARAMETER;
  *physicalDevice = device->PhysicalDevice;
  return device->PhysicalDevice ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS PcNewPort(IPort** port, REFCLSID classId) {
  if (!port) return STATUS_INVALID_PARAMETER;
  *port = nullptr;
  if (!IsEqualGUID(classId, CLSID_PortWaveRT)) return STATUS_NOT_SUPPORTED;
  auto* p = new (std::nothrow) PortWaveRT;
  if (!p) return STATUS_INSUFFICIENT_RESOURCES;
  p->AddRef();
  *port = p;
  return STATUS_SUCCESS;
}

NTSTATUS PcRegisterSubdevice(DeviceObject* device, const char16_t* name, IUnknown* unknownPort) {
  if (!device || !device->Host || !name || !unknownPort) return STATUS_INVALID_PARAMETER;
  void* p = nullptr;
  NTSTATUS status = unknownPort->QueryInterface(IID_IPort, &p);
  if (!NT_SUCCESS(status)) return status;
  auto* port = static_cast<IPort*>(p);
  status = device->Host->RegisterSubdevice(device, name, port);
  port->Release();
  return status;
}

}  // namespace qm::vmic::port
