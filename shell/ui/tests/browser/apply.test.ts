// Applying voices in the browser: superseded applies, shared downloads, the
// stall watchdog, the AI initialisation wait, the failure toasts and the
// re-apply after an AI mode change.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { emit, invokes, openPage, pageErrors, release, screenshot, script, useBrowser } from "./harness";
import type { FakeScript, FakeStep } from "../support/fakeBridge";

useBrowser();

const preset = (id: string, name: string) => ({ id, name, category: "Human", status: "local", source: "" });
const ai = (id: string, displayName: string, status: string, modelType?: number) => ({
  id,
  displayName,
  status,
  iconUrl: null,
  hasSoundUrl: false,
  modelType,
  issues: [],
});
const PRESETS = [preset("original", "Original"), preset("radio", "Radio"), preset("robot", "Robot")];
const AI = [ai("01351", "Cyber Voice", "installed", 3), ai("01010", "Anime Girl", "downloadable", 4), ai("02001", "Echo", "downloadable")];
const ALL = [...PRESETS.map((p) => p.id), ...AI.map((v) => v.id)];

const library = (extra: FakeScript = {}) => ({
  commands: {
    list_local_voice_presets: { value: PRESETS },
    list_ai_voice_preflight: { value: { voices: AI } },
    list_featured_rows: { value: [{ id: "all", title: "All voices", keys: ALL }] },
    list_builtin_icons: { value: null },
    list_builtin_sounds: { value: null },
    ...extra,
  },
});

const APPLY = [
  "download_ai_voice",
  "download_ai_base_module",
  "set_enable_voice_change",
  "apply_ai_voice",
  "set_ai_mode",
  "ai_start",
  "get_ai_mode_settings",
  "ai_switch_mode",
  "set_realtime_mode",
  "set_local_voice_preset",
  "set_voice_volume",
];
const code = (value: string): FakeStep => ({ value: { endpoint: "127.0.0.1:45145", code: Number(value), codeText: value } });
const toast = (page: Page) => page.locator(".toast");
const tile = (page: Page, name: string) => page.locator(".voice-card", { has: page.locator(".voice-name", { hasText: name }) }).first();

// The page once Clean Mic is applied at start and the devices are sent.
async function started(extra: FakeScript = {}, clock = false): Promise<{ page: Page; mark: number }> {
  const page = await openPage({ clock, bridge: library(extra) });
  await toast(page).getByText("Clean Mic applied").waitFor();
  await page.waitForFunction(() =>
    (window as unknown as { __fakeBridge: { calls: { name: string }[] } }).__fakeBridge.calls.some((c) => c.name === "soundboard_group_volume"),
  );
  return { page, mark: (await invokes(page)).length };
}
const afterMark = async (page: Page, mark: number) =>
  (await invokes(page)).slice(mark).filter((c) => APPLY.includes(c.name)).map((c) => [c.name, ...Object.values(c.args)]);
const invokesOf = async (page: Page, name: string) => (await invokes(page, [name])).map((c) => c.args);
const until = (page: Page, name: string, count = 1) =>
  page.waitForFunction(
    ([n, k]) =>
      (window as unknown as { __fakeBridge: { calls: { name: string }[] } }).__fakeBridge.calls.filter((c) => c.name === n).length >= k,
    [name, count] as const,
  );

describe("the automatic apply at start", () => {
  it("applies the first voice as a preset: realtime mode, preset, volume, power on", async () => {
    const page = await openPage({ bridge: library() });
    await toast(page).getByText("Clean Mic applied").waitFor();
    const sent = (await invokes(page)).filter((c) => ["set_realtime_mode", "set_local_voice_preset"].includes(c.name));
    expect(sent.map((c) => [c.name, c.args])).toEqual([
      ["set_realtime_mode", {}],
      ["set_local_voice_preset", { presetId: "original" }],
    ]);
    expect(await tile(page, "Clean Mic").getAttribute("class")).toContain("active");
    expect(pageErrors(page)).toEqual([]);
    await page.context().close();
  });
});

