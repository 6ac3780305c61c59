// The voice list's rules: merge and sort, rows, progress, search, preview
// ids and the hardware line.
import { describe, expect, it } from "vitest";
import { voiceArt } from "../../src/voices/art";
import {
  applyProgress,
  hardwareLine,
  initialSelection,
  isHot,
  mergeVoices,
  previewId,
  resolveRows,
  searchVoices,
  selectedVoiceOf,
  voiceProgress,
  type AiEntry,
  type PresetEntry,
  type ProgressMap,
} from "../../src/voices/model";
import { artworkSources } from "../../src/voices/VoiceArtwork";
import { scenePlacement } from "../../src/voices/SceneSelect";

const preset = (id: string, name: string, status = "local", category = ""): PresetEntry => ({ id, name, status, category });
const ai = (id: string, status: string, displayName = ""): AiEntry => ({ id, status, displayName, hasSoundUrl: true, modelType: 3 });

describe("merge and sort", () => {
  const voices = mergeVoices(
    [preset("p-miss", "Gone", "missing"), preset("original", "Original"), preset("p-odd", "Odd", "weird"), preset("p2", "Two")],
    [ai("a-cat", "catalog-only"), ai("a-dl", "downloadable", "Dl"), ai("a-inst", "installed"), ai("a-bad", "invalid")],
    { Original: "icons/original.png", Two: "icons/two.png" },
    { Two: "sounds/two.mp3" },
  );

  it("orders by status rank, presets before AI voices within a rank, the shell's order kept", () => {
    expect(voices.map((v) => v.id)).toEqual(["original", "p2", "a-inst", "a-dl", "a-cat", "p-miss", "p-odd", "a-bad"]);
    expect(voices.find((v) => v.id === "p-odd")!.status).toBe("missing");
  });

  it.each([
    ["original", "Clean Mic", "Human", "icons/original.png", false],
    ["p2", "Two", "Human", "icons/two.png", true],
    ["a-inst", "a-inst", "AI", voiceArt.aiIcon, true],
    ["a-dl", "Dl", "AI", voiceArt.aiIcon, true],
  ])("%s shows as %s (%s) with its picture", (id, displayName, category, iconUrl, hasSound) => {
    const v = voices.find((x) => x.id === id)!;
    expect([v.displayName, v.category, v.iconUrl, v.hasSound]).toEqual([displayName, category, iconUrl, hasSound]);
  });

  it.each([
    ["Original without an icon", [preset("original", "Original")], [], voiceArt.original],
    ["a preset named Anime Girl", [preset("ag", "Anime Girl")], [], voiceArt.animeGirl],
    ["an AI voice named Anime Girl", [], [ai("01010", "installed", "Anime Girl")], voiceArt.animeGirl],
    ["another preset", [preset("x", "X")], [], ""],
  ])("built-in pictures: %s", (_name, presets, entries, icon) => {
    expect(mergeVoices(presets, entries, null, null)[0].iconUrl).toBe(icon);
  });

  it("artwork sources: given icon, online icon, the AI icon last, repeats dropped", () => {
    const entry = { ...ai("z", "installed"), iconUrl: "https://cdn/z.png" };
    const [v] = mergeVoices([], [entry], null, null);
    expect(artworkSources(v)).toEqual(["https://cdn/z.png", voiceArt.aiIcon]);
    expect(artworkSources({ iconUrl: "", isAi: false })).toEqual([]);
  });
});

describe("selection", () => {
  const voices = mergeVoices([preset("m", "M", "missing"), preset("k", "K")], [], null, null);
  const missingFirst = mergeVoices([preset("m", "M", "missing")], [ai("c", "catalog-only")], null, null);
  it.each([
    ["keeps a set id", "gone", voices, true, "gone"],
    ["skips missing voices", "", missingFirst, true, "c"],
    ["the first voice when all are missing", "", mergeVoices([preset("m", "M", "missing")], [], null, null), true, "m"],
    ["empty without voices", "", [], true, ""],
  ])("%s", (_name, current, list, skip, expected) => {
    expect(initialSelection(current, list, skip)).toBe(expected);
  });
  it("a selected id that left the list selects the first voice", () => {
    expect(selectedVoiceOf(voices, "gone")?.id).toBe("k");
    expect(selectedVoiceOf([], "gone")).toBeNull();
  });
});

describe("download progress", () => {
  const event = (id: string, received: number, total: number | null, state = "progress") => ({ id, state, received, total });
  const run = (events: ReturnType<typeof event>[]) => events.reduce<ProgressMap>((m, e) => applyProgress(m, e), {});

  it.each([
    ["parts at 10, 50 and 100 give 30", [event("ai.v.a", 10, 100), event("ai.v.b", 50, 100), event("ai.v.c", 100, 100)], 30],
    ["an event without a total keeps the value", [event("ai.v.a", 40, 100), event("ai.v.a", 70, null)], 40],
    ["an event without a total and no value gives 0", [event("ai.v.a", 70, 0)], 0],
    ["clamped to 100 (and then not counted)", [event("ai.v.a", 300, 100)], null],
    ["ids of other voices ignored", [event("ai.vv.a", 10, 100), event("ai.other.a", 50, 100), event("dl.v.a", 10, 100)], null],
    ["a finished part is removed", [event("ai.v.a", 10, 100), event("ai.v.a", 0, 0, "ready")], null],
  ])("%s", (_name, events, expected) => {
    expect(voiceProgress(run(events), "v")).toBe(expected);
  });
});

