// The topology filter's miniport: it has no nodes and no properties of its
// own; it hands out the endpoint record's topology descriptor and leaves
// range intersection to the port class's default.
//
// Control calls only (device start and removal).
#pragma once

#include <cstdint>

#include "Driver.h"
#include "Endpoints.h"

namespace qm::vmic {

class MiniportTopology final : public IMiniportTopology, private RefCount {
 public:
  // The record's topology create routine.
  static NTSTATUS Create(IUnknown** unknown, REFCLSID classId, IUnknown* unknownOuter, std::uint32_t poolType,
                         IUnknown* unknownAdapter, void* deviceContext, const EndpointRecord* endpoint);

  NTSTATUS QueryInterface(REFIID iid, void** out) override;
  std::uint32_t AddRef() override { return AddRefImpl(); }
  std::uint32_t Release() override { return ReleaseImpl(); }
  NTSTATUS GetDescription(const PCFILTER_DESCRIPTOR** description) override;
  NTSTATUS DataRangeIntersection(std::uint32_t pinId, const KSDATARANGE* clientDataRange,
                                 const KSDATARANGE* myDataRange, std::uint32_t outputBufferLength,
                                 void* resultantFormat, std::uint32_t* resultantFormatLength) override;
  NTSTATUS Init(IUnknown* unknownAdapter, ResourceList* resourceList, IPortTopology* port) override;

  std::uint32_t DeviceType() const noexcept { return m_DeviceType; }
  std::uint16_t DeviceMaxChannels() const noexcept { return m_DeviceMaxChannels; }
  IAdapterCommon* AdapterCommon() const noexcept { return m_pAdapterCommon; }

 private:
  explicit MiniportTopology(const EndpointRecord* endpoint, void* deviceContext);
  ~MiniportTopology() override;

  const PCFILTER_DESCRIPTOR* m_FilterDescriptor = nullptr;
  std::uint32_t m_DeviceType = 0;
  void* m_DeviceContext = nullptr;
  std::uint16_t m_DeviceMaxChannels = 0;
  IAdapterCommon* m_pAdapterCommon = nullptr;  // counted, set by Init
};

}  // namespace qm::vmic
