// The dock's device controls over the scripted bridge: default selection,
// the apply rule, refresh after a device change, endpoint volumes and the
// live level dots.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { FakeBridgeConfig } from "../support/fakeBridge";
import { speechEnvelope as envelope } from "../support/levelEnvelope";
import { emit, invokes, openPage, release, screenshot, script, stream, useBrowser } from "./harness";

useBrowser();

const uiRoot = join(__dirname, "..", "..");
let mountDir = "";
beforeAll(async () => {
  mountDir = mkdtempSync(join(tmpdir(), "qm-device-mount-"));
  await build({
    root: uiRoot,
    configFile: join(uiRoot, "vite.config.ts"),
    logLevel: "warn",
    build: { outDir: mountDir, emptyOutDir: true, rollupOptions: { input: join(uiRoot, "tests/browser/mounts/devices.html") } },
  });
});
afterAll(() => rmSync(mountDir, { recursive: true, force: true }));

const devices = (...entries: [string, string][]) => ({ value: { endpoint: "e", code: 0, rawBytes: 0, devices: entries.map(([id, name]) => ({ id, name })) } });
const mount = (bridge: FakeBridgeConfig | null = {}, clock = false) =>
  openPage({ bridge, clock, width: 720, height: 560, files: { dir: mountDir, path: "tests/browser/mounts/devices.html" } });

const micButton = (page: Page) => page.locator(".dock-device-button.mic");
const micName = (page: Page) => micButton(page).getAttribute("aria-label");
const sentMics = async (page: Page) => (await invokes(page, ["set_micphone"])).map((c) => c.args.deviceId);
const openMic = async (page: Page) => {
  await micButton(page).click();
  return page.getByRole("dialog", { name: "Microphone settings" });
};
const pick = async (page: Page, label: string, name: string) => {
  await page.getByRole("button", { name: label }).click();
  await page.getByRole("listbox", { name: label }).getByRole("option", { name }).click();
};
const ready = (page: Page) => page.getByRole("button", { name: "Microphone settings — Device available" }).waitFor();

