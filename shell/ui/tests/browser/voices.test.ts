// The voices page in the browser: artwork fallbacks, scrolling, tabs, the
// scene list's placement, and screenshots of a library of about 60 voices.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { emit, invokes, openPage, pageErrors, release, screenshot, script, useBrowser } from "./harness";
import type { FakeBridgeConfig } from "../support/fakeBridge";
import { glyphArt } from "../support/glyphArt";

useBrowser();

const COLORS = ["#e86f5a", "#5ab0e8", "#a0d94c", "#c38be0", "#f2c14e", "#4ed6c1", "#ff8fb1", "#8f9bff"];
const art = (i: number, letter: string) => glyphArt(COLORS[i % COLORS.length], letter);

const PRESET_NAMES = ["Original", "Young Female", "Deep Male", "Radio", "Astronaut", "Robot", "Minions", "Cave Monster", "Ghost Baby", "Chipmunks", "Little Devil", "DJ", "Helium", "Megatron", "Yoda", "Wolf Man", "Monster", "Alien", "Elf", "Pirate"];
const AI_IDS = ["01101", "01051", "01021", "01003", "01166", "01006", "01027", "01249", "01040", "01050", "01352", "01401", "01005", "01317", "01010", "01025"];
const AI_NAMES = ["Nova", "Blaze", "Echo", "Luna", "Titan", "Pixel", "Raven", "Sage", "Viper", "Orbit", "Frost", "Ember", "Dusk", "Atlas", "Anime Girl", "Comet", "Iris", "Jade", "Kai", "Lyra", "Milo", "Nyx", "Onyx", "Pearl", "Quinn", "Rex", "Skye", "Tara", "Uma", "Vale", "Wren", "Xeno", "Yara", "Zed", "Ash", "Bolt", "Cleo", "Dax", "Eve", "Finn"];

const presets = PRESET_NAMES.map((name, i) => ({
  id: name.toLowerCase().replace(/\s+/g, "-"),
  name,
  category: i < 4 ? "Human" : "Character",
  status: i === 7 || i === 13 ? "missing" : "local",
  source: "",
}));
const aiVoices = AI_NAMES.map((displayName, i) => ({
  id: AI_IDS[i] ?? String(2000 + i).padStart(5, "0"),
  displayName,
  status: i % 5 === 0 ? "installed" : i % 7 === 3 ? "catalog-only" : "downloadable",
  iconUrl: displayName === "Anime Girl" ? null : art(i, displayName[0]),
  hasSoundUrl: true,
  modelType: 3,
  issues: [],
}));
const presetIcons = Object.fromEntries(PRESET_NAMES.filter((n) => n !== "Original").map((n, i) => [n, art(i + 3, n[0])]));
const allIds = [...presets.map((p) => p.id), ...aiVoices.map((v) => v.id)];
const ROWS = [
  { id: "trending", title: "Trending", keys: AI_IDS },
  { id: "female", title: "Female", keys: ["young-female", ...aiVoices.slice(16, 30).map((v) => v.id)] },
  { id: "game", title: "Game", keys: ["robot", "astronaut", "02020", "02021", "02022"] },
  { id: "horror", title: "Horror", keys: ["Cave Monster", "Ghost Baby", "Little Devil", "Wolf Man", "Monster"] },
  { id: "everything", title: "Everything", keys: allIds },
  ...["Anime", "Celebrity", "VALORANT", "Movie", "FPS", "Male", "Cartoon", "Anime girl"].map((title, i) => ({
    id: title.toLowerCase().replace(/\s+/g, "-"),
    title,
    keys: allIds.slice(i * 4, i * 4 + 9),
  })),
];

const signedIn = { signedIn: true, user: { id: "u1", email: "u1@example.com" }, accessExpiresAt: 1 };
const bridge = (extra: FakeBridgeConfig["commands"] = {}): FakeBridgeConfig => ({
  commands: {
    list_local_voice_presets: { value: presets },
    list_ai_voice_preflight: { value: { voices: aiVoices } },
    list_featured_rows: { value: ROWS },
    list_builtin_icons: { value: presetIcons },
    list_builtin_sounds: { value: Object.fromEntries(PRESET_NAMES.map((n) => [n, "s.mp3"])) },
    list_local_scenes: { value: [{ id: "none", name: "None", status: "local", source: "" }, { id: "stadium", name: "Stadium", status: "local", source: "" }, { id: "radio-room", name: "Radio Room", status: "local", source: "" }, { id: "rain", name: "Rain on the Roof", status: "local", source: "" }] },
    auth_bootstrap: { value: signedIn },
    fetch_voice_favorites: { value: ["01051", "radio", "01010"] },
    ...extra,
  },
});

