// The Sound Effects volume: the engine's volume of the whole soundboard
// group, kept in local storage and sent to the shell on every change.
import { useSyncExternalStore } from "react";
import { shellCommands } from "../client/commands";
import { fireAndForget } from "../engine/log";
import { readSoundboardGroupVolume, writeSoundboardGroupVolume } from "../prefs/storage";

let volume: number | null = null;
const listeners = new Set<() => void>();

// The current value; the stored one until the first change.
export function soundEffectsVolume(): number {
  if (volume === null) volume = readSoundboardGroupVolume();
  return volume;
}

export function setSoundEffectsVolume(value: number): void {
  const next = Math.min(100, Math.max(0, value));
  volume = next;
  writeSoundboardGroupVolume(next);
  for (const listener of Array.from(listeners)) listener();
  fireAndForget(() => shellCommands.soundboardGroupVolume(next));
}

const subscribe = (listener: () => void) => {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
};

export function useSoundEffectsVolume(): { volume: number | null; setVolume: (value: number) => void } {
  const current = useSyncExternalStore(subscribe, soundEffectsVolume);
  return { volume: current, setVolume: setSoundEffectsVolume };
}
