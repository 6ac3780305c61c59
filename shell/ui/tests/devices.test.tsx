// Audio devices: level display and dots, the default selection, the dock's
// status texts, the picker's keys and the level meter hub's subscriptions.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { describeDeviceStatus } from "../src/devices/deviceStatus";
import { useDeviceContext, type DeviceContextValue } from "../src/devices/DeviceContext";
import { dockDeviceStatus } from "../src/devices/DockDevices";
import { DevicePicker, typeAheadIndex } from "../src/devices/DevicePicker";
import { EMPTY_READING, LevelMeterHub, displayLevel, litDots, type LevelReading } from "../src/devices/levelMeters";
import { defaultSelection } from "../src/devices/useAudioDevices";
import { buildAudioSnapshot } from "../src/devices/audioSnapshot";
import { installFakeBridge, type FakeBridgeControl } from "./support/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const entries = (...names: string[]) => names.map((name, i) => ({ id: `d${i}`, name }));

describe("display level and dots", () => {
  it.each([
    [0.0009, true, 0.03, 0],
    [0.25, true, 0.5, 3],
    [1, true, 1, 5],
    [4, true, 1, 5],
    [-0.5, true, 0, 0],
    [null, true, 0, 0],
    [Number.NaN, true, 0, 0],
    [Number.POSITIVE_INFINITY, true, 0, 0],
    [0.25, false, 0.5, 0],
  ])("%s (ready %s): level %s, %s lit", (value, ready, level, dots) => {
    expect(displayLevel(value)).toBeCloseTo(level, 12);
    expect(litDots(value, ready)).toBe(dots);
  });
});

describe("default selection", () => {
  it.each([
    ["a first entry with an empty name is skipped", [{ id: "7", name: " " }, { id: "11", name: "Desk" }], "", "11"],
    ["a first entry with an empty id is skipped", [{ id: "", name: "Ghost" }, { id: "11", name: "Desk" }], "", "11"],
    ["none usable: the first entry", [{ id: "7", name: "" }, { id: "8", name: "" }], "", "7"],
    ["a selection the list still holds stays", [{ id: "11", name: "Desk" }, { id: "12", name: "USB" }], "12", "12"],
    ["a selection the list lost is replaced", [{ id: "12", name: "USB" }], "11", "12"],
    ["an empty list changes nothing", [], "11", "11"],
  ])("%s", (_name, list, selected, expected) => {
    expect(defaultSelection(list, selected)).toBe(expected);
  });
});

describe("describeDeviceStatus", () => {
  const list = [{ id: "11", name: "Desk" }, { id: "12", name: "" }];
  it.each([
    ["11", true, "boom", "pending", "Connecting audio device…"],
    ["11", false, "Error: Microphone failed. Try again.", "error", "Audio connection unavailable: Error: Microphone failed. Try again."],
    ["11", false, null, "ready", "Device available"],
    ["12", true, null, "unavailable", "No device connected or selected"],
    ["", false, null, "unavailable", "No device connected or selected"],
    ["99", false, "boom", "unavailable", "No device connected or selected"],
  ])("selected %j, pending %s, error %j: %s", (selected, pending, error, kind, text) => {
    expect(describeDeviceStatus(list, selected, pending, error)).toEqual({ kind, text });
  });
});

describe("the dock's status: apply state first, then the engine status", () => {
  function Probe({ seen }: { seen: DeviceContextValue[] }) {
    seen.push(useDeviceContext());
    return null;
  }
  const inert = async () => {
    const seen: DeviceContextValue[] = [];
    const host = document.createElement("div");
    const root = createRoot(host);
    await act(async () => root.render(<Probe seen={seen} />));
    act(() => root.unmount());
    return seen[0];
  };
  const engine = (state: string) => ({ state, message: "", attempt: 1 });
  it.each([
    [false, null, null, "ready", "Device available"],
    [true, null, engine("crashed"), "pending", "Connecting audio device…"],
    [false, null, engine("restarting"), "pending", "Connecting audio device…"],
    [false, "Error: Speaker failed. Try again.", engine("crashed"), "error", "Audio connection unavailable: Error: Speaker failed. Try again."],
    [false, null, engine("port-busy"), "error", "Audio connection unavailable: Engine port in use"],
    [false, null, engine("recovered"), "ready", "Device available"],
    [false, null, engine("vst-recovered"), "ready", "Device available"],
  ])("pending %s, error %j, engine %j: %s", async (pending, error, status, kind, text) => {
    const devices: DeviceContextValue = {
      ...(await inert()),
      micOptions: [{ id: "11", name: "Desk" }],
      speakerOptions: [{ id: "22", name: "Headphones" }],
      selectedMic: "11",
      selectedSpeaker: "22",
      deviceApplyPending: pending,
      deviceApplyError: error,
      engineStatus: status,
    };
    expect(dockDeviceStatus(devices, "mic")).toEqual({ kind, text });
    expect(dockDeviceStatus(devices, "headphones")).toEqual({ kind, text });
  });
  it("outside a provider: nothing selected, no device", async () => {
    const devices = await inert();
    expect(devices.micOptions).toEqual([]);
    expect(dockDeviceStatus(devices, "mic")).toEqual({ kind: "unavailable", text: "No device connected or selected" });
  });
});

