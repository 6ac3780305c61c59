// Key codes of key events, accelerators, their display text, and the
// keybind map's moves and storage.
import { beforeEach, describe, expect, it } from "vitest";
import { acceleratorOf, displayAccelerator, keyCodeOf, type KeyEventLike } from "../../src/keybinds/accelerator";
import { failureKind, KeybindRegistry, withKeybind } from "../../src/keybinds/KeybindRegistry";
import { STORAGE_KEYS } from "../../src/prefs/storage";

describe("key code of a key event", () => {
  it.each<[KeyEventLike, string | null]>([
    [{ code: "KeyQ", key: "x", keyCode: 88 }, "KeyQ"],
    [{ code: "Numpad1", key: "1" }, "Numpad1"],
    [{ code: "Unidentified", key: "Esc" }, "Escape"],
    [{ key: "Del" }, "Delete"],
    [{ key: " " }, "Space"],
    [{ key: "Spacebar" }, "Space"],
    [{ key: "Up" }, "ArrowUp"],
    [{ key: "OS" }, "MetaLeft"],
    [{ key: "Control" }, "ControlLeft"],
    [{ key: "F13" }, "F13"],
    [{ key: "F24" }, "F24"],
    [{ key: "q" }, "KeyQ"],
    [{ key: "Q" }, "KeyQ"],
    [{ key: "7" }, "Digit7"],
    [{ key: "ü", keyCode: 81 }, "KeyQ"],
    [{ key: "Unidentified", keyCode: 55 }, "Digit7"],
    [{ keyCode: 112 }, "F1"],
    [{ keyCode: 135 }, "F24"],
    [{ keyCode: 27 }, "Escape"],
    [{ keyCode: 8 }, "Backspace"],
    [{ keyCode: 46 }, "Delete"],
    [{ keyCode: 16 }, "ShiftLeft"],
    [{ keyCode: 17 }, "ControlLeft"],
    [{ keyCode: 18 }, "AltLeft"],
    [{ keyCode: 92 }, "MetaLeft"],
    [{ key: "F25", keyCode: 136 }, null],
    [{ key: "ü" }, null],
    [{}, null],
  ])("%j gives %s", (event, code) => {
    expect(keyCodeOf(event)).toBe(code);
  });
});

describe("accelerator of a key event", () => {
  it.each<[KeyEventLike, string | null]>([
    [{ code: "F5" }, "F5"],
    [{ code: "KeyA" }, "invalid"],
    [{ code: "Escape" }, "invalid"],
    [{ code: "F25" }, "invalid"],
    [{ code: "ShiftLeft", shiftKey: true }, null],
    [{ code: "MetaRight", metaKey: true }, null],
    [{ code: "Unidentified", key: "Unidentified", ctrlKey: true }, null],
    [{ code: "Escape", ctrlKey: true }, "Control+Escape"],
    [{ code: "KeyV", metaKey: true, shiftKey: true, altKey: true, ctrlKey: true }, "Control+Alt+Shift+Super+KeyV"],
    [{ code: "F5", shiftKey: true }, "Shift+F5"],
    [{ key: "a", altKey: true }, "Alt+KeyA"],
  ])("%j gives %s", (event, accelerator) => {
    expect(acceleratorOf(event)).toBe(accelerator);
  });
});

it.each([
  ["Control+Shift+KeyA", "Ctrl + Shift + A"],
  ["Super+Numpad1", "Super + Num1"],
  ["Alt+ArrowUp", "Alt + Up"],
  ["Control+Digit5", "Ctrl + 5"],
  ["Control+Alt+Backquote", "Ctrl + Alt + Backquote"],
  ["F12", "F12"],
])("%s shows as %s", (accelerator, text) => {
  expect(displayAccelerator(accelerator)).toBe(text);
});

describe("keybind map", () => {
  beforeEach(() => localStorage.clear());

  it("binding an accelerator moves it from its old voice; none removes it", () => {
    const map = { a: "Control+Alt+KeyV", c: "F5" };
    expect(withKeybind(map, "b", "Control+Alt+KeyV")).toEqual({ c: "F5", b: "Control+Alt+KeyV" });
    expect(withKeybind(map, "a", "F5")).toEqual({ a: "F5" });
    expect(withKeybind(map, "a", null)).toEqual({ c: "F5" });
    expect(map).toEqual({ a: "Control+Alt+KeyV", c: "F5" });
  });

  it("setKeybind stores the whole map, one entry per accelerator", () => {
    const registry = new KeybindRegistry(() => {}, null);
    registry.setKeybind("a", "Control+Alt+KeyV");
    registry.setKeybind("b", "Control+Alt+KeyV");
    expect(registry.keybinds).toEqual({ b: "Control+Alt+KeyV" });
    expect(JSON.parse(localStorage.getItem(STORAGE_KEYS.voiceKeybinds)!)).toEqual({ b: "Control+Alt+KeyV" });
    expect(new KeybindRegistry(() => {}, null).keybinds).toEqual({ b: "Control+Alt+KeyV" });
  });

  it.each(["[]", '"abc"', "abc", "null", "7"])("stored %s loads as no bindings", (stored) => {
    localStorage.setItem(STORAGE_KEYS.voiceKeybinds, stored);
    expect(new KeybindRegistry(() => {}, null).keybinds).toEqual({});
  });

  it("a pass unregisters only what the last pass registered; stop unregisters the last pass", async () => {
    localStorage.setItem(STORAGE_KEYS.voiceKeybinds, JSON.stringify({ a: "F1", b: "F2" }));
    const log: string[] = [];
    const facility = {
      register: async (accelerator: string) => {
        log.push(`register ${accelerator}`);
        if (accelerator === "F2" && log.length < 3) throw "F2 is held by another program";
      },
      unregister: async (accelerator: string) => {
        log.push(`unregister ${accelerator}`);
        throw "not registered";
      },
    };
    const registry = new KeybindRegistry(() => {}, facility);
    registry.start();
    await registry.idle();
    expect([...registry.failed]).toEqual([["b", "in-use"]]);
    registry.setKeybind("c", "F3");
    registry.stop();
    await registry.idle();
    expect(registry.failed.size).toBe(0);
    expect(log).toEqual(["register F1", "register F2", "unregister F1", "register F1", "register F2", "register F3", "unregister F1", "unregister F2", "unregister F3"]);
  });

  it.each([
    ["Global shortcuts unavailable: Global shortcuts are not available in this desktop session", "unavailable"],
    ["Global shortcuts are not available in this desktop session", "unavailable"],
    ["Control+Alt+KeyV is held by another program", "in-use"],
    [new Error("grab refused"), "in-use"],
  ])("a registration failure %j is %s", (error, kind) => {
    expect(failureKind(error)).toBe(kind);
  });
});
