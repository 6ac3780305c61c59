// Voice keybinds in the browser: the editor's capture, the registration
// passes over the shortcut facility, failed entries, and presses.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { calls, invokes, openPage, pageErrors, screenshot, send, useBrowser } from "./harness";
import type { FakeBridgeConfig } from "../support/fakeBridge";

useBrowser();

const KEY = "quillmere.voiceKeybinds";
const PRESETS = ["Original", "Radio", "Robot", "Deep Male", "Helium"].map((name) => ({
  id: name.toLowerCase().replace(/\s+/g, "-"),
  name,
  category: "Human",
  status: "local",
  source: "",
}));
const bridge = (facilities: FakeBridgeConfig["facilities"] = {}): FakeBridgeConfig => ({
  commands: {
    list_local_voice_presets: { value: PRESETS },
    list_ai_voice_preflight: { value: { voices: [] } },
    list_featured_rows: { value: [{ id: "all", title: "All", keys: PRESETS.map((p) => p.id) }] },
    list_builtin_icons: { value: null },
    list_builtin_sounds: { value: { Radio: "radio.mp3" } },
  },
  facilities,
});

async function open(options: { stored?: Record<string, string>; facilities?: FakeBridgeConfig["facilities"] } = {}) {
  const page = await openPage({
    width: 1280,
    height: 800,
    bridge: bridge(options.facilities),
    storage: options.stored ? { [KEY]: JSON.stringify(options.stored) } : undefined,
  });
  await page.locator(".voice-card").first().waitFor();
  return page;
}

const editor = (page: Page) => page.locator(".keybind-button");
const title = (page: Page) => page.locator(".detail-title");
const stored = async (page: Page) => JSON.parse((await page.evaluate((key) => localStorage.getItem(key), KEY)) ?? "null");
const pick = async (page: Page, name: string) => {
  await page.locator(".voice-card", { hasText: name }).first().click();
  await expect.poll(() => title(page).textContent()).toBe(name);
};
// The shortcut facility's calls as "register <accelerator>" / "unregister <accelerator>".
const shortcutLog = async (page: Page) =>
  (await calls(page)).filter((c) => c.name.startsWith("globalShortcut.")).map((c) => `${c.name.slice("globalShortcut.".length)} ${c.args.accelerator}`);
const channelOf = async (page: Page, accelerator: string) =>
  (await calls(page)).filter((c) => c.name === "globalShortcut.register" && c.args.accelerator === accelerator).pop()!.args.channel as string;
const voiceChanges = async (page: Page) =>
  (await invokes(page, ["log_telemetry"])).map((c) => c.args.params as Record<string, unknown>).map((p) => `${p.e_voice_id} ${p.e_source}`);

describe("the editor", () => {
  it("captures, hints, binds, cancels and removes", async () => {
    const page = await open();
    await pick(page, "Radio");
    await expect.poll(() => editor(page).textContent()).toBe("Add keybind");
    await page.evaluate(() => {
      const w = window as unknown as { seen: string[] };
      w.seen = [];
      document.addEventListener("keydown", (e) => w.seen.push(e.code));
    });
    const seen = () => page.evaluate(() => (window as unknown as { seen: string[] }).seen);

    await editor(page).click();
    await page.keyboard.down("Shift");
    await page.keyboard.up("Shift");
    expect(await editor(page).textContent()).toBe("Press keys...");
    await page.keyboard.press("KeyA");
    expect(await editor(page).textContent()).toBe("Combine with Ctrl, Alt or Shift");
    await screenshot(page, "keybinds-hint");
    await page.keyboard.press("Control+Alt+KeyV");
    await expect.poll(() => editor(page).textContent()).toBe("Ctrl + Alt + V");
    expect(await stored(page)).toEqual({ radio: "Control+Alt+KeyV" });

    // Escape cancels; while capturing the page sees no key.
    await editor(page).click();
    await page.keyboard.press("Escape");
    await expect.poll(() => editor(page).textContent()).toBe("Ctrl + Alt + V");
    expect(await seen()).toEqual([]);
    await page.keyboard.press("KeyX");
    expect(await seen()).toEqual(["KeyX"]);
    await editor(page).click();
    await page.keyboard.press("Control+Escape");
    await expect.poll(() => editor(page).textContent()).toBe("Ctrl + Escape");

    // A press elsewhere ends capturing without a change.
    await editor(page).click();
    await page.locator(".voice-library-panel").click({ position: { x: 5, y: 5 } });
    await expect.poll(() => editor(page).textContent()).toBe("Ctrl + Escape");

    await editor(page).click();
    await page.keyboard.press("Delete");
    await expect.poll(() => editor(page).textContent()).toBe("Add keybind");
    expect(await stored(page)).toEqual({});

    await editor(page).click();
    await page.keyboard.press("F5");
    await expect.poll(() => editor(page).textContent()).toBe("F5");
    await page.getByRole("button", { name: "Remove keybind" }).click();
    await expect.poll(() => editor(page).textContent()).toBe("Add keybind");
    expect(await stored(page)).toEqual({});
    expect(pageErrors(page)).toEqual([]);
    await page.context().close();
  });

  it("the same keys on another voice move the binding", async () => {
    const page = await open();
    await pick(page, "Radio");
    await editor(page).click();
    await page.keyboard.press("Control+Alt+KeyV");
    await pick(page, "Robot");
    expect(await editor(page).textContent()).toBe("Add keybind");
    await editor(page).click();
    await screenshot(page, "keybinds-capturing");
    await page.keyboard.press("Control+Alt+KeyV");
    await expect.poll(() => editor(page).textContent()).toBe("Ctrl + Alt + V");
    expect(await stored(page)).toEqual({ robot: "Control+Alt+KeyV" });
    await screenshot(page, "keybinds-bound");
    await pick(page, "Radio");
    expect(await editor(page).textContent()).toBe("Add keybind");
    await page.context().close();
  });

  it("a change of voice ends capturing", async () => {
    const page = await open({ stored: { "deep-male": "Control+Alt+KeyD" } });
    await pick(page, "Radio");
    await editor(page).click();
    await page.keyboard.press("KeyA");
    await send(page, await channelOf(page, "Control+Alt+KeyD"), { state: "Pressed" });
    await expect.poll(() => title(page).textContent()).toBe("Deep Male");
    expect(await editor(page).textContent()).toBe("Ctrl + Alt + D");
    await page.keyboard.press("Control+Alt+KeyH");
    expect(await stored(page)).toEqual({ "deep-male": "Control+Alt+KeyD" });
    await page.context().close();
  });
});