describe("DevicePicker keys", () => {
  it.each([
    ["m from the first of three finds Mic B", ["Microphone A", "Line in", "Mic B"], 0, "m", 2],
    ["M from Mic B wraps round to Microphone A", ["Microphone A", "Line in", "Mic B"], 2, "M", 0],
    ["the only match stays focused", ["Microphone A", "Line in", "Speakers"], 0, "m", 0],
    ["no match: nothing", ["Microphone A", "Line in"], 0, "x", -1],
  ])("%s", (_name, names, from, key, expected) => {
    expect(typeAheadIndex(entries(...names), from, key)).toBe(expected);
  });

  let container: HTMLDivElement | null = null;
  afterEach(() => container?.remove());

  it("opens on Arrow Down at the selected entry; arrows wrap, Home, End, type-ahead; Escape stays inside", async () => {
    container = document.createElement("div");
    document.body.appendChild(container);
    const root = createRoot(container);
    const chosen: string[] = [];
    const outer: string[] = [];
    document.addEventListener("keydown", (event) => outer.push(event.key));
    const list = entries("Microphone A", "Line in", "Mic B");
    await act(async () => root.render(<DevicePicker label="Input device" selectedId="d1" entries={list} onChange={(id) => chosen.push(id)} />));
    const trigger = container.querySelector<HTMLButtonElement>("button")!;
    expect(trigger.textContent).toBe("Line in");
    const press = (key: string) =>
      act(() => void (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true })));
    const focused = () => document.activeElement?.textContent;
    trigger.focus();
    await press("ArrowDown");
    expect(container.querySelector('[role="listbox"]')).not.toBeNull();
    expect(trigger.getAttribute("aria-expanded")).toBe("true");
    expect(focused()).toBe("Line in");
    for (const [key, name] of [["ArrowDown", "Mic B"], ["ArrowDown", "Microphone A"], ["ArrowUp", "Mic B"], ["Home", "Microphone A"], ["m", "Mic B"], ["End", "Mic B"], ["l", "Line in"], ["z", "Line in"]]) {
      await press(key);
      expect(focused(), key).toBe(name);
    }
    outer.length = 0;
    await press("Escape");
    expect(container.querySelector('[role="listbox"]')).toBeNull();
    expect(document.activeElement).toBe(trigger);
    expect(outer).toEqual([]);
    await press("ArrowUp");
    await press("Enter");
    expect(chosen).toEqual(["d1"]);
    await act(async () => root.render(<DevicePicker label="Input device" selectedId="" entries={[]} onChange={() => {}} />));
    expect(trigger.textContent).toBe("No devices available");
    expect(trigger.disabled).toBe(true);
    await act(async () => root.render(<DevicePicker label="Input device" selectedId="" entries={list} onChange={() => {}} />));
    expect(trigger.textContent).toBe("Choose a device");
    act(() => root.unmount());
  });
});

describe("LevelMeterHub", () => {
  const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
  const control = () => (window as unknown as { __fakeBridge: FakeBridgeControl }).__fakeBridge;
  const levelCalls = () => control().calls.filter((c) => c.name.endsWith("_device_levels")).map((c) => [c.name, c.args.token]);
  const channelOf = (index: number) => Number(String(control().calls.filter((c) => c.name === "subscribe_device_levels")[index].args.channel).split(":")[1]);

  it("one subscription for all meters; an older subscription's messages are dropped; the last meter ends it", async () => {
    installFakeBridge();
    const hub = new LevelMeterHub(1000);
    const a: LevelReading[] = [];
    const b: LevelReading[] = [];
    const offA = hub.register((r) => a.push(r));
    const offB = hub.register((r) => b.push(r));
    await flush();
    expect(levelCalls()).toEqual([["subscribe_device_levels", 1_000_001]]);
    control().send(channelOf(0), { mic: 0.5, speaker: "loud" });
    expect(a.at(-1)).toEqual({ mic: 0.5, speaker: null });
    expect(b.at(-1)).toEqual({ mic: 0.5, speaker: null });
    offA();
    offB();
    const c: LevelReading[] = [];
    hub.register((r) => c.push(r));
    await flush();
    expect(levelCalls()).toEqual([
      ["subscribe_device_levels", 1_000_001],
      ["unsubscribe_device_levels", 1_000_001],
      ["subscribe_device_levels", 1_000_002],
    ]);
    control().send(channelOf(0), { mic: 0.9, speaker: 0.9 });
    control().send(channelOf(1), { mic: 0.1, speaker: 0.2 });
    expect(c).toEqual([EMPTY_READING, { mic: 0.1, speaker: 0.2 }]);
  });

  it("a failed subscribe gives the empty reading; an inactive meter is never added", async () => {
    installFakeBridge({ commands: { subscribe_device_levels: { error: "device level worker is not running" } } });
    const hub = new LevelMeterHub(5);
    const seen: LevelReading[] = [];
    hub.register((r) => seen.push(r), false);
    await flush();
    expect(levelCalls()).toEqual([]);
    hub.register((r) => seen.push(r));
    await flush();
    expect(levelCalls()).toEqual([["subscribe_device_levels", 5001]]);
    expect(seen).toEqual([EMPTY_READING, EMPTY_READING, EMPTY_READING]);
  });
});

describe("AudioSnapshot", () => {
  it("keeps the first 32 entries of each list and the selected entries, or null", () => {
    const many = Array.from({ length: 40 }, (_, i) => ({ id: String(i), name: `Mic ${i}` }));
    const snapshot = buildAudioSnapshot({
      microphones: many,
      speakers: [{ id: "22", name: "Headphones" }],
      selectedMic: "35",
      selectedSpeaker: "gone",
      virtualMic: { id: "9", name: "Microphone (Quillmere Virtual Device)" },
      selectedVoiceId: "robot",
      voiceChangeEnabled: false,
    });
    expect(snapshot.microphones).toHaveLength(32);
    expect(snapshot).toMatchObject({
      selected_microphone: { id: "35", name: "Mic 35" },
      selected_audio_device: null,
      virtual_microphone: "Microphone (Quillmere Virtual Device)",
      selected_voice_id: "robot",
      voice_changer_enabled: false,
    });
  });
});
