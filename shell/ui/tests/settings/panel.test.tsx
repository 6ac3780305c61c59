// The settings page over a scripted device state and level stream.
import { act, useSyncExternalStore } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DeviceContextValue } from "../../src/devices/DeviceContext";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The members the page reads; the provider's value has more.
type Devices = Pick<
  DeviceContextValue,
  | "micOptions"
  | "speakerOptions"
  | "selectedMic"
  | "selectedSpeaker"
  | "selectMic"
  | "selectSpeaker"
  | "refreshDevices"
  | "deviceApplyPending"
  | "deviceApplyError"
  | "micVolume"
  | "setMicVolume"
  | "speakerVolume"
  | "setSpeakerVolume"
  | "virtualMicDetected"
  | "repairVirtualMic"
  | "virtualMicRepairing"
>;

const state = vi.hoisted(() => ({
  devices: null as unknown as Devices,
  level: null as { mic: number; speaker: number } | null,
  listeners: new Set<() => void>(),
  mounts: 0,
}));

vi.mock("../../src/devices/DeviceContext", () => ({
  useDeviceContext: () => state.devices,
  DeviceProvider: ({ children }: { children: unknown }) => children,
}));
vi.mock("../../src/devices/levelMeters", async (original) => ({
  ...(await original<object>()),
  useLevelMeter: () => {
    useSyncExternalStore(
      (listener) => {
        state.mounts++;
        state.listeners.add(listener);
        return () => state.listeners.delete(listener);
      },
      () => state.level,
    );
    return state.level;
  },
}));

const { SettingsPanel } = await import("../../src/screens/SettingsPanel");

function deviceState(over: Partial<Devices> = {}): Devices {
  return {
    micOptions: [{ id: "m1", name: "Desk Microphone" }],
    speakerOptions: [{ id: "s1", name: "Headphones" }],
    selectedMic: "m1",
    selectedSpeaker: "s1",
    selectMic: vi.fn(),
    selectSpeaker: vi.fn(),
    refreshDevices: vi.fn(() => Promise.resolve()),
    deviceApplyPending: false,
    deviceApplyError: null,
    micVolume: 40,
    setMicVolume: vi.fn(),
    speakerVolume: null,
    setSpeakerVolume: vi.fn(),
    virtualMicDetected: false,
    repairVirtualMic: vi.fn(() => Promise.resolve({ endpointDetected: true, message: "Repaired." })),
    virtualMicRepairing: false,
    ...over,
  };
}

let root: Root;
let container: HTMLDivElement;
const render = () => act(() => root.render(<SettingsPanel />));
const $ = (selector: string) => container.querySelector<HTMLElement>(selector);
const text = (selector: string) => $(selector)?.textContent ?? null;
const settle = () => act(async () => {});

