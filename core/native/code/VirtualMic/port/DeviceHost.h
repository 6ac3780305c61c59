// The part of the operating system that loads the driver and talks to it: it
// calls the driver's entry point, creates root-enumerated devices and sends
// them their Plug and Play requests, turns device-control calls into requests
// for the driver's dispatch routine, and publishes the registered filters'
// device interfaces as sockets (DeviceInterface.h) that reach the same
// dispatch routine.
//
// Control calls only. DeviceIoControl may run on several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "DeviceInterface.h"
#include "PortCls.h"

namespace qm::vmic::port {

class PortWaveRT;

class DeviceHost {
 public:
  using DriverEntryFn = NTSTATUS (*)(DriverObject* driver, const char16_t* registryPath);

  // interfaceDir: folder for the device-interface sockets; empty publishes none.
  explicit DeviceHost(std::string interfaceDir = {});
  // Removes remaining devices and unloads the driver.
  ~DeviceHost();
  DeviceHost(const DeviceHost&) = delete;
  DeviceHost& operator=(const DeviceHost&) = delete;

  NTSTATUS LoadDriver(DriverEntryFn entry);
  // Creates a root device named "<name>-NNNN", lets the driver add its
  // functional device and starts it. Returns the start status; *device is the
  // functional device whenever the driver added one (also when the start
  // failed, so that it can be removed).
  NTSTATUS AddRootDevice(const std::string& name, DeviceObject** device);
  // Sends `minorFunction` (stop, surprise removal or removal); after a
  // surprise removal or a removal the device is gone. Its interfaces are
  // withdrawn first.
  NTSTATUS RemoveDevice(DeviceObject* device, std::uint8_t minorFunction = IRP_MN_REMOVE_DEVICE);
  // Removes every device, then calls the driver's unload routine.
  void UnloadDriver();
  bool loaded() const noexcept { return loaded_; }

  // One device-control request through the driver's dispatch routine.
  NTSTATUS DeviceIoControl(DeviceObject* device, std::uint32_t code, const void* input, std::uint32_t inputLength,
                           void* output, std::uint32_t outputLength, std::uint64_t* information);

  // The started wave filter `name` of `device`, as a counted reference (null
  // when there is none).
  PortWaveRT* FindWaveFilter(DeviceObject* device, std::u16string_view name);
  // Socket name and path of a filter's device interface.
  static std::string InterfaceName(const DeviceObject* device, std::u16string_view filterName);
  std::string InterfacePath(const DeviceObject* device, std::u16string_view filterName) const;
  const std::string& interfaceDir() const noexcept { return interfaceDir_; }

  // Port class side: the functional device of `physicalDevice`, and
  // registering and unregistering a device's subdevices.
  NTSTATUS CreateFunctionalDevice(DeviceObject* physicalDevice, DeviceObject** device);
  NTSTATUS RegisterSubdevice(DeviceObject* device, std::u16string_view name, IPort* port);
  void UnregisterSubdevices(DeviceObject* device);

 private:
  struct Node {
    std::unique_ptr<DeviceObject> physical;
    std::unique_ptr<DeviceObject> functional;
  };
  NTSTATUS SendPnp(DeviceObject* device, std::uint8_t minorFunction);
  void WithdrawInterfaces(DeviceObject* device);

  const std::string interfaceDir_;
  std::unique_ptr<InterfaceServer> server_;
  DriverObject driver_;
  bool loaded_ = false;
  std::mutex mutex_;  // guards nodes_ and the subdevice lists
  std::vector<Node> nodes_;
  unsigned nextInstance_ = 0;
};

}  // namespace qm::vmic::port
