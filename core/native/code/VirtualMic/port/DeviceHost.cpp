/*
 * Hosts one driver inside the process and plays the system around it: it creates devices, sends
 * them requests and keeps their interfaces. LoadDriver comes first, then AddRootDevice, during
 * which the driver must call back into CreateFunctionalDevice. A node in nodes_ owns a physical
 * device, which carries the interface links, and a functional one, which carries subdevices and
 * connections. Registered subdevices are published on the interface server, whose requests enter
 * through DeviceIoControl. mutex_ guards the nodes and those lists and is not held while a request
 * runs in the driver, since the driver's calls back take it.
 */
#include "DeviceHost.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PortWaveRT.h"
#include "platform/Text.h"

namespace qm::vmic::port {

DeviceHost::DeviceHost(std::string interfaceDir) : interfaceDir_(std::move(interfaceDir)) {
  // Without a folder there is no server: subdevices still register, but are reached from within
  // the process alone.
  if (!interfaceDir_.empty()) server_ = std::make_unique<InterfaceServer>(interfaceDir_);
}

DeviceHost::~DeviceHost() {
  // Needs the server still alive, because removing a device withdraws its interfaces from it.
  UnloadDriver();
  server_.reset();
}

NTSTATUS DeviceHost::LoadDriver(DriverEntryFn entry) {
  if (loaded_ || !entry) return STATUS_INVALID_DEVICE_STATE;
  // Starts from a blank object, so no handler of an earlier load remains.
  driver_ = DriverObject{};
  driver_.Host = this;
  NTSTATUS status = entry(&driver_, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\QuillmereVirtualMic");
  // After a failed entry AddRootDevice refuses to work, and UnloadDriver does nothing, so
  // DriverUnload is not called.
  loaded_ = NT_SUCCESS(status);
  return status;
}

std::string DeviceHost::InterfaceName(const DeviceObject* device, std::u16string_view filterName) {
  return (device ? device->InstanceName : std::string()) + "-" + qm::platform::WideToUtf8(filterName);
}

std::string DeviceHost::InterfacePath(const DeviceObject* device, std::u16string_view filterName) const {
  return server_ ? server_->PathOf(InterfaceName(device, filterName)) : std::string();
}

NTSTATUS DeviceHost::AddRootDevice(const std::string& name, DeviceObject** device, const InstallPackage* package) {
  if (device) *device = nullptr;
  if (!loaded_ || !driver_.AddDevice) return STATUS_INVALID_DEVICE_STATE;
  Node node;
  node.physical = std::make_unique<DeviceObject>();
  char index[16];
  // With the counter at 3, the name Mic becomes the instance Mic-0003, and its filter Wave is
  // published as Mic-0003-Wave.
  std::snprintf(index, sizeof index, "-%04u", nextInstance_++);
  node.physical->InstanceName = name + index;
  node.physical->Host = this;
  // Kept as a pointer and read when interfaces are registered, so the package must outlive the
  // device.
  node.physical->Package = package;
  DeviceObject* pdo = node.physical.get();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Listed before AddDevice runs, because CreateFunctionalDevice looks the physical device up
    // here. Moving the node leaves pdo valid, as the object itself stays in place on the heap.
    nodes_.push_back(std::move(node));
  }
  NTSTATUS status = driver_.AddDevice(&driver_, pdo);
  if (!NT_SUCCESS(status)) return status;
  DeviceObject* fdo = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& n : nodes_) {
      if (n.physical.get() == pdo) fdo = n.functional.get();
    }
  }
  // The driver reported success without creating its device, so there is nothing to start.
  if (!fdo) return STATUS_UNSUCCESSFUL;
  // Handed out before the start request, so a caller whose device fails to start still has the
  // pointer to remove it with.
  if (device) *device = fdo;
  status = SendPnp(fdo, IRP_MN_START_DEVICE);
  fdo->Started = NT_SUCCESS(status);
  return status;
}

