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

// What an installation package gives a device: for device interfaces of a
// reference string, the settings their registry keys start with.
struct InstallPackage {
  struct InterfaceSettings {
    std::u16string referenceString;
    RegistryTree settings;
  };
  std::vector<InterfaceSettings> interfaces;
};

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
  // Creates a root device named "<name>-NNNN", installed with `package`
  // (kept by the caller for the device's life; may be null), lets the driver
  // add its functional device and starts it. Returns the start status;
  // *device is the functional device whenever the driver added one (also
  // when the start failed, so that it can be removed).
  NTSTATUS AddRootDevice(const std::string& name, DeviceObject** device, const InstallPackage* package = nullptr);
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
  // The physical connections registered between the device's filters.
  std::vector<PhysicalLink> PhysicalConnections(DeviceObject* device);
  // Names of the registered subdevices, in registration order.
  std::vector<std::u16string> SubdeviceNames(DeviceObject* device);
  // The symbolic link of the device's interface registered with
  // `referenceString` (empty when there is none).
  std::u16string InterfaceLink(const DeviceObject* device, std::u16string_view referenceString);
  // Socket name and path of a filter's device interface.
  static std::string InterfaceName(const DeviceObject* device, std::u16string_view filterName);
  std::string InterfacePath(const DeviceObject* device, std::u16string_view filterName) const;
  const std::string& interfaceDir() const noexcept { return interfaceDir_; }

  // Port class side: the functional device of `physicalDevice`, and
  // registering and unregistering a device's subdevices.
  NTSTATUS CreateFunctionalDevice(DeviceObject* physicalDevice, DeviceObject** device);
  NTSTATUS RegisterSubdevice(DeviceObject* device, std::u16string_view name, IPort* port);
  void UnregisterSubdevices(DeviceObject* device);
  NTSTATUS RegisterInterface(DeviceObject* physicalDevice, const GUID& classGuid, std::u16string_view referenceString,
                             std::u16string* symbolicLink);
  NTSTATUS RegisterPhysicalConnection(DeviceObject* device, IUnknown* fromPort, std::uint32_t fromPin,
                                      IUnknown* toPort, std::uint32_t toPin);
  NTSTATUS UnregisterPhysicalConnection(DeviceObject* device, IUnknown* fromPort, std::uint32_t fromPin,
                                        IUnknown* toPort, std::uint32_t toPin);

 private:
  struct Node {
    std::unique_ptr<DeviceObject> physical;
    std::unique_ptr<DeviceObject> functional;
  };
  NTSTATUS SendPnp(DeviceObject* device, std::uint8_t minorFunction);
  void WithdrawInterfaces(DeviceObject* device);
  // The link of a connection's ends (mutex_ held); false when a port is not
  // a registered subdevice or a pin does not carry data that way.
  bool ResolveLink(DeviceObject* device, IUnknown* fromPort, std::uint32_t fromPin, IUnknown* toPort,
                   std::uint32_t toPin, PhysicalLink* link);

  const std::string interfaceDir_;
  std::unique_ptr<InterfaceServer> server_;
  DriverObject driver_;
  bool loaded_ = false;
  std::mutex mutex_;  // guards nodes_ and the subdevice lists
  std::vector<Node> nodes_;
  unsigned nextInstance_ = 0;
};

}  // namespace qm::vmic::port
