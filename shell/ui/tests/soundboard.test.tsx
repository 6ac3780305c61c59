// The playing-sounds store and its progress polling, the dock's stored
// sounds and recent list, and the Sounds tab's catalog rules.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createPlayingSoundsStore, type PlayingSoundsStore } from "../src/client/playingSounds";
import type { SoundboardItem } from "../src/client/preview";
import { recordDockSound, useDockSounds } from "../src/soundboard/dockSounds";
import { soundIconUrl, soundsOf, soundTabs, visibleSounds } from "../src/soundboard/soundModel";
import { dotProgress, PROGRESS_PAUSE_MS, useSoundProgress } from "../src/soundboard/useSoundProgress";
import { readDockSounds, STORAGE_KEYS } from "../src/prefs/storage";
import { setSoundEffectsVolume, soundEffectsVolume } from "../src/soundboard/soundEffectsVolume";
import { installFakeBridge, type FakeBridgeControl } from "./support/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const control = () => (window as unknown as { __fakeBridge: FakeBridgeControl }).__fakeBridge;
const sound = (id: string, name = id, extra: Partial<SoundboardItem> = {}): SoundboardItem => ({
  id,
  key: id,
  name,
  category: "Game",
  categoryId: null,
  durationMs: 1000,
  status: "local",
  source: "",
  iconSource: null,
  categoryIconSource: null,
  downloadManifest: null,
  downloadItemId: null,
  iconDownloadItemId: null,
  ...extra,
});

function mount(render: () => JSX.Element) {
  const container = document.createElement("div");
  const root = createRoot(container);
  act(() => root.render(render()));
  return { container, unmount: () => act(() => root.unmount()) };
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  delete (window as { quillmereBridge?: unknown }).quillmereBridge;
  vi.useRealTimers();
});

describe("position answers", () => {
  it.each([
    // startMs, endMs, posMs, code, progress, finished
    [1000, 3000, 2000, 0, 50, false],
    [1000, 3000, 3000, 0, 100, true],
    [1000, 1000, 1000, 0, 0, false],
    [1000, 1000, 1000, 7, 0, true],
    [0, 4000, 1000, 3, 25, true],
  ])("start %i, end %i, position %i, code %i", (startMs, endMs, posMs, code, progress, finished) => {
    expect(dotProgress({ code, startMs, endMs, posMs })).toEqual({ progress, finished });
  });
});

describe("the store of playing sounds", () => {
  it("a position answer for an earlier play of the same sound changes nothing", () => {
    const store = createPlayingSoundsStore();
    store.start("a", true);
    const first = store.snapshot().get("a")!.token;
    store.start("a", true, "dock");
    const second = store.snapshot().get("a")!.token;
    expect(second).toBeGreaterThan(first);
    store.update("a", first, 70, false);
    store.update("a", first, 0, true);
    expect(store.snapshot().get("a")).toEqual({ token: second, source: "dock", state: "playing", progress: 0 });
    store.update("a", second, 140, false);
    expect(store.snapshot().get("a")?.progress).toBe(100);
    store.update("a", second, 0, true);
    expect(store.snapshot().size).toBe(0);
  });
});

describe("progress polling", () => {
  function Probe({ store }: { store: PlayingSoundsStore }) {
    const sounds = useSoundProgress(store);
    return <p>{Array.from(sounds, ([id, s]) => `${id}=${s.progress}`).join(" ")}</p>;
  }

  it("asks for every sound at once and starts the next round 150 ms after the last answer", async () => {
    vi.useFakeTimers();
    installFakeBridge({
      commands: {
        soundboard_get_dot: [
          { value: { code: 0, startMs: 0, endMs: 1000, posMs: 250 }, delayMs: 40 },
          { value: { code: 0, startMs: 0, endMs: 1000, posMs: 500 }, delayMs: 90 },
          { value: { code: 0, startMs: 0, endMs: 1000, posMs: 1000 } },
        ],
      },
    });
    const store = createPlayingSoundsStore();
    store.start("a", false);
    store.start("b", false);
    const view = mount(() => <Probe store={store} />);
    const asked = () => control().calls.filter((c) => c.name === "soundboard_get_dot").map((c) => [c.args.soundId, c.at]);
    const t0 = Date.now();
    expect(asked()).toEqual([["a", t0], ["b", t0]]);
    await act(async () => void (await vi.advanceTimersByTimeAsync(90)));
    expect(view.container.textContent).toBe("a=25 b=50");
    await act(async () => void (await vi.advanceTimersByTimeAsync(PROGRESS_PAUSE_MS - 1)));
    expect(asked()).toHaveLength(2);
    await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
    expect(asked().slice(2)).toEqual([["a", t0 + 90 + PROGRESS_PAUSE_MS], ["b", t0 + 90 + PROGRESS_PAUSE_MS]]);
    // Both ended: the polling stops.
    await act(async () => void (await vi.advanceTimersByTimeAsync(1000)));
    expect(view.container.textContent).toBe("");
    expect(asked()).toHaveLength(4);
    view.unmount();
  });
});

