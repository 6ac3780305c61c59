// The dock's sounds: the three most recent ones (kept in local storage and
// announced by a window event), the dock's Loop switch and its play.
import { useCallback, useEffect, useState } from "react";
import { shellCommands } from "../client/commands";
import { playingSounds } from "../client/playingSounds";
import type { SoundboardItem } from "../client/preview";
import { checkEngineResult } from "../engine/engineCode";
import { failureMessage, fireAndForget } from "../engine/log";
import type { ShowMessage } from "../engine/toast";
import { fireDockSoundboardChange, onDockSoundboardChange } from "../prefs/pageEvents";
import { readDockSoundLoop, readDockSounds, writeDockSoundLoop, writeDockSounds } from "../prefs/storage";
import { soundTexts } from "../texts";
import { setSoundEffectsVolume, useSoundEffectsVolume } from "./soundEffectsVolume";

export const RECENT_SOUNDS = 3;

// The sound first, then the stored sounds without it.
export function recentSoundsWith(sound: SoundboardItem | null): SoundboardItem[] {
  const stored = readDockSounds();
  if (!sound) return stored;
  return [sound, ...stored.filter((s) => s.id !== sound.id)].slice(0, RECENT_SOUNDS);
}

export function recordDockSound(sound: SoundboardItem): void {
  writeDockSounds(sound, recentSoundsWith(sound));
  fireDockSoundboardChange(sound);
}

export function useDockSounds(showMessage: ShowMessage) {
  const [recentSounds, setRecentSounds] = useState<SoundboardItem[]>(readDockSounds);
  const [dockSoundLoop, setDockSoundLoop] = useState(readDockSoundLoop);
  const { volume } = useSoundEffectsVolume();

  useEffect(() => onDockSoundboardChange((sound) => setRecentSounds(recentSoundsWith(sound ?? null))), []);

  const toggleDockSoundLoop = useCallback(() => {
    const next = !dockSoundLoop;
    setDockSoundLoop(next);
    writeDockSoundLoop(next);
    for (const [id, sound] of playingSounds.snapshot()) {
      if (sound.source === "dock") fireAndForget(() => shellCommands.soundboardLoop(id, next));
    }
  }, [dockSoundLoop]);

  const handleDockSoundboardPlay = useCallback(
    async (sound: SoundboardItem) => {
      try {
        const reply = await shellCommands.soundboardPlay(sound.id, 100, dockSoundLoop, true, false, "dock");
        checkEngineResult(reply, soundTexts.soundboardLabel);
      } catch (error) {
        showMessage(failureMessage(error), "error");
      }
    },
    [dockSoundLoop, showMessage],
  );

  return {
    recentSounds,
    dockSoundLoop,
    toggleDockSoundLoop,
    handleDockSoundboardPlay,
    soundboardVolume: volume,
    setSoundboardVolume: setSoundEffectsVolume,
  };
}
