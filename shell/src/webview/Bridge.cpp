/*
 * Produces the JavaScript text that joins the page and the native side. The injected script sends
 * a call as a JSON string to the message handler and opens the reply's envelope, so a failed call
 * rejects with the envelope's error. In the other direction, native code runs short scripts that
 * call __quillmereDeliver, which finds listeners by event name and channels by number.
 */
#include "shell/webview/Bridge.h"

#include "shell/base/Json.h"

namespace qm::shell::webview {

// The first check makes a second run in the same window harmless, where redefining the fixed
// properties would throw. Listeners are copied before delivery, so a callback may remove itself,
// and one that throws is logged without stopping the rest. Channel 1 turns into "qm-channel:1"
// when its arguments are serialized.
std::string_view BridgeScript() {
  return R"JS((() => {
  "use strict";
  if (window.quillmereBridge) return;
  const handler = window.webkit.messageHandlers.quillmere;
  const call = (message) =>
    handler.postMessage(JSON.stringify(message)).then((text) => {
      const envelope = JSON.parse(text);
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    });
  // Channels travel as their marker (toJSON) inside the argument object.
  const plain = (args) => JSON.parse(JSON.stringify(args === undefined || args === null ? {} : args));
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;
  const deliver = (kind, key, payload) => {
    if (kind === "event") {
      for (const callback of Array.from(listeners.get(key) || [])) {
        try { callback({ event: key, payload }); } catch (error) { console.error(error); }
      }
    } else if (kind === "channel") {
      const channel = channels.get(key);
      if (channel) {
        try { channel.onmessage(payload); } catch (error) { console.error(error); }
      }
    }
  };
  const bridge = {
    invoke: (command, args) => call({ kind: "invoke", name: String(command), args: plain(args) }),
    facility: (op, args) => call({ kind: "facility", name: String(op), args: plain(args) }),
    listen: (event, callback) => {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const wrapped = (e) => callback(e);
      listeners.get(name).add(wrapped);
      return Promise.resolve(() => { const set = listeners.get(name); if (set) set.delete(wrapped); });
    },
    channel: (onmessage) => {
      const id = nextChannel++;
      const channel = { id, onmessage: onmessage || (() => {}), toJSON: () => "qm-channel:" + id };
      channels.set(id, channel);
      return channel;
    },
    assetUrl: (path) =>
      "quillmere-asset://localhost" +
      String(path).split("/").map((part) => encodeURIComponent(part)).join("/"),
    isDesktopShell: true,
  };
  Object.defineProperty(window, "quillmereBridge", { value: Object.freeze(bridge) });
  Object.defineProperty(window, "__quillmereDeliver", { value: deliver });
})();
)JS";
}

// `json` is pasted in unchecked: (true, "7") gives {"ok":true,"value":7}, while an empty text
// would make the page's JSON.parse throw.
std::string Envelope(bool ok, const std::string& json) {
  return std::string(ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") + json + "}";
}

// The name is quoted here, but the payload becomes script source as it stands and must already be
// JSON.
std::string EventScript(std::string_view event, const std::string& payload_json) {
  return "window.__quillmereDeliver(\"event\", " + base::CompactJson(base::JsonText(event)) + ", " + payload_json + ");";
}

std::string ChannelScript(std::uint32_t channel, const std::string& message_json) {
  return "window.__quillmereDeliver(\"channel\", " + std::to_string(channel) + ", " + message_json + ");";
}

}  // namespace qm::shell::webview
