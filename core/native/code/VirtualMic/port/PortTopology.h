// The topology port of a topology filter: initialises its miniport, hands
// out the filter descriptor and undoes physical connections. The filter has
// no pins that stream; nothing here runs on an audio thread.
#pragma once

#include "PortCls.h"

namespace qm::vmic::port {

class PortTopology final : public IPortTopology, public IUnregisterPhysicalConnection, private RefCount {
 public:
  PortTopology() = default;

  NTSTATUS QueryInterface(REFIID iid, void** out) override;
  std::uint32_t AddRef() override { return AddRefImpl(); }
  std::uint32_t Release() override { return ReleaseImpl(); }
  NTSTATUS Init(DeviceObject* deviceObject, Irp* irp, IUnknown* unknownMiniport, IUnknown* unknownAdapter,
                ResourceList* resourceList) override;
  const PCFILTER_DESCRIPTOR* FilterDescriptor() const noexcept override { return descriptor_; }
  NTSTATUS UnregisterPhysicalConnection(DeviceObject* deviceObject, IUnknown* fromUnknown, std::uint32_t fromPin,
                                        IUnknown* toUnknown, std::uint32_t toPin) override;

  IMiniportTopology* Miniport() const noexcept { return miniport_; }

 private:
  ~PortTopology() override;

  IMiniportTopology* miniport_ = nullptr;  // counted
  const PCFILTER_DESCRIPTOR* descriptor_ = nullptr;
};

}  // namespace qm::vmic::port
