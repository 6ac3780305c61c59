// The voice list: records, merge and sort, fallback lists, featured rows,
// download progress, search, preview ids and the hardware line.
import { voiceArt } from "./art";
import { matchesSearch } from "../titlebar/search";

export interface VoiceItem {
  id: string;
  name: string;
  displayName: string;
  category: string;
  isAi: boolean;
  iconUrl: string;
  iconOnlineUrl?: string;
  status: string;
  hasSound: boolean;
  modelType?: number;
  issues?: string[];
}

export interface PresetEntry {
  id: string;
  name: string;
  category?: string;
  status?: string;
}
export interface AiEntry {
  id: string;
  displayName?: string;
  status?: string;
  iconUrl?: string | null;
  hasSoundUrl?: boolean;
  modelType?: number;
  issues?: string[];
}
export interface FeaturedRow {
  id: string;
  title: string;
  keys: string[];
}
export interface Scene {
  id: string;
  name: string;
  status?: string;
}
export type NameMap = Record<string, string> | null;

export const ORIGINAL = "Original";
export const CLEAN_MIC = "Clean Mic";

export function statusRank(status: string): number {
  switch (status) {
    case "local":
    case "installed":
      return 0;
    case "downloadable":
      return 1;
    case "catalog-only":
      return 2;
    case "missing":
      return 3;
    default:
      return 4;
  }
}

export function convertPreset(p: PresetEntry, icons: NameMap, sounds: NameMap): VoiceItem {
  const displayName = p.name === ORIGINAL ? CLEAN_MIC : p.name;
  const iconKey = displayName === CLEAN_MIC ? ORIGINAL : p.name;
  let iconUrl = icons?.[iconKey] ?? "";
  if (!iconUrl && p.name === "Anime Girl") iconUrl = voiceArt.animeGirl;
  if (!iconUrl && (p.name === ORIGINAL || p.name === CLEAN_MIC)) iconUrl = voiceArt.original;
  return {
    id: p.id,
    name: p.name,
    displayName,
    category: p.category || "Human",
    isAi: false,
    iconUrl,
    status: p.status === "local" ? "local" : "missing",
    hasSound: Boolean(sounds?.[p.name]),
  };
}

export function convertAi(e: AiEntry): VoiceItem {
  const displayName = e.displayName || e.id;
  const given = e.iconUrl || "";
  const item: VoiceItem = {
    id: e.id,
    name: e.id,
    displayName,
    category: "AI",
    isAi: true,
    iconUrl: given || (displayName === "Anime Girl" ? voiceArt.animeGirl : voiceArt.aiIcon),
    status: e.status ?? "",
    hasSound: e.hasSoundUrl === true,
    modelType: e.modelType,
    issues: e.issues ?? [],
  };
  if (given) item.iconOnlineUrl = given;
  return item;
}

// Presets first, then AI voices, stably sorted by status rank.
export function mergeVoices(presets: PresetEntry[], ai: AiEntry[], icons: NameMap, sounds: NameMap): VoiceItem[] {
  const list = [...presets.map((p) => convertPreset(p, icons, sounds)), ...ai.map(convertAi)];
  return list
    .map((voice, index) => ({ voice, index }))
    .sort((a, b) => statusRank(a.voice.status) - statusRank(b.voice.status) || a.index - b.index)
    .map((entry) => entry.voice);
}

export function initialSelection(current: string, voices: VoiceItem[], skipMissing: boolean): string {
  if (current) return current;
  const pick = (skipMissing && voices.find((v) => v.status !== "missing")) || voices[0];
  return pick?.id ?? "";
}

export const selectedVoiceOf = (voices: VoiceItem[], id: string): VoiceItem | null =>
  voices.find((v) => v.id === id) ?? voices[0] ?? null;