NTSTATUS DeviceHost::CreateFunctionalDevice(DeviceObject* physicalDevice, DeviceObject** device) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& n : nodes_) {
    if (n.physical.get() != physicalDevice) continue;
    // A physical device carries at most one functional device.
    if (n.functional) return STATUS_OBJECT_NAME_COLLISION;
    n.functional = std::make_unique<DeviceObject>();
    n.functional->Driver = &driver_;
    n.functional->Host = this;
    n.functional->PhysicalDevice = physicalDevice;
    // The same instance name on both, so that interface names made from the functional device
    // match the node.
    n.functional->InstanceName = physicalDevice->InstanceName;
    *device = n.functional.get();
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS DeviceHost::SendPnp(DeviceObject* device, std::uint8_t minorFunction) {
  if (!driver_.MajorFunction[IRP_MJ_PNP]) return STATUS_INVALID_DEVICE_REQUEST;
  IoStackLocation stack;
  stack.MajorFunction = IRP_MJ_PNP;
  stack.MinorFunction = minorFunction;
  Irp irp;
  // What the caller sees if the driver completes the request without setting a status.
  irp.IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp.CurrentStackLocation = &stack;
  NTSTATUS status = driver_.MajorFunction[IRP_MJ_PNP](device, &irp);
  return irp.Completed ? irp.IoStatus.Status : status;
}

void DeviceHost::WithdrawInterfaces(DeviceObject* device) {
  if (!server_) return;
  // The names are copied under the lock and unpublished after it, so the server is not called with
  // mutex_ held.
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Subdevice& s : device->Subdevices) names.push_back(InterfaceName(device, s.Name));
  }
  for (const auto& n : names) server_->Unpublish(n);
}

NTSTATUS DeviceHost::RemoveDevice(DeviceObject* device, std::uint8_t minorFunction) {
  if (!device) return STATUS_INVALID_PARAMETER;
  WithdrawInterfaces(device);
  NTSTATUS status = SendPnp(device, minorFunction);
  // A stop keeps the device and its node for a later start. With other codes the node is erased
  // and both device objects are destroyed on return, so pointers to them must not be used
  // afterwards.
  if (minorFunction == IRP_MN_STOP_DEVICE) {
    device->Started = false;
    return status;
  }
  // The driver gets the final removal as a second request; the status returned is still that of
  // the first.
  if (minorFunction == IRP_MN_SURPRISE_REMOVAL) SendPnp(device, IRP_MN_REMOVE_DEVICE);
  // These take ownership out of the node, so that the objects outlive the erase and are destroyed
  // once the lock is released.
  std::unique_ptr<DeviceObject> gone;
  std::unique_ptr<DeviceObject> gonePdo;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
      if (it->functional.get() == device) {
        gone = std::move(it->functional);
        gonePdo = std::move(it->physical);
        nodes_.erase(it);
        break;
      }
    }
  }
  // Subdevices still registered (a driver that did not pass the removal on)
  // lose their ports here.
  if (gone) {
    for (Subdevice& s : gone->Subdevices) SafeRelease(s.Port);
    // The extension is released with free, so it must come from the malloc family.
    std::free(gone->DeviceExtension);
  }
  // The device's interfaces go with it, settings and all.
  if (gonePdo) {
    for (const std::u16string& link : gonePdo->InterfaceLinks) RegistryDeleteKey(DeviceInterfaceKeyPath(link));
  }
  return status;
}

void DeviceHost::UnloadDriver() {
  if (!loaded_) return;
  // Takes one device per round and starts over, because RemoveDevice locks mutex_ itself and
  // changes nodes_.
  for (;;) {
    DeviceObject* fdo = nullptr;
    bool any = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& n : nodes_) {
        any = true;
        if (n.functional) {
          fdo = n.functional.get();
          break;
        }
      }
      if (!fdo && any) nodes_.clear();  // physical devices without a driver device
    }
    if (!fdo) break;
    RemoveDevice(fdo, IRP_MN_REMOVE_DEVICE);
  }
  // Runs after the last device is gone. Clearing loaded_ then makes a second call, such as the
  // destructor's, do nothing.
  if (driver_.DriverUnload) driver_.DriverUnload(&driver_);
  loaded_ = false;
}

NTSTATUS DeviceHost::DeviceIoControl(DeviceObject* device, std::uint32_t code, const void* input,
                                     std::uint32_t inputLength, void* output, std::uint32_t outputLength,
                                     std::uint64_t* information) {
  if (information) *information = 0;
  if (!device || !driver_.MajorFunction[IRP_MJ_DEVICE_CONTROL]) return STATUS_INVALID_DEVICE_REQUEST;
  if ((inputLength && !input) || (outputLength && !output)) return STATUS_INVALID_PARAMETER;
  // Direct I/O into the caller's output buffer; the input is copied to an
  // 8-byte aligned system buffer (kept per thread, so a steady stream of
  // requests allocates nothing).
  thread_local std::vector<std::uint64_t> systemBuffer;
  // Rounds up to whole 8-byte words: 13 input bytes need (13 + 7) / 8 = 2 words. The buffer serves
  // one request per thread at a time; a handler that sent another from the same thread would
  // overwrite its own input.
  if (systemBuffer.size() < (inputLength + 7) / 8) systemBuffer.resize((inputLength + 7) / 8);
  if (inputLength) std::memcpy(systemBuffer.data(), input, inputLength);
  Mdl outputMdl;
  outputMdl.MappedSystemVa = output;
  outputMdl.ByteCount = outputLength;

  IoStackLocation stack;
  stack.MajorFunction = IRP_MJ_DEVICE_CONTROL;
  stack.DeviceIoControl.IoControlCode = code;
  stack.DeviceIoControl.InputBufferLength = inputLength;
  stack.DeviceIoControl.OutputBufferLength = outputLength;
  // The request lives on this stack, so the driver must be done with it when its handler returns.
  Irp irp;
  irp.CurrentStackLocation = &stack;
  irp.SystemBuffer = inputLength ? systemBuffer.data() : nullptr;
  irp.MdlAddress = outputLength ? &outputMdl : nullptr;
  NTSTATUS status = driver_.MajorFunction[IRP_MJ_DEVICE_CONTROL](device, &irp);
  if (!irp.Completed) return status;
  // Limits the count to the caller's buffer: 100 reported for an output of 64 bytes comes back as
  // 64.
  if (information) *information = irp.IoStatus.Information > outputLength ? outputLength : irp.IoStatus.Information;
  return irp.IoStatus.Status;
}

