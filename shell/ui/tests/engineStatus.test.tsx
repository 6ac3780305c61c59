// Toasts, the device apply sequence's order and its first failure, and the
// virtual-microphone repair.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { runDeviceApply, startRealtimeShell, type DeviceApplyValues } from "../src/engine/boot";
import { EngineStatusLine, useEngineStatus } from "../src/engine/engineStatus";
import { ToastRegion, useToast } from "../src/engine/toast";
import { installFakeBridge, type FakeBridgeControl, type FakeBridgeConfig } from "./support/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const control = () => (window as unknown as { __fakeBridge: FakeBridgeControl }).__fakeBridge;
const sent = (skip: string[] = ["log"]) =>
  control().calls.filter((c) => !skip.includes(c.name)).map((c) => [c.name, ...Object.values(c.args)]);

let root: Root;
let container: HTMLDivElement;
beforeEach(() => {
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  delete (window as { quillmereBridge?: unknown }).quillmereBridge;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const VALUES: DeviceApplyValues = {
  voiceVolume: 100,
  voiceChangeEnabled: true,
  hearSelf: true,
  noiseReduction: false,
  scene: "none",
  sceneVolume: 60,
  soundboardVolume: 100,
};

describe("runDeviceApply", () => {
  const head = [["start_engine"], ["start_event_stream"], ["set_micphone", "11"], ["set_speaker", "22"], ["reopen_system"]];
  it.each([
    ["scene none", { scene: "none" }, [
      ...head, ["set_voice_volume", 100], ["set_enable_micphone", true], ["set_enable_voice_change", true],
      ["set_enable_hear_self", true], ["set_noise_reduction", false], ["set_scene_volume", 60], ["soundboard_group_volume", 100]]],
    ["a scene before its volume", { scene: "rain", voiceVolume: 35, hearSelf: false, sceneVolume: 20, soundboardVolume: 0 }, [
      ...head, ["set_voice_volume", 35], ["set_enable_micphone", true], ["set_enable_voice_change", true],
      ["set_enable_hear_self", false], ["set_noise_reduction", false], ["set_scene", "rain"], ["set_scene_volume", 20],
      ["soundboard_group_volume", 0]]],
  ])("%s", async (_name, values, steps) => {
    installFakeBridge();
    await runDeviceApply("11", "22", { ...VALUES, ...values });
    expect(sent()).toEqual(steps);
  });

  it.each<[string, FakeBridgeConfig, string, string]>([
    ["a kind on reopen_system", { commands: { reopen_system: { value: { code: 7, codeText: "7" } } } }, "reopen_system", "Reopen system failed. Try again."],
    ["a sentence from set_speaker", { commands: { set_speaker: { error: "SetSpeaker2 RPC failed: unavailable" } } }, "set_speaker", "SetSpeaker2 RPC failed: unavailable"],
    ["not ready", { commands: { start_engine: { value: { ready: false } } } }, "start_engine", "Engine did not become ready."],
  ])("%s ends the sequence there", async (_name, config, last, text) => {
    installFakeBridge(config);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const failure = await runDeviceApply("11", "22", VALUES).then(() => null, (error: unknown) => error);
    expect(failure instanceof Error ? failure.message : failure).toBe(text);
    const names = sent().map((s) => s[0]);
    expect(names[names.length - 1]).toBe(last);
  });
});

describe("the realtime shell's own start", () => {
  it.each<[string, FakeBridgeConfig, string[][], string | null]>([
    ["ready: the event relay", {}, [["start_engine"], ["start_event_stream"]], null],
    ["not ready: nothing more, no failure", { commands: { start_engine: { value: { ready: false } } } }, [["start_engine"]], null],
    ["a failing relay", { commands: { start_event_stream: { error: "no relay" } } }, [["start_engine"], ["start_event_stream"]], "no relay"],
  ])("%s", async (_name, config, commands, failure) => {
    installFakeBridge(config);
    expect(await startRealtimeShell().then(() => null, (error: unknown) => error)).toBe(failure);
    expect(sent()).toEqual(commands);
  });
});

function ToastProbe({ expose }: { expose: (show: ReturnType<typeof useToast>) => void }) {
  const toast = useToast();
  expose(toast);
  return <ToastRegion message={toast.lastMessage} onDismiss={toast.dismissMessage} />;
}

describe("toasts", () => {
  let toast: ReturnType<typeof useToast>;
  const text = () => container.querySelector(".toast-text")?.textContent ?? null;
  beforeEach(() => {
    vi.useFakeTimers();
    installFakeBridge();
    act(() => root.render(<ToastProbe expose={(t) => (toast = t)} />));
  });

  it("a second toast replaces the first and is shown for its own full time", () => {
    act(() => toast.showMessage("first"));
    act(() => vi.advanceTimersByTime(3000));
    act(() => toast.showMessage("second", "error"));
    expect(text()).toBe("second");
    expect(container.querySelector(".toast")!.className).toBe("toast message error");
    act(() => vi.advanceTimersByTime(3599));
    expect(text()).toBe("second");
    act(() => vi.advanceTimersByTime(1));
    expect(text()).toBeNull();
    expect(sent([])).toEqual([["log", "warn", "Error shown: second"]]);
  });

  it("a toast with Retry stays 8 s; its button dismisses, then retries", () => {
    const retry = vi.fn();
    act(() => toast.showMessage("Microphone failed. Try again.", "error", retry));
    expect(container.querySelector(".toast")!.className).toBe("toast message error with-action");
    act(() => vi.advanceTimersByTime(7999));
    expect(text()).toBe("Microphone failed. Try again.");
    act(() => container.querySelector<HTMLButtonElement>(".toast button")!.click());
    expect(text()).toBeNull();
    expect(retry).toHaveBeenCalledTimes(1);
    act(() => toast.showMessage("again", "ok", retry));
    act(() => vi.advanceTimersByTime(8000));
    expect(text()).toBeNull();
  });

  it("the live region is there without a message", () => {
    const region = container.querySelector(".toast-region")!;
    expect([region.getAttribute("role"), region.getAttribute("aria-live"), region.getAttribute("aria-atomic")]).toEqual(["status", "polite", "true"]);
    expect(region.children.length).toBe(0);
  });
});

describe("virtual microphone repair", () => {
  type Status = ReturnType<typeof useEngineStatus>;
  function StatusProbe(props: { loadDevices: () => Promise<unknown>; reapply: () => void; show: () => void; expose: (s: Status) => void }) {
    props.expose(useEngineStatus({ loadDevices: props.loadDevices, reapplyAfterEngineRestart: props.reapply, showMessage: props.show }));
    return null;
  }
  it.each([
    [false, [["repair_virtual_microphone"]], 0, "error"],
    [true, [["repair_virtual_microphone"], ["reset_engine"], ["start_event_stream"]], 1, "ok"],
  ])("endpointDetected %s", async (detected, commands, reapplied, kind) => {
    installFakeBridge({ commands: { repair_virtual_microphone: { value: { endpointDetected: detected, message: "Permission refused." } } } });
    let status: Status | null = null;
    const loadDevices = vi.fn(() => Promise.resolve());
    const reapply = vi.fn();
    const show = vi.fn();
    act(() => root.render(<StatusProbe loadDevices={loadDevices} reapply={reapply} show={show} expose={(s) => (status = s)} />));
    await act(() => status!.handleConsoleRepair());
    expect(sent()).toEqual(commands);
    expect(reapply).toHaveBeenCalledTimes(reapplied);
    expect(loadDevices).toHaveBeenCalledTimes(1);
    expect(show).toHaveBeenCalledWith("Permission refused.", kind);
    expect(status!.virtualMicRepairing).toBe(false);
  });

  it("a refused repair becomes an error toast with the shell's sentence", async () => {
    installFakeBridge({ commands: { repair_virtual_microphone: { error: "The driver could not be installed." } } });
    let status: Status | null = null;
    const show = vi.fn();
    const loadDevices = vi.fn(() => Promise.resolve());
    act(() => root.render(<StatusProbe loadDevices={loadDevices} reapply={() => {}} show={show} expose={(s) => (status = s)} />));
    await act(() => status!.handleConsoleRepair());
    expect(show).toHaveBeenCalledWith("The driver could not be installed.", "error");
    expect(loadDevices).not.toHaveBeenCalled();
  });
});

describe("engine-status events", () => {
  function Line() {
    const { engineStatus, effectPassthrough } = useEngineStatus({ loadDevices: async () => {}, reapplyAfterEngineRestart: () => {}, showMessage: () => {} });
    return (
      <EngineStatusLine
        {...{ engineStatus, effectPassthrough, virtualMicMissing: false, virtualMicRepairing: false, deviceApplyPending: false, deviceApplyError: null }}
        onRestart={() => {}}
        onRepair={() => {}}
      />
    );
  }
  it("a payload without a text state is ignored; a message that is no text is not shown", async () => {
    installFakeBridge();
    await act(async () => root.render(<Line />));
    for (const payload of [null, "failed", { state: 3 }]) await act(async () => control().emit("engine-status", payload));
    expect(container.textContent).toBe("Engine ready");
    await act(async () => control().emit("engine-status", { state: "failed", message: { text: "gone" }, attempt: 0 }));
    expect(container.querySelector(".console-state-text")?.textContent).toBe("Engine could not restart");
    expect(container.querySelector(".console-state-detail")).toBeNull();
    await act(async () => control().emit("engine-status", { state: "failed", message: "Port closed.", attempt: 0 }));
    expect(container.querySelector(".console-state-detail")?.textContent).toBe("Port closed.");
  });
});
