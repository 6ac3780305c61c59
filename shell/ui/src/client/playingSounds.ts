// The page's store of playing sounds: sound id -> token, source, state and
// progress. Every change replaces the map and notifies every subscriber; a
// progress update counts only with the token of the entry's own start.
export type SoundSource = "library" | "dock";
export type SoundState = "playing" | "paused";

export interface PlayingSound {
  token: number;
  source: SoundSource;
  state: SoundState;
  progress: number;
}

export type PlayingSnapshot = ReadonlyMap<string, PlayingSound>;
type Listener = (sounds: PlayingSnapshot) => void;

export function createPlayingSoundsStore() {
  let sounds: PlayingSnapshot = new Map();
  let nextToken = 0;
  const listeners = new Set<Listener>();
  const publish = (next: Map<string, PlayingSound>) => {
    sounds = next;
    for (const listener of Array.from(listeners)) listener(sounds);
  };
  return {
    snapshot: (): PlayingSnapshot => sounds,
    subscribe(listener: Listener): () => void {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    start(soundId: string, stopOthers: boolean, source: SoundSource = "library") {
      const next = stopOthers ? new Map<string, PlayingSound>() : new Map(sounds);
      next.set(soundId, { token: nextToken++, source, state: "playing", progress: 0 });
      publish(next);
    },
    // Without an id every sound.
    stop(soundId?: string) {
      if (soundId === undefined) {
        if (sounds.size) publish(new Map());
        return;
      }
      if (!sounds.has(soundId)) return;
      const next = new Map(sounds);
      next.delete(soundId);
      publish(next);
    },
    pause(soundId: string, paused: boolean) {
      const current = sounds.get(soundId);
      if (!current) return;
      publish(new Map(sounds).set(soundId, { ...current, state: paused ? "paused" : "playing" }));
    },
    update(soundId: string, token: number, progress: number, finished: boolean) {
      const current = sounds.get(soundId);
      if (!current || current.token !== token) return;
      if (finished) {
        const next = new Map(sounds);
        next.delete(soundId);
        publish(next);
        return;
      }
      const clamped = Math.min(100, Math.max(0, progress));
      if (clamped !== current.progress) publish(new Map(sounds).set(soundId, { ...current, progress: clamped }));
    },
  };
}

export type PlayingSoundsStore = ReturnType<typeof createPlayingSoundsStore>;

export const playingSounds: PlayingSoundsStore = createPlayingSoundsStore();
