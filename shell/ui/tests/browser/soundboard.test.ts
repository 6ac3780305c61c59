// The Sounds tab and the dock in the browser: playing, stopping and
// downloading sounds, categories and search, the status area, the dock's
// sound slot and Loop switch, and the popovers.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { invokes, openPage, release, screenshot, useBrowser, type PageOptions } from "./harness";
import type { FakeBridgeConfig } from "../support/fakeBridge";
import { glyphArt } from "../support/glyphArt";

useBrowser();

const sound = (id: string, name: string, category: string, extra: Record<string, unknown> = {}) => ({
  id,
  key: name.toLowerCase().replace(/\s+/g, "-"),
  name,
  category,
  categoryId: null,
  durationMs: 3000,
  status: "local",
  source: `sound/soundboard/${name}.mp3`,
  iconSource: null,
  categoryIconSource: null,
  downloadManifest: null,
  downloadItemId: null,
  iconDownloadItemId: null,
  ...extra,
});

const SOUNDS = [
  sound("101", "Airhorn", "Atmosphere", { iconSource: glyphArt("#f2c14e", "A") }),
  sound("102", "Applause", "Atmosphere", { iconSource: glyphArt("#5ab0e8", "C") }),
  sound("103", "Fart 1", "Fun", { categoryId: "7" }),
  sound("104", "Rimshot", "Funny", { categoryId: "7", iconSource: glyphArt("#ff8fb1", "R") }),
  sound("105", "Success", "Game", { iconSource: glyphArt("#a0d94c", "S") }),
  sound("106", "Discord Join", "Meme"),
  sound("107", "Boss Battle", "Game", { status: "missing", downloadManifest: "soundboard", downloadItemId: "sb.107" }),
  sound("108", "Victory", "Game", { status: "missing" }),
];
const catalog = (sounds: unknown[]) => ({ source: "conf/soundboard.json", totalSounds: sounds.length, localSounds: 0, downloadableSounds: 0, sounds });
const HALF_WAY = { value: { endpoint: "e", code: 0, rawBytes: 0, startMs: 0, endMs: 3000, posMs: 1500 } };

const bridge = (extra: FakeBridgeConfig["commands"] = {}): FakeBridgeConfig => ({
  commands: { list_local_soundboard: { value: catalog(SOUNDS) }, soundboard_get_dot: HALF_WAY, ...extra },
});
const withCurrent = (item: unknown): Record<string, string> => ({ "quillmere.currentSoundboard": JSON.stringify(item) });

const nav = (page: Page, name: string) => page.getByRole("navigation", { name: "Quillmere sections" }).getByRole("button", { name });
const search = (page: Page) => page.getByRole("searchbox", { name: "Search voices and sounds" });
const dock = (page: Page) => page.getByRole("region", { name: "Realtime controls" });
const dockTile = (page: Page) => page.locator(".audio-dock-sound > .audio-dock-sound-tile");
const grid = (page: Page) => page.locator(".soundboard-grid");
const tileNames = (page: Page) => page.locator(".soundboard-tile-name").allTextContents();

async function openSounds(options: PageOptions = {}): Promise<Page> {
  const page = await openPage({ bridge: bridge(), ...options });
  await nav(page, "Sounds").click();
  return page;
}
const played = async (page: Page) => (await invokes(page, ["soundboard_play"])).map((c) => c.args);

