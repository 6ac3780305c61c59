// The command client: the wrappers against the shell's own table, the
// browser preview's answers and soundboard, the store of playing sounds,
// and events without a bridge.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { existsSync, readFileSync } from "node:fs";
import { camelName, invokeCommand, shellCommands } from "../src/client/commands";
import { createChannel, facility, windowFacility } from "../src/client/bridge";
import { shellEvents } from "../src/client/events";
import { playingSounds } from "../src/client/playingSounds";
import { installFakeBridge, type FakeBridgeControl } from "./support/fakeBridge";

const control = () => (window as unknown as { __fakeBridge: FakeBridgeControl }).__fakeBridge;

afterEach(() => {
  delete (window as { quillmereBridge?: unknown }).quillmereBridge;
  playingSounds.stop();
  vi.useRealTimers();
});

const tableFile = process.env.QM_COMMAND_TABLE_JSON ?? "";
const NEVER_WRAPPED = ["set_original_voice", "set_female_voice", "soundboard_range", "soundboard_mute_micphone", "soundboard_stop_others"];

describe.skipIf(!existsSync(tableFile))("the wrappers and the shell's command table", () => {
  const table = existsSync(tableFile)
    ? (JSON.parse(readFileSync(tableFile, "utf8")) as { name: string; args: { key: string }[] }[])
    : [];

  it("one wrapper per command less the five, each sending exactly the table's keys in order", async () => {
    installFakeBridge();
    const expected = table.filter((row) => !NEVER_WRAPPED.includes(row.name));
    const wrappers = shellCommands as unknown as Record<string, (...args: unknown[]) => Promise<unknown>>;
    expect(Object.keys(wrappers).sort()).toEqual(expected.map((row) => camelName(row.name)).sort());
    for (const row of expected) {
      const values = row.args.map((_arg, i) => `v${i}`);
      await wrappers[camelName(row.name)](...values);
    }
    const sent = control().calls.map((c) => [c.name, Object.entries(c.args)]);
    expect(sent).toEqual(expected.map((row) => [row.name, row.args.map((arg, i) => [arg.key, `v${i}`])]));
  });
});

describe("invokeCommand inside the shell", () => {
  it("passes the bridge's answer and failure unchanged", async () => {
    installFakeBridge({ commands: { get_speakers: { error: "GetSpeakers2 RPC failed: unavailable" }, list_local_scenes: { value: [1, 2] } } });
    await expect(invokeCommand("get_speakers")).rejects.toBe("GetSpeakers2 RPC failed: unavailable");
    await expect(invokeCommand("list_local_scenes")).resolves.toEqual([1, 2]);
    expect(control().calls.map((c) => c.args)).toEqual([{}, {}]);
  });
});

describe("browser preview", () => {
  beforeEach(() => vi.useFakeTimers({ now: new Date("2026-03-02T10:00:00Z") }));

  it("answers the account commands and fails the rest", async () => {
    await expect(shellCommands.authBootstrap()).resolves.toEqual({ signedIn: false, user: null, accessExpiresAt: null });
    await expect(shellCommands.authStartBrowserLogin("account")).rejects.toThrow(
      "Please sign in from the Quillmere desktop app. Desktop authorization is unavailable in this browser preview.",
    );
    await expect(shellCommands.getMicphones()).rejects.toBeDefined();
  });

  it("lists the six demo sounds", async () => {
    const list = (await shellCommands.listLocalSoundboard()) as { totalSounds: number; sounds: Record<string, unknown>[] };
    expect(list.sounds.map((s) => [s.id, s.key, s.durationMs])).toEqual([
      ["Atmosphere/Airhorn", "airhorn", 2900],
      ["Atmosphere/Alert", "alert", 10056],
      ["Atmosphere/Applause", "applause", 1776],
      ["Funny/Fart 1", "fart-1", 14733],
      ["Game/Success", "success", 1704],
      ["Meme/Discord Join", "discord-join", 1019],
    ]);
    expect(list.sounds[5]).toMatchObject({ source: "sound/soundboard/Meme/Discord Join.mp3", status: "local", categoryId: null });
  });

  const dot = async (id: string) => (await shellCommands.soundboardGetDot(id)) as { code: number; posMs: number; endMs: number };

  it.each([
    ["looping", true, 12_000, 1944],
    ["not looping", false, 12_000, 10056],
    ["looping, early", true, 3_000, 3000],
  ])("the dot of Alert %s", async (_name, loop, after, posMs) => {
    await shellCommands.soundboardPlay("Atmosphere/Alert", 80, loop, false, false);
    vi.advanceTimersByTime(after);
    expect(await dot("Atmosphere/Alert")).toMatchObject({ code: 0, posMs, endMs: 10056 });
    await shellCommands.soundboardStop("Atmosphere/Alert");
    expect(await dot("Atmosphere/Alert")).toMatchObject({ code: 1, posMs: 0 });
  });

  it("pausing holds the position and seeking moves it", async () => {
    await shellCommands.soundboardPlay("Funny/Fart 1", 100, false, false, false);
    vi.advanceTimersByTime(2000);
    await shellCommands.soundboardPause("Funny/Fart 1", true);
    vi.advanceTimersByTime(5000);
    expect((await dot("Funny/Fart 1")).posMs).toBe(2000);
    await shellCommands.soundboardPause("Funny/Fart 1", false);
    vi.advanceTimersByTime(1000);
    expect((await dot("Funny/Fart 1")).posMs).toBe(3000);
    await shellCommands.soundboardSeek("Funny/Fart 1", 10_000);
    vi.advanceTimersByTime(500);
    expect((await dot("Funny/Fart 1")).posMs).toBe(10_500);
  });

  it("a play with stop-others ends every other sound, in the preview and in the store", async () => {
    await shellCommands.soundboardPlay("Atmosphere/Airhorn", 100, true, false, false);
    await shellCommands.soundboardPlay("Game/Success", 100, true, false, false, "dock");
    await shellCommands.soundboardPlay("Meme/Discord Join", 100, true, true, false);
    expect((await dot("Atmosphere/Airhorn")).code).toBe(1);
    expect((await dot("Game/Success")).code).toBe(1);
    expect((await dot("Meme/Discord Join")).code).toBe(0);
    expect([...playingSounds.snapshot()].map(([id, s]) => [id, s.source, s.state, s.progress])).toEqual([
      ["Meme/Discord Join", "library", "playing", 0],
    ]);
  });

  it("events resolve to an unsubscribe function that does nothing", async () => {
    const callback = vi.fn();
    const off = await shellEvents.onEngineStatus(callback);
    expect(() => off()).not.toThrow();
    expect(callback).not.toHaveBeenCalled();
  });
});

