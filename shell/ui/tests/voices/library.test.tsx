// The library over the scripted shell: empty shell, tabs, search,
// favourites and the tiles' redraws.
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { cardRenders } from "../../src/voices/VoiceCard";
import { aiVoice, library, mount, preset, settle, signedIn, signedOut, tile, tileNames, until, type Mounted } from "./kit";

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
  cardRenders.count = undefined;
});

const tabs = (page: Mounted) => page.$$(".voice-tab").map((t) => t.textContent);
const activeTab = (page: Mounted) => page.$(".voice-tab.active")?.textContent;
const hearts = (page: Mounted) => page.$$(".voice-card .voice-heart.on").map((h) => h.closest(".voice-card")!.querySelector(".voice-name")!.textContent);

describe("the library", () => {
  it("an empty shell: no tiles, no voice selected, Recommend without sections", async () => {
    m = await mount(library([], []));
    expect(tileNames(m)).toEqual([]);
    expect(m.$(".detail-title")?.textContent).toBe("No voice selected");
    expect(m.$(".detail-by")?.textContent).toBe("Pick a voice from the library");
    expect(activeTab(m)).toBe("Recommend");
    expect(m.$$(".voice-row")).toHaveLength(0);
  });

  it("a failed preset list shows the fallback list and the failure", async () => {
    m = await mount({ ...library([], []), list_local_voice_presets: { error: "presets unreadable" } });
    await m.click(m.$('[data-tab="female"]'));
    expect(tileNames(m)).toEqual(["Young Female Voice", "Girl Voice", "Anime Girl"]);
    expect(m.toast()).toBe("presets unreadable");
  });

  it("the selected row's tab vanishing selects Recommend", async () => {
    const rows = [{ id: "robots", title: "Robots", keys: ["bot"] }];
    m = await mount(library([preset("bot", "Bot"), preset("x", "X")], [], rows));
    expect(tabs(m)).toEqual(["Recommend", "Favorites", "Robots"]);
    await m.click(m.$('[data-tab="robots"]'));
    expect(activeTab(m)).toBe("Robots");
    m.bridge.script("list_local_voice_presets", { value: [preset("x", "X")] });
    await act(async () => m!.bridge.emit("download-progress", { id: "ai.v.model", state: "ready", received: 1, total: 1 }));
    await until(() => activeTab(m!) === "Recommend");
    expect(tabs(m)).toEqual(["Recommend", "Favorites"]);
  });

  it("live rows matching nothing make no tab; the fallback rows stay out", async () => {
    m = await mount(library([preset("x", "X")], [], [{ id: "ghost", title: "Ghost", keys: ["nobody"] }]));
    expect(tabs(m)).toEqual(["Recommend", "Favorites"]);
  });

  it("live rows and scenes of a damaged shape are left out, the page still shows", async () => {
    const rows = [{ id: "nokeys", title: "No keys" }, null, { id: "bad", title: { t: 1 }, keys: ["bot"] }, { id: "robots", title: "Robots", keys: [7, "bot"] }];
    const scenes = [null, { id: 3, name: "Number" }, { id: "odd", name: { n: 1 } }, { id: "rain", name: "Rain" }];
    m = await mount({ ...library([preset("bot", "Bot")], [], rows), list_local_scenes: { value: scenes } });
    expect(tabs(m)).toEqual(["Recommend", "Favorites", "Robots"]);
    await m.click(m.$('[data-tab="robots"]'));
    expect(tileNames(m)).toEqual(["Bot"]);
    await m.click(m.$(".scene-select-button"));
    expect(m.$$(".scene-option").map((o) => o.textContent)).toEqual(["Rain"]);
  });

  it("preset and AI entries of a damaged shape are left out or lose the damaged field", async () => {
    const presets = [null, { id: "p", name: { x: 1 } }, { id: 5, name: "Five" }, { ...preset("bot", "Bot"), category: { c: 1 } }];
    const voices = [null, { id: 7 }, { ...aiVoice("01999", "Odd"), displayName: { d: 1 }, issues: "none" }];
    m = await mount({ ...library([], []), list_local_voice_presets: { value: presets }, list_ai_voice_preflight: { value: { voices } } }, "bot");
    expect(tileNames(m)).toEqual(["Bot"]);
    m.setSearch("ai");
    await settle();
    expect(tileNames(m)).toEqual(["01999"]);
    expect(m.toast()).toBeNull();
  });

  it("search: AI lists every AI voice, whatever the tab; no match shows the line", async () => {
    m = await mount(library([preset("r", "Radio")], [aiVoice("01010", "Anime Girl"), aiVoice("01351", "Cyber Voice", "downloadable")]));
    await m.click(m.$('[data-tab="favorites"]'));
    m.setSearch("  AI ");
    await settle();
    expect(tileNames(m)).toEqual(["Anime Girl", "Cyber Voice"]);
    m.setSearch("radio");
    await settle();
    expect(tileNames(m)).toEqual(["Radio"]);
    m.setSearch("Zebra ");
    await settle();
    expect(m.$(".empty-view")?.textContent).toBe('No voices match "zebra".');
  });

  it("selecting a tile reports the voice change with the source word", async () => {
    m = await mount(library([preset("original", "Original"), preset("r", "Radio")], [], [{ id: "dev", title: "Devices", keys: ["r", "original"] }]));
    await m.click(m.$('[data-tab="dev"]'));
    await m.click(tile(m, "Clean Mic"));
    await m.click(tile(m, "Radio"));
    m.setSearch("rad");
    await settle();
    await m.click(tile(m, "Radio"));
    const reports = m.sent("log_telemetry").map((c) => c.args.params as Record<string, string>);
    expect(reports.map((p) => [p.e_voice_id, p.e_source, p.e_action])).toEqual([
      ["r", "library", "apply"],
      ["r", "search", "apply"],
    ]);
    expect(m.$(".detail-title")?.textContent).toBe("Radio");
  });
});

