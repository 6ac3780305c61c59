/*
 * Builds the settings that a new interface's key starts with, and reads the endpoint's name back
 * from the key of a live interface.
 */
#include "Package.h"

#include "Endpoints.h"

namespace qm::vmic {

const port::InstallPackage& DriverPackage() {
  // Built on first use and kept until the process exits: AddRootDevice stores just a pointer to it
  // in the physical device.
  static const port::InstallPackage package = [] {
    port::RegistryTree endpoint;
    endpoint.name = kEndpointSettingsKey;
    endpoint.values.push_back(port::TextValue(kFriendlyNameValue, u"Microphone (Quillmere Virtual Device)"));
    port::RegistryTree wave;
    wave.subkeys.push_back(endpoint);
    port::InstallPackage p;
    p.interfaces.push_back({gCaptureEndpoint.WaveTemplateName, wave});
    p.interfaces.push_back({gCaptureEndpoint.TopoTemplateName, port::RegistryTree{}});
    return p;
  }();
  return package;
}

std::u16string EndpointFriendlyName(port::DeviceHost& host, const port::DeviceObject* device,
                                    std::u16string_view filterName) {
  const std::u16string link = host.InterfaceLink(device, filterName);
  port::RegistryTree tree;
  // An unregistered filter, an unreadable key and a missing subkey end alike in an empty name.
  if (link.empty() || !port::RegistryReadTree(port::DeviceInterfaceKeyPath(link), &tree)) return std::u16string();
  const port::RegistryTree* endpoint = tree.Subkey(kEndpointSettingsKey);
  return endpoint ? endpoint->Text(kFriendlyNameValue) : std::u16string();
}

}  // namespace qm::vmic
