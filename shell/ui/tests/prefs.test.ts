// The preferences by the storage table's rules, a storage that throws, and
// the usage events that reach the shell.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  readCurrentSoundboard,
  readDockSoundLoop,
  readHearSelf,
  readRecentSoundboards,
  readSoundboardGroupVolume,
  readVoiceKeybinds,
  STORAGE_KEYS,
  writeDockSoundLoop,
  writeHearSelf,
  writeSoundboardGroupVolume,
} from "../src/prefs/storage";
import { reportUsage, reportVoiceChange } from "../src/prefs/usage";
import { fireAiModeChanged, fireDockSoundboardChange, onAiModeChanged, onDockSoundboardChange } from "../src/prefs/pageEvents";
import { previewSounds } from "../src/client/preview";
import { installFakeBridge, type FakeBridgeControl } from "./support/fakeBridge";

beforeEach(() => localStorage.clear());
afterEach(() => {
  vi.restoreAllMocks();
  delete (window as { quillmereBridge?: unknown }).quillmereBridge;
});

describe("stored values", () => {
  it.each([
    // key, stored text (null: absent), reader, value
    [STORAGE_KEYS.hearSelf, null, readHearSelf, true],
    [STORAGE_KEYS.hearSelf, '{"enabled":"no"}', readHearSelf, true],
    [STORAGE_KEYS.hearSelf, "{}", readHearSelf, true],
    [STORAGE_KEYS.hearSelf, "{broken", readHearSelf, true],
    [STORAGE_KEYS.hearSelf, "false", readHearSelf, true],
    [STORAGE_KEYS.hearSelf, '{"enabled":false}', readHearSelf, false],
    [STORAGE_KEYS.soundboardGroupVolume, null, readSoundboardGroupVolume, 100],
    [STORAGE_KEYS.soundboardGroupVolume, "250", readSoundboardGroupVolume, 100],
    [STORAGE_KEYS.soundboardGroupVolume, "-3", readSoundboardGroupVolume, 0],
    [STORAGE_KEYS.soundboardGroupVolume, "abc", readSoundboardGroupVolume, 100],
    [STORAGE_KEYS.soundboardGroupVolume, "", readSoundboardGroupVolume, 0],
    [STORAGE_KEYS.soundboardGroupVolume, "42.5", readSoundboardGroupVolume, 42.5],
    [STORAGE_KEYS.dockSoundLoop, "TRUE", readDockSoundLoop, false],
    [STORAGE_KEYS.dockSoundLoop, "1", readDockSoundLoop, false],
    [STORAGE_KEYS.dockSoundLoop, "true", readDockSoundLoop, true],
    [STORAGE_KEYS.voiceKeybinds, "[1,2]", readVoiceKeybinds, {}],
    [STORAGE_KEYS.voiceKeybinds, '{"pim":"Ctrl+1","bad":3}', readVoiceKeybinds, { pim: "Ctrl+1" }],
    [STORAGE_KEYS.recentSoundboards, '[{"id":"a"},{"id":"a"},{"id":"b"},7,{"id":"c"},{"id":"d"}]', () => readRecentSoundboards().map((s) => s.id), ["a", "b", "c"]],
    [STORAGE_KEYS.currentSoundboard, '"text"', readCurrentSoundboard, null],
  ])("%s = %j", (key, stored, read, value) => {
    if (stored !== null) localStorage.setItem(key, stored);
    expect(read()).toEqual(value);
  });

  it("writes whole values that read back", () => {
    writeHearSelf(false);
    writeSoundboardGroupVolume(35);
    writeDockSoundLoop(true);
    expect(localStorage.getItem(STORAGE_KEYS.hearSelf)).toBe('{"enabled":false}');
    expect([readHearSelf(), readSoundboardGroupVolume(), readDockSoundLoop()]).toEqual([false, 35, true]);
  });

  it("with a storage that throws on every call, reads give the defaults and writes are skipped", () => {
    const fail = () => {
      throw new DOMException("denied", "SecurityError");
    };
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(fail);
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(fail);
    vi.spyOn(Storage.prototype, "removeItem").mockImplementation(fail);
    expect(() => {
      writeHearSelf(false);
      writeSoundboardGroupVolume(10);
      writeDockSoundLoop(true);
    }).not.toThrow();
    expect([readHearSelf(), readSoundboardGroupVolume(), readDockSoundLoop(), readRecentSoundboards(), readCurrentSoundboard(), readVoiceKeybinds()])
      .toEqual([true, 100, false, [], null, {}]);
  });
});

describe("usage events", () => {
  const sent = () =>
    (window as unknown as { __fakeBridge: FakeBridgeControl }).__fakeBridge.calls.map((c) => [c.name, c.args]);

  it.each([
    ["Click_Login", { e_source: "account_panel" }, true],
    ["LoginResult", { e_result: "cancel" }, true],
    ["Click_Voice_Change", { e_action: "apply" }, true],
    ["Click_Anything", { e_source: "x" }, false],
    ["click_login", {}, false],
  ])("%s", (name, params, forwarded) => {
    installFakeBridge();
    reportUsage(name, params);
    expect(sent()).toEqual(forwarded ? [["log_telemetry", { name, params }]] : []);
  });

  it("in a plain browser nothing is sent and nothing throws", () => {
    expect(() => reportUsage("Click_Login", { e_source: "account_panel" })).not.toThrow();
  });

  it("a failing log_telemetry is ignored", async () => {
    installFakeBridge({ commands: { log_telemetry: { error: "telemetry is off" } } });
    const unhandled = vi.fn();
    process.on("unhandledRejection", unhandled);
    reportUsage("Click_Login");
    await new Promise((resolve) => setTimeout(resolve, 10));
    process.off("unhandledRejection", unhandled);
    expect(unhandled).not.toHaveBeenCalled();
    expect(sent()).toEqual([["log_telemetry", { name: "Click_Login", params: {} }]]);
  });

  it.each([
    ["original", false],
    ["NONE", false],
    ["Original", false],
    ["", false],
    ["pim-deep", true],
  ])("a voice change of %j is reported: %s", (voiceId, reported) => {
    installFakeBridge();
    reportVoiceChange("apply", voiceId, "library");
    const calls = sent();
    expect(calls.length > 0).toBe(reported);
    if (reported) {
      const params = calls[0][1] as { params: Record<string, unknown> };
      expect(params.params).toMatchObject({ e_action: "apply", e_voice_mode: "realtime", e_voice_id: voiceId, e_source: "library" });
      expect(params.params.e_action_id).toMatch(/^[0-9a-f-]{36}$/);
    }
  });
});

describe("in-page events", () => {
  it("carry the recorded sound, or nothing, until the listener leaves", () => {
    const sounds: string[] = [];
    const modes = vi.fn();
    const offDock = onDockSoundboardChange((item) => sounds.push(item.id));
    const offMode = onAiModeChanged(modes);
    const seen = vi.fn();
    window.addEventListener("quillmere:dockSoundboardChange", seen);
    fireDockSoundboardChange(previewSounds[1]);
    fireAiModeChanged();
    offDock();
    offMode();
    fireDockSoundboardChange(previewSounds[2]);
    fireAiModeChanged();
    window.removeEventListener("quillmere:dockSoundboardChange", seen);
    expect(sounds).toEqual(["Atmosphere/Alert"]);
    expect(modes).toHaveBeenCalledTimes(1);
    expect((seen.mock.calls[0][0] as CustomEvent).detail).toEqual(previewSounds[1]);
  });
});
