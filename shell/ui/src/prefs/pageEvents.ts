// Window events between screens that share no state.
import type { SoundboardItem } from "../client/preview";

export const DOCK_SOUNDBOARD_CHANGE = "quillmere:dockSoundboardChange";
export const AI_MODE_CHANGED = "quillmere:ai-mode-changed";

export const fireDockSoundboardChange = (item: SoundboardItem) =>
  window.dispatchEvent(new CustomEvent<SoundboardItem>(DOCK_SOUNDBOARD_CHANGE, { detail: item }));
export const fireAiModeChanged = () => window.dispatchEvent(new Event(AI_MODE_CHANGED));

export function onDockSoundboardChange(callback: (item: SoundboardItem) => void): () => void {
  const listener = (event: Event) => callback((event as CustomEvent<SoundboardItem>).detail);
  window.addEventListener(DOCK_SOUNDBOARD_CHANGE, listener);
  return () => window.removeEventListener(DOCK_SOUNDBOARD_CHANGE, listener);
}
export function onAiModeChanged(callback: () => void): () => void {
  window.addEventListener(AI_MODE_CHANGED, callback);
  return () => window.removeEventListener(AI_MODE_CHANGED, callback);
}