PortWaveRT* DeviceHost::FindWaveFilter(DeviceObject* device, std::u16string_view name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!device) return nullptr;
  for (const Subdevice& s : device->Subdevices) {
    if (s.Name != name || !s.Port) continue;
    void* p = nullptr;
    // The query adds a reference that passes to the caller, who must Release it, as
    // CaptureFeeder::Session does. A port of another kind fails the query and the search goes on.
    if (NT_SUCCESS(s.Port->QueryInterface(IID_IPortWaveRT, &p))) {
      // Every IPortWaveRT of this host is a PortWaveRT.
      return static_cast<PortWaveRT*>(static_cast<IPortWaveRT*>(p));
    }
  }
  return nullptr;
}

NTSTATUS DeviceHost::RegisterSubdevice(DeviceObject* device, std::u16string_view name, IPort* port) {
  if (!device || !port || name.empty()) return STATUS_INVALID_PARAMETER;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (device->Subdevices.size() >= device->MaxObjects) return STATUS_INSUFFICIENT_RESOURCES;
    for (const Subdevice& s : device->Subdevices) {
      if (s.Name == name) return STATUS_OBJECT_NAME_COLLISION;
    }
    // The list holds its own reference, released when the subdevice is unregistered, its device
    // removed or publishing fails.
    port->AddRef();
    device->Subdevices.push_back(Subdevice{std::u16string(name), port});
  }
  if (server_) {
    // The handler keeps a plain pointer to the device, so the interface must be withdrawn before
    // the device is destroyed; RemoveDevice does that first.
    bool ok = server_->Publish(InterfaceName(device, name),
                               [this, device](std::uint32_t code, const std::uint8_t* in, std::uint32_t inLen,
                                              std::uint8_t* out, std::uint32_t outLen, std::uint64_t* info) {
                                 return DeviceIoControl(device, code, in, inLen, out, outLen, info);
                               });
    if (!ok) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto& v = device->Subdevices;
      // Searched again by name, since the list may have changed while the lock was free.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->Name == name) {
          SafeRelease(it->Port);
          v.erase(it);
          break;
        }
      }
      return STATUS_UNSUCCESSFUL;
    }
  }
  return STATUS_SUCCESS;
}

void DeviceHost::UnregisterSubdevices(DeviceObject* device) {
  if (!device) return;
  // Must come before the swap, because it takes the names from the list that the swap empties.
  WithdrawInterfaces(device);
  std::vector<Subdevice> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gone.swap(device->Subdevices);
    device->PhysicalConnections.clear();
  }
  // Released outside the lock, as the last reference may run a port's destructor.
  for (Subdevice& s : gone) SafeRelease(s.Port);
}

NTSTATUS DeviceHost::RegisterInterface(DeviceObject* physicalDevice, const GUID& classGuid,
                                       std::u16string_view referenceString, std::u16string* symbolicLink) {
  std::u16string instance;
  for (char c : physicalDevice->InstanceName) instance.push_back(static_cast<char16_t>(c));
  const std::u16string link = u"\\??\\ROOT#" + instance + u"#" + GuidText(classGuid) + u"\\" +
                              std::u16string(referenceString);
  *symbolicLink = link;
  const InstallPackage* package = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& links = physicalDevice->InterfaceLinks;
    for (const auto& l : links) {
      // Registering again succeeds and leaves the key as it is, so settings changed since then
      // survive.
      if (l == link) return STATUS_SUCCESS;
    }
    links.push_back(link);
    package = physicalDevice->Package;
  }
  // A new interface: its key, with what the package says it carries.
  RegistryTree settings;
  if (package) {
    for (const auto& i : package->interfaces) {
      if (i.referenceString == referenceString) settings = i.settings;
    }
  }
  return RegistryWriteTree(DeviceInterfaceKeyPath(link), settings) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

