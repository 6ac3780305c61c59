// The page's preferences in local storage. Every read and write is guarded:
// a storage that throws reads as the default and skips the write.
import type { SoundboardItem } from "../client/preview";

export const STORAGE_KEYS = {
  hearSelf: "quillmere.hearSelf",
  soundboardGroupVolume: "quillmere.soundboardGroupVolume",
  dockSoundLoop: "quillmere.dockSoundLoop",
  currentSoundboard: "quillmere.currentSoundboard",
  recentSoundboards: "quillmere.recentSoundboards",
  voiceKeybinds: "quillmere.voiceKeybinds",
  installationId: "quillmere.feedback.installation-id",
  favoriteVoices: "quillmere.favoriteVoices",
} as const;

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function readText(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeText(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // skipped
  }
}

export function removeKey(key: string): void {
  try {
    storage()?.removeItem(key);
  } catch {
    // skipped
  }
}

function readJson(key: string): unknown {
  const text = readText(key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

const isPlainObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

export function readHearSelf(): boolean {
  const value = readJson(STORAGE_KEYS.hearSelf);
  return !(isPlainObject(value) && value.enabled === false);
}
export const writeHearSelf = (enabled: boolean) => writeText(STORAGE_KEYS.hearSelf, JSON.stringify({ enabled }));

export function readSoundboardGroupVolume(): number {
  const text = readText(STORAGE_KEYS.soundboardGroupVolume);
  if (text === null) return 100;
  const value = Number(text);
  if (!Number.isFinite(value)) return 100;
  return Math.min(100, Math.max(0, value));
}
export const writeSoundboardGroupVolume = (volume: number) => writeText(STORAGE_KEYS.soundboardGroupVolume, String(volume));

export const readDockSoundLoop = (): boolean => readText(STORAGE_KEYS.dockSoundLoop) === "true";
export const writeDockSoundLoop = (on: boolean) => writeText(STORAGE_KEYS.dockSoundLoop, on ? "true" : "false");

export function readCurrentSoundboard(): SoundboardItem | null {
  const value = readJson(STORAGE_KEYS.currentSoundboard);
  return isPlainObject(value) && typeof value.id === "string" ? (value as unknown as SoundboardItem) : null;
}

export function readRecentSoundboards(): SoundboardItem[] {
  const value = readJson(STORAGE_KEYS.recentSoundboards);
  if (!Array.isArray(value)) return [];
  const seen = new Set<string>();
  const out: SoundboardItem[] = [];
  for (const item of value) {
    if (!isPlainObject(item) || typeof item.id !== "string" || seen.has(item.id)) continue;
    seen.add(item.id);
    out.push(item as unknown as SoundboardItem);
    if (out.length === 3) break;
  }
  return out;
}

// The dock's sounds: the current one, then the recent list; only entries
// with a text id and name, each id once, at most 3.
export function readDockSounds(): SoundboardItem[] {
  const current = readJson(STORAGE_KEYS.currentSoundboard);
  const recent = readJson(STORAGE_KEYS.recentSoundboards);
  const seen = new Set<string>();
  const out: SoundboardItem[] = [];
  for (const item of [current, ...(Array.isArray(recent) ? recent : [])]) {
    if (!isPlainObject(item) || typeof item.id !== "string" || typeof item.name !== "string" || seen.has(item.id)) continue;
    seen.add(item.id);
    out.push(item as unknown as SoundboardItem);
    if (out.length === 3) break;
  }
  return out;
}
export function writeDockSounds(current: SoundboardItem, recent: SoundboardItem[]): void {
  writeText(STORAGE_KEYS.currentSoundboard, JSON.stringify(current));
  writeText(STORAGE_KEYS.recentSoundboards, JSON.stringify(recent));
}

export function readVoiceKeybinds(): Record<string, string> {
  const value = readJson(STORAGE_KEYS.voiceKeybinds);
  if (!isPlainObject(value)) return {};
  return Object.fromEntries(Object.entries(value).filter(([, v]) => typeof v === "string")) as Record<string, string>;
}
export const writeVoiceKeybinds = (binds: Record<string, string>) =>
  writeText(STORAGE_KEYS.voiceKeybinds, JSON.stringify(binds));

export function readInstallationId(): string {
  const stored = readText(STORAGE_KEYS.installationId);
  if (stored) return stored;
  const id = crypto.randomUUID();
  writeText(STORAGE_KEYS.installationId, id);
  return id;
}

// Older builds kept favourite voices on the page; they live in the account now.
export const forgetFavoriteVoices = () => removeKey(STORAGE_KEYS.favoriteVoices);
