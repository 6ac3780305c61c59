/*
 * Builds the topology filter's miniport and answers the port class's calls on it. Create makes the
 * object and the constructor copies what it needs from the endpoint record. Init then fetches the
 * adapter's common interface, which is null until that call and is held as a counted reference
 * until the destructor.
 */
#include "MiniportTopology.h"

#include <new>

namespace qm::vmic {

NTSTATUS MiniportTopology::Create(IUnknown** unknown, REFCLSID /*classId*/, IUnknown* /*unknownOuter*/,
                                  std::uint32_t /*poolType*/, IUnknown* /*unknownAdapter*/, void* deviceContext,
                                  const EndpointRecord* endpoint) {
  DbgPrint("%s:%d\n", "MiniportTopology::Create", __LINE__);
  if (!unknown) return STATUS_INVALID_PARAMETER;
  *unknown = nullptr;
  auto* miniport = new (std::nothrow) MiniportTopology(endpoint, deviceContext);
  if (!miniport) return STATUS_INSUFFICIENT_RESOURCES;
  // This reference belongs to the caller, who gets it through unknown and must release it.
  miniport->AddRef();
  *unknown = static_cast<IMiniportTopology*>(miniport);
  DbgPrint("%s:%d\n", "MiniportTopology::Create", __LINE__);
  return STATUS_SUCCESS;
}

MiniportTopology::MiniportTopology(const EndpointRecord* endpoint, void* deviceContext)
    : m_DeviceContext(deviceContext) {
  if (endpoint) {
    // Only the pointer is kept, so the record's descriptor must outlive the miniport. Without an
    // endpoint it stays null, and GetDescription then succeeds with a null descriptor.
    m_FilterDescriptor = endpoint->TopoDescriptor;
    m_DeviceType = endpoint->DeviceType;
    m_DeviceMaxChannels = endpoint->DeviceMaxChannels;
  }
}

MiniportTopology::~MiniportTopology() { SafeRelease(m_pAdapterCommon); }

NTSTATUS MiniportTopology::QueryInterface(REFIID iid, void** out) {
  if (!out) return STATUS_INVALID_PARAMETER;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportTopology)) {
    *out = static_cast<IMiniportTopology*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *out = nullptr;
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS MiniportTopology::Init(IUnknown* unknownAdapter, ResourceList* /*resourceList*/, IPortTopology* /*port*/) {
  if (!unknownAdapter) return STATUS_INVALID_PARAMETER;
  // Drops the reference from an earlier Init, so that a repeated call does not leak it.
  SafeRelease(m_pAdapterCommon);
  void* p = nullptr;
  const NTSTATUS status = unknownAdapter->QueryInterface(IID_IAdapterCommon, &p);
  m_pAdapterCommon = static_cast<IAdapterCommon*>(p);
  return status;
}

NTSTATUS MiniportTopology::GetDescription(const PCFILTER_DESCRIPTOR** description) {
  DbgPrint("MiniportTopology::GetDescription");
  if (!description) return STATUS_INVALID_PARAMETER;
  *description = m_FilterDescriptor;
  return STATUS_SUCCESS;
}

NTSTATUS MiniportTopology::DataRangeIntersection(std::uint32_t /*pinId*/, const KSDATARANGE* /*clientDataRange*/,
                                                 const KSDATARANGE* /*myDataRange*/,
                                                 std::uint32_t /*outputBufferLength*/, void* /*resultantFormat*/,
                                                 std::uint32_t* /*resultantFormatLength*/) {
  DbgPrint("MiniportTopology::DataRangeIntersection");
  // This status tells the port class to do the intersection itself; a plain failure code would end
  // the negotiation instead.
  return STATUS_NOT_IMPLEMENTED;
}

}  // namespace qm::vmic
