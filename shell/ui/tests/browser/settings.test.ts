// The Settings tab's usage switch and audio tab, and the virtual-microphone
// dialog at start.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import type { FakeBridgeConfig } from "../support/fakeBridge";
import { meterBars } from "../../src/settings/AudioActivityMeter";
import { invokes, openPage, release, screenshot, script, useBrowser } from "./harness";

useBrowser();

const nav = (page: Page, name: string) => page.getByRole("navigation", { name: "Quillmere sections" }).getByRole("button", { name });
const usageCard = (page: Page) => page.getByRole("region", { name: "Send usage statistics" });
const usageSwitch = (page: Page) => page.getByRole("checkbox", { name: "Send usage statistics" });
const dialog = (page: Page) => page.getByRole("dialog");
const attention = (answer: unknown): FakeBridgeConfig => ({ commands: { get_virtual_mic_attention: { value: answer } } });
const noAttention = attention({ reason: null, installedVersion: null, bundledVersion: null });

async function openSettings(page: Page) {
  await nav(page, "Settings").click();
  await page.getByRole("tab", { name: "Audio", selected: true }).waitFor();
}

describe("usage statistics", () => {
  it("is absent in a plain browser and until the shell answered", async () => {
    const plain = await openPage({ bridge: null });
    await openSettings(plain);
    await plain.getByRole("region", { name: "Virtual Microphone" }).waitFor();
    expect(await usageCard(plain).count()).toBe(0);
    expect(await dialog(plain).count()).toBe(0);
    await plain.context().close();

    const page = await openPage({ bridge: { commands: { get_telemetry_enabled: { hold: "telemetry" }, ...noAttention.commands } } });
    await openSettings(page);
    await page.getByRole("region", { name: "Virtual Microphone" }).waitFor();
    expect(await usageCard(page).count()).toBe(0);
    await release(page, "telemetry", { value: true });
    await usageCard(page).waitFor();
    expect(await usageSwitch(page).isChecked()).toBe(true);
    await page.context().close();
  });

  it("shows a change at once and rolls a refused one back", async () => {
    const page = await openPage({ bridge: { commands: { get_telemetry_enabled: { value: true }, ...noAttention.commands } } });
    await openSettings(page);
    await usageCard(page).waitFor();
    await script(page, "set_telemetry_enabled", { hold: "set" });
    await usageCard(page).locator(".toggle").click();
    expect(await usageSwitch(page).isChecked()).toBe(false);
    expect((await invokes(page, ["set_telemetry_enabled"])).map((c) => c.args)).toEqual([{ enabled: false }]);
    await release(page, "set", { error: "Usage statistics are unavailable." });
    await usageCard(page).getByRole("alert").getByText("Unable to update this setting. Please try again.").waitFor();
    expect(await usageSwitch(page).isChecked()).toBe(true);

    await script(page, "set_telemetry_enabled", { value: false });
    await usageCard(page).locator(".toggle").click();
    await usageCard(page).getByRole("alert").waitFor({ state: "detached" });
    expect(await usageSwitch(page).isChecked()).toBe(false);
    await page.context().close();
  });
});

describe("audio tab", () => {
  it("draws the latest level message of the stream", async () => {
    const page = await openPage({
      clock: true,
      bridge: { commands: { get_telemetry_enabled: { value: true }, bind_device_volume: { value: 64 }, ...noAttention.commands } },
    });
    await page.clock.runFor(500);
    await openSettings(page);
    await usageCard(page).waitFor();
    // A speech-like envelope every 80 ms to the level channel the page subscribed, if any.
    await page.evaluate(() => {
      type Control = { calls: { name: string; args: Record<string, unknown> }[]; send(channel: number, message: unknown): void };
      const w = window as unknown as { __fakeBridge: Control; __lastLevel: { mic: number; speaker: number } | null };
      w.__lastLevel = null;
      let tick = 0;
      setInterval(() => {
        tick++;
        const subscribe = w.__fakeBridge.calls.filter((c) => c.name === "subscribe_device_levels").pop();
        const channel = Number(String(subscribe?.args.channel ?? "").replace("qm-channel:", ""));
        if (!channel) return;
        const syllable = Math.max(0, Math.sin(tick * 0.9)) * (0.55 + 0.45 * Math.sin(tick * 0.23));
        w.__lastLevel = { mic: syllable * syllable, speaker: 0.3 * syllable * syllable };
        w.__fakeBridge.send(channel, w.__lastLevel);
      }, 80);
    });
    const meter = page.getByRole("img", { name: /^Microphone activity: / });
    const frame = async (name: string, ticks: number) => {
      await page.clock.runFor(80 * ticks);
      await page.waitForTimeout(50);
      const last = await page.evaluate(() => (window as unknown as { __lastLevel: { mic: number } | null }).__lastLevel);
      const heights = await meter.locator(".meter-bar").evaluateAll((bars) => bars.map((b) => parseFloat((b as HTMLElement).style.height)));
      expect(heights).toHaveLength(25);
      meterBars(last ? last.mic : null).forEach((bar, i) => expect(heights[i]).toBeCloseTo(bar.height, 3));
      await screenshot(page, name);
    };
    await frame("settings-audio-1", 3);
    await frame("settings-audio-2", 5);
    await page.context().close();
  });
});

