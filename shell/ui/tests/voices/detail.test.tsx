// The detail panel: per-voice volume, shared pitch, scenes with held
// answers, the reset, and previews.
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { aiVoice, library, mount, preset, setRange, settle, tile, type Mounted } from "./kit";

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
});

const rows = [{ id: "all", title: "All", keys: ["a", "b", "01010"] }];
const voices = () => library([preset("a", "Alpha"), preset("b", "Beta")], [aiVoice("01010", "Anime Girl")], rows);
const range = (page: Mounted, name: string) => page.byLabel(name) as HTMLInputElement;
const output = (page: Mounted, name: string) => range(page, name).parentElement!.querySelector("output")!.textContent;
async function openAll(page: Mounted) {
  await page.click(page.$('[data-tab="all"]'));
}

describe("parameters", () => {
  it("volume is remembered per voice for the page's life", async () => {
    m = await mount(voices());
    await openAll(m);
    await m.click(tile(m, "Alpha"));
    await setRange(range(m, "Voice volume"), 40);
    await m.click(tile(m, "Beta"));
    expect([range(m, "Voice volume").value, output(m, "Voice volume")]).toEqual(["100", "100%"]);
    await m.click(tile(m, "Alpha"));
    expect(output(m, "Voice volume")).toBe("40%");
    expect(m.sent("set_voice_volume")).toEqual([{ name: "set_voice_volume", args: { volume: 40 } }]);
  });

  it("pitch is one value: +5 on a preset stays on an AI voice, which gets ai_set_pitch", async () => {
    m = await mount(voices());
    await openAll(m);
    await m.click(tile(m, "Alpha"));
    await setRange(range(m, "Pitch"), 5);
    await m.click(tile(m, "Anime Girl"));
    expect(output(m, "Pitch")).toBe("+5");
    await setRange(range(m, "Pitch"), 6);
    expect(m.sent("adjust_voice_pitch", "ai_set_pitch")).toEqual([
      { name: "adjust_voice_pitch", args: { pitch: 5 } },
      { name: "ai_set_pitch", args: { pitch: 6 } },
    ]);
  });

  it.each([
    [3, "+3"],
    [0, "0"],
    [-3, "-3"],
  ])("pitch %i shows %s", async (value, shown) => {
    m = await mount(voices());
    await setRange(range(m, "Pitch"), value);
    expect(output(m, "Pitch")).toBe(shown);
  });

  it("Stadium then None with held answers: only the newest sets the state", async () => {
    m = await mount({ ...voices(), set_scene: { hold: "scene" } });
    const pick = async (name: string) => {
      await m!.click(m!.$(".scene-select-button"));
      await m!.click(m!.$$(".scene-option").find((o) => o.textContent === name)!);
    };
    expect((range(m, "Scene volume")).disabled).toBe(true);
    await pick("Stadium");
    expect(m.$(".scene-status")?.textContent).toBe("Loading scene...");
    expect(range(m, "Scene volume").disabled).toBe(false);
    await pick("None");
    expect(m.$(".scene-status")).toBeNull();
    expect(range(m, "Scene volume").disabled).toBe(true);
    await act(async () => m!.bridge.release("scene", { value: { code: 0 } }));
    await settle();
    expect(m.toast()).toBe("Scene turned off");
    expect(m.sent("set_scene").map((c) => c.args.sceneId)).toEqual(["stadium", "none"]);
  });

  it.each([
    ["applied", { value: { code: 0 } }, 'Scene "Stadium" applied', null],
    ["rejected", { error: "no such file" }, 'Scene "Stadium" failed: no such file', "Scene failed to load"],
    ["an engine failure", { value: { code: 5 } }, `Scene "Stadium" failed: Error: Scene failed: the voice engine isn't ready yet. Try again.`, "Scene failed to load"],
  ])("a scene %s", async (_name, answer, toast, status) => {
    m = await mount({ ...voices(), set_scene: answer });
    await m.click(m.$(".scene-select-button"));
    await m.click(m.$$(".scene-option").find((o) => o.textContent === "Stadium")!);
    expect(m.toast()).toBe(toast);
    expect(m.$(".scene-status")?.textContent ?? null).toBe(status);
  });

  it("reset sends its four commands in order", async () => {
    m = await mount(voices());
    await m.click(m.byLabel("Voice options"));
    await m.click(m.$$('[role="menuitem"]').find((b) => b.textContent === "Reset voice parameters")!);
    expect(m.sent("set_voice_volume", "set_scene_volume", "set_scene", "set_noise_reduction", "adjust_voice_pitch").map((c) => [c.name, Object.values(c.args)[0]])).toEqual([
      ["adjust_voice_pitch", 0],
      ["set_voice_volume", 100],
      ["set_scene_volume", 60],
      ["set_scene", "none"],
      ["set_noise_reduction", false],
    ]);
    expect(m.toast()).toBe("Parameters reset");
    expect(m.$('[role="menu"]')).toBeNull();
  });

  it("pitch help opens and closes", async () => {
    m = await mount(voices());
    await m.click(m.byLabel("About pitch"));
    expect(document.querySelector('[role="dialog"] h2')?.textContent).toBe("Find your pitch");
    await m.click(m.$$(".pitch-help button").find((b) => b.textContent === "Got it")!);
    expect(m.$('[role="dialog"]')).toBeNull();
  });
});

describe("previews", () => {
  const mark = (page: Mounted) => page.$(".detail-preview [data-mark]")?.getAttribute("data-mark");

  it("a failed sample toasts and returns to the play mark", async () => {
    m = await mount({ ...voices(), prepare_builtin_audition: { error: "sample download failed (404)" } });
    await m.click(m.byLabel("Preview voice"));
    expect(m.toast()).toBe("Couldn't load the preview. sample download failed (404)");
    expect(mark(m)).toBe("play");
    expect(m.sent("ai_audition")).toEqual([]);
  });

  it("plays under the preview id, ignores a press while preparing, stops on the second press", async () => {
    m = await mount({ ...voices(), prepare_ai_audition: { hold: "prep" } });
    await openAll(m);
    await m.click(tile(m, "Anime Girl"));
    await m.click(m.byLabel("Preview voice"));
    expect(mark(m)).toBe("loading");
    expect(m.byLabel("Loading preview")?.getAttribute("aria-busy")).toBe("true");
    await act(async () => (m!.byLabel("Loading preview") as HTMLButtonElement).click());
    await act(async () => m!.bridge.release("prep", { value: "/tmp/01010.mp3" }));
    await settle();
    expect(mark(m)).toBe("stop");
    await m.click(m.byLabel("Preview voice"));
    expect(mark(m)).toBe("play");
    expect(m.sent("prepare_ai_audition", "ai_audition", "stop_ai_audition")).toEqual([
      { name: "prepare_ai_audition", args: { voiceId: "01010" } },
      { name: "ai_audition", args: { id: 1010, mp3Path: "/tmp/01010.mp3" } },
      { name: "stop_ai_audition", args: { id: 1010 } },
    ]);
  });
});