describe("registration", () => {
  it("each change unregisters the last pass, then registers entry by entry", async () => {
    const page = await open({ stored: { radio: "Control+Alt+KeyR", robot: "Control+Alt+KeyB" } });
    await expect.poll(() => shortcutLog(page)).toEqual(["register Control+Alt+KeyR", "register Control+Alt+KeyB"]);
    await pick(page, "Helium");
    await editor(page).click();
    await page.keyboard.press("F7");
    await expect
      .poll(() => shortcutLog(page))
      .toEqual([
        "register Control+Alt+KeyR",
        "register Control+Alt+KeyB",
        "unregister Control+Alt+KeyR",
        "unregister Control+Alt+KeyB",
        "register Control+Alt+KeyR",
        "register Control+Alt+KeyB",
        "register F7",
      ]);
    await page.context().close();
  });

  it.each([
    ["Control+Alt+KeyB is held by another program", "Shortcut is in use by another app"],
    ["Global shortcuts unavailable: Global shortcuts are not available in this desktop session", "Global shortcuts are not available in this desktop session"],
  ])("a failed entry (%s) shows its line; the others work", async (failure, line) => {
    const page = await open({
      stored: { radio: "Control+Alt+KeyR", robot: "Control+Alt+KeyB", helium: "F9" },
      facilities: { "globalShortcut.register": [{ value: null }, { error: failure }, { value: null }] },
    });
    await pick(page, "Robot");
    await page.locator(".keybind-failed").getByText(line, { exact: true }).waitFor();
    expect(await editor(page).textContent()).toBe("Ctrl + Alt + B");
    await screenshot(page, `keybinds-failed-${line.startsWith("Global") ? "unavailable" : "in-use"}`);
    await send(page, await channelOf(page, "F9"), { state: "Pressed" });
    await expect.poll(() => title(page).textContent()).toBe("Helium");
    expect(await page.locator(".keybind-failed").count()).toBe(0);

    // The next pass registers the failed entry again; its line leaves once it works.
    await editor(page).click();
    await page.keyboard.press("F10");
    await pick(page, "Robot");
    await expect.poll(() => page.locator(".keybind-failed").count()).toBe(0);
    expect(await stored(page)).toEqual({ radio: "Control+Alt+KeyR", robot: "Control+Alt+KeyB", helium: "F10" });
    await page.context().close();
  });

  it("a press selects its voice with the source hotkey; a voice no longer listed does nothing", async () => {
    const page = await open({ stored: { gone: "Control+Alt+KeyG", "deep-male": "Control+Alt+KeyD" } });
    await expect.poll(async () => (await shortcutLog(page)).length).toBe(2);
    await pick(page, "Radio");
    const before = await voiceChanges(page);

    await send(page, await channelOf(page, "Control+Alt+KeyD"), { state: "Released" });
    await send(page, await channelOf(page, "Control+Alt+KeyG"), { state: "Pressed" });
    await page.waitForTimeout(200);
    expect(await title(page).textContent()).toBe("Radio");
    expect(await voiceChanges(page)).toEqual(before);

    await send(page, await channelOf(page, "Control+Alt+KeyD"), { state: "Pressed" });
    await expect.poll(() => title(page).textContent()).toBe("Deep Male");
    expect(await voiceChanges(page)).toEqual([...before, "deep-male hotkey"]);
    expect(await stored(page)).toEqual({ gone: "Control+Alt+KeyG", "deep-male": "Control+Alt+KeyD" });
    expect(pageErrors(page)).toEqual([]);
    await page.context().close();
  });
});
