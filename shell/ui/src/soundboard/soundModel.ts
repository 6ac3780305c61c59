// The Sounds tab's catalog rules: category keys and tabs, the visible sounds
// and their order, what a tile can do, and icon addresses.
import { convertFileSrc, hasCommandBridge } from "../client/bridge";
import type { SoundboardItem } from "../client/preview";
import { matchesSearch } from "../titlebar/search";
import { soundTexts } from "../texts";

export const RECOMMEND_TAB = "recommend";
const ALL_TAB = "all";

export interface SoundTab {
  id: string;
  label: string;
}

// The reply's sounds that have a text id and name.
export const soundsOf = (reply: unknown): SoundboardItem[] => {
  const sounds = (reply as { sounds?: unknown } | null)?.sounds;
  if (!Array.isArray(sounds)) return [];
  return sounds.filter((s): s is SoundboardItem => {
    const v = s as { id?: unknown; name?: unknown } | null;
    return typeof v === "object" && v !== null && typeof v.id === "string" && typeof v.name === "string";
  });
};

export const categoryKey = (sound: SoundboardItem): string => sound.categoryId || sound.category;
export const isLocal = (sound: SoundboardItem): boolean => sound.status === "local";
export const isDownloadable = (sound: SoundboardItem): boolean => Boolean(sound.downloadManifest && sound.downloadItemId);
export const isLocked = (sound: SoundboardItem): boolean => !isLocal(sound) && !isDownloadable(sound);

// "Recommend", then one tab per key in order of first appearance, labelled
// by the last sound with that key.
export function soundTabs(sounds: readonly SoundboardItem[]): SoundTab[] {
  const labels = new Map<string, string>();
  for (const sound of sounds) labels.set(categoryKey(sound), sound.category);
  return [{ id: RECOMMEND_TAB, label: soundTexts.recommend }, ...Array.from(labels, ([id, label]) => ({ id, label }))];
}

const byStatusThenName = (a: SoundboardItem, b: SoundboardItem): number => {
  if (a.status === b.status) return a.name.localeCompare(b.name);
  if (isLocal(a)) return -1;
  if (isLocal(b)) return 1;
  return 0;
};

// A search looks through every category; otherwise a category tab shows its own.
export function visibleSounds(sounds: readonly SoundboardItem[], search: string, tab: string): SoundboardItem[] {
  const blank = search.trim() === "";
  return sounds
    .filter((sound) => matchesSearch(search, [sound.name, sound.category]))
    .filter((sound) => !blank || tab === RECOMMEND_TAB || tab === ALL_TAB || categoryKey(sound) === tab)
    .sort(byStatusThenName);
}

const ADDRESS = /^(asset|blob|data|file|https?):/i;

// An address as it is, a local path through the asset protocol (in the
// shell), nothing for an empty text.
export function soundIconUrl(source: string | null | undefined): string | null {
  if (!source) return null;
  if (ADDRESS.test(source)) return source;
  return hasCommandBridge() ? convertFileSrc(source) : null;
}