const FALLBACK_PRESET_TABLE: [id: string, name: string, category: string, missing?: true][] = [
  ["original", CLEAN_MIC, "Human"],
  ["young-female", "Young Female Voice", "Human"],
  ["girl-voice", "Girl Voice", "Human"],
  ["deep-male", "Deep Male Voice", "Human"],
  ["radio", "Radio", "Device"],
  ["astronaut", "Astronaut", "Character"],
  ["armored-robot", "Armored Robot", "Robot"],
  ["minions", "Minions", "Cartoon"],
  ["cave-monster", "Cave Monster", "Horror", true],
  ["ghostface", "Ghostface", "Horror", true],
  ["cs-terrorists", "CS Terrorists", "Game"],
  ["electronic-music", "Electronic Music", "Funny"],
  ["chipmunks", "Chipmunks", "Cartoon"],
  ["manticore", "Manticore", "Character", true],
  ["little-devil", "Little Devil", "Horror"],
  ["dj", "DJ", "Funny"],
  ["megatron", "Megatron", "Character", true],
  ["helium", "Helium", "Funny"],
];
export const FALLBACK_PRESETS: PresetEntry[] = FALLBACK_PRESET_TABLE.map(([id, name, category, missing]) => ({
  id,
  name,
  category,
  status: missing ? "missing" : "local",
}));
export const FALLBACK_AI: AiEntry[] = [
  { id: "01010", displayName: "Anime Girl", modelType: 2, status: "downloadable", hasSoundUrl: true, iconUrl: null, issues: [] },
  { id: "01351", displayName: "Cyber Voice", modelType: 3, status: "installed", hasSoundUrl: true, iconUrl: null, issues: [] },
];
export const fallbackVoices = (): VoiceItem[] => mergeVoices(FALLBACK_PRESETS, FALLBACK_AI, null, null);

export const HOT_KEYS: readonly string[] = [
  "01101", "01051", "01021", "01003", "01166", "01006", "01027", "01249", "01040", "01050", "01352", "01401", "01005",
  "01317", "01010", "01025", "01022", "01063", "01310", "01141", "01182", "01321", "01269", "01012", "01288", "01365",
];
const HOT_SET = new Set(HOT_KEYS);

// Our own short key lists for the rows past the first, among the fallback voices.
export const FALLBACK_ROWS: FeaturedRow[] = [
  { id: "trending", title: "Trending", keys: [...HOT_KEYS] },
  { id: "female", title: "Female", keys: ["young-female", "girl-voice", "01010"] },
  { id: "game", title: "Game", keys: ["cs-terrorists", "armored-robot", "01351"] },
  { id: "horror", title: "Horror", keys: ["little-devil", "Cave Monster", "ghostface"] },
  { id: "anime", title: "Anime", keys: ["01010", "chipmunks"] },
  { id: "celebrity", title: "Celebrity", keys: ["dj", "radio"] },
  { id: "valorant", title: "VALORANT", keys: ["01351", "armored-robot"] },
  { id: "movie", title: "Movie", keys: ["Megatron", "astronaut", "minions"] },
  { id: "fps", title: "FPS", keys: ["cs-terrorists", "radio"] },
  { id: "male", title: "Male", keys: ["deep-male", "original"] },
  { id: "cartoon", title: "Cartoon", keys: ["minions", "chipmunks", "helium"] },
  { id: "anime-girl", title: "Anime girl", keys: ["01010", "girl-voice"] },
];

export const matchingKeys = (v: VoiceItem): string[] => (v.isAi ? [v.id] : [v.id, v.name]);
export const isHot = (v: VoiceItem): boolean => matchingKeys(v).some((k) => HOT_SET.has(k));

export interface ResolvedRow {
  id: string;
  title: string;
  voices: VoiceItem[];
}

export function resolveRows(voices: VoiceItem[], rows: FeaturedRow[]): ResolvedRow[] {
  const byKey = new Map<string, VoiceItem>();
  for (const v of voices) for (const k of matchingKeys(v)) if (!byKey.has(k)) byKey.set(k, v);
  const out: ResolvedRow[] = [];
  for (const row of rows) {
    const seen = new Set<string>();
    const list: VoiceItem[] = [];
    for (const key of row.keys) {
      const v = byKey.get(key);
      if (!v || seen.has(v.id)) continue;
      seen.add(v.id);
      list.push(v);
    }
    if (list.length > 0) out.push({ id: row.id, title: row.title, voices: list });
  }
  return out;
}

