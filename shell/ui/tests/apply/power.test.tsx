// The voice changer's switch and keep-power: the voices page inside the
// apply provider, with a plain switch standing in for the dock's.
import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { useVoiceApply, VoiceApplyProvider } from "../../src/apply/VoiceApplyContext";
import { ToastRegion, useToast } from "../../src/engine/toast";
import { VoicesPage } from "../../src/voices/VoicesPage";
import type { FakeBridgeControl, FakeScript } from "../support/fakeBridge";
import { installFakeBridge } from "../support/fakeBridge";
import { aiVoice, library, preset, settle, tile, until, type Mounted } from "../voices/kit";

function PowerSwitch() {
  const { voiceChangeEnabled, handleVoiceChangeEnabled } = useVoiceApply();
  return (
    <button type="button" className="power" aria-pressed={voiceChangeEnabled} onClick={() => handleVoiceChangeEnabled(!voiceChangeEnabled)}>
      Voice changer
    </button>
  );
}

const powerStates: boolean[] = [];

function Shell({ epoch }: { epoch: number }) {
  const { lastMessage, showMessage, dismissMessage } = useToast();
  return (
    <VoiceApplyProvider engineEpoch={epoch} showMessage={showMessage} onPowerChange={(on) => powerStates.push(on)}>
      <PowerSwitch />
      <div className="realtime-shell">
        <VoicesPage showMessage={showMessage} />
      </div>
      <ToastRegion message={lastMessage} onDismiss={dismissMessage} />
    </VoiceApplyProvider>
  );
}

const APPLY = new Set([
  "set_enable_voice_change",
  "apply_ai_voice",
  "set_ai_mode",
  "ai_start",
  "get_ai_mode_settings",
  "ai_switch_mode",
  "set_realtime_mode",
  "set_local_voice_preset",
  "set_voice_volume",
]);

let root: Root | null = null;
let container: HTMLDivElement | null = null;
afterEach(() => {
  act(() => root?.unmount());
  container?.remove();
  root = null;
  powerStates.length = 0;
  delete (window as { quillmereBridge?: unknown }).quillmereBridge;
});

async function mount(extra: FakeScript = {}) {
  installFakeBridge({ commands: { ...library([preset("original", "Original"), preset("radio", "Radio")], [aiVoice("01351", "Cyber Voice")]), ...extra } });
  const bridge = (window as unknown as { __fakeBridge: FakeBridgeControl }).__fakeBridge;
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  let epoch = 0;
  await act(async () => root!.render(<Shell epoch={epoch} />));
  const m = {
    bridge,
    $$: (s: string) => Array.from(container!.querySelectorAll<HTMLElement>(s)),
    toast: () => container!.querySelector(".toast-text")?.textContent ?? null,
    power: () => container!.querySelector<HTMLButtonElement>(".power")!,
    async click(el: Element | null) {
      await act(async () => (el as HTMLElement).click());
      await settle();
    },
    async restart() {
      epoch += 1;
      await act(async () => root!.render(<Shell epoch={epoch} />));
      await settle();
    },
    mark: () => bridge.calls.length,
    since: (mark: number) =>
      bridge.calls.slice(mark).filter((c) => APPLY.has(c.name)).map((c) => [c.name, ...Object.values(c.args)]),
    async initialised() {
      await until(() => bridge.calls.some((c) => c.name === "ai_start"));
      await act(async () => bridge.emit("engine-ai-init", { event: 8, codeText: "0" }));
      await settle();
    },
  };
  await until(() => m.toast() === "Clean Mic applied");
  return m;
}
const asMounted = (m: { $$: (s: string) => HTMLElement[] }) => m as unknown as Mounted;

const AI_STEPS = [
  ["apply_ai_voice", "01351", 3],
  ["set_ai_mode"],
  ["ai_start"],
  ["get_ai_mode_settings"],
  ["ai_switch_mode", false],
  ["set_voice_volume", 100],
];

