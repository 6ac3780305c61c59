// The user's audio devices as the engine lists them: the default selection,
// when a selected pair is sent to the engine, refreshing after a device
// change, the endpoint volumes of the selected devices and hear-self.
import { useCallback, useEffect, useRef, useState } from "react";
import { hasCommandBridge } from "../client/bridge";
import { shellCommands } from "../client/commands";
import { shellEvents } from "../client/events";
import { runDeviceApply, type DeviceApplyValues } from "../engine/boot";
import { failureAsText, fireAndForget } from "../engine/log";
import { readHearSelf, writeHearSelf } from "../prefs/storage";

export interface DeviceEntry {
  id: string;
  name: string;
}
export interface VirtualMicStatus {
  endpointPresent: boolean;
  endpointName: string | null;
}
export type VolumeKind = "mic" | "speaker";

// What a plain browser shows in place of the engine's lists.
export const DEMO_MICROPHONE: DeviceEntry = { id: "realtek-usb-audio", name: "Microphone (Realtek USB Audio)" };
export const DEMO_SPEAKER: DeviceEntry = { id: "realtek-audio", name: "Speakers (Realtek Audio)" };

export const pickable = (entries: readonly DeviceEntry[]): DeviceEntry[] => entries.filter((e) => e.name.trim() !== "");

// The selection after the list changed: kept while the list holds it, else
// the first entry with both id and name, else the first entry.
export function defaultSelection(entries: readonly DeviceEntry[], selected: string): string {
  if (entries.length === 0 || (selected !== "" && entries.some((e) => e.id === selected))) return selected;
  const usable = entries.find((e) => e.id.trim() !== "" && e.name.trim() !== "");
  return (usable ?? entries[0]).id;
}

export const pairKey = (mic: string, speaker: string) => `${mic}\u0000${speaker}`;

function entryOf(value: unknown): DeviceEntry | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as { id?: unknown; name?: unknown };
  return { id: String(v.id ?? ""), name: String(v.name ?? "") };
}
function devicesOf(reply: unknown): DeviceEntry[] {
  const devices = (reply as { devices?: unknown } | null)?.devices;
  if (!Array.isArray(devices)) throw new Error("no device list");
  return devices.map(entryOf).filter((e): e is DeviceEntry => e !== null);
}
function statusOf(reply: unknown): VirtualMicStatus | null {
  const r = reply as { endpointPresent?: unknown; endpointName?: unknown } | null;
  if (typeof r?.endpointPresent !== "boolean") return null;
  return { endpointPresent: r.endpointPresent, endpointName: typeof r.endpointName === "string" ? r.endpointName : null };
}
const volumeOf = (reply: unknown): number | null => (typeof reply === "number" && Number.isFinite(reply) ? reply : null);

// The values the apply sequence sends that other screens own.
export type ApplyInputs = Omit<DeviceApplyValues, "hearSelf">;