describe("after an engine restart", () => {
  it("the selected voice is applied again, keeping the power state", async () => {
    const { page, mark } = await started();
    await tile(page, "Radio").click();
    await toast(page).getByText("Radio applied").waitFor();
    await emit(page, "engine-status", { state: "recovered", message: "Voice engine restarted.", attempt: 1 });
    await until(page, "set_local_voice_preset", 3);
    await toast(page).getByText("Radio applied").waitFor();
    const presets = (await afterMark(page, mark)).filter((c) => c[0] === "set_local_voice_preset");
    expect(presets).toEqual([
      ["set_local_voice_preset", "radio"],
      ["set_local_voice_preset", "radio"],
    ]);
    await page.context().close();
  });
});

describe("supersession and shared downloads", () => {
  it("A then B before A's unit: only B's commands and B's toast", async () => {
    const { page, mark } = await started({ set_local_voice_preset: [{ value: { code: 0 } }, { hold: "first" }, { value: { code: 0 } }] });
    await tile(page, "Robot").click(); // holds the engine chain
    await until(page, "set_local_voice_preset", 2);
    await tile(page, "Radio").click();
    await tile(page, "Cyber Voice").click();
    await release(page, "first", { value: { code: 0 } });
    await until(page, "ai_start");
    await emit(page, "engine-ai-init", { event: 8, codeText: "0" });
    await toast(page).getByText("Cyber Voice applied").waitFor();
    expect(await afterMark(page, mark)).toEqual([
      ["set_realtime_mode"],
      ["set_local_voice_preset", "robot"],
      ["download_ai_base_module"],
      ["apply_ai_voice", "01351", 3],
      ["set_ai_mode"],
      ["ai_start"],
      ["get_ai_mode_settings"],
      ["ai_switch_mode", false],
      ["set_voice_volume", 100],
      ["set_enable_voice_change", true],
    ]);
    const shown = (await invokesOf(page, "log")).map((a) => String(a.message));
    expect(shown.filter((m) => /Robot|Radio/.test(m))).toEqual([]);
    expect(await tile(page, "Cyber Voice").getAttribute("class")).toContain("active");
    await page.context().close();
  });

  it("the same AI voice twice during its download: one download_ai_voice, model type 2 when none", async () => {
    const { page, mark } = await started({ download_ai_voice: { hold: "dl" }, download_ai_base_module: { hold: "base" } });
    await tile(page, "Echo").click();
    await toast(page).getByText("Downloading Echo").waitFor();
    await emit(page, "download-progress", { id: "ai.02001.model", state: "progress", received: 40, total: 100 });
    await page.getByRole("button", { name: "Echo, downloading 40%" }).waitFor();
    await screenshot(page, "apply-downloading");
    await tile(page, "Echo").click();
    await release(page, "dl", { value: { voiceId: "02001", modelPath: "/m", modelBytes: 1, downloadedFiles: 1 } });
    await toast(page).getByText("Preparing Echo").waitFor();
    await page.getByRole("button", { name: "Echo, preparing AI voice" }).waitFor();
    await screenshot(page, "apply-preparing");
    // The settled download's progress is gone and the list was loaded again.
    expect(await page.getByRole("button", { name: /Echo, downloading/ }).count()).toBe(0);
    expect((await invokesOf(page, "list_local_voice_presets")).length).toBeGreaterThanOrEqual(2);
    await release(page, "base", { value: { id: "ai.base-module" } });
    await until(page, "ai_start");
    await emit(page, "engine-ai-init", { event: 8, codeText: "0" });
    await toast(page).getByText("Echo applied").waitFor();
    const sent = await afterMark(page, mark);
    expect(sent.filter((c) => c[0] === "download_ai_voice")).toEqual([["download_ai_voice", "02001", 2]]);
    expect(sent.filter((c) => c[0] === "apply_ai_voice")).toEqual([["apply_ai_voice", "02001", 2]]);
    expect(pageErrors(page)).toEqual([]);
    await page.context().close();
  });
});

