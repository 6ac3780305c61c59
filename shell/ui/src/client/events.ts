// The shell's events: one subscription per event. Each resolves to an
// unsubscribe function; without an event bridge the callback never runs.
import { bridge, hasEventBridge } from "./bridge";

export interface EngineStatus {
  state: string;
  message?: string | null;
  attempt?: number | null;
}
export interface DownloadProgress {
  id: string;
  state: string;
  received: number;
  total: number | null;
}

type Unsubscribe = () => void;

function subscribe<T>(event: string, deliver: (event: { event: string; payload: unknown }) => T, callback: (value: T) => void) {
  if (!hasEventBridge()) return Promise.resolve<Unsubscribe>(() => {});
  return bridge()!.listen(event, (e) => callback(deliver(e)));
}
const payload = (e: { payload: unknown }) => e.payload;

export const shellEvents = {
  onEngineStatus: (cb: (status: EngineStatus) => void) => subscribe("engine-status", payload as (e: unknown) => EngineStatus, cb),
  onDownloadProgress: (cb: (progress: DownloadProgress) => void) =>
    subscribe("download-progress", payload as (e: unknown) => DownloadProgress, cb),
  onAiInit: (cb: (init: { event: string; codeText?: string }) => void) =>
    subscribe("engine-ai-init", payload as (e: unknown) => { event: string; codeText?: string }, cb),
  onAudioDevicesChanged: (cb: () => void) => subscribe("audio-devices-changed", () => undefined, cb),
  onDeviceVolumeChanged: (cb: (change: { kind: string; volume: number }) => void) =>
    subscribe("device-volume-changed", payload as (e: unknown) => { kind: string; volume: number }, cb),
  onAuthChanged: (cb: (state: unknown) => void) => subscribe("auth://changed", payload, cb),
  onAuthCompleting: (cb: (event: { event: string; payload: unknown }) => void) => subscribe("auth://completing", (e) => e, cb),
  onAuthError: (cb: (text: string) => void) => subscribe("auth://error", (e) => String(e.payload), cb),
};