describe("virtual-microphone dialog", () => {
  it.each([
    ["nothing needs attention", { reason: null, installedVersion: "1.0", bundledVersion: "1.1" }, null],
    ["missing", { reason: "missing", installedVersion: null, bundledVersion: "1.1" },
      { title: "Install virtual microphone", action: "Install now", versions: null }],
    ["outdated without the installed version", { reason: "outdated", installedVersion: null, bundledVersion: "2.4.0" },
      { title: "Update virtual microphone driver", action: "Update now", versions: null }],
    ["outdated", { reason: "outdated", installedVersion: "2.1.0", bundledVersion: "2.4.0" },
      { title: "Update virtual microphone driver", action: "Update now", versions: "Installed: 2.1.0 · Available: 2.4.0" }],
    ["reboot", { reason: "reboot", installedVersion: "2.4.0", bundledVersion: "2.4.0" },
      { title: "Restart required", action: null, versions: null }],
  ])("%s", async (name, answer, shown) => {
    const page = await openPage({ bridge: attention(answer) });
    await page.locator(".engine-status-line").getByText("Engine ready").waitFor();
    expect((await invokes(page, ["get_virtual_mic_attention"])).length).toBe(1);
    if (!shown) {
      await page.waitForTimeout(100);
      expect(await dialog(page).count()).toBe(0);
      await page.context().close();
      return;
    }
    const box = page.getByRole("dialog", { name: shown.title });
    await box.waitFor();
    expect(await box.evaluate((el) => el === document.activeElement)).toBe(true);
    const buttons = await box.getByRole("button").allTextContents();
    const note = box.getByText("This sets up the virtual microphone for your user account; no administrator password is needed.");
    expect(await box.locator(".virtual-mic-versions").count()).toBe(shown.versions ? 1 : 0);
    if (shown.versions) expect(await box.locator(".virtual-mic-versions").textContent()).toBe(shown.versions);
    if (shown.action) {
      expect(buttons.slice(1)).toEqual(["Later", shown.action]);
      expect(await note.count()).toBe(1);
    } else {
      expect(buttons.slice(1)).toEqual(["Got it"]);
      expect(await note.count()).toBe(0);
    }
    if (name === "outdated") await screenshot(page, "virtual-mic-dialog");
    await box.getByRole("button", { name: shown.action ? "Later" : "Got it" }).click();
    await box.waitFor({ state: "detached" });
    await page.context().close();
  });

  it("holds while the repair runs, shows its failure, and closes with the message as a toast", async () => {
    const page = await openPage({ bridge: attention({ reason: "missing", installedVersion: null, bundledVersion: "2.4.0" }) });
    const box = page.getByRole("dialog", { name: "Install virtual microphone" });
    await box.waitFor();
    await script(page, "repair_virtual_microphone", { hold: "repair" });
    await box.getByRole("button", { name: "Install now" }).click();
    const working = box.getByRole("button", { name: "Working..." });
    await working.waitFor();
    expect(await working.isDisabled()).toBe(true);
    expect(await box.getByRole("button", { name: "Later" }).isDisabled()).toBe(true);
    expect(await box.getByRole("button", { name: "Close" }).isDisabled()).toBe(true);
    await screenshot(page, "virtual-mic-dialog-working");
    await page.keyboard.press("Escape");
    await page.mouse.click(10, 10);
    expect(await box.count()).toBe(1);

    await release(page, "repair", { error: "Virtual microphone repair failed: the driver host did not start" });
    await box.getByRole("alert").getByText("Virtual microphone repair failed: the driver host did not start").waitFor();
    expect(await box.getByRole("button", { name: "Install now" }).isEnabled()).toBe(true);

    const message = "The driver is updated. Restart your computer to use the virtual microphone.";
    await script(page, "repair_virtual_microphone", { value: { endpointDetected: false, message } });
    await box.getByRole("button", { name: "Install now" }).click();
    await box.waitFor({ state: "detached" });
    const toast = page.locator(".toast");
    await toast.getByText(message).waitFor();
    expect(await toast.getAttribute("class")).toBe("toast message ok");
    expect((await invokes(page, ["repair_virtual_microphone", "reset_engine"])).map((c) => c.name)).toEqual([
      "repair_virtual_microphone",
      "repair_virtual_microphone",
    ]);
    await page.context().close();
  });

  it("closes on Escape and on a press beside it, and is not shown again", async () => {
    const page = await openPage({ bridge: attention({ reason: "missing", installedVersion: null, bundledVersion: null }) });
    const box = page.getByRole("dialog", { name: "Install virtual microphone" });
    await box.waitFor();
    await page.keyboard.press("Escape");
    await box.waitFor({ state: "detached" });
    await nav(page, "Settings").click();
    await nav(page, "Voices").click();
    expect((await invokes(page, ["get_virtual_mic_attention"])).length).toBe(1);
    expect(await dialog(page).count()).toBe(0);
    await page.reload();
    await box.waitFor();
    await page.mouse.click(10, 10);
    await box.waitFor({ state: "detached" });
    await page.context().close();
  });
});