describe("featured rows", () => {
  const voices = mergeVoices([preset("megatron", "Megatron"), preset("yoda", "Yoda")], [ai("01010", "installed")], null, null);
  it("a key in two rows, id and name both keys once, unknown keys dropped, empty rows gone", () => {
    const rows = resolveRows(voices, [
      { id: "a", title: "A", keys: ["megatron", "Megatron", "01010", "nope"] },
      { id: "b", title: "B", keys: ["01010"] },
      { id: "c", title: "C", keys: ["nothing", "matches"] },
    ]);
    expect(rows.map((r) => [r.id, r.voices.map((v) => v.id)])).toEqual([
      ["a", ["megatron", "01010"]],
      ["b", ["01010"]],
    ]);
  });
  it("the HOT set matches ids, and names of presets", () => {
    const named = mergeVoices([preset("p", "01101"), preset("q", "Q")], [ai("01051", "installed"), ai("99", "installed", "01101")], null, null);
    expect(named.map(isHot)).toEqual([true, false, true, false]);
  });
});

describe("search", () => {
  const voices = mergeVoices([preset("r", "Radio", "local", "Device"), preset("ai-robot", "Robo")], [ai("1", "installed", "One"), ai("2", "downloadable", "Two")], null, null);
  it.each([
    ["ai", ["1", "2"]],
    ["dev", ["r"]],
    ["robo", ["ai-robot"]],
    ["zzz", []],
  ])("%s", (query, ids) => {
    expect(searchVoices(voices, query).map((v) => v.id)).toEqual(ids);
  });
});

describe("preview ids", () => {
  it.each([
    ["01010", 1010],
    ["ab", 3105],
    ["4000000001", 1],
    ["123456789012345678901234567890", Number(123456789012345678901234567890n % 2000000000n)],
    ["a-long-preset-name-for-a-test", [..."a-long-preset-name-for-a-test"].reduce((h, c) => (h * 31 + c.charCodeAt(0)) % 2e9, 0)],
    ["", 0],
  ])("%s gives %i", (id, expected) => {
    expect(previewId(id)).toBe(expected);
  });
});

describe("the hardware line", () => {
  const hardware = (gpus: { index: number; name: string; dedicatedMemoryMb: number }[], bestGpuIndex = 0, cpuName = "Ryzen 7") => ({
    cpuName,
    cpuCores: 8,
    memoryGb: 32,
    gpus,
    bestGpuIndex,
  });
  it.each([
    ["16384 MiB", hardware([{ index: 0, name: "GeForce", dedicatedMemoryMb: 16384 }]), "Ryzen 7 · 8 cores · 32 GB RAM · GeForce (16 GB VRAM)"],
    ["rounded", hardware([{ index: 1, name: "Arc", dedicatedMemoryMb: 5900 }], 1), "Ryzen 7 · 8 cores · 32 GB RAM · Arc (6 GB VRAM)"],
    ["no GPU at the best index", hardware([{ index: 0, name: "GeForce", dedicatedMemoryMb: 8192 }], 2), "Ryzen 7 · 8 cores · 32 GB RAM · No dedicated GPU detected"],
    ["no CPU name", hardware([], 0, ""), "CPU · 8 cores · 32 GB RAM · No dedicated GPU detected"],
  ])("%s", (_name, h, line) => {
    expect(hardwareLine(h)).toBe(line);
  });
});

describe("scene list placement", () => {
  const button = (top: number, right: number, width = 180, height = 36) => ({ top, bottom: top + height, right, width });
  it.each([
    ["below with room", button(100, 1200), 1280, 800, { left: 1000, width: 200, top: 140, maxHeight: 656 - 4 }],
    ["above near the bottom", button(600, 1200), 1280, 700, { left: 1000, width: 200, bottom: 104, maxHeight: 588 }],
    ["below when above is smaller", button(150, 1200), 1280, 400, { left: 1000, width: 200, top: 190, maxHeight: 202 }],
    ["a wide button keeps its width", button(100, 900, 300), 1280, 800, { left: 600, width: 300, top: 140, maxHeight: 652 }],
    ["kept inside a narrow window", button(100, 120, 100), 180, 800, { left: 8, width: 164, top: 140, maxHeight: 652 }],
    ["at least 120 high", button(60, 1200), 1280, 160, { left: 1000, width: 200, top: 100, maxHeight: 120 }],
  ])("%s", (_name, rect, w, h, expected) => {
    expect(scenePlacement(rect, w, h)).toEqual({ position: "fixed", ...expected });
  });
});
