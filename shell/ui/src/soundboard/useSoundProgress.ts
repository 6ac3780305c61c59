// Progress polling of the playing sounds: while the store holds a sound, one
// round asks every sound's position at once, and the next round starts 150 ms
// after the whole round has answered.
import { useEffect, useSyncExternalStore } from "react";
import { shellCommands } from "../client/commands";
import { playingSounds, type PlayingSnapshot, type PlayingSoundsStore } from "../client/playingSounds";

export const PROGRESS_PAUSE_MS = 150;

interface DotAnswer {
  code?: unknown;
  startMs?: unknown;
  endMs?: unknown;
  posMs?: unknown;
}

const asNumber = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);

// A position answer as progress in percent and whether the sound has ended.
export function dotProgress(answer: unknown): { progress: number; finished: boolean } {
  const dot = (answer ?? {}) as DotAnswer;
  const start = asNumber(dot.startMs);
  const end = asNumber(dot.endMs);
  const pos = asNumber(dot.posMs);
  const range = end - start;
  const progress = range > 0 ? ((pos - start) / range) * 100 : 0;
  const finished = asNumber(dot.code) !== 0 || (range > 0 && pos >= end);
  return { progress, finished };
}

// The store's snapshot; polls while `active` and a sound is in the store.
export function useSoundProgress(store: PlayingSoundsStore = playingSounds, active = true): PlayingSnapshot {
  const snapshot = useSyncExternalStore(store.subscribe, store.snapshot);
  const plays = Array.from(snapshot, ([id, sound]) => `${sound.token}:${id}`).join("\n");

  useEffect(() => {
    if (!active || plays === "") return undefined;
    let ended = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const round = async () => {
      await Promise.all(
        Array.from(store.snapshot(), async ([id, sound]) => {
          try {
            const { progress, finished } = dotProgress(await shellCommands.soundboardGetDot(id));
            store.update(id, sound.token, progress, finished);
          } catch {
            // a failed query changes nothing
          }
        }),
      );
      if (!ended) timer = setTimeout(() => void round(), PROGRESS_PAUSE_MS);
    };
    void round();
    return () => {
      ended = true;
      if (timer !== null) clearTimeout(timer);
    };
  }, [plays, store, active]);

  return snapshot;
}
