// Every command the page may send: one wrapper per command of the shell's
// table (less five the page never sends), named in lower camel case, taking
// the command's arguments in the table's key order.
import { bridge } from "./bridge";
import { previewAnswer } from "./preview";
import { playingSounds, type SoundSource } from "./playingSounds";

// Inside the shell the bridge's promise as it is; in a plain browser the
// preview's answer, else a failure.
export function invokeCommand(command: string, args?: Record<string, unknown>): Promise<unknown> {
  const b = bridge();
  const sent = args ?? {};
  if (b && typeof b.invoke === "function") return b.invoke(command, sent);
  return previewAnswer(command, sent) ?? Promise.reject(new Error(`No command bridge for ${command}`));
}

// Command name -> argument keys, in order.
export const COMMAND_KEYS = {
  start_engine: [],
  reset_engine: [],
  get_fmod_errors: [],
  set_ai_mode: [],
  ai_start: ["param", "config"],
  apply_ai_voice: ["voiceId", "modelType"],
  ai_set_pitch: ["pitch"],
  ai_switch_mode: ["quality"],
  get_telemetry_enabled: [],
  updates_configured: [],
  log: ["level", "message"],
  log_telemetry: ["name", "params"],
  open_logs_folder: [],
  start_event_stream: [],
  cancel_download: ["itemId"],
  cancel_ai_downloads: [],
  list_download_manifests: [],
  get_ai_mode_settings: [],
  set_ai_mode_preference: ["preference"],
  ai_audition: ["id", "mp3Path"],
  stop_ai_audition: ["id"],
  set_local_voice_preset: ["presetId"],
  list_local_voice_presets: [],
  list_local_scenes: [],
  set_scene: ["sceneId"],
  set_voice_volume: ["volume"],
  adjust_voice_pitch: ["pitch"],
  set_voice_timbre: ["timbre"],
  set_scene_volume: ["volume"],
  set_enable_micphone: ["enabled"],
  set_enable_voice_change: ["enabled"],
  set_enable_hear_self: ["enabled"],
  set_noise_reduction: ["enabled"],
  set_realtime_mode: [],
  get_speakers: [],
  get_micphones: [],
  get_virtual_micphone: [],
  set_speaker: ["deviceId"],
  set_micphone: ["deviceId"],
  reopen_system: [],
  prepare_update_install: [],
  list_local_soundboard: [],
  soundboard_play: ["soundId", "volume", "loopEnabled", "stopOthers", "muteMicphone"],
  soundboard_pause: ["soundId", "paused"],
  soundboard_stop: ["soundId"],
  soundboard_seek: ["soundId", "posMs"],
  soundboard_volume: ["soundId", "volume"],
  soundboard_group_volume: ["volume"],
  soundboard_loop: ["soundId", "enabled"],
  soundboard_stop_all: [],
  soundboard_get_dot: ["soundId"],
  set_file_mode: [],
  file_create_sound: ["filePath"],
  file_set_voice: ["presetId"],
  file_set_noise_reduction: ["enabled"],
  file_play_paused: ["paused"],
  file_play_seek: ["posMs"],
  file_export: ["outputPath"],
  file_get_export_progress: [],
  file_export_cancel: [],
  file_file_close: [],
  bind_device_volume: ["kind", "deviceId"],
  set_device_volume: ["kind", "volume"],
  subscribe_device_levels: ["token", "channel"],
  unsubscribe_device_levels: ["token"],
  get_virtual_mic_status: [],
  get_virtual_mic_attention: [],
  repair_virtual_microphone: [],
  auth_bootstrap: [],
  auth_refresh: [],
  auth_logout: [],
  auth_start_browser_login: ["screen"],
  auth_cancel_browser_login: [],
  auth_open_profile: [],
  fetch_voice_favorites: [],
  set_voice_favorite: ["voiceKey", "favorited"],
  list_ai_voice_preflight: ["limit"],
  refresh_ai_voice_catalog: ["limit"],
  list_featured_rows: [],
  list_builtin_icons: [],
  list_builtin_sounds: [],
  prepare_builtin_audition: ["name"],
  prepare_ai_audition: ["voiceId"],
  download_ai_voice: ["voiceId", "modelType"],
  download_ai_base_module: [],
  load_download_manifest: ["manifestName"],
  download_manifest_item: ["manifestName", "itemId"],
  set_telemetry_enabled: ["enabled"],
  submit_feedback: ["payload"],
} as const satisfies Record<string, readonly string[]>;

export type CommandName = keyof typeof COMMAND_KEYS;

type Camel<S extends string> = S extends `${infer Head}_${infer Tail}` ? `${Head}${Capitalize<Camel<Tail>>}` : S;
export type ShellCommands = { [K in CommandName as Camel<K>]: (...args: unknown[]) => Promise<unknown> };

export const camelName = (name: string): string => name.replace(/_([a-z0-9])/g, (_m, c: string) => c.toUpperCase());

function wrapper(name: CommandName) {
  const keys: readonly string[] = COMMAND_KEYS[name];
  return (...args: unknown[]) =>
    keys.length === 0 ? invokeCommand(name) : invokeCommand(name, Object.fromEntries(keys.map((k, i) => [k, args[i]])));
}

const codeIsZero = (reply: unknown) => (reply as { code?: unknown } | null)?.code === 0;

const wrappers = Object.fromEntries(
  (Object.keys(COMMAND_KEYS) as CommandName[]).map((name) => [camelName(name), wrapper(name)]),
) as unknown as ShellCommands;

// The soundboard wrappers keep the store of playing sounds; the reply is
// returned as it came.
const play = wrappers.soundboardPlay;
wrappers.soundboardPlay = async (...args: unknown[]) => {
  const [soundId, , , stopOthers, , source = "library"] = args;
  const reply = await play(...args.slice(0, 5));
  if (codeIsZero(reply)) playingSounds.start(String(soundId), stopOthers === true, source as SoundSource);
  return reply;
};
const pause = wrappers.soundboardPause;
wrappers.soundboardPause = async (soundId: unknown, paused: unknown) => {
  const reply = await pause(soundId, paused);
  if (codeIsZero(reply)) playingSounds.pause(String(soundId), paused === true);
  return reply;
};
const stop = wrappers.soundboardStop;
wrappers.soundboardStop = async (soundId: unknown) => {
  const reply = await stop(soundId);
  if (codeIsZero(reply)) playingSounds.stop(String(soundId));
  return reply;
};
const stopAll = wrappers.soundboardStopAll;
wrappers.soundboardStopAll = async () => {
  const reply = await stopAll();
  if (codeIsZero(reply)) playingSounds.stop();
  return reply;
};

export const shellCommands: ShellCommands = wrappers;