export function useAudioDevices({ engineEpoch, values }: { engineEpoch: number; values: ApplyInputs }) {
  const inShell = hasCommandBridge();
  const [microphones, setMicrophones] = useState<DeviceEntry[]>(() => (inShell ? [] : [DEMO_MICROPHONE]));
  const [speakers, setSpeakers] = useState<DeviceEntry[]>(() => (inShell ? [] : [DEMO_SPEAKER]));
  const [virtualMic, setVirtualMic] = useState<DeviceEntry | null>(null);
  const [virtualMicStatus, setVirtualMicStatus] = useState<VirtualMicStatus | null>(null);
  const [selectedMic, selectMic] = useState("");
  const [selectedSpeaker, selectSpeaker] = useState("");
  const [micVolume, storeMicVolume] = useState<number | null>(null);
  const [speakerVolume, storeSpeakerVolume] = useState<number | null>(null);
  const [deviceApplyPending, setDeviceApplyPending] = useState(false);
  const [deviceApplyError, setDeviceApplyError] = useState<string | null>(null);
  const [hearSelf, storeHearSelf] = useState(readHearSelf);
  const [refreshing, setRefreshing] = useState(false);
  const appliedKey = useRef("");
  const applyGeneration = useRef(0);
  const live = useRef(true);

  const applyValues: DeviceApplyValues = { ...values, hearSelf };
  const latest = useRef({ selectedMic, selectedSpeaker, applyValues });
  latest.current = { selectedMic, selectedSpeaker, applyValues };

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const loadDevices = useCallback(async (): Promise<void> => {
    if (!inShell) return;
    shellCommands.getVirtualMicStatus().then(
      (reply) => live.current && setVirtualMicStatus(statusOf(reply)),
      () => {},
    );
    let answers: [DeviceEntry[], DeviceEntry[], DeviceEntry | null];
    try {
      const [mics, outs, virtual] = await Promise.all([
        shellCommands.getMicphones(),
        shellCommands.getSpeakers(),
        shellCommands.getVirtualMicphone(),
      ]);
      answers = [devicesOf(mics), devicesOf(outs), entryOf((virtual as { device?: unknown } | null)?.device)];
    } catch {
      return;
    }
    if (!live.current) return;
    setMicrophones(answers[0]);
    setSpeakers(answers[1]);
    setVirtualMic(answers[2]);
  }, [inShell]);

  useEffect(() => selectMic((selected) => defaultSelection(microphones, selected)), [microphones]);
  useEffect(() => selectSpeaker((selected) => defaultSelection(speakers, selected)), [speakers]);

  // The apply rule: a selected pair that differs from the one applied last.
  const { voiceVolume, voiceChangeEnabled, noiseReduction, scene, sceneVolume, soundboardVolume } = values;
  useEffect(() => {
    if (!inShell || !selectedMic || !selectedSpeaker) return;
    const key = pairKey(selectedMic, selectedSpeaker);
    if (key === appliedKey.current) return;
    const run = ++applyGeneration.current;
    const isLatest = () => live.current && run === applyGeneration.current;
    setDeviceApplyPending(true);
    setDeviceApplyError(null);
    runDeviceApply(selectedMic, selectedSpeaker, latest.current.applyValues)
      .then(
        () => {
          if (!isLatest()) return;
          appliedKey.current = key;
          setDeviceApplyError(null);
        },
        (error: unknown) => isLatest() && setDeviceApplyError(failureAsText(error)),
      )
      .finally(() => isLatest() && setDeviceApplyPending(false));
  }, [
    inShell,
    selectedMic,
    selectedSpeaker,
    engineEpoch,
    hearSelf,
    voiceVolume,
    voiceChangeEnabled,
    noiseReduction,
    scene,
    sceneVolume,
    soundboardVolume,
  ]);

  const forgetAppliedDevices = useCallback(() => {
    appliedKey.current = "";
  }, []);

  const refreshDevices = useCallback(async (): Promise<void> => {
    setRefreshing(true);
    try {
      if (inShell) {
        const run = ++applyGeneration.current;
        const isLatest = () => live.current && run === applyGeneration.current;
        const { selectedMic: mic, selectedSpeaker: speaker, applyValues: sent } = latest.current;
        try {
          if (mic && speaker) {
            await runDeviceApply(mic, speaker, sent);
            if (isLatest()) {
              appliedKey.current = pairKey(mic, speaker);
              setDeviceApplyError(null);
            }
          } else {
            await shellCommands.reopenSystem();
          }
        } catch {
          appliedKey.current = "";
        } finally {
          if (isLatest()) setDeviceApplyPending(false);
        }
      }
      await loadDevices();
    } finally {
      if (live.current) setRefreshing(false);
    }
  }, [inShell, loadDevices]);

  // The device-change event runs the newest refresh.
  const newestRefresh = useRef(refreshDevices);
  newestRefresh.current = refreshDevices;
  useEffect(() => {
    let off: (() => void) | null = null;
    let on = true;
    void shellEvents
      .onAudioDevicesChanged(() => void newestRefresh.current())
      .then((unsubscribe) => (on ? (off = unsubscribe) : unsubscribe()));
    return () => {
      on = false;
      off?.();
    };
  }, []);

  // Endpoint volumes of the selected devices; a late answer is dropped.
  useEffect(() => bindVolume(inShell, "mic", selectedMic, storeMicVolume), [inShell, selectedMic, microphones]);
  useEffect(() => bindVolume(inShell, "speaker", selectedSpeaker, storeSpeakerVolume), [inShell, selectedSpeaker, speakers]);
  useEffect(() => {
    let off: (() => void) | null = null;
    let on = true;
    void shellEvents
      .onDeviceVolumeChanged((change) => {
        const volume = volumeOf(change?.volume);
        if (volume === null) return;
        (change.kind === "mic" ? storeMicVolume : storeSpeakerVolume)(volume);
      })
      .then((unsubscribe) => (on ? (off = unsubscribe) : unsubscribe()));
    return () => {
      on = false;
      off?.();
    };
  }, []);

  const setMicVolume = useCallback((volume: number) => {
    storeMicVolume(volume);
    fireAndForget(() => shellCommands.setDeviceVolume("mic", volume));
  }, []);
  const setSpeakerVolume = useCallback((volume: number) => {
    storeSpeakerVolume(volume);
    fireAndForget(() => shellCommands.setDeviceVolume("speaker", volume));
  }, []);

  const setHearSelf = useCallback((enabled: boolean) => {
    storeHearSelf(enabled);
    writeHearSelf(enabled);
    fireAndForget(() => shellCommands.setEnableHearSelf(enabled));
  }, []);

  const virtualMicDetected = virtualMic !== null || virtualMicStatus?.endpointPresent === true;
  return {
    microphones,
    speakers,
    micOptions: pickable(microphones),
    speakerOptions: pickable(speakers),
    virtualMic,
    virtualMicStatus,
    virtualMicDetected,
    // Inside the shell, once the status has answered, and not detected.
    virtualMicMissing: inShell && virtualMicStatus !== null && !virtualMicDetected,
    selectedMic,
    selectedSpeaker,
    selectMic,
    selectSpeaker,
    micVolume,
    speakerVolume,
    setMicVolume,
    setSpeakerVolume,
    hearSelf,
    setHearSelf,
    deviceApplyPending,
    deviceApplyError,
    setDeviceApplyError,
    refreshDevices,
    refreshing,
    loadDevices,
    forgetAppliedDevices,
  };
}

export type AudioDevices = ReturnType<typeof useAudioDevices>;

function bindVolume(inShell: boolean, kind: VolumeKind, deviceId: string, store: (volume: number | null) => void) {
  if (!inShell || !deviceId) return undefined;
  let current = true;
  shellCommands.bindDeviceVolume(kind, deviceId).then(
    (reply) => current && store(volumeOf(reply)),
    () => current && store(null),
  );
  return () => {
    current = false;
  };
}