const libraryShown = (page: Page) => page.locator(".voice-card").first().waitFor();
const scrollArea = (page: Page) => page.locator(".voice-library-scroll");

describe("screenshots", () => {
  it.each([
    [1440, 900],
    [1280, 800],
  ])("the library at %i x %i", async (width, height) => {
    const page = await openPage({ width, height, bridge: bridge({ prepare_builtin_audition: { hold: "prep" } }) });
    await libraryShown(page);
    await emit(page, "download-progress", { id: "ai.01021.model", state: "progress", received: 62, total: 100 });
    await page.getByRole("button", { name: "Blaze" }).first().click();
    await page.getByRole("button", { name: "Echo, downloading 62%" }).first().waitFor();
    await page.waitForTimeout(300);
    await screenshot(page, `voices-library-${width}x${height}`);
    await page.locator(".voice-detail-panel").getByRole("button", { name: "Preview voice" }).waitFor({ state: "detached" }).catch(() => {});
    expect(pageErrors(page)).toEqual([]);
    await page.context().close();
  });

  it("the open scene list, a loading preview and the pitch tips", async () => {
    const page = await openPage({ width: 1280, height: 800, bridge: bridge({ prepare_builtin_audition: { hold: "prep" } }) });
    await libraryShown(page);
    await page.getByRole("button", { name: "Radio", exact: true }).first().click();
    await page.getByRole("button", { name: "Preview voice" }).click();
    await page.getByRole("button", { name: "Loading preview" }).waitFor();
    await page.locator(".scene-select-button").click();
    await page.getByRole("option", { name: "Stadium" }).waitFor();
    await screenshot(page, "voices-scene-list");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "About pitch" }).click();
    await page.getByRole("dialog").waitFor();
    await screenshot(page, "voices-pitch-tips");
    await page.getByRole("button", { name: "Got it" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await release(page, "prep", { error: "sample missing" });
    await page.locator(".toast").getByText("Couldn't load the preview. sample missing").waitFor();
    await page.context().close();
  });

  it("the AI mode tab", async () => {
    const settings = {
      preference: "auto",
      effective: "quality",
      recommended: "quality",
      hardware: { cpuName: "Ryzen 7 7700", cpuCores: 8, memoryGb: 32, gpus: [{ index: 0, name: "Radeon RX 7800", dedicatedMemoryMb: 16384 }], bestGpuIndex: 0 },
    };
    const page = await openPage({ width: 1440, height: 900, bridge: bridge({ get_ai_mode_settings: { value: settings } }) });
    await libraryShown(page);
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("tab", { name: "AI Mode" }).click();
    await page.getByText("Based on your device, we recommend Quality Mode.").waitFor();
    await screenshot(page, "voices-ai-mode");
    await page.context().close();
  });
});