describe("the Sounds tab", () => {
  it("a playing tile shows its progress and stops on a second click", async () => {
    const page = await openSounds({ clock: true });
    await grid(page).getByRole("button", { name: "Play sound: Rimshot" }).click();
    const playing = page.locator(".soundboard-tile.playing");
    await playing.getByRole("progressbar", { name: "Playback progress" }).waitFor();
    expect(await playing.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("50");
    expect(await played(page)).toEqual([{ soundId: "104", volume: 100, loopEnabled: false, stopOthers: true, muteMicphone: false }]);
    expect(await page.locator(".soundboard-tile.active .soundboard-tile-name").textContent()).toBe("Rimshot");
    await page.mouse.move(0, 0);
    await screenshot(page, "sounds-tab-playing");
    await grid(page).getByRole("button", { name: "Stop sound: Rimshot" }).click();
    await page.locator(".soundboard-tile.playing").waitFor({ state: "detached" });
    expect((await invokes(page, ["soundboard_stop"])).map((c) => c.args)).toEqual([{ soundId: "104" }]);
    await page.context().close();
  });

  it("a locked tile does nothing", async () => {
    const page = await openSounds();
    const locked = page.locator(".soundboard-tile.locked.locked-only");
    await locked.first().waitFor();
    expect(await locked.locator(".soundboard-tile-name").allTextContents()).toEqual(["Victory"]);
    expect(await locked.getByRole("img", { name: "Locked" }).count()).toBe(1);
    await locked.getByRole("button", { name: "Play sound: Victory" }).click();
    await page.waitForTimeout(200);
    expect(await invokes(page, ["soundboard_play", "download_manifest_item"])).toEqual([]);
    expect(await invokes(page, ["list_local_soundboard"])).toHaveLength(1);
    expect(await page.locator(".soundboard-tile.active .soundboard-tile-name").textContent()).toBe("Airhorn");
    await page.context().close();
  });

  it("a downloadable tile downloads, reloads the catalog and then plays", async () => {
    const downloaded = SOUNDS.map((s) => (s.id === "107" ? { ...s, status: "local" } : s));
    const page = await openSounds({
      bridge: bridge({
        list_local_soundboard: [{ value: catalog(SOUNDS) }, { value: catalog(downloaded) }],
        download_manifest_item: { hold: "download" },
      }),
    });
    await grid(page).getByRole("button", { name: "Play sound: Boss Battle" }).click();
    const busy = grid(page).getByRole("button", { name: "Downloading: Boss Battle" });
    expect(await busy.isDisabled()).toBe(true);
    expect(await busy.getAttribute("aria-busy")).toBe("true");
    await release(page, "download", { value: { id: "sb.107", state: "ready", path: "/lib/x.mp3", bytes: 1, sha256: "", cacheHit: false } });
    await grid(page).getByRole("button", { name: "Stop sound: Boss Battle" }).waitFor();
    const order = (await invokes(page, ["list_local_soundboard", "download_manifest_item", "soundboard_play"])).map((c) => [c.name, c.args]);
    expect(order).toEqual([
      ["list_local_soundboard", {}],
      ["download_manifest_item", { manifestName: "soundboard", itemId: "sb.107" }],
      ["list_local_soundboard", {}],
      ["soundboard_play", { soundId: "107", volume: 100, loopEnabled: false, stopOthers: true, muteMicphone: false }],
    ]);
    await page.context().close();
  });

  it("Fun then Funny under one key make one tab labelled Funny; a search on a category tab searches all", async () => {
    const page = await openSounds();
    const tabs = page.getByRole("navigation", { name: "Sound categories" }).getByRole("button");
    await page.locator(".soundboard-tile").first().waitFor();
    expect(await tabs.allTextContents()).toEqual(["Recommend", "Atmosphere", "Funny", "Game", "Meme"]);
    await tabs.filter({ hasText: "Funny" }).click();
    expect(await tabs.filter({ hasText: "Funny" }).getAttribute("aria-pressed")).toBe("true");
    expect(await tileNames(page)).toEqual(["Fart 1", "Rimshot"]);
    await tabs.filter({ hasText: "Game" }).click();
    expect(await tileNames(page)).toEqual(["Success", "Boss Battle", "Victory"]);
    await search(page).fill("air");
    expect(await tileNames(page)).toEqual(["Airhorn"]);
    expect(await page.locator(".soundboard-page .voice-tab.active").textContent()).toBe("Game");
    expect(await invokes(page, ["list_local_soundboard"])).toHaveLength(1);
    await page.context().close();
  });

  it("the category arrows scroll the tabs by 240 px and are enabled while there is more to see", async () => {
    const categories = ["Atmosphere", "Funny", "Game", "Meme", "Horror", "Animals", "Music", "Cartoon", "Movie", "Sports", "Weather", "Vehicles", "Alarms", "Nature", "Robots"];
    const sounds = categories.map((category, i) => sound(String(200 + i), `${category} one`, category));
    const page = await openSounds({ width: 1000, bridge: bridge({ list_local_soundboard: { value: catalog(sounds) } }) });
    const left = page.getByRole("button", { name: "Scroll sound categories left" });
    const right = page.getByRole("button", { name: "Scroll sound categories right" });
    await page.locator(".soundboard-tile").first().waitFor();
    expect([await left.isDisabled(), await right.isDisabled()]).toEqual([true, false]);
    await right.click();
    await page.waitForFunction(() => document.querySelector(".soundboard-page .voice-tabs")?.scrollLeft === 240);
    await page.waitForFunction(() => !document.querySelector<HTMLButtonElement>('[aria-label="Scroll sound categories left"]')?.disabled);
    await page.locator(".soundboard-page .voice-tabs").evaluate((track) => track.scrollTo({ left: track.scrollWidth }));
    await page.waitForFunction(() => document.querySelector<HTMLButtonElement>('[aria-label="Scroll sound categories right"]')?.disabled);
    expect(await left.isDisabled()).toBe(false);
    await page.context().close();
  });

  it.each<[string, FakeBridgeConfig["commands"], string | null, string[], string | null]>([
    ["loading", { list_local_soundboard: { hold: "list" } }, null, ["Loading sounds..."], null],
    ["an empty catalog", { list_local_soundboard: { value: catalog([]) } }, null, ["No sounds found", "Try refreshing the soundboard catalog.", "Refresh"], null],
    [
      "a load failure",
      { list_local_soundboard: { error: "Failed to read soundboard catalog /lib/conf/soundboard.json: No such file" } },
      null,
      ["Couldn't load sounds", "Failed to read soundboard catalog /lib/conf/soundboard.json: No such file", "Refresh"],
      null,
    ],
    ["a search without a match", {}, "  zzz ", ["No sounds found", 'Nothing matches "zzz".'], null],
    ["a failed play", { soundboard_play: { value: { endpoint: "e", code: 5 } } }, null, [], "Could not play sound. Try again."],
    ["a refused play", { soundboard_play: { error: "Soundboard item is not available locally: 101" } }, null, [], "Soundboard item is not available locally: 101"],
  ])("status area: %s", async (_name, commands, query, lines, alert) => {
    const page = await openSounds({ bridge: bridge(commands) });
    if (query !== null) await search(page).fill(query);
    if (alert !== null) await grid(page).getByRole("button", { name: "Play sound: Airhorn" }).click();
    const status = page.locator(".soundboard-status");
    if (lines.length > 0) {
      await status.waitFor();
      expect((await status.innerText()).split("\n").filter(Boolean)).toEqual(lines);
    } else {
      await page.getByRole("alert").waitFor();
      expect(await status.count()).toBe(0);
    }
    expect(await page.getByRole("alert").allTextContents()).toEqual(alert === null ? [] : [alert]);
    await page.context().close();
  });

  it("after a failed load, Refresh shows its busy state and a good answer leaves no error behind", async () => {
    const page = await openSounds({ bridge: bridge({ list_local_soundboard: [{ error: "Failed to parse soundboard catalog x" }, { hold: "list" }] }) });
    await page.getByRole("button", { name: "Refresh" }).click();
    const busy = page.getByRole("button", { name: "Refreshing..." });
    expect(await busy.isDisabled()).toBe(true);
    await release(page, "list", { value: catalog(SOUNDS) });
    await grid(page).getByRole("button", { name: "Play sound: Airhorn" }).waitFor();
    expect(await page.locator(".soundboard-status").count()).toBe(0);
    expect(await page.getByRole("alert").count()).toBe(0);
    await page.context().close();
  });
});

describe("the dock's sound slot", () => {
  it("a Sounds-tab play takes the dock's sound out of its playing state and becomes the dock's sound", async () => {
    const page = await openPage({ bridge: bridge(), storage: withCurrent(SOUNDS[0]) });
    await dock(page).getByRole("button", { name: "Play sound: Airhorn" }).click();
    await dock(page).getByRole("button", { name: "Stop sound: Airhorn" }).waitFor();
    expect(await dockTile(page).getAttribute("class")).toContain("is-playing");
    expect(await dockTile(page).locator("path").getAttribute("stroke-dasharray")).toBe("50 100");
    await page.mouse.move(0, 0);
    await page.waitForTimeout(250);
    await screenshot(page, "dock-sound-playing");
    await nav(page, "Sounds").click();
    await grid(page).getByRole("button", { name: "Play sound: Success" }).click();
    await page.locator(".soundboard-tile.playing").waitFor();
    await nav(page, "Voices").click();
    await dock(page).getByRole("button", { name: "Play sound: Success" }).waitFor();
    expect(await dockTile(page).getAttribute("class")).not.toContain("is-playing");
    expect(await dockTile(page).locator("svg.audio-dock-ring").count()).toBe(0);
    expect((await played(page)).map((a) => [a.soundId, a.stopOthers])).toEqual([["101", true], ["105", true]]);
    await page.context().close();
  });

  it("Loop switches looping of dock sounds only, and the next dock play loops", async () => {
    const page = await openPage({ bridge: bridge(), storage: withCurrent(SOUNDS[0]) });
    const loop = () => page.getByRole("dialog", { name: "Recent sounds" }).getByRole("button", { name: "Loop sounds" });
    const loopCalls = async () => (await invokes(page, ["soundboard_loop"])).map((c) => c.args);
    await dock(page).getByRole("button", { name: "Play sound: Airhorn" }).click();
    await dock(page).getByRole("button", { name: "Stop sound: Airhorn" }).waitFor();
    await page.locator(".audio-dock-expand").click();
    await loop().click();
    expect(await loop().getAttribute("aria-pressed")).toBe("true");
    expect(await loopCalls()).toEqual([{ soundId: "101", enabled: true }]);
    expect(await page.evaluate(() => localStorage.getItem("quillmere.dockSoundLoop"))).toBe("true");

    await nav(page, "Sounds").click();
    await grid(page).getByRole("button", { name: "Play sound: Success" }).click();
    await page.locator(".soundboard-tile.playing").waitFor();
    await nav(page, "Voices").click();
    await page.locator(".audio-dock-expand").click();
    await loop().click();
    expect(await loop().getAttribute("aria-pressed")).toBe("false");
    await loop().click();
    expect(await loopCalls()).toEqual([{ soundId: "101", enabled: true }]);

    await page.keyboard.press("Escape");
    await dock(page).getByRole("button", { name: "Play sound: Success" }).click();
    await dock(page).getByRole("button", { name: "Stop sound: Success" }).waitFor();
    expect((await played(page)).at(-1)).toEqual({ soundId: "105", volume: 100, loopEnabled: true, stopOthers: true, muteMicphone: false });
    await page.context().close();
  });

  it("the sounds popover picks a recent sound, and a failed dock stop shows its line", async () => {
    const storage = {
      ...withCurrent(SOUNDS[0]),
      "quillmere.recentSoundboards": JSON.stringify([SOUNDS[0], SOUNDS[3], SOUNDS[5]]),
    };
    const voices = {
      list_local_voice_presets: { value: [{ id: "robot", name: "Robot", category: "Character", status: "local", source: "" }] },
      list_builtin_icons: { value: { Robot: glyphArt("#c38be0", "R") } },
    };
    const page = await openPage({ bridge: bridge({ soundboard_stop: { value: { endpoint: "e", code: 9 } }, ...voices }), storage });
    await dock(page).getByRole("img", { name: "Current voice: Robot" }).waitFor();
    const power = dock(page).getByRole("button", { name: "Voice changer" });
    expect([await power.getAttribute("aria-pressed"), await power.getAttribute("data-tooltip")]).toEqual(["true", "Turn voice changer off"]);
    expect(await dock(page).getAttribute("class")).toBe("audio-dock is-on");
    const expand = page.locator(".audio-dock-expand");
    await expand.click();
    const popover = page.getByRole("dialog", { name: "Recent sounds" });
    const choices = popover.locator(".sound-choice");
    expect(await choices.evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")))).toEqual([
      "Select sound: Airhorn",
      "Select sound: Rimshot",
      "Select sound: Discord Join",
    ]);
    expect(await choices.first().getAttribute("aria-pressed")).toBe("true");
    await page.mouse.move(0, 0);
    await screenshot(page, "dock-sounds-popover");
    await popover.getByRole("button", { name: "Select sound: Discord Join" }).click();
    await popover.waitFor({ state: "detached" });
    expect(await page.evaluate(() => document.activeElement?.classList.contains("audio-dock-expand"))).toBe(true);
    await dock(page).getByRole("button", { name: "Play sound: Discord Join" }).click();
    await dock(page).getByRole("button", { name: "Stop sound: Discord Join" }).click();
    expect(await dock(page).getByRole("alert").textContent()).toBe("Could not stop sound. Try again.");
    await expand.click();
    expect(await page.locator(".sound-choice").evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")))).toEqual([
      "Select sound: Discord Join",
      "Select sound: Airhorn",
      "Select sound: Rimshot",
    ]);
    await page.context().close();
  });

  it("without recent sounds the empty tile opens the popover with its note", async () => {
    const page = await openPage({ bridge: bridge() });
    await dockTile(page).click();
    const popover = page.getByRole("dialog", { name: "Recent sounds" });
    expect(await popover.locator(".audio-dock-popover-note").textContent()).toBe("Your last 3 sounds from the library appear here.");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Loop sounds");
    await page.context().close();
  });
});