describe("bounded waits", () => {
  it("a silent download survives while another AI download reports progress, then fails 90 s after the last", async () => {
    const { page } = await started({ download_ai_voice: { hold: "dl" } }, true);
    await tile(page, "Anime Girl").click();
    await toast(page).getByText("Downloading Anime Girl").waitFor();
    expect((await invokesOf(page, "download_ai_voice"))[0]).toEqual({ voiceId: "01010", modelType: 4 });
    const stalled = toast(page).getByText("Anime Girl download stopped responding. Try again.");
    for (let i = 0; i < 2; i++) {
      await page.clock.runFor(40_000);
      await emit(page, "download-progress", { id: "ai.base-module", state: "progress", received: i, total: 10 });
    }
    await page.clock.runFor(85_000); // 165 s since the pick, 85 s since the last progress
    expect(await stalled.count()).toBe(0);
    await page.clock.runFor(5_000);
    await stalled.waitFor();
    expect(await toast(page).getByRole("button", { name: "Retry" }).count()).toBe(1);
    await screenshot(page, "apply-download-stalled");
    await page.context().close();
  });

  it.each([
    ["engine event 9", async (page: Page) => emit(page, "engine-ai-init", { event: 9, codeText: "0" })],
    ["the page's own 60 s limit", async (page: Page) => page.clock.runFor(1_000)],
  ])("%s: the same text", async (_name, endWait) => {
    const { page } = await started({}, true);
    await tile(page, "Cyber Voice").click();
    await until(page, "ai_start");
    await page.clock.runFor(59_000);
    expect(await invokesOf(page, "get_ai_mode_settings")).toEqual([]);
    await endWait(page);
    await toast(page).getByText("Cyber Voice took too long to load. Try again.").waitFor();
    expect(await invokesOf(page, "ai_switch_mode")).toEqual([]);
    await page.context().close();
  });

  it.each([
    ["rejected", { error: "set_voice_volume RPC failed: status: Unavailable" }, 0],
    ["silent for the step limit", { hold: "volume" }, 30_000],
  ])("a volume step %s does not fail the apply", async (_name, answer, wait) => {
    const { page } = await started({}, true);
    await script(page, "set_voice_volume", answer as FakeStep);
    await tile(page, "Radio").click();
    await until(page, "set_voice_volume", 2);
    if (wait) await page.clock.runFor(wait);
    await toast(page).getByText("Radio applied").waitFor();
    expect((await invokesOf(page, "set_enable_voice_change")).at(-1)).toEqual({ enabled: true });
    await page.context().close();
  });
});