describe("favourites", () => {
  const voices = [preset("a", "Alpha"), preset("b", "Beta")];

  it("signed out: the Favorites tab asks to sign in, a heart starts the sign-in", async () => {
    m = await mount(library(voices, []));
    await m.click(m.$('[data-tab="favorites"]'));
    expect(m.$(".empty-view-title")?.textContent).toBe("Sign in to see your favorites");
    await m.click(m.$(".empty-view button"));
    await m.click(m.$(".voice-detail-panel .voice-heart"));
    expect(m.sent("auth_start_browser_login", "set_voice_favorite")).toEqual([
      { name: "auth_start_browser_login", args: { screen: "login" } },
      { name: "auth_start_browser_login", args: { screen: "login" } },
    ]);
  });

  it("a double heart click sends one request; the confirmed state is kept", async () => {
    m = await mount({ ...library(voices, [], [{ id: "all", title: "All", keys: ["a", "b"] }]), auth_bootstrap: { value: signedIn() }, set_voice_favorite: { hold: "fav" } });
    await m.click(m.$('[data-tab="all"]'));
    const heart = tile(m, "Beta")!.querySelector(".voice-heart")!;
    await m.click(heart);
    await m.click(heart);
    expect(m.sent("set_voice_favorite")).toEqual([{ name: "set_voice_favorite", args: { voiceKey: "b", favorited: true } }]);
    expect(hearts(m)).toEqual(["Beta"]);
    await act(async () => m!.bridge.release("fav", { value: true }));
    await settle();
    await m.click(m.$('[data-tab="favorites"]'));
    expect(tileNames(m)).toEqual(["Beta"]);
  });

  it("signing out clears the hearts; a late reply changes nothing", async () => {
    m = await mount({ ...library(voices, [], [{ id: "all", title: "All", keys: ["a", "b"] }]), auth_bootstrap: { value: signedIn() }, fetch_voice_favorites: { value: ["a"] }, set_voice_favorite: { hold: "fav" } });
    await m.click(m.$('[data-tab="all"]'));
    expect(hearts(m)).toEqual(["Alpha"]);
    await m.click(tile(m, "Beta")!.querySelector(".voice-heart"));
    expect(hearts(m)).toEqual(["Alpha", "Beta"]);
    await act(async () => m!.bridge.emit("auth://changed", signedOut));
    await settle();
    expect(hearts(m)).toEqual([]);
    await act(async () => m!.bridge.release("fav", { value: true }));
    await settle();
    expect(hearts(m)).toEqual([]);
  });

  it.each([
    ["the load fails", { fetch_voice_favorites: { error: "account offline" } }, "Couldn't load favorites: account offline", []],
    ["a toggle fails and reverts", { set_voice_favorite: { error: "rate limited" } }, "rate limited", []],
  ])("%s", async (_name, script, toast, after) => {
    m = await mount({ ...library(voices, [], [{ id: "all", title: "All", keys: ["a", "b"] }]), auth_bootstrap: { value: signedIn() }, ...script });
    await m.click(m.$('[data-tab="all"]'));
    if (!("fetch_voice_favorites" in script)) await m.click(tile(m, "Alpha")!.querySelector(".voice-heart"));
    expect(m.toast()).toBe(toast);
    expect(hearts(m)).toEqual(after);
  });
});

