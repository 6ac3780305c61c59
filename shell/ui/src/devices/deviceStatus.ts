// The status of one dock device control: its kind (also the dot row's style
// class) and its text.
import { deviceTexts } from "../texts";
import type { DeviceEntry } from "./useAudioDevices";

export type DeviceStatusKind = "pending" | "error" | "ready" | "unavailable";
export interface DeviceStatus {
  kind: DeviceStatusKind;
  text: string;
}

export function describeDeviceStatus(
  entries: readonly DeviceEntry[],
  selectedId: string,
  pending: boolean,
  error: string | null,
): DeviceStatus {
  const selected = entries.find((e) => e.id === selectedId);
  if (!selected || selected.name.trim() === "") return { kind: "unavailable", text: deviceTexts.noDevice };
  if (pending) return { kind: "pending", text: deviceTexts.connecting };
  if (error) return { kind: "error", text: deviceTexts.unavailablePrefix + error };
  return { kind: "ready", text: deviceTexts.available };
}
