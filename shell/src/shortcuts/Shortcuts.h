// The page's global shortcuts: globalShortcut.register {accelerator, channel}
// grabs the accelerator's key with its modifiers on the X11 root window of
// GDK's display (also with NumLock and CapsLock on) and sends every press
// and release on the channel as {"state": "Pressed"} / {"state":
// "Released"}, one of each for a held key; globalShortcut.unregister
// {accelerator} releases its grabs. A second registration of an accelerator
// moves it to the new channel. Without an X11 display registration fails
// with kShortcutsUnavailable.
//
// Main thread only (the host runs facility operations there, and the key
// events come through GDK's event source).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "shell/services/Commands.h"
#include "shell/webview/Host.h"

namespace qm::shell::shortcuts {

inline constexpr std::string_view kShortcutsUnavailable = "Global shortcuts are not available in this desktop session";

// The operations for HostOptions::facilities; `page` gives the senders of
// the page's channels. The grabs end with the last copy of the map.
std::map<std::string, webview::FacilityBody, std::less<>> ShortcutFacilities(std::shared_ptr<services::Page> page);

}  // namespace qm::shell::shortcuts
