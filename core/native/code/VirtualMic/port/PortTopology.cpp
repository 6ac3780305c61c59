/*
 * Binds a single topology miniport to the port in Init and holds that reference until the port is
 * destroyed. A caller with the port can query it for the interface that removes a physical
 * connection. Such a removal is passed on to the device's host, as the port itself keeps no record
 * of connections.
 */
#include "PortTopology.h"

#include "DeviceHost.h"

namespace qm::vmic::port {

PortTopology::~PortTopology() { SafeRelease(miniport_); }

NTSTATUS PortTopology::QueryInterface(REFIID iid, void** out) {
  if (!out) return STATUS_INVALID_PARAMETER;
  // The class inherits IUnknown twice, so IUnknown is answered through the IPortTopology base to
  // give callers one stable identity pointer.
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPort) || IsEqualGUID(iid, IID_IPortTopology)) {
    *out = static_cast<IPortTopology*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  if (IsEqualGUID(iid, IID_IUnregisterPhysicalConnection)) {
    *out = static_cast<IUnregisterPhysicalConnection*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *out = nullptr;
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS PortTopology::Init(DeviceObject* /*deviceObject*/, Irp* /*irp*/, IUnknown* unknownMiniport,
                            IUnknown* unknownAdapter, ResourceList* resourceList) {
  if (!unknownMiniport || miniport_) return STATUS_INVALID_PARAMETER;
  void* mp = nullptr;
  NTSTATUS status = unknownMiniport->QueryInterface(IID_IMiniportTopology, &mp);
  if (!NT_SUCCESS(status)) return status;
  auto* miniport = static_cast<IMiniportTopology*>(mp);
  status = miniport->Init(unknownAdapter, resourceList, this);
  if (NT_SUCCESS(status)) status = miniport->GetDescription(&descriptor_);
  if (NT_SUCCESS(status) && !descriptor_) status = STATUS_INVALID_DEVICE_STATE;
  // On failure the queried reference is given back and descriptor_, which GetDescription may have
  // set, returns to null. miniport_ is still null then, so Init can be called again.
  if (!NT_SUCCESS(status)) {
    miniport->Release();
    descriptor_ = nullptr;
    return status;
  }
  miniport_ = miniport;
  return STATUS_SUCCESS;
}

NTSTATUS PortTopology::UnregisterPhysicalConnection(DeviceObject* deviceObject, IUnknown* fromUnknown,
                                                    std::uint32_t fromPin, IUnknown* toUnknown,
                                                    std::uint32_t toPin) {
  if (!deviceObject || !deviceObject->Host) return STATUS_INVALID_PARAMETER;
  return deviceObject->Host->UnregisterPhysicalConnection(deviceObject, fromUnknown, fromPin, toUnknown, toPin);
}

}  // namespace qm::vmic::port