std::u16string DeviceHost::InterfaceLink(const DeviceObject* device, std::u16string_view referenceString) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Links are kept on the physical device, so a functional device is first traced to its own; a
  // physical one is used directly.
  const DeviceObject* pdo = device && device->PhysicalDevice ? device->PhysicalDevice : device;
  if (!pdo) return std::u16string();
  for (const auto& l : pdo->InterfaceLinks) {
    // The reference string is what follows the last backslash, so one that itself contains a
    // backslash would not be found.
    const auto at = l.rfind(u'\\');
    if (at != std::u16string::npos && std::u16string_view(l).substr(at + 1) == referenceString) return l;
  }
  return std::u16string();
}

// The caller must hold mutex_: the search keeps pointers into the subdevice list until the link is
// filled in.
bool DeviceHost::ResolveLink(DeviceObject* device, IUnknown* fromPort, std::uint32_t fromPin, IUnknown* toPort,
                             std::uint32_t toPin, PhysicalLink* link) {
  // A port is known by its IPort identity among the registered subdevices.
  auto find = [&](IUnknown* unknown, const Subdevice** found) {
    void* p = nullptr;
    if (!unknown || !NT_SUCCESS(unknown->QueryInterface(IID_IPort, &p))) return false;
    auto* port = static_cast<IPort*>(p);
    *found = nullptr;
    for (const Subdevice& s : device->Subdevices) {
      if (s.Port == port) *found = &s;
    }
    // The pointer was needed for the comparison alone; the list's own reference keeps a registered
    // port alive.
    port->Release();
    return *found != nullptr;
  };
  auto carries = [](const Subdevice* s, std::uint32_t pin, KSPIN_DATAFLOW flow) {
    const PCFILTER_DESCRIPTOR* d = s->Port->FilterDescriptor();
    return d && d->Pins && pin < d->PinCount && d->Pins[pin].KsPinDescriptor.DataFlow == flow;
  };
  const Subdevice* from = nullptr;
  const Subdevice* to = nullptr;
  if (!find(fromPort, &from) || !find(toPort, &to) || from == to) return false;
  // Data must leave the first filter through an output pin and enter the second through an input
  // pin; a pin number beyond the filter's count fails too.
  if (!carries(from, fromPin, KSPIN_DATAFLOW_OUT) || !carries(to, toPin, KSPIN_DATAFLOW_IN)) return false;
  *link = PhysicalLink{from->Name, fromPin, to->Name, toPin};
  return true;
}

NTSTATUS DeviceHost::RegisterPhysicalConnection(DeviceObject* device, IUnknown* fromPort, std::uint32_t fromPin,
                                                IUnknown* toPort, std::uint32_t toPin) {
  std::lock_guard<std::mutex> lock(mutex_);
  PhysicalLink link;
  if (!ResolveLink(device, fromPort, fromPin, toPort, toPin, &link)) return STATUS_INVALID_PARAMETER;
  for (const PhysicalLink& l : device->PhysicalConnections) {
    if (l == link) return STATUS_SUCCESS;  // made before: kept once
  }
  device->PhysicalConnections.push_back(std::move(link));
  return STATUS_SUCCESS;
}

NTSTATUS DeviceHost::UnregisterPhysicalConnection(DeviceObject* device, IUnknown* fromPort, std::uint32_t fromPin,
                                                  IUnknown* toPort, std::uint32_t toPin) {
  std::lock_guard<std::mutex> lock(mutex_);
  PhysicalLink link;
  // Both ports must still be registered here, as the link is found by their names. Ports that do
  // not resolve give a different status from a link that was not made.
  if (!ResolveLink(device, fromPort, fromPin, toPort, toPin, &link)) return STATUS_INVALID_PARAMETER;
  auto& v = device->PhysicalConnections;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (*it == link) {
      v.erase(it);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_NOT_FOUND;
}

std::vector<PhysicalLink> DeviceHost::PhysicalConnections(DeviceObject* device) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, which stays valid when the device's connections change later.
  return device ? device->PhysicalConnections : std::vector<PhysicalLink>();
}

std::vector<std::u16string> DeviceHost::SubdeviceNames(DeviceObject* device) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::u16string> names;
  if (device) {
    for (const Subdevice& s : device->Subdevices) names.push_back(s.Name);
  }
  return names;
}

}  // namespace qm::vmic::port