describe("the dock's popovers", () => {
  const panel = (page: Page, kind: string) => page.locator(`#dock-${kind}-panel`);
  const opener = (page: Page, kind: string) => page.locator(`.audio-dock [aria-controls="dock-${kind}-panel"]`).first();
  const arrowVar = (page: Page) =>
    page.locator(".audio-dock-popover").evaluate((el) => (el as HTMLElement).style.getPropertyValue("--popover-arrow-left"));

  it("one at a time; Escape closes and gives focus back; a press outside closes", async () => {
    const page = await openPage({ bridge: bridge() });
    await opener(page, "mic").click();
    expect(await panel(page, "mic").getAttribute("role")).toBe("dialog");
    expect(await panel(page, "mic").getAttribute("class")).toBe("audio-dock-popover mic");
    expect(await page.evaluate(() => !!document.activeElement?.closest("#dock-mic-panel"))).toBe(true);
    await opener(page, "headphones").click();
    expect(await page.locator(".audio-dock-popover").count()).toBe(1);
    await panel(page, "headphones").waitFor();
    await page.locator(".audio-dock-expand").click();
    await panel(page, "sounds").waitFor();
    expect(await page.locator(".audio-dock-popover").count()).toBe(1);
    await page.keyboard.press("Escape");
    expect(await page.locator(".audio-dock-popover").count()).toBe(0);
    expect(await page.evaluate(() => document.activeElement?.classList.contains("audio-dock-expand"))).toBe(true);
    await opener(page, "headphones").click();
    await opener(page, "headphones").click();
    expect(await page.locator(".audio-dock-popover").count()).toBe(0);
    await opener(page, "mic").click();
    await page.mouse.click(300, 200);
    expect(await page.locator(".audio-dock-popover").count()).toBe(0);
    await opener(page, "headphones").click();
    await panel(page, "headphones").getByRole("button", { name: "More audio settings" }).click();
    expect(await page.locator(".sidebar-item.active").getAttribute("aria-label")).toBe("Settings");
    expect(await page.locator(".audio-dock-popover").count()).toBe(0);
    await page.context().close();
  });

  it("the arrow sits under the opener's centre, kept 16 px inside the popover", async () => {
    const page = await openPage({ bridge: bridge() });
    await opener(page, "mic").click();
    const button = (await opener(page, "mic").boundingBox())!;
    const box = (await panel(page, "mic").boundingBox())!;
    expect(parseFloat(await arrowVar(page))).toBeCloseTo(button.x + button.width / 2 - box.x, 1);
    // The popover moved far right and resized: the arrow stops at its left inset.
    await page.addStyleTag({ content: ".audio-dock-popover.mic { left: 200px !important; width: 320px !important; }" });
    await page.waitForFunction(() => document.querySelector<HTMLElement>(".audio-dock-popover")?.style.getPropertyValue("--popover-arrow-left") === "16px");
    await page.addStyleTag({ content: ".audio-dock-popover.mic { left: -400px !important; width: 300px !important; }" });
    await page.waitForFunction(() => document.querySelector<HTMLElement>(".audio-dock-popover")?.style.getPropertyValue("--popover-arrow-left") === "284px");
    await page.context().close();
  });
});
