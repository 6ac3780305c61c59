// Live level meters: one subscription to the shell's device levels for the
// whole page, held while at least one meter is registered and the window is
// visible, its messages handed to every registered meter.
import { useContext, useEffect, useState } from "react";
import { createChannel, hasCommandBridge, type ShellChannel } from "../client/bridge";
import { shellCommands } from "../client/commands";
import { DeviceContext } from "./DeviceContext";

export interface LevelReading {
  mic: number | null;
  speaker: number | null;
}
export const EMPTY_READING: LevelReading = { mic: null, speaker: null };

type Listener = (reading: LevelReading) => void;

const meterValue = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);

function readingOf(message: unknown): LevelReading {
  const m = (message ?? {}) as { mic?: unknown; speaker?: unknown };
  return { mic: meterValue(m.mic), speaker: meterValue(m.speaker) };
}

export class LevelMeterHub {
  private readonly listeners = new Set<Listener>();
  private current: { token: number; channel: ShellChannel } | null = null;
  private token: number;
  private watching = false;

  // Tokens start from the page's load time, so they keep growing across reloads.
  constructor(loadTimeMs: number) {
    this.token = loadTimeMs * 1000;
  }

  // Resets the meter to the empty reading; an inactive meter, or any meter
  // outside the desktop shell, stays empty. Returns the unregister function.
  register(listener: Listener, active = true): () => void {
    listener(EMPTY_READING);
    if (!active || !hasCommandBridge()) return () => {};
    this.watchVisibility();
    this.listeners.add(listener);
    this.reconcile();
    return () => {
      if (this.listeners.delete(listener)) this.reconcile();
    };
  }

  reconcile(): void {
    const wanted = this.listeners.size > 0 && !document.hidden;
    if (wanted && !this.current) {
      const token = ++this.token;
      const subscription = {
        token,
        channel: createChannel<unknown>((message) => {
          if (this.current === subscription) this.deliver(readingOf(message));
        }),
      };
      this.current = subscription;
      shellCommands.subscribeDeviceLevels(token, subscription.channel).catch(() => {
        if (this.current === subscription) this.deliver(EMPTY_READING);
      });
    } else if (!wanted && this.current) {
      const { token } = this.current;
      this.current = null;
      this.deliver(EMPTY_READING);
      shellCommands.unsubscribeDeviceLevels(token).catch(() => {});
    }
  }

  private deliver(reading: LevelReading): void {
    for (const listener of Array.from(this.listeners)) listener(reading);
  }

  private watchVisibility(): void {
    if (this.watching) return;
    this.watching = true;
    document.addEventListener("visibilitychange", () => this.reconcile());
  }
}

export const levelMeterHub = new LevelMeterHub(Date.now());

// A meter's latest reading; a new key (the selected microphone id, "|", the
// selected speaker id) registers it afresh.
export function useDeviceLevels(active: boolean, key: string): LevelReading {
  const [reading, setReading] = useState<LevelReading>(EMPTY_READING);
  useEffect(() => levelMeterHub.register(setReading, active), [active, key]);
  return reading;
}

// The page's meter keyed by the selected devices; null while there is no reading.
export function useLevelMeter(): { mic: number; speaker: number } | null {
  const devices = useContext(DeviceContext);
  const key = devices ? `${devices.selectedMic}|${devices.selectedSpeaker}` : "";
  const reading = useDeviceLevels(true, key);
  if (reading.mic === null && reading.speaker === null) return null;
  return { mic: reading.mic ?? 0, speaker: reading.speaker ?? 0 };
}

// The square root of the clamped value; nothing readable gives 0.
export function displayLevel(value: number | null | undefined): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return 0;
  return Math.sqrt(Math.min(1, Math.max(0, value)));
}

export const SOUND_LEVEL = 0.03;
export const DOT_COUNT = 5;

export function litDots(value: number | null | undefined, ready: boolean): number {
  const level = displayLevel(value);
  return ready && level > SOUND_LEVEL ? Math.ceil(level * DOT_COUNT) : 0;
}
