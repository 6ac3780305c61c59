// The AI mode tab: cards by the effective mode, choosing a mode, the
// in-page event, the load and update failures.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { onAiModeChanged } from "../../src/prefs/pageEvents";
import { AiModeTab } from "../../src/voices/AiModeTab";
import { installFakeBridge, type FakeBridgeControl, type FakeScript } from "../support/fakeBridge";
import { settle } from "./kit";

const settings = (preference: string, effective: string, recommended = "quality") => ({
  preference,
  effective,
  recommended,
  hardware: { cpuName: "Ryzen 7 7700", cpuCores: 8, memoryGb: 32, gpus: [{ index: 0, name: "Radeon RX 7800", dedicatedMemoryMb: 16384 }], bestGpuIndex: 0 },
});

let root: Root | null = null;
let container: HTMLDivElement;
let events = 0;
let stop = () => {};
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  container?.remove();
  stop();
  delete (window as { quillmereBridge?: unknown }).quillmereBridge;
});

async function open(commands: FakeScript | null) {
  if (commands) installFakeBridge({ commands });
  events = 0;
  stop = onAiModeChanged(() => events++);
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  await act(async () => root!.render(<AiModeTab />));
  await settle();
}
const bridge = () => (window as unknown as { __fakeBridge: FakeBridgeControl }).__fakeBridge;
const card = (title: string) => container.querySelector<HTMLElement>(`[aria-label="${title}"]`)!;
const button = (title: string) => card(title).querySelector("button")!;
const sent = () => bridge().calls.filter((c) => c.name === "set_ai_mode_preference").map((c) => c.args.preference);

describe("AI mode", () => {
  it("auto with effective quality: quality in use, Fast sends performance and fires the event", async () => {
    await open({ get_ai_mode_settings: { value: settings("auto", "quality") }, set_ai_mode_preference: { value: settings("performance", "performance") } });
    expect(container.querySelector("h3")?.textContent).toBe("Based on your device, we recommend Quality Mode.");
    expect(container.querySelector(".ai-mode-hardware")?.textContent).toBe("Ryzen 7 7700 · 8 cores · 32 GB RAM · Radeon RX 7800 (16 GB VRAM)");
    expect([button("Quality Mode").textContent, button("Quality Mode").disabled]).toEqual(["In use", true]);
    expect(card("Quality Mode").textContent).toContain("Recommended for your device");
    expect([button("Fast Mode").textContent, button("Fast Mode").disabled]).toEqual(["Use Fast Mode", false]);
    await act(async () => button("Fast Mode").click());
    await settle();
    expect(sent()).toEqual(["performance"]);
    expect(events).toBe(1);
    expect(button("Fast Mode").textContent).toBe("In use");
  });

  it.each([
    ["the stored preference sends nothing", settings("quality", "performance"), "Quality Mode", settings("quality", "quality"), [], 0],
    ["an unchanged effective mode fires no event", settings("auto", "performance"), "Quality Mode", settings("quality", "performance"), ["quality"], 0],
  ])("%s", async (_name, first, choice, reply, expectedSent, expectedEvents) => {
    await open({ get_ai_mode_settings: { value: first }, set_ai_mode_preference: { value: reply } });
    await act(async () => button(choice).click());
    await settle();
    expect(sent()).toEqual(expectedSent);
    expect(events).toBe(expectedEvents);
  });

  it.each([
    ["load", { get_ai_mode_settings: { error: "no hardware info" } }, null, "Unable to load AI mode settings. Please reopen Settings to try again.", "Find the best mode for your device", "Checking your hardware…"],
    ["unreadable load", { get_ai_mode_settings: { value: { preference: "auto" } } }, null, "Unable to load AI mode settings. Please reopen Settings to try again.", "Find the best mode for your device", "Checking your hardware…"],
    ["unreadable GPU list", { get_ai_mode_settings: { value: { ...settings("auto", "quality"), hardware: { ...settings("auto", "quality").hardware, gpus: [null] } } } }, null, "Unable to load AI mode settings. Please reopen Settings to try again.", "Find the best mode for your device", "Checking your hardware…"],
    ["unreadable update", { get_ai_mode_settings: { value: settings("auto", "quality") }, set_ai_mode_preference: { value: null } }, "Fast Mode", "Unable to update AI mode settings. Please try again.", "Based on your device, we recommend Quality Mode.", "Ryzen 7 7700 · 8 cores · 32 GB RAM · Radeon RX 7800 (16 GB VRAM)"],
    ["update", { get_ai_mode_settings: { value: settings("auto", "quality") }, set_ai_mode_preference: { error: "busy" } }, "Fast Mode", "Unable to update AI mode settings. Please try again.", "Based on your device, we recommend Quality Mode.", "Ryzen 7 7700 · 8 cores · 32 GB RAM · Radeon RX 7800 (16 GB VRAM)"],
  ])("a failed %s", async (_name, script, choice, error, heading, line) => {
    await open(script);
    if (choice) await act(async () => button(choice).click());
    await settle();
    expect(container.querySelector(".ai-mode-error")?.textContent).toBe(error);
    expect(container.querySelector("h3")?.textContent).toBe(heading);
    expect(container.querySelector(".ai-mode-hardware")?.textContent).toBe(line);
    expect(container.querySelector(".ai-mode-status")?.textContent).toBe("You can change this anytime.");
  });

  it("without the shell: the desktop line, every button disabled", async () => {
    await open(null);
    expect(container.querySelector(".ai-mode-hardware")?.textContent).toBe("Open the desktop app to get a recommendation based on your CPU, memory and GPU.");
    expect(Array.from(container.querySelectorAll("button")).map((b) => b.disabled)).toEqual([true, true]);
  });

  it("shows Switching mode… while the change runs", async () => {
    await open({ get_ai_mode_settings: { value: settings("auto", "quality") }, set_ai_mode_preference: { hold: "set" } });
    await act(async () => button("Fast Mode").click());
    expect(container.querySelector(".ai-mode-status")?.textContent).toBe("Switching mode…");
    expect(button("Fast Mode").disabled).toBe(true);
    await act(async () => bridge().release("set", { value: settings("performance", "performance") }));
    await settle();
    expect(container.querySelector(".ai-mode-status")?.textContent).toBe("You can change this anytime.");
  });
});
