// What the page answers by itself in a plain browser: the signed-out account,
// the sign-in refusal, and a soundboard of six demo sounds whose playback is
// simulated on the page's wall clock.
import { texts } from "../texts";

export interface SoundboardItem {
  id: string;
  key: string;
  name: string;
  category: string;
  categoryId: string | null;
  durationMs: number;
  status: string;
  source: string;
  iconSource: string | null;
  categoryIconSource: string | null;
  downloadManifest: string | null;
  downloadItemId: string | null;
  iconDownloadItemId: string | null;
}

const DEMO_SOUNDS: [category: string, name: string, durationMs: number][] = [
  ["Atmosphere", "Airhorn", 2900],
  ["Atmosphere", "Alert", 10056],
  ["Atmosphere", "Applause", 1776],
  ["Funny", "Fart 1", 14733],
  ["Game", "Success", 1704],
  ["Meme", "Discord Join", 1019],
];

export const previewSounds: SoundboardItem[] = DEMO_SOUNDS.map(([category, name, durationMs]) => ({
  id: `${category}/${name}`,
  key: name.toLowerCase().replace(/\s+/g, "-"),
  name,
  category,
  categoryId: null,
  durationMs,
  status: "local",
  source: `sound/soundboard/${category}/${name}.mp3`,
  iconSource: null,
  categoryIconSource: null,
  downloadManifest: null,
  downloadItemId: null,
  iconDownloadItemId: null,
}));

interface PlayRecord {
  startedAt: number;
  positionMs: number;
  paused: boolean;
  loop: boolean;
}

const plays = new Map<string, PlayRecord>();
const ok = { endpoint: "dev-fallback", code: 0 };

const soundId = (args: Record<string, unknown>) => (typeof args.soundId === "string" ? args.soundId : "");

function soundboard(command: string, args: Record<string, unknown>): unknown {
  const now = Date.now();
  const id = soundId(args);
  const record = plays.get(id);
  switch (command) {
    case "list_local_soundboard":
      return {
        source: "dev fallback: resources/library/conf/soundboard.json",
        totalSounds: previewSounds.length,
        localSounds: previewSounds.length,
        downloadableSounds: 0,
        sounds: previewSounds.map((item) => ({ ...item })),
      };
    case "soundboard_play":
      if (args.stopOthers === true) plays.clear();
      plays.set(id, { startedAt: now, positionMs: 0, paused: false, loop: args.loopEnabled === true });
      return ok;
    case "soundboard_stop":
      plays.delete(id);
      return ok;
    case "soundboard_stop_all":
      plays.clear();
      return ok;
    case "soundboard_pause":
      if (record) {
        if (!record.paused) record.positionMs += now - record.startedAt;
        record.startedAt = now;
        record.paused = args.paused === true;
      }
      return ok;
    case "soundboard_loop":
      if (record) record.loop = args.enabled === true;
      return ok;
    case "soundboard_seek":
      if (record) {
        record.positionMs = typeof args.posMs === "number" ? args.posMs : 0;
        record.startedAt = now;
      }
      return ok;
    case "soundboard_volume":
    case "soundboard_group_volume":
      return ok;
    case "soundboard_get_dot": {
      const duration = previewSounds.find((item) => item.id === id)?.durationMs ?? 0;
      const elapsed = record ? record.positionMs + (record.paused ? 0 : now - record.startedAt) : 0;
      const posMs = record?.loop && duration ? elapsed % duration : Math.min(elapsed, duration);
      return { endpoint: "dev-fallback", code: record ? 0 : 1, rawBytes: 0, startMs: 0, endMs: duration, posMs };
    }
  }
  return undefined;
}

// The preview's answer, or undefined for a command it does not answer.
export function previewAnswer(command: string, args: Record<string, unknown>): Promise<unknown> | undefined {
  if (command === "auth_bootstrap") return Promise.resolve({ signedIn: false, user: null, accessExpiresAt: null });
  if (command === "auth_start_browser_login") return Promise.reject(new Error(texts.previewLogin));
  const answer = soundboard(command, args);
  return answer === undefined ? undefined : Promise.resolve(answer);
}
