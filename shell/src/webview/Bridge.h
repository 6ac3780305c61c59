// The page side of the bridge: the document-start script that defines
// window.quillmereBridge {invoke, facility, listen, channel, assetUrl,
// isDesktopShell}, and the script texts that deliver events and channel
// messages to it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::shell::webview {

// The script message handler the page posts to.
inline constexpr std::string_view kMessageHandler = "quillmere";

// The user script (top frame, application origin only).
std::string_view BridgeScript();

// A reply envelope: {"ok":true,"value":V} or {"ok":false,"error":"sentence"};
// `json` is the value's or the sentence's JSON text.
std::string Envelope(bool ok, const std::string& json);

// Scripts that hand one event (name, payload JSON) or one channel message
// (channel id, message JSON) to the page.
std::string EventScript(std::string_view event, const std::string& payload_json);
std::string ChannelScript(std::uint32_t channel, const std::string& message_json);

}  // namespace qm::shell::webview
