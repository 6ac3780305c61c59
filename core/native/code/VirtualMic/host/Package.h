// The driver's installation package as the host installs its one device:
// the settings of the template interfaces that the capture endpoint's live
// interfaces copy (the endpoint's name among them), and reading back what
// a started device's interface carries.
//
// Control code.
#pragma once

#include <string>

#include "port/DeviceHost.h"

namespace qm::vmic {

// Where an interface's settings keep the endpoint's name: subkey "EP\0",
// value "FriendlyName".
inline constexpr char16_t kEndpointSettingsKey[] = u"EP\\0";
inline constexpr char16_t kFriendlyNameValue[] = u"FriendlyName";

const port::InstallPackage& DriverPackage();

// The endpoint name the live interface of filter `filterName` carries
// (empty when it has none).
std::u16string EndpointFriendlyName(port::DeviceHost& host, const port::DeviceObject* device,
                                    std::u16string_view filterName);

}  // namespace qm::vmic