describe("selection and the apply rule", () => {
  it("a first entry with an empty name is skipped and not offered", async () => {
    const page = await mount({ commands: { get_micphones: devices(["7", "  "], ["11", "Desk Microphone"]) } });
    await ready(page);
    expect(await sentMics(page)).toEqual(["11"]);
    const dialog = await openMic(page);
    await dialog.getByRole("button", { name: "Input device" }).click();
    expect(await dialog.getByRole("option").allTextContents()).toEqual(["Desk Microphone"]);
    await screenshot(page, "devices-picker-open");
    await page.context().close();
  });

  it("an unplugged microphone: the refresh, then the first usable entry applied while the dock shows the connection", async () => {
    const page = await mount();
    await ready(page);
    await script(page, "get_micphones", devices(["12", "USB Headset"]));
    await script(page, "set_micphone", [{ value: { endpoint: "e", code: 0 } }, { hold: "apply" }]);
    await emit(page, "audio-devices-changed", {});
    await page.getByRole("button", { name: "Microphone settings — Connecting audio device…" }).waitFor();
    await screenshot(page, "devices-connecting");
    await release(page, "apply", { value: { endpoint: "e", code: 0 } });
    await ready(page);
    expect(await sentMics(page)).toEqual(["11", "11", "12"]);
    await page.context().close();
  });

  it("a failed refresh shows nothing, and the same pair is applied again at the next change", async () => {
    const page = await mount();
    await ready(page);
    await script(page, "reopen_system", [{ value: { endpoint: "e", code: 5, codeText: "5" } }, { value: { endpoint: "e", code: 0 } }]);
    await emit(page, "audio-devices-changed", {});
    await page.waitForFunction(() => (window as unknown as { __fakeBridge: { calls: { name: string }[] } }).__fakeBridge.calls.filter((c) => c.name === "get_micphones").length === 2);
    expect(await micName(page)).toBe("Microphone settings — Device available");
    expect(await sentMics(page)).toEqual(["11", "11"]);
    await page.locator(".dock-device-button.headphones").click();
    await page.getByRole("switch", { name: "Hear myself" }).click();
    await page.waitForFunction(() => (window as unknown as { __fakeBridge: { calls: { name: string }[] } }).__fakeBridge.calls.filter((c) => c.name === "set_scene_volume").length === 2);
    expect(await sentMics(page)).toEqual(["11", "11", "11"]);
    await page.context().close();
  });

  it("the applied pair is not sent again; another device is, and so is the first one after it", async () => {
    const page = await mount({ commands: { get_micphones: devices(["11", "Desk Microphone"], ["12", "USB Headset"]) } });
    await ready(page);
    await openMic(page);
    await pick(page, "Input device", "Desk Microphone");
    await pick(page, "Input device", "USB Headset");
    await ready(page);
    await pick(page, "Input device", "Desk Microphone");
    await ready(page);
    expect(await sentMics(page)).toEqual(["11", "12", "11"]);
    await page.context().close();
  });

  it("a failed pair is shown and not resent until a value the apply sends changes", async () => {
    const failure = "SetMicphone2 RPC failed: unavailable";
    const page = await mount({
      commands: { get_micphones: devices(["11", "Desk Microphone"], ["12", "USB Headset"]), set_micphone: [{ error: failure }, { value: { endpoint: "e", code: 0 } }] },
    });
    const dialog = await openMic(page);
    await dialog.getByRole("alert").getByText(`Audio connection unavailable: ${failure}`).waitFor();
    expect(await micName(page)).toBe(`Microphone settings — Audio connection unavailable: ${failure}`);
    expect(await micButton(page).locator(".dock-device-dots").getAttribute("class")).toBe("dock-device-dots error");
    await screenshot(page, "devices-apply-failed");
    await pick(page, "Input device", "Desk Microphone");
    await page.waitForTimeout(200);
    expect(await sentMics(page)).toEqual(["11"]);
    await page.locator(".dock-device-button.headphones").click();
    await page.getByRole("switch", { name: "Hear myself" }).click();
    await page.getByRole("button", { name: "Headphone settings — Device available" }).waitFor();
    expect(await sentMics(page)).toEqual(["11", "11"]);
    const hearSelf = (await invokes(page, ["set_enable_hear_self"])).map((c) => c.args.enabled);
    expect(hearSelf).toEqual([false, false]);
    await page.context().close();
  });
});

describe("the virtual microphone on the status line", () => {
  const virtualMic = { id: "9", name: "Microphone (Quillmere Virtual Device)" };
  it.each([
    ["neither the endpoint nor the engine's entry", { value: { endpointPresent: false, endpointName: null } }, null, "Virtual mic missing"],
    ["the engine lists it", { value: { endpointPresent: false, endpointName: null } }, virtualMic, "Engine ready"],
    ["the endpoint is present", { value: { endpointPresent: true, endpointName: virtualMic.name } }, null, "Engine ready"],
    ["the status failed", { error: "virtual microphone status is unavailable" }, null, "Engine ready"],
  ])("%s", async (_name, status, device, shown) => {
    const page = await mount({ commands: { get_virtual_mic_status: status, get_virtual_micphone: { value: { endpoint: "e", code: 0, rawBytes: 0, device } } } });
    await ready(page);
    const dialog = await openMic(page);
    await dialog.locator(".engine-status-line").getByText(shown).waitFor();
    await page.context().close();
  });
});

