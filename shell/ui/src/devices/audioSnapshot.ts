// The audio state the feedback report carries: replaced by the realtime
// shell whenever the devices, the selected voice or the power switch change.
import type { DeviceEntry } from "./useAudioDevices";

export interface AudioSnapshot {
  microphones: DeviceEntry[];
  speakers: DeviceEntry[];
  selected_microphone: DeviceEntry | null;
  selected_audio_device: DeviceEntry | null;
  virtual_microphone: string | null;
  selected_voice_id: string | null;
  voice_changer_enabled: boolean;
}

export interface AudioSnapshotInput {
  microphones: readonly DeviceEntry[];
  speakers: readonly DeviceEntry[];
  selectedMic: string;
  selectedSpeaker: string;
  virtualMic: DeviceEntry | null;
  selectedVoiceId: string | null;
  voiceChangeEnabled: boolean;
}

const SNAPSHOT_ENTRIES = 32;
const copy = (e: DeviceEntry): DeviceEntry => ({ id: e.id, name: e.name });

export function buildAudioSnapshot(input: AudioSnapshotInput): AudioSnapshot {
  const find = (list: readonly DeviceEntry[], id: string) => {
    const entry = list.find((e) => e.id === id);
    return entry ? copy(entry) : null;
  };
  return {
    microphones: input.microphones.slice(0, SNAPSHOT_ENTRIES).map(copy),
    speakers: input.speakers.slice(0, SNAPSHOT_ENTRIES).map(copy),
    selected_microphone: find(input.microphones, input.selectedMic),
    selected_audio_device: find(input.speakers, input.selectedSpeaker),
    virtual_microphone: input.virtualMic?.name ?? null,
    selected_voice_id: input.selectedVoiceId,
    voice_changer_enabled: input.voiceChangeEnabled,
  };
}

let current: AudioSnapshot | null = null;
export const currentAudioSnapshot = (): AudioSnapshot | null => current;
export function replaceAudioSnapshot(snapshot: AudioSnapshot | null): void {
  current = snapshot;
}
