// The screen chunks' preload: on idle (at the latest after 2 s) or after
// 500 ms without idle callbacks; cancelled when the start screen returns.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createScreenLoader, schedulePreload, PRELOAD_FALLBACK_MS, PRELOAD_IDLE_TIMEOUT_MS } from "../src/screens";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function timerHost() {
  return {
    setTimeout: (cb: () => void, ms: number) => setTimeout(cb, ms) as unknown as number,
    clearTimeout: (h: number) => clearTimeout(h),
  };
}

// Idle callbacks that never become idle: only their time-out runs them.
function idleHost() {
  return {
    ...timerHost(),
    requestIdleCallback: vi.fn((cb: () => void, options?: { timeout: number }) =>
      setTimeout(cb, options?.timeout ?? 1e9) as unknown as number),
    cancelIdleCallback: vi.fn((h: number) => clearTimeout(h)),
  };
}

describe("schedulePreload", () => {
  it("runs after 500 ms where idle callbacks do not exist", () => {
    const preload = vi.fn();
    schedulePreload(preload, timerHost());
    vi.advanceTimersByTime(PRELOAD_FALLBACK_MS - 1);
    expect(preload).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(preload).toHaveBeenCalledTimes(1);
  });

  it("asks for an idle callback with a 2000 ms time-out", () => {
    const preload = vi.fn();
    const host = idleHost();
    schedulePreload(preload, host);
    expect(host.requestIdleCallback).toHaveBeenCalledWith(expect.any(Function), { timeout: PRELOAD_IDLE_TIMEOUT_MS });
    vi.advanceTimersByTime(PRELOAD_FALLBACK_MS);
    expect(preload).not.toHaveBeenCalled();
    vi.advanceTimersByTime(PRELOAD_IDLE_TIMEOUT_MS - PRELOAD_FALLBACK_MS);
    expect(preload).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["timer", timerHost],
    ["idle callback", idleHost],
  ])("is cancelled before it ran (%s)", (_name, make) => {
    const preload = vi.fn();
    const host = make();
    const cancel = schedulePreload(preload, host);
    vi.advanceTimersByTime(100);
    cancel();
    vi.advanceTimersByTime(10_000);
    expect(preload).not.toHaveBeenCalled();
  });

  it("a cancel after the run changes nothing", () => {
    const preload = vi.fn();
    const host = idleHost();
    const cancel = schedulePreload(preload, host);
    vi.advanceTimersByTime(PRELOAD_IDLE_TIMEOUT_MS);
    cancel();
    expect(host.cancelIdleCallback).not.toHaveBeenCalled();
    expect(preload).toHaveBeenCalledTimes(1);
  });
});

describe("createScreenLoader", () => {
  it("loads each chunk once and preloads all three together", async () => {
    const Panel = () => null;
    const loaders = {
      soundboard: vi.fn(() => Promise.resolve(Panel)),
      account: vi.fn(() => Promise.resolve(Panel)),
      settings: vi.fn(() => Promise.resolve(Panel)),
    };
    const { loadScreen, loadedScreen, preloadAll } = createScreenLoader(loaders);
    await loadScreen("soundboard");
    expect(loadedScreen("soundboard")).toBe(Panel);
    expect(loadedScreen("account")).toBeUndefined();
    await preloadAll();
    expect(loadedScreen("account")).toBe(Panel);
    await loadScreen("soundboard");
    expect(loaders.soundboard).toHaveBeenCalledTimes(1);
    expect(loaders.account).toHaveBeenCalledTimes(1);
    expect(loaders.settings).toHaveBeenCalledTimes(1);
  });

  it("writes a failed preload to the console and tries again later", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const Panel = () => null;
    let fail = true;
    const loaders = {
      soundboard: vi.fn(() => (fail ? Promise.reject(new Error("gone")) : Promise.resolve(Panel))),
      account: vi.fn(() => Promise.resolve(Panel)),
      settings: vi.fn(() => Promise.resolve(Panel)),
    };
    const { loadScreen, preloadAll } = createScreenLoader(loaders);
    await preloadAll();
    expect(error).toHaveBeenCalledWith("Screen preload failed", expect.any(Error));
    fail = false;
    await expect(loadScreen("soundboard")).resolves.toBe(Panel);
    expect(loaders.soundboard).toHaveBeenCalledTimes(2);
    error.mockRestore();
  });
});