describe("failures", () => {
  const presetFails = (step: FakeStep) => ({ set_local_voice_preset: [{ value: { code: 0 } }, step] });
  it.each([
    ["kind 4", presetFails(code("4")), "Not enough memory to load Radio. Close other apps and try again.", "Applying voice radio failed: Voice preset returned code 4 (0x4: kind 0x4, line 0, system error 0)"],
    ["kind 9", presetFails(code("9")), "Not enough memory to load Radio. Close other apps and try again.", "Applying voice radio failed: Voice preset returned code 9 (0x9: kind 0x9, line 0, system error 0)"],
    ["kind 16", presetFails(code("65552")), "Not enough disk space to load Radio.", "Applying voice radio failed: Voice preset returned code 65552 (0x10010: kind 0x10, line 1, system error 0)"],
    ["another kind", presetFails(code("1")), "Couldn't load Radio. Try again.", "Applying voice radio failed: Voice preset returned code 1 (0x1: kind 0x1, line 0, system error 0)"],
    ["a rejected command", { set_realtime_mode: [{ value: null }, { error: "SetMode2 RPC failed: status: Unavailable" }] }, "SetMode2 RPC failed: status: Unavailable", "Applying voice radio failed: SetMode2 RPC failed: status: Unavailable"],
  ])("%s: its toast with Retry and the log line", async (_name, extra, text, line) => {
    const { page, mark } = await started(extra);
    await tile(page, "Radio").click();
    await toast(page).getByText(text, { exact: true }).waitFor();
    expect(await toast(page).getAttribute("class")).toBe("toast message error with-action");
    expect(await invokesOf(page, "log")).toContainEqual({ level: "error", message: line });
    // The selection stays on the voice applied before.
    expect(await tile(page, "Clean Mic").getAttribute("class")).toContain("active");
    if (_name === "kind 16") await screenshot(page, "apply-failed");
    await script(page, "set_local_voice_preset", { value: { code: 0 } });
    await script(page, "set_realtime_mode", { value: null });
    await toast(page).getByRole("button", { name: "Retry" }).click();
    await toast(page).getByText("Radio applied").waitFor();
    expect((await afterMark(page, mark)).filter((c) => c[0] === "set_realtime_mode").length).toBe(2);
    await page.context().close();
  });

  it("an AI voice's failure: the AI log line and the event's code", async () => {
    const { page } = await started();
    await tile(page, "Cyber Voice").click();
    await until(page, "ai_start");
    await emit(page, "engine-ai-init", { event: 10, codeText: "4" });
    await toast(page).getByText("Not enough memory to load Cyber Voice. Close other apps and try again.").waitFor();
    expect(await invokesOf(page, "log")).toContainEqual({
      level: "error",
      message: "Applying AI voice 01351 failed: AI voice returned code 4 (0x4: kind 0x4, line 0, system error 0)",
    });
    await page.context().close();
  });

  it("an engine step silent for 30 s", async () => {
    const { page } = await started({ set_local_voice_preset: [{ value: { code: 0 } }, { hold: "preset" }] }, true);
    await tile(page, "Robot").click();
    await until(page, "set_local_voice_preset", 2);
    await page.clock.runFor(29_999);
    expect(await toast(page).getByText("Robot is not responding. Try again.").count()).toBe(0);
    await page.clock.runFor(1);
    await toast(page).getByText("Robot is not responding. Try again.").waitFor();
    // The late answer changes nothing.
    await release(page, "preset", { value: { code: 0 } });
    await page.clock.runFor(100);
    expect(await toast(page).getByText("Robot applied").count()).toBe(0);
    await page.context().close();
  });
});

describe("the AI mode change", () => {
  it.each([
    ["an AI voice is applied again", "Cyber Voice", true],
    ["a preset only reloads the list", "Radio", false],
  ])("%s", async (_name, name, again) => {
    const { page } = await started();
    await tile(page, name).click();
    if (name === "Cyber Voice") {
      await until(page, "ai_start");
      await emit(page, "engine-ai-init", { event: 8, codeText: "0" });
    }
    await toast(page).getByText(`${name} applied`).waitFor();
    const loads = (await invokesOf(page, "list_local_voice_presets")).length;
    const applies = (await invokes(page, ["apply_ai_voice", "set_local_voice_preset"])).length;
    await script(page, "get_ai_mode_settings", { value: { preference: "quality", effective: "quality", recommended: "quality" } });
    await page.evaluate(() => window.dispatchEvent(new Event("quillmere:ai-mode-changed")));
    await until(page, "list_local_voice_presets", loads + 1);
    if (again) {
      await until(page, "ai_start", 2);
      await emit(page, "engine-ai-init", { event: 8, codeText: "0" });
      await until(page, "ai_switch_mode", 2);
      expect((await invokesOf(page, "ai_switch_mode")).map((a) => a.quality)).toEqual([false, true]);
    }
    await page.waitForTimeout(200);
    expect((await invokes(page, ["apply_ai_voice", "set_local_voice_preset"])).length).toBe(applies + (again ? 1 : 0));
    await page.context().close();
  });
});
