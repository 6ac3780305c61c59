// The page's store of playing sounds: which sound ids play, from which
// source, paused or not. Screens subscribe to it.
export interface PlayingSound {
  soundId: string;
  source: string;
  stopOthers: boolean;
  paused: boolean;
}

type Listener = (sounds: ReadonlyMap<string, PlayingSound>) => void;

function createPlayingSoundsStore() {
  let sounds = new Map<string, PlayingSound>();
  const listeners = new Set<Listener>();
  const publish = (next: Map<string, PlayingSound>) => {
    sounds = next;
    for (const listener of Array.from(listeners)) listener(sounds);
  };
  return {
    get: (): ReadonlyMap<string, PlayingSound> => sounds,
    subscribe(listener: Listener): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    play(soundId: string, source: string, stopOthers: boolean) {
      const next = stopOthers ? new Map<string, PlayingSound>() : new Map(sounds);
      next.set(soundId, { soundId, source, stopOthers, paused: false });
      publish(next);
    },
    pause(soundId: string, paused: boolean) {
      const current = sounds.get(soundId);
      if (!current) return;
      publish(new Map(sounds).set(soundId, { ...current, paused }));
    },
    stop(soundId: string) {
      if (!sounds.has(soundId)) return;
      const next = new Map(sounds);
      next.delete(soundId);
      publish(next);
    },
    stopAll() {
      if (sounds.size) publish(new Map());
    },
  };
}

export const playingSounds = createPlayingSoundsStore();