describe("endpoint volumes", () => {
  it("a late volume answer is dropped", async () => {
    const page = await mount(
      {
        commands: {
          get_micphones: devices(["11", "Desk Microphone"], ["12", "USB Headset"]),
          bind_device_volume: { value: 55 },
        },
      },
      true,
    );
    const dialog = await openMic(page);
    await dialog.getByText("55%").waitFor();
    await script(page, "bind_device_volume", [{ delayMs: 500, value: 30 }, { value: 70 }]);
    await pick(page, "Input device", "USB Headset");
    await pick(page, "Input device", "Desk Microphone");
    await dialog.getByText("70%").waitFor();
    await page.clock.runFor(600);
    expect(await dialog.locator(".dock-volume-value").textContent()).toBe("70%");
    const binds = (await invokes(page, ["bind_device_volume"])).filter((c) => c.args.kind === "mic").map((c) => c.args.deviceId);
    expect(binds).toEqual(["11", "12", "11"]);
    await page.context().close();
  });

  it('"device-volume-changed" moves the slider of its kind; the slider sends the new volume', async () => {
    const page = await mount({ commands: { bind_device_volume: { value: 20 } } });
    const dialog = await openMic(page);
    const slider = dialog.getByRole("slider", { name: "Microphone volume" });
    await dialog.getByText("20%").waitFor();
    await emit(page, "device-volume-changed", { kind: "mic", volume: 64 });
    await dialog.getByText("64%").waitFor();
    expect(await slider.inputValue()).toBe("64");
    await emit(page, "device-volume-changed", { kind: "speaker", volume: 9 });
    await slider.focus();
    await page.keyboard.press("ArrowRight");
    await dialog.getByText("65%").waitFor();
    expect((await invokes(page, ["set_device_volume"])).map((c) => c.args)).toEqual([{ kind: "mic", volume: 65 }]);
    await page.locator(".dock-device-button.headphones").click();
    await page.getByRole("dialog", { name: "Headphone settings" }).getByText("9%").waitFor();
    await screenshot(page, "devices-headphones-popover");
    await page.context().close();
  });
});

const channelOf = (arg: unknown) => Number(String(arg).split(":")[1]);
const litCount = (page: Page) => micButton(page).locator(".dock-device-dot.lit").count();

describe("live level meters", () => {
  it("the dots follow the streamed levels; hiding the window ends the subscription, showing subscribes with a larger token", async () => {
    const page = await mount({}, true);
    await ready(page);
    const subscribe = (await invokes(page, ["subscribe_device_levels"])).at(-1)!;
    const first = Number(subscribe.args.token);
    expect(first).toBeGreaterThan(Date.parse("2026-03-01") * 1000);
    await stream(page, channelOf(subscribe.args.channel), envelope, 80);
    await openMic(page);
    const seen: number[] = [];
    for (const frame of [1, 2, 3, 4]) {
      await page.clock.runFor(80);
      seen.push(await litCount(page));
      await screenshot(page, `devices-meter-frame-${frame}`);
    }
    expect(seen).toEqual([1, 2, 3, 4]);

    const visibility = (hidden: boolean) =>
      page.evaluate((h) => {
        Object.defineProperty(document, "hidden", { configurable: true, get: () => h });
        document.dispatchEvent(new Event("visibilitychange"));
      }, hidden);
    const before = (await invokes(page, ["subscribe_device_levels", "unsubscribe_device_levels"])).length;
    await visibility(true);
    expect((await invokes(page, ["unsubscribe_device_levels"])).at(-1)!.args.token).toBe(first);
    expect(await litCount(page)).toBe(0);
    await page.clock.runFor(400);
    expect(await litCount(page)).toBe(0);
    await visibility(false);
    const after = (await invokes(page, ["subscribe_device_levels", "unsubscribe_device_levels"])).slice(before);
    expect(after.map((c) => c.name)).toEqual(["unsubscribe_device_levels", "subscribe_device_levels"]);
    expect(Number(after[1].args.token)).toBeGreaterThan(first);
    await page.context().close();
  });

  it("in a plain browser: the demo devices, no volume and no meter", async () => {
    const page = await mount(null);
    const dialog = await openMic(page);
    await dialog.getByRole("button", { name: "Input device" }).getByText("Microphone (Realtek USB Audio)").waitFor();
    expect(await dialog.getByText("—").count()).toBe(1);
    expect(await dialog.getByRole("slider", { name: "Microphone volume" }).isDisabled()).toBe(true);
    expect(await micName(page)).toBe("Microphone settings — Device available");
    await screenshot(page, "devices-plain-browser");
    await page.context().close();
  });
});
