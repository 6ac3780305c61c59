/*
 * Implements the port-class calls an audio adapter driver makes to set itself up, largely by
 * checking arguments and handing the work to the host behind the device object. Order matters: the
 * dispatch table is filled first, then a functional device is added with its start routine, and a
 * later start IRP runs that routine, where ports can be created and registered as subdevices. Stop
 * and remove IRPs drop those registrations. Device interface properties take a separate path, into
 * registry keys derived from the symbolic link.
 */
#include "PortCls.h"

#include <cstdio>
#include <cstdlib>

#include "DeviceHost.h"
#include "PortTopology.h"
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
  // Zeroed, with room for the driver's extra bytes beyond the port class's own part. Allocating it
  // before the device means a failure of either step leaves at most this block to free.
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
          // The start routine is passed null as its third argument and must accept that.
          status = device->StartDevice ? device->StartDevice(device, irp, nullptr) : STATUS_INVALID_DEVICE_STATE;
          break;
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_REMOVE_DEVICE:
          if (device->Host) device->Host->UnregisterSubdevices(device);
          status = STATUS_SUCCESS;
          break;
        default:
          // An unhandled minor code keeps the status already in the IRP, so completing it does not
          // claim a result.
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
  // Returned from the local copy, as the IRP must not be touched once it is completed.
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
  IPort* p = nullptr;
  // Any class id other than these two fails with *port left null.
  if (IsEqualGUID(classId, CLSID_PortWaveRT)) {
    p = new (std::nothrow) PortWaveRT;
  } else if (IsEqualGUID(classId, CLSID_PortTopology)) {
    p = new (std::nothrow) PortTopology;
  } else {
    return STATUS_NOT_SUPPORTED;
  }
  if (!p) return STATUS_INSUFFICIENT_RESOURCES;
  // RefCount starts at zero, so for a port built on it this is the caller's one reference, and the
  // matching Release deletes the port unless someone else holds it.
  p->AddRef();
  *port = p;
  return STATUS_SUCCESS;
}

// There are no ready-made miniports: a driver has to create its own.
NTSTATUS PcNewMiniport(IMiniport** miniport, REFCLSID /*classId*/) {
  if (!miniport) return STATUS_INVALID_PARAMETER;
  *miniport = nullptr;
  return STATUS_NOT_SUPPORTED;
}

NTSTATUS PcRegisterPhysicalConnection(DeviceObject* device, IUnknown* fromPort, std::uint32_t fromPin,
                                      IUnknown* toPort, std::uint32_t toPin) {
  if (!device || !device->Host || !fromPort || !toPort) return STATUS_INVALID_PARAMETER;
  return device->Host->RegisterPhysicalConnection(device, fromPort, fromPin, toPort, toPin);
}

// ---- device interfaces -----------------------------------------------------

std::u16string GuidText(const GUID& g) {
  // The 38 characters and the terminator fit in 40. All are ASCII, so widening them one by one is
  // exact. KSDATAFORMAT_SUBTYPE_PCM gives {00000001-0000-0010-8000-00AA00389B71}.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

// Backslashes separate registry keys, so they are replaced to keep the whole link as one key name:
// \\?\a\b becomes DeviceInterfaces\##?#a#b.
std::u16string DeviceInterfaceKeyPath(std::u16string_view symbolicLink) {
  std::u16string path(u"DeviceInterfaces\\");
  for (char16_t c : symbolicLink) path.push_back(c == u'\\' ? u'#' : c);
  return path;
}

NTSTATUS IoRegisterDeviceInterface(DeviceObject* physicalDevice, const GUID* classGuid,
                                   const char16_t* referenceString, std::u16string* symbolicLink) {
  if (!physicalDevice || !physicalDevice->Host || !classGuid || !symbolicLink) return STATUS_INVALID_PARAMETER;
  return physicalDevice->Host->RegisterInterface(physicalDevice, *classGuid,
                                                 referenceString ? referenceString : u"", symbolicLink);
}

// Opens without creating, so a link whose key does not exist fails. On success the caller must
// close the key.
NTSTATUS IoOpenDeviceInterfaceRegistryKey(const std::u16string& symbolicLink, std::uint32_t desiredAccess,
                                          HANDLE* key) {
  if (!key || symbolicLink.empty()) return STATUS_INVALID_PARAMETER;
  const std::u16string path = DeviceInterfaceKeyPath(symbolicLink);
  OBJECT_ATTRIBUTES attributes{nullptr, path.c_str(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE};
  return ZwOpenKey(key, desiredAccess, &attributes);
}

// Stores the property as a registry value under the interface's Properties subkey, which is
// created if absent. The value name is the GUID text, a space and the decimal pid, so pid 14 ends
// in "} 14". The type is passed on as the registry value type, while lcid and flags are ignored.
// Null data is accepted only with size 0.
NTSTATUS IoSetDeviceInterfacePropertyData(const std::u16string& symbolicLink, const DEVPROPKEY* propertyKey,
                                          std::uint32_t /*lcid*/, std::uint32_t /*flags*/, std::uint32_t type,
                                          std::uint32_t size, const void* data) {
  if (!propertyKey || (size && !data)) return STATUS_INVALID_PARAMETER;
  HANDLE interfaceKey = nullptr;
  NTSTATUS status = IoOpenDeviceInterfaceRegistryKey(symbolicLink, KEY_WRITE, &interfaceKey);
  if (!NT_SUCCESS(status)) return status;
  HANDLE properties = nullptr;
  OBJECT_ATTRIBUTES attributes{interfaceKey, u"Properties", OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE};
  status = ZwCreateKey(&properties, KEY_WRITE, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
  if (NT_SUCCESS(status)) {
    std::u16string name = GuidText(propertyKey->fmtid) + u" ";
    const std::string pid = std::to_string(propertyKey->pid);
    name.append(pid.begin(), pid.end());
    status = ZwSetValueKey(properties, name.c_str(), 0, type, data, size);
    ZwClose(properties);
  }
  ZwClose(interfaceKey);
  return status;
}

NTSTATUS PcRegisterSubdevice(DeviceObject* device, const char16_t* name, IUnknown* unknownPort) {
  if (!device || !device->Host || !name || !unknownPort) return STATUS_INVALID_PARAMETER;
  void* p = nullptr;
  // The query yields a counted IPort reference that covers just the registration call, so it is
  // released whatever the outcome.
  NTSTATUS status = unknownPort->QueryInterface(IID_IPort, &p);
  if (!NT_SUCCESS(status)) return status;
  auto* port = static_cast<IPort*>(p);
  status = device->Host->RegisterSubdevice(device, name, port);
  port->Release();
  return status;
}

}  // namespace qm::vmic::port