describe("the power switch and the apply", () => {
  it("power off, then a user pick of an AI voice: power on before the wait, ai_switch_mode before it ends", async () => {
    const m = await mount();
    await m.click(m.power());
    expect(m.power().getAttribute("aria-pressed")).toBe("false");
    const mark = m.mark();
    await m.click(tile(asMounted(m), "Cyber Voice"));
    await until(() => m.since(mark).length === AI_STEPS.length + 1);
    // Still waiting for the engine's initialisation.
    expect(m.since(mark)).toEqual([...AI_STEPS, ["set_enable_voice_change", true]]);
    expect(m.power().getAttribute("aria-pressed")).toBe("true");
    expect(powerStates.slice(-2)).toEqual([false, true]);
    expect(m.toast()).not.toBe("Cyber Voice applied");
    await m.initialised();
    await until(() => m.toast() === "Cyber Voice applied");
  });

  it.each([
    ["an AI voice", "Cyber Voice", [["set_enable_voice_change", false], ...AI_STEPS, ["set_enable_voice_change", false]]],
    ["a preset", "Radio", [["set_realtime_mode"], ["set_local_voice_preset", "radio"], ["set_voice_volume", 100], ["set_enable_voice_change", false]]],
  ])("re-apply of %s after a restart with the power off keeps it off, without waiting", async (_kind, name, expected) => {
    const m = await mount();
    await m.click(tile(asMounted(m), name));
    if (name === "Cyber Voice") await m.initialised();
    await until(() => m.toast() === `${name} applied`);
    await m.click(m.power());
    const mark = m.mark();
    const starts = m.bridge.calls.filter((c) => c.name === "ai_start").length;
    await m.restart();
    await until(() => m.since(mark).length === expected.length);
    await until(() => m.toast() === `${name} applied`);
    expect(m.since(mark)).toEqual(expected);
    expect(m.bridge.calls.filter((c) => c.name === "ai_start").length).toBe(starts + (name === "Cyber Voice" ? 1 : 0));
    expect(m.power().getAttribute("aria-pressed")).toBe("false");
  });

  it("Retry after a failed re-apply keeps the power state", async () => {
    const failing = { value: { code: 1, codeText: "1" } };
    const m = await mount({ set_local_voice_preset: [{ value: { code: 0 } }, failing] });
    await m.click(m.power());
    await m.restart();
    await until(() => m.toast() === "Couldn't load Clean Mic. Try again.");
    m.bridge.script("set_local_voice_preset", { value: { code: 0 } });
    const mark = m.mark();
    await m.click(container!.querySelector(".toast button"));
    await until(() => m.toast() === "Clean Mic applied");
    expect(m.since(mark)).toEqual([
      ["set_realtime_mode"],
      ["set_local_voice_preset", "original"],
      ["set_voice_volume", 100],
      ["set_enable_voice_change", false],
    ]);
    expect(m.power().getAttribute("aria-pressed")).toBe("false");
  });
});

describe("the switch's sender", () => {
  it("three toggles while the first send runs give two sends: the first new state, then the last", async () => {
    const m = await mount({ set_enable_voice_change: [{ value: { code: 0 } }, { hold: "send" }] });
    const mark = m.mark();
    for (let i = 0; i < 3; i++) await m.click(m.power());
    expect(m.since(mark)).toEqual([["set_enable_voice_change", false]]);
    await act(async () => m.bridge.release("send", { value: { code: 0 } }));
    await settle();
    await act(async () => m.bridge.release("send", { value: { code: 0 } }));
    await settle();
    expect(m.since(mark)).toEqual([
      ["set_enable_voice_change", false],
      ["set_enable_voice_change", false],
    ]);
  });

  it("reports the switch for a real voice and says Loading when an AI voice comes on", async () => {
    const m = await mount();
    await m.click(m.power());
    await m.click(m.power());
    await m.click(tile(asMounted(m), "Cyber Voice"));
    await m.initialised();
    await until(() => m.toast() === "Cyber Voice applied");
    await m.click(m.power());
    await m.click(m.power());
    expect(m.toast()).toBe("Loading Cyber Voice");
    const reports = m.bridge.calls
      .filter((c) => c.name === "log_telemetry")
      .map((c) => c.args.params as Record<string, string>)
      .filter((p) => p.e_source === "main_switch");
    expect(reports.map((p) => [p.e_action, p.e_voice_id, p.e_voice_mode])).toEqual([
      ["disable", "01351", "realtime"],
      ["enable", "01351", "realtime"],
    ]);
  });
});