describe("the dock's sounds", () => {
  it.each([
    [
      "an entry without a name and a repeated id",
      { id: "a", name: "A" },
      [{ id: "b" }, { id: "a", name: "A again" }, { id: "c", name: "C" }, { id: 4, name: "D" }, { id: "e", name: "E" }, { id: "f", name: "F" }],
      ["A", "C", "E"],
    ],
    ["a recent list that is no array", { id: "a", name: "A" }, { id: "b", name: "B" }, ["A"]],
    ["a current sound without a name", { id: "a" }, [{ id: "b", name: "B" }], ["B"]],
  ])("%s is cleaned on read", (_name, current, recent, names) => {
    localStorage.setItem(STORAGE_KEYS.currentSoundboard, JSON.stringify(current));
    localStorage.setItem(STORAGE_KEYS.recentSoundboards, JSON.stringify(recent));
    expect(readDockSounds().map((s) => s.name)).toEqual(names);
  });

  it("choosing a recent sound puts it first; a new one pushes the oldest out", () => {
    const [a, b, c, d] = ["A", "B", "C", "D"].map((n) => sound(n));
    localStorage.setItem(STORAGE_KEYS.currentSoundboard, JSON.stringify(a));
    localStorage.setItem(STORAGE_KEYS.recentSoundboards, JSON.stringify([a, b, c]));
    function Recents() {
      const dock = useDockSounds(() => {});
      return <p>{dock.recentSounds.map((s) => s.name).join(",")}</p>;
    }
    const view = mount(() => <Recents />);
    expect(view.container.textContent).toBe("A,B,C");
    act(() => recordDockSound(c));
    expect(view.container.textContent).toBe("C,A,B");
    act(() => recordDockSound(d));
    expect(view.container.textContent).toBe("D,C,A");
    expect(JSON.parse(localStorage.getItem(STORAGE_KEYS.currentSoundboard)!).id).toBe("D");
    expect(readDockSounds().map((s) => s.id)).toEqual(["D", "C", "A"]);
    view.unmount();
  });

  it("with a storage that refuses writes the recorded sound still reaches the dock", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    const seen: string[] = [];
    const listener = (event: Event) => seen.push((event as CustomEvent<SoundboardItem>).detail.id);
    window.addEventListener("quillmere:dockSoundboardChange", listener);
    expect(() => recordDockSound(sound("x"))).not.toThrow();
    window.removeEventListener("quillmere:dockSoundboardChange", listener);
    vi.restoreAllMocks();
    expect(seen).toEqual(["x"]);
  });
});

describe("the Sound Effects volume", () => {
  it.each([
    [35, 35],
    [140, 100],
    [-2, 0],
  ])("%i is stored as text and sent to the shell as %i", (value, volume) => {
    installFakeBridge();
    setSoundEffectsVolume(value);
    expect([soundEffectsVolume(), localStorage.getItem(STORAGE_KEYS.soundboardGroupVolume)]).toEqual([volume, String(volume)]);
    expect(control().calls.filter((c) => c.name === "soundboard_group_volume").map((c) => c.args)).toEqual([{ volume }]);
  });
});

describe("the catalog's rules", () => {
  it("one tab per category key, labelled by its last sound, and visible sounds in status then name order", () => {
    const sounds = [
      sound("1", "Zap", { category: "Fun", categoryId: "fun" }),
      sound("2", "Boing", { category: "Funny", categoryId: "fun", status: "missing" }),
      sound("3", "Airhorn", { category: "Atmosphere" }),
      sound("4", "Applause", { category: "Funny", categoryId: "fun" }),
    ];
    expect(soundTabs(sounds)).toEqual([
      { id: "recommend", label: "Recommend" },
      { id: "fun", label: "Funny" },
      { id: "Atmosphere", label: "Atmosphere" },
    ]);
    const names = (search: string, tab: string) => visibleSounds(sounds, search, tab).map((s) => s.name);
    expect(names("", "recommend")).toEqual(["Airhorn", "Applause", "Zap", "Boing"]);
    expect(names("", "fun")).toEqual(["Applause", "Zap", "Boing"]);
    expect(names("air", "fun")).toEqual(["Airhorn"]);
    expect(names("atmos", "fun")).toEqual(["Airhorn"]);
  });

  it.each([
    ["", null],
    ["https://cdn.example.com/a.png", "https://cdn.example.com/a.png"],
    ["DATA:image/png;base64,AA", "DATA:image/png;base64,AA"],
    ["asset://localhost/x.png", "asset://localhost/x.png"],
    ["/opt/library/icon/horn.png", "quillmere-asset://localhost/opt/library/icon/horn.png"],
  ])("icon source %j", (source, url) => {
    installFakeBridge();
    expect(soundIconUrl(source)).toBe(url);
  });

  it("catalog entries without a text id and name are left out", () => {
    const sounds = soundsOf({ sounds: [null, 7, { id: "x" }, { id: 3, name: "N" }, sound("b", "Bee"), sound("a", "Ant")] });
    expect(visibleSounds(sounds, "", "recommend").map((s) => s.id)).toEqual(["a", "b"]);
    expect(soundTabs(sounds).map((t) => t.id)).toEqual(["recommend", "Game"]);
  });

  it("a local icon path gives no image in a plain browser", () => {
    expect(soundIconUrl("/opt/library/icon/horn.png")).toBeNull();
  });
});