export const RECOMMEND_TAB = "recommend";
export const FAVORITES_TAB = "favorites";

export const normalizeSearch = (text: string): string => text.trim().toLowerCase();

// The voices the title bar's search text finds, by name or category.
export const searchVoices = (voices: VoiceItem[], query: string): VoiceItem[] =>
  voices.filter((v) => matchesSearch(query, [v.displayName, v.category]));

// Download progress: id -> percentage.
export type ProgressMap = Record<string, number>;
export const FINISHED_STATES = new Set(["ready", "cached", "failed", "cancelled"]);

// The map after one "download-progress" event; the same map when nothing changed.
export function applyProgress(
  map: ProgressMap,
  event: { id: string; state: string; received: number; total: number | null },
): ProgressMap {
  if (!event.id.startsWith("ai.")) return map;
  if (FINISHED_STATES.has(event.state)) {
    if (!(event.id in map)) return map;
    const next = { ...map };
    delete next[event.id];
    return next;
  }
  const total = event.total ?? 0;
  const value = total > 0 ? Math.min(100, Math.max(0, (100 * event.received) / total)) : map[event.id] ?? 0;
  return map[event.id] === value ? map : { ...map, [event.id]: value };
}

export function voiceProgress(map: ProgressMap, voiceId: string): number | null {
  const prefix = `ai.${voiceId}.`;
  const values = Object.entries(map)
    .filter(([id, value]) => id.startsWith(prefix) && value < 100)
    .map(([, value]) => value);
  return values.length === 0 ? null : values.reduce((a, b) => a + b, 0) / values.length;
}

// The map without a voice's entries; the same map when it had none.
export function withoutVoiceProgress(map: ProgressMap, voiceId: string): ProgressMap {
  const prefix = `ai.${voiceId}.`;
  const kept = Object.entries(map).filter(([id]) => !id.startsWith(prefix));
  return kept.length === Object.keys(map).length ? map : Object.fromEntries(kept);
}

// The number a preview is known by to the engine.
const PREVIEW_MOD = 2_000_000_000;
export function previewId(voiceId: string): number {
  if (/^[0-9]+$/.test(voiceId)) return Number(BigInt(voiceId) % BigInt(PREVIEW_MOD));
  let h = 0;
  for (let i = 0; i < voiceId.length; i++) h = (h * 31 + voiceId.charCodeAt(i)) % PREVIEW_MOD;
  return h;
}

export interface AiModeSettings {
  preference: string;
  effective: string;
  recommended: string;
  hardware: {
    cpuName: string;
    cpuCores: number;
    memoryGb: number;
    gpus: { index: number; name: string; dedicatedMemoryMb: number }[];
    bestGpuIndex: number;
  };
}

// The shell's reply when it has the settings' shape, else null.
export function asAiModeSettings(reply: unknown): AiModeSettings | null {
  if (typeof reply !== "object" || reply === null) return null;
  const r = reply as Partial<AiModeSettings>;
  const h = r.hardware;
  if (typeof r.preference !== "string" || typeof r.effective !== "string" || typeof h !== "object" || h === null) return null;
  if (!Array.isArray(h.gpus) || !h.gpus.every((g) => typeof g === "object" && g !== null)) return null;
  return r as AiModeSettings;
}

export function hardwareLine(h: AiModeSettings["hardware"]): string {
  const base = `${h.cpuName || "CPU"} · ${h.cpuCores} cores · ${h.memoryGb} GB RAM`;
  const gpu = h.gpus.find((g) => g.index === h.bestGpuIndex);
  return gpu ? `${base} · ${gpu.name} (${Math.round(gpu.dedicatedMemoryMb / 1024)} GB VRAM)` : `${base} · No dedicated GPU detected`;
}
