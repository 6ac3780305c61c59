// The three screens that live in chunks of their own: loaded on first use,
// and all preloaded together once the main interface is up.
import type { ComponentType } from "react";

export type ChunkTab = "soundboard" | "account" | "settings";
export const CHUNK_TABS: readonly ChunkTab[] = ["soundboard", "account", "settings"];

type Loaders = Record<ChunkTab, () => Promise<ComponentType>>;

const chunkLoaders: Loaders = {
  soundboard: () => import("./screens/SoundboardPanel").then((m) => m.SoundboardPanel),
  account: () => import("./screens/AccountPanel").then((m) => m.AccountPanel),
  settings: () => import("./screens/SettingsPanel").then((m) => m.SettingsPanel),
};

export function createScreenLoader(loaders: Loaders) {
  const loading = new Map<ChunkTab, Promise<ComponentType>>();
  const loaded = new Map<ChunkTab, ComponentType>();
  const loadScreen = (tab: ChunkTab): Promise<ComponentType> => {
    let pending = loading.get(tab);
    if (!pending) {
      pending = loaders[tab]();
      pending.then(
        (component) => loaded.set(tab, component),
        // A failed load may be tried again.
        () => loading.delete(tab),
      );
      loading.set(tab, pending);
    }
    return pending;
  };
  // The screen's component once its chunk has loaded: rendered at once,
  // without a round through the loading placeholder.
  const loadedScreen = (tab: ChunkTab): ComponentType | undefined => loaded.get(tab);
  const preloadAll = (): Promise<void> =>
    Promise.all(CHUNK_TABS.map(loadScreen)).then(
      () => undefined,
      (error: unknown) => console.error("Screen preload failed", error),
    );
  return { loadScreen, loadedScreen, preloadAll };
}

export const { loadScreen, loadedScreen, preloadAll } = createScreenLoader(chunkLoaders);

export const PRELOAD_IDLE_TIMEOUT_MS = 2000;
export const PRELOAD_FALLBACK_MS = 500;

interface IdleHost {
  requestIdleCallback?: (callback: () => void, options?: { timeout: number }) => number;
  cancelIdleCallback?: (handle: number) => void;
  setTimeout: (callback: () => void, ms: number) => number;
  clearTimeout: (handle: number) => void;
}

// Runs `preload` when the browser engine is next idle (at the latest after
// 2 s), or after 500 ms where idle callbacks do not exist. The returned
// function cancels a preload that has not run yet.
export function schedulePreload(preload: () => unknown, host: IdleHost = window as unknown as IdleHost): () => void {
  let done = false;
  const run = () => {
    done = true;
    preload();
  };
  if (typeof host.requestIdleCallback === "function" && typeof host.cancelIdleCallback === "function") {
    const handle = host.requestIdleCallback(run, { timeout: PRELOAD_IDLE_TIMEOUT_MS });
    return () => {
      if (!done) host.cancelIdleCallback!(handle);
    };
  }
  const handle = host.setTimeout(run, PRELOAD_FALLBACK_MS);
  return () => {
    if (!done) host.clearTimeout(handle);
  };
}