describe("layout and time", () => {
  it("the scene list opens upward near the window's bottom, at least 200 px wide", async () => {
    const page = await openPage({ width: 1280, height: 560, bridge: bridge() });
    await libraryShown(page);
    const button = page.locator(".scene-select-button");
    await button.scrollIntoViewIfNeeded();
    await button.click();
    const b = (await button.boundingBox())!;
    const list = (await page.locator(".scene-select-list").boundingBox())!;
    expect(560 - b.y - b.height - 8).toBeLessThan(220);
    expect(list.width).toBeGreaterThanOrEqual(200);
    expect(Math.round(list.y + list.height)).toBe(Math.round(b.y - 4));
    expect(Math.round(list.x + list.width)).toBe(Math.min(Math.round(b.x + b.width), 1280 - 8));
    await page.mouse.click(400, 300);
    await page.locator(".scene-select-list").waitFor({ state: "detached" });
    await page.context().close();
  });

  it("is-scrolling leaves 700 ms after the last scroll; More selects the tab and scrolls to the top", async () => {
    const page = await openPage({ width: 1440, height: 900, bridge: bridge(), clock: true });
    await libraryShown(page);
    await scrollArea(page).evaluate((el) => el.scrollTo({ top: 400 }));
    await expect.poll(() => scrollArea(page).getAttribute("class")).toContain("is-scrolling");
    await page.clock.runFor(699);
    expect(await scrollArea(page).getAttribute("class")).toContain("is-scrolling");
    await page.clock.runFor(1);
    await expect.poll(() => scrollArea(page).getAttribute("class")).toBe("voice-library-scroll");
    const everything = page.locator(".voice-row", { has: page.getByRole("heading", { name: "Everything" }) });
    await everything.getByRole("button", { name: "More" }).click();
    await expect.poll(() => page.locator(".voice-tab.active").textContent()).toBe("Everything");
    expect(await scrollArea(page).evaluate((el) => el.scrollTop)).toBe(0);
    expect(await page.locator(".voice-card").count()).toBe(allIds.length);
    await page.context().close();
  });

  it("the tab scroll buttons follow the strip", async () => {
    const page = await openPage({ width: 1280, height: 800, bridge: bridge(), reducedMotion: true });
    await libraryShown(page);
    const left = page.getByRole("button", { name: "Scroll categories left" });
    const right = page.getByRole("button", { name: "Scroll categories right" });
    expect([await left.isEnabled(), await right.isEnabled()]).toEqual([false, true]);
    await page.getByRole("navigation", { name: "Voice categories" }).evaluate((el) => el.scrollTo({ left: el.scrollWidth }));
    await expect.poll(async () => [await left.isEnabled(), await right.isEnabled()]).toEqual([true, false]);
    await page.setViewportSize({ width: 2400, height: 800 });
    await expect.poll(async () => [await left.isEnabled(), await right.isEnabled()]).toEqual([false, false]);
    await page.context().close();
  });

  it("artwork falls back after 15 s, then to the silhouette", async () => {
    const hanging = "https://art.example/hang-slow.png";
    const hangingAi = "https://art.example/hang-ai.png";
    const ai = aiVoices[20];
    const page = await openPage({
      bridge: bridge({
        list_local_voice_presets: { value: [{ id: "slow", name: "Slow", category: "Human", status: "local", source: "" }] },
        list_ai_voice_preflight: { value: { voices: [{ ...ai, iconUrl: null }] } },
        list_builtin_icons: { value: {} },
        list_featured_rows: { value: [{ id: "both", title: "Both", keys: ["slow", ai.id] }] },
      }),
      clock: true,
    });
    await libraryShown(page);
    // The pictures arrive with a later load, once their address hangs.
    await page.route("https://art.example/**", () => {});
    await script(page, "list_ai_voice_preflight", { value: { voices: [{ ...ai, iconUrl: hangingAi }] } });
    await script(page, "list_builtin_icons", { value: { Slow: hanging } });
    await emit(page, "download-progress", { id: "ai.other.model", state: "ready", received: 1, total: 1 });
    await page.clock.runFor(500);
    const img = (name: string) => page.locator(".voice-grid").getByRole("button", { name }).locator("img");
    const placeholder = (name: string) => page.locator(".voice-grid").getByRole("button", { name }).locator(".voice-artwork-placeholder");
    await expect.poll(() => img("Slow").getAttribute("src")).toBe(hanging);
    await expect.poll(() => img(ai.displayName).getAttribute("src")).toBe(hangingAi);
    expect(await placeholder("Slow").getAttribute("class")).toContain("is-loading");
    await page.clock.runFor(14_999);
    expect(await img(ai.displayName).getAttribute("src")).toBe(hangingAi);
    await page.clock.runFor(1);
    await expect.poll(() => img(ai.displayName).getAttribute("src")).toMatch(/ai-icon/);
    await expect.poll(() => img("Slow").count()).toBe(0);
    expect(await placeholder("Slow").getAttribute("class")).toBe("voice-artwork-placeholder");
    await page.context().close();
  });

  it("a favourite toggled in the browser reaches the shell once", async () => {
    const page = await openPage({ bridge: bridge({ set_voice_favorite: { hold: "fav" } }) });
    await libraryShown(page);
    const card = page.getByRole("button", { name: "Nova" }).first();
    await card.hover();
    const heart = card.getByRole("button", { name: "Add to favorites" });
    await heart.click();
    await card.getByRole("button", { name: "Remove from favorites" }).click();
    expect((await invokes(page, ["set_voice_favorite"])).map((c) => c.args)).toEqual([{ voiceKey: "01101", favorited: true }]);
    await page.context().close();
  });
});