describe("the store of playing sounds inside the shell", () => {
  it.each([
    ["a zero code records the play", { endpoint: "e", code: 0 }, [["Game/Success", "dock"]]],
    ["a non-zero code leaves the store", { endpoint: "e", code: 3 }, []],
  ])("%s", async (_name, reply, stored) => {
    installFakeBridge({ commands: { soundboard_play: { value: reply } } });
    await expect(shellCommands.soundboardPlay("Game/Success", 90, false, false, false, "dock")).resolves.toEqual(reply);
    expect([...playingSounds.snapshot()].map(([id, s]) => [id, s.source])).toEqual(stored);
    expect(control().calls[0].args).toEqual({ soundId: "Game/Success", volume: 90, loopEnabled: false, stopOthers: false, muteMicphone: false });
  });

  it("pause, stop and stop-all change the store only on a zero code", async () => {
    installFakeBridge();
    await shellCommands.soundboardPlay("a", 1, false, false, false);
    await shellCommands.soundboardPlay("b", 1, false, false, false);
    await shellCommands.soundboardPause("a", true);
    expect(playingSounds.snapshot().get("a")?.state).toBe("paused");
    control().script("soundboard_stop", { value: { code: 2 } });
    await shellCommands.soundboardStop("b");
    expect([...playingSounds.snapshot().keys()]).toEqual(["a", "b"]);
    control().script("soundboard_stop", { value: { code: 0 } });
    await shellCommands.soundboardStop("b");
    expect([...playingSounds.snapshot().keys()]).toEqual(["a"]);
    await shellCommands.soundboardStopAll();
    expect([...playingSounds.snapshot().keys()]).toEqual([]);
  });

  it("events reach the subscriber until it unsubscribes", async () => {
    installFakeBridge();
    const seen: unknown[] = [];
    const off = await shellEvents.onEngineStatus((status) => seen.push(status.state));
    control().emit("engine-status", { state: "crashed", message: "gone", attempt: 0 });
    off();
    control().emit("engine-status", { state: "recovered" });
    expect(seen).toEqual(["crashed"]);
  });
});

describe("channels and facilities", () => {
  it("a channel travels as its marker and delivers the shell's messages in order", async () => {
    installFakeBridge({ facilities: { "window.isMaximized": { value: true }, "opener.openUrl": { error: "opener.openUrl not allowed" } } });
    const sizes: unknown[] = [];
    await windowFacility.onResized((size) => sizes.push(size));
    const levels: unknown[] = [];
    const channel = createChannel((message) => levels.push(message));
    await shellCommands.subscribeDeviceLevels("t1", channel);
    const [resize, subscribe] = control().calls;
    expect(resize).toMatchObject({ kind: "facility", name: "window.onResized", args: { channel: "qm-channel:1" } });
    expect(subscribe.args).toEqual({ token: "t1", channel: "qm-channel:2" });
    control().send(2, { mic: 0.5, speaker: null });
    control().send(1, { width: 800, height: 600 });
    control().send(2, { mic: 0.25, speaker: 0.75 });
    expect(levels).toEqual([{ mic: 0.5, speaker: null }, { mic: 0.25, speaker: 0.75 }]);
    expect(sizes).toEqual([{ width: 800, height: 600 }]);
    await expect(windowFacility.isMaximized()).resolves.toBe(true);
    await expect(facility("opener.openUrl", { url: "http://127.0.0.1/" })).rejects.toBe("opener.openUrl not allowed");
  });

  it("without a bridge a facility fails and sends nothing", async () => {
    await expect(windowFacility.close()).rejects.toThrow("No shell bridge for window.close");
  });
});
