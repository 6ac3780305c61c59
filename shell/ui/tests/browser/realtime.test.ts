// The whole realtime page over the scripted bridge, at the default window
// size and at the compact one: the dock under the voices page with its
// device popovers and live dots, the power switch, the Sounds tab with a
// playing tile, and the Settings tab's moving meters. Each view also checks
// that the floating dock leaves the page's content and panels readable.
import { describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import type { FakeBridgeConfig } from "../support/fakeBridge";
import { speechEnvelope } from "../support/levelEnvelope";
import { glyphArt } from "../support/glyphArt";
import { invokes, openPage, pageErrors, screenshot, stream, useBrowser } from "./harness";

useBrowser();

const PRESETS = [
  ["original", "Original", "Human"],
  ["radio", "Radio", "Human"],
  ["robot", "Robot", "Character"],
  ["giant", "Giant", "Character"],
  ["chipmunk", "Chipmunk", "Funny"],
  ["alien", "Alien", "Character"],
  ["ghost", "Ghost", "Horror"],
  ["demon", "Demon", "Horror"],
  ["elf", "Elf", "Fantasy"],
  ["knight", "Knight", "Fantasy"],
  ["pilot", "Pilot", "Human"],
  ["narrator", "Narrator", "Human"],
  ["kitten", "Kitten", "Funny"],
  ["titan", "Titan", "Character"],
].map(([id, name, category]) => ({ id, name, category, status: "local", source: "" }));
const ICONS = Object.fromEntries(PRESETS.map((p, i) => [p.name, glyphArt(["#f2c14e", "#5ab0e8", "#c38be0", "#a0d94c", "#ff8fb1"][i % 5], p.name[0])]));

const sound = (id: string, name: string, category: string, fill: string | null) => ({
  id,
  key: name.toLowerCase(),
  name,
  category,
  categoryId: null,
  durationMs: 3000,
  status: "local",
  source: `sound/soundboard/${name}.mp3`,
  iconSource: fill ? glyphArt(fill, name[0]) : null,
  categoryIconSource: null,
  downloadManifest: null,
  downloadItemId: null,
  iconDownloadItemId: null,
});
const SOUNDS = [
  sound("101", "Airhorn", "Atmosphere", "#f2c14e"),
  sound("102", "Applause", "Atmosphere", "#5ab0e8"),
  sound("103", "Rimshot", "Funny", "#ff8fb1"),
  sound("104", "Success", "Game", "#a0d94c"),
  sound("105", "Discord Join", "Meme", null),
  sound("106", "Drum Roll", "Funny", null),
];

const BRIDGE: FakeBridgeConfig = {
  commands: {
    list_local_voice_presets: { value: PRESETS },
    list_builtin_icons: { value: ICONS },
    list_featured_rows: { value: [{ id: "all", title: "All voices", keys: PRESETS.map((p) => p.id) }] },
    list_local_soundboard: { value: { source: "conf/soundboard.json", totalSounds: SOUNDS.length, localSounds: SOUNDS.length, downloadableSounds: 0, sounds: SOUNDS } },
    soundboard_get_dot: { value: { endpoint: "e", code: 0, rawBytes: 0, startMs: 0, endMs: 3000, posMs: 1200 } },
    get_micphones: { value: { endpoint: "e", code: 0, rawBytes: 0, devices: [{ id: "11", name: "Desk Microphone" }, { id: "12", name: "USB Headset" }] } },
    bind_device_volume: { value: 64 },
    get_telemetry_enabled: { value: true },
    get_virtual_mic_attention: { value: { reason: null, installedVersion: null, bundledVersion: null } },
  },
};
const STORAGE = {
  "quillmere.currentSoundboard": JSON.stringify(SOUNDS[0]),
  "quillmere.recentSoundboards": JSON.stringify([SOUNDS[0], SOUNDS[2], SOUNDS[4]]),
};

type Box = { x: number; y: number; width: number; height: number };
const box = async (locator: Locator): Promise<Box> => (await locator.boundingBox())!;
const overlaps = (a: Box, b: Box) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
const inside = (inner: Box, outer: Box) =>
  inner.x >= outer.x - 0.5 && inner.y >= outer.y - 0.5 && inner.x + inner.width <= outer.x + outer.width + 0.5 && inner.y + inner.height <= outer.y + outer.height + 0.5;

const nav = (page: Page, name: string) => page.getByRole("navigation", { name: "Quillmere sections" }).getByRole("button", { name });
const dock = (page: Page) => page.getByRole("region", { name: "Realtime controls" });
const micButton = (page: Page) => page.locator(".dock-device-button.mic");
const litDots = (page: Page) => micButton(page).locator(".dock-device-dot.lit").count();

// The page with its engine started, the devices applied and, with the
// clock, the level subscription streaming the envelope every 80 ms.
async function realtimePage(width: number, height: number, clock: boolean): Promise<Page> {
  const page = await openPage({ width, height, clock, bridge: BRIDGE, storage: STORAGE });
  await page.getByRole("button", { name: "Microphone settings — Device available" }).waitFor();
  await dock(page).getByRole("img", { name: "Current voice: Clean Mic" }).waitFor();
  await expect.poll(() => dock(page).locator(".dock-voice-disc img.voice-artwork-loaded").count(), { timeout: 5000 }).toBe(1);
  if (clock) {
    let subscribe: { args: Record<string, unknown> } | undefined;
    await expect.poll(async () => (subscribe = (await invokes(page, ["subscribe_device_levels"])).at(-1))).toBeTruthy();
    await stream(page, Number(String(subscribe!.args.channel).split(":")[1]), speechEnvelope, 80);
  }
  return page;
}

// The dock's blocks sit side by side inside its pill.
async function dockFitsItsPill(page: Page) {
  const pill = await box(dock(page));
  const blocks = await Promise.all([".audio-dock-voice", ".dock-device-button.mic", ".dock-device-button.headphones", ".audio-dock-sound"].map((c) => box(dock(page).locator(c))));
  const spans = blocks.map((b) => [Math.round(b.x - pill.x), Math.round(b.x + b.width - pill.x)]);
  expect(spans.filter(([left, right]) => left < 0 || right > pill.width)).toEqual([]);
  spans.slice(1).forEach(([left], i) => expect(left).toBeGreaterThanOrEqual(spans[i][1]));
}

// After scrolling the panel to its end, its last item ends above the dock.
async function lastRowClearOfDock(page: Page, scroller: string, item: string) {
  await page.locator(scroller).evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
  const last = await box(page.locator(item).last());
  expect(last.y + last.height).toBeLessThanOrEqual((await box(dock(page))).y);
}

describe.each([
  [1440, 900, "wide"],
  [1280, 760, "compact"],
])("at %ix%i", (width, height, size) => {
  it("the microphone popover's dots follow the streamed levels, clear of the detail panel", async () => {
    const page = await realtimePage(width, height, true);
    await micButton(page).click();
    const popover = page.getByRole("dialog", { name: "Microphone settings" });
    await popover.getByRole("button", { name: "Input device" }).getByText("Desk Microphone").waitFor();
    await page.clock.runFor(80 * 3);
    const first = await litDots(page);
    await screenshot(page, `realtime-${size}-mic-1`);
    await page.clock.runFor(80 * 9);
    const second = await litDots(page);
    await screenshot(page, `realtime-${size}-mic-2`);
    expect(first).toBeGreaterThan(0);
    expect(second).not.toBe(first);

    const main = await box(page.locator(".app-main"));
    expect(inside(await box(popover), main)).toBe(true);
    const detail = await box(page.locator(".voice-detail-panel"));
    expect(overlaps(await box(dock(page)), detail)).toBe(false);
    expect(overlaps(await box(popover), detail)).toBe(false);
    await dockFitsItsPill(page);
    await page.keyboard.press("Escape");
    await lastRowClearOfDock(page, ".voice-library-scroll", ".voice-card");
    expect(pageErrors(page)).toEqual([]);
    await page.context().close();
  });

  it("the headphones popover opens inside the page with its controls", async () => {
    const page = await realtimePage(width, height, false);
    await page.locator(".dock-device-button.headphones").click();
    const popover = page.getByRole("dialog", { name: "Headphone settings" });
    await popover.getByText("64%").waitFor();
    expect(await popover.getByRole("switch", { name: "Hear myself" }).isVisible()).toBe(true);
    const more = popover.getByRole("button", { name: "More audio settings" });
    expect(inside(await box(more), await box(popover))).toBe(true);
    expect(inside(await box(popover), await box(page.locator(".app-main")))).toBe(true);
    await page.mouse.move(0, 0);
    await screenshot(page, `realtime-${size}-headphones`);
    await page.context().close();
  });

  it("the power button turns the voice changer off", async () => {
    const page = await realtimePage(width, height, false);
    await page.locator(".toast").getByText("Clean Mic applied").waitFor();
    const sent = async () => (await invokes(page, ["set_enable_voice_change"])).map((c) => c.args.enabled);
    const before = await sent();
    expect(before.at(-1)).toBe(true);
    const power = dock(page).getByRole("button", { name: "Voice changer" });
    await power.click();
    await expect.poll(sent).toEqual([...before, false]);
    expect(await dock(page).getAttribute("class")).toBe("audio-dock is-off");
    expect(await power.getAttribute("aria-pressed")).toBe("false");
    await page.mouse.move(0, 0);
    await screenshot(page, `realtime-${size}-power-off`);
    await page.context().close();
  });

  it("the Sounds tab plays a tile while the dock keeps its sound slot", async () => {
    const page = await realtimePage(width, height, false);
    await nav(page, "Sounds").click();
    await page.locator(".soundboard-grid").getByRole("button", { name: "Play sound: Rimshot" }).click();
    await page.locator(".soundboard-tile.playing").getByRole("progressbar", { name: "Playback progress" }).waitFor();
    await dock(page).getByRole("button", { name: "Play sound: Rimshot" }).waitFor();
    const expand = dock(page).getByRole("button", { name: "Recent sounds" });
    expect(await expand.isVisible()).toBe(true);
    await page.mouse.move(0, 0);
    await screenshot(page, `realtime-${size}-sounds`);
    await lastRowClearOfDock(page, ".soundboard-page", ".soundboard-tile");
    await page.context().close();
  });

  it("the Settings tab's meters move with the levels and its cards end above the dock", async () => {
    const page = await realtimePage(width, height, true);
    await nav(page, "Settings").click();
    await page.getByRole("tab", { name: "Audio", selected: true }).waitFor();
    const meter = page.getByRole("img", { name: /^Microphone activity: / });
    const heights = () => meter.locator(".meter-bar").evaluateAll((bars) => bars.map((b) => (b as HTMLElement).style.height).join());
    await page.clock.runFor(80 * 3);
    const first = await heights();
    await screenshot(page, `realtime-${size}-settings-1`);
    await page.clock.runFor(80 * 5);
    const second = await heights();
    await screenshot(page, `realtime-${size}-settings-2`);
    expect(second).not.toBe(first);
    await lastRowClearOfDock(page, ".settings-page", ".settings-card");
    await page.context().close();
  });
});
