// Driver-wide declarations of the virtual microphone: the adapter interface,
// the driver-global state, and the entry points the port layer calls.
//
// Threads: DriverEntry, AddDevice, StartDevice, DispatchPnp and DriverUnload
// run on the host's control thread; DeviceIoCtrlHandler runs on the
// device-interface thread (any control thread). None of them runs in a timer
// callback. gRingBuffer and gStreamCount are read by the stream's timer
// callback and the control handler; they are atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "port/Guid.h"
#include "port/Kernel.h"
#include "port/PortCls.h"
#include "port/Status.h"

namespace qm::vmic {

// The driver code is written against the port layer's kernel and port class
// names.
using namespace qm::vmic::port;

class RingBuffer;
class SubdeviceHelper;

inline constexpr GUID IID_IAdapterCommon{0x7EDA2950, 0xBF9F, 0x11D0, {0x87, 0x1F, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};

inline constexpr std::uint32_t NonPagedPoolNx = 512;

class IAdapterCommon : public IUnknown {
 public:
  virtual NTSTATUS Init(Irp* startupIrp, DeviceObject* deviceObject) = 0;
  virtual DeviceObject* GetDeviceObject() = 0;
  virtual DeviceObject* GetPhysicalDeviceObject() = 0;
  virtual void Cleanup() = 0;

 protected:
  ~IAdapterCommon() = default;
};

// The port class device context at the start of every device extension: five
// fields of the port class, then the adapter's common object.
struct PortClassDeviceContext {
  void* m_pulReserved[5];
  IAdapterCommon* m_pCommon;
};

// ---- driver-global state -------------------------------------------------

extern std::atomic<std::int32_t> gAdapterInstances;
extern std::atomic<NTSTATUS> gAdapterStatus;
extern DRIVER_UNLOAD* gPortClsDriverUnload;
extern DRIVER_DISPATCH* gPortClsDeviceControl;
extern std::atomic<RingBuffer*> gRingBuffer;
extern std::atomic<std::int32_t> gStreamCount;
extern FastMutex gStreamListLock;
extern ListEntry gStreamList;

// ---- entry points ----------------------------------------------------------

NTSTATUS DriverEntry(DriverObject* driverObject, const char16_t* registryPath);
NTSTATUS AddDevice(DriverObject* driverObject, DeviceObject* physicalDeviceObject);
NTSTATUS StartDevice(DeviceObject* deviceObject, Irp* irp, ResourceList* resourceList);
void DriverUnload(DriverObject* driverObject);
NTSTATUS DeviceIoCtrlHandler(DeviceObject* deviceObject, Irp* irp);
NTSTATUS DispatchPnp(DeviceObject* deviceObject, Irp* irp);
// Deletes the notification timer of every live stream. Waits for running
// timer callbacks: never call it from one.
void KillAllNotificationTimers();

// ---- adapter -------------------------------------------------------------

// The one adapter object of the driver; owns the installed subdevices.
class AdapterCommon final : public IAdapterCommon, private RefCount {
 public:
  static NTSTATUS Create(IUnknown** unknown, REFIID refiid, IUnknown* unknownOuter, std::uint32_t poolType,
                         DeviceObject* deviceObject, Irp* startupIrp);

  NTSTATUS QueryInterface(REFIID iid, void** out) override;
  std::uint32_t AddRef() override { return AddRefImpl(); }
  std::uint32_t Release() override { return ReleaseImpl(); }
  NTSTATUS Init(Irp* startupIrp, DeviceObject* deviceObject) override;
  DeviceObject* GetDeviceObject() override { return m_pDeviceObject; }
  DeviceObject* GetPhysicalDeviceObject() override { return m_pPhysicalDeviceObject; }
  void Cleanup() override;

 private:
  AdapterCommon() = default;
  ~AdapterCommon() override;

  DeviceObject* m_pDeviceObject = nullptr;
  DeviceObject* m_pPhysicalDeviceObject = nullptr;
  SubdeviceHelper* m_pDeviceHelper = nullptr;
};

}  // namespace qm::vmic