beforeEach(() => {
  state.devices = deviceState();
  state.level = null;
  state.mounts = 0;
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

describe("SettingsPanel", () => {
  it("redraws the meters on every level reading", () => {
    render();
    const mic = () => $('[aria-label^="Microphone activity"]')!;
    expect(mic().getAttribute("aria-label")).toBe("Microphone activity: unavailable");
    expect(mic().getAttribute("data-tooltip")).toBe("Live audio levels appear here when a device is connected.");
    const heights: string[] = [];
    for (const value of [0.25, 0.64, 0.01]) {
      act(() => {
        state.level = { mic: value, speaker: 0 };
        state.listeners.forEach((l) => l());
      });
      heights.push((mic().children[12] as HTMLElement).style.height);
    }
    expect(heights).toEqual(["22.5px", "33px", "8.5px"]);
    expect(mic().getAttribute("aria-label")).toBe("Microphone activity: sound detected");
    expect($('[aria-label^="Headphones activity"]')!.getAttribute("aria-label")).toBe("Headphones activity: silent");
  });

  it("registers its meters afresh when a device changes and drops them on the AI Mode tab", () => {
    render();
    const first = state.mounts;
    state.devices = deviceState({ selectedMic: "m2", micOptions: [{ id: "m2", name: "USB Mic" }] });
    render();
    expect(state.mounts).toBeGreaterThan(first);
    act(() => $("#settings-tab-ai")!.click());
    expect(state.listeners.size).toBe(0);
  });

  it.each([
    [{ deviceApplyPending: true }, "Applying device settings…", "status"],
    [{ deviceApplyPending: true, deviceApplyError: "Error: set_micphone RPC failed" }, "Unable to apply the selected device. Please try again.", null],
  ])("apply line %o", (over, line, role) => {
    state.devices = deviceState(over);
    render();
    expect(text(".settings-audio > .settings-line")).toBe(line);
    expect($(".settings-audio > .settings-line")!.getAttribute("role")).toBe(role);
  });

  it.each([
    ["a message", () => Promise.resolve({ message: "The virtual microphone is repaired." }), "The virtual microphone is repaired.", null],
    ["a sentence", () => Promise.reject("Virtual microphone repair failed: no unit"), null, "Virtual microphone repair failed: no unit"],
    ["an empty failure", () => Promise.reject(new Error("")), null, "Unable to repair the virtual microphone. Please try again."],
  ])("repair ending with %s", async (_name, answer, status, error) => {
    let finish!: () => void;
    const gate = new Promise<void>((resolve) => (finish = resolve));
    state.devices = deviceState({ repairVirtualMic: vi.fn(() => gate.then(answer)) });
    render();
    const repair = Array.from(container.querySelectorAll("button")).find((b) => b.textContent === "Repair")!;
    act(() => repair.click());
    expect(text('.virtual-mic-card [role="status"]')).toBe("Repairing the virtual microphone…");
    finish();
    await settle();
    expect(text('.virtual-mic-card [role="status"]')).toBe(status);
    expect(text('.virtual-mic-card [role="alert"]')).toBe(error);
  });

  it("shows the repair state and the detected badge from the device state", () => {
    state.devices = deviceState({ virtualMicDetected: true, virtualMicRepairing: true });
    render();
    expect(text(".account-status.signed-in")).toBe("Ready");
    const button = $(".settings-text-button") as HTMLButtonElement;
    expect([button.textContent, button.disabled]).toEqual(["Repairing…", true]);
  });

  it("refreshes once at a time from either card", async () => {
    let finish!: () => void;
    state.devices = deviceState({ refreshDevices: vi.fn(() => new Promise<void>((resolve) => (finish = resolve))) });
    render();
    const buttons = () => Array.from(container.querySelectorAll<HTMLButtonElement>('[aria-label="Refresh devices"]'));
    act(() => buttons()[1].click());
    expect(buttons().map((b) => b.disabled)).toEqual([true, true]);
    finish();
    await settle();
    expect(buttons().map((b) => b.disabled)).toEqual([false, false]);
    expect(state.devices.refreshDevices).toHaveBeenCalledTimes(1);
  });

  it("wires volumes and moves between its tabs by keyboard", () => {
    render();
    const mic = $('[aria-label="Microphone volume"]') as HTMLInputElement;
    const speaker = $('[aria-label="Headphones volume"]') as HTMLInputElement;
    expect([mic.value, mic.disabled, mic.style.getPropertyValue("--range-percent")]).toEqual(["40", false, "40%"]);
    expect([speaker.disabled, speaker.parentElement!.querySelector(".settings-volume-value")!.textContent]).toEqual([true, "—"]);
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    act(() => {
      setter.call(mic, "73");
      mic.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(state.devices.setMicVolume).toHaveBeenCalledWith(73);

    const audio = $("#settings-tab-audio")!;
    const key = (el: HTMLElement, k: string) => act(() => void el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true })));
    key(audio, "End");
    const ai = $("#settings-tab-ai")!;
    expect([ai.getAttribute("aria-selected"), ai.tabIndex, audio.tabIndex, document.activeElement]).toEqual(["true", 0, -1, ai]);
    expect($("#settings-panel-ai")!.hidden).toBe(false);
    key(ai, "ArrowRight");
    expect(document.activeElement).toBe(audio);
    key(audio, "ArrowLeft");
    key(ai, "Home");
    expect($("#settings-panel-audio")!.hidden).toBe(false);
  });
});