describe("tiles", () => {
  it("one progress event redraws one tile of 500", async () => {
    const voices = Array.from({ length: 500 }, (_, i) => aiVoice(`v${i}`, `Voice ${i}`, i % 2 ? "installed" : "downloadable"));
    m = await mount(library([], voices), "ai");
    expect(m.$$(".voice-card")).toHaveLength(500);
    cardRenders.count = new Map();
    await act(async () => m!.bridge.emit("download-progress", { id: "ai.v7.model", state: "progress", received: 25, total: 100 }));
    await settle();
    expect([...cardRenders.count.entries()]).toEqual([["v7", 1]]);
    expect(tile(m, "Voice 7")!.getAttribute("aria-label")).toBe("Voice 7, downloading 25%");
    expect(tile(m, "Voice 7")!.querySelector(".voice-ring-text")?.textContent).toBe("25%");
  });

  it("progress events without a text id or state are ignored; the next one still counts", async () => {
    m = await mount(library([], [aiVoice("v1", "Voice 1", "downloadable")]), "ai");
    for (const payload of [null, { state: "progress", received: 1, total: 2 }, { id: "ai.v1.model", received: 1, total: 2 }])
      await act(async () => m!.bridge.emit("download-progress", payload));
    await settle();
    expect(tile(m, "Voice 1")!.getAttribute("aria-label")).toBe("Voice 1");
    await act(async () => m!.bridge.emit("download-progress", { id: "ai.v1.model", state: "progress", received: 25, total: 100 }));
    await settle();
    expect(tile(m, "Voice 1")!.getAttribute("aria-label")).toBe("Voice 1, downloading 25%");
  });

  it.each([
    ["missing preset", preset("m", "Mute", "missing"), ["locked"], ["Locked"]],
    ["catalog-only voice", aiVoice("01101", "Hot Lock", "catalog-only"), ["locked"], ["Locked"]],
    ["HOT voice not installed", aiVoice("01051", "Hot One", "downloadable"), ["hot", "download"], ["HOT"]],
    ["installed plain voice", aiVoice("77777", "Plain"), [], []],
  ])("%s", async (_name, voice, marks, badgeTexts) => {
    const isPreset = "source" in voice;
    m = await mount(library(isPreset ? [voice] : [], isPreset ? [] : [voice]), voice.id === "m" ? "mute" : "ai");
    const card = m.$(".voice-card")!;
    const shown = [card.classList.contains("locked") && "locked", card.querySelector(".voice-hot") && "hot", card.querySelector(".voice-download-mark") && "download"].filter(Boolean);
    expect(shown).toEqual(marks);
    expect(Array.from(card.querySelectorAll(".voice-badge")).map((b) => b.textContent || b.getAttribute("aria-label"))).toEqual(badgeTexts);
  });
});
