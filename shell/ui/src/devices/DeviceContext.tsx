// The device state the realtime shell shares with the dock and the settings
// page. Outside its provider the value is inert: empty lists, nothing
// selected, nothing happens.
import { createContext, useContext, useEffect, type ReactNode } from "react";
import type { EngineStatus } from "../client/events";
import type { RepairAnswer, useEngineStatus } from "../engine/engineStatus";
import { buildAudioSnapshot, replaceAudioSnapshot } from "./audioSnapshot";
import type { AudioDevices, DeviceEntry, VirtualMicStatus } from "./useAudioDevices";

export interface DeviceContextValue {
  microphones: DeviceEntry[];
  speakers: DeviceEntry[];
  micOptions: DeviceEntry[];
  speakerOptions: DeviceEntry[];
  selectedMic: string;
  selectedSpeaker: string;
  selectMic: (id: string) => void;
  selectSpeaker: (id: string) => void;
  refreshDevices: () => Promise<void>;
  refreshing: boolean;
  deviceApplyPending: boolean;
  deviceApplyError: string | null;
  micVolume: number | null;
  setMicVolume: (volume: number) => void;
  speakerVolume: number | null;
  setSpeakerVolume: (volume: number) => void;
  hearSelf: boolean;
  setHearSelf: (enabled: boolean) => void;
  virtualMic: DeviceEntry | null;
  virtualMicStatus: VirtualMicStatus | null;
  virtualMicDetected: boolean;
  // Inside the shell, once the status has answered, and not detected.
  virtualMicMissing: boolean;
  repairVirtualMic: () => Promise<RepairAnswer>;
  virtualMicRepairing: boolean;
  soundboardVolume: number | null;
  setSoundboardVolume: (volume: number) => void;
  engineStatus: EngineStatus | null;
  effectPassthrough: boolean;
  restartEngine: (portBusy?: boolean) => Promise<void>;
  handleConsoleRepair: () => Promise<void>;
}

export const DeviceContext = createContext<DeviceContextValue | null>(null);

const nothing = () => {};
const INERT: DeviceContextValue = {
  microphones: [],
  speakers: [],
  micOptions: [],
  speakerOptions: [],
  selectedMic: "",
  selectedSpeaker: "",
  selectMic: nothing,
  selectSpeaker: nothing,
  refreshDevices: () => Promise.resolve(),
  refreshing: false,
  deviceApplyPending: false,
  deviceApplyError: null,
  micVolume: null,
  setMicVolume: nothing,
  speakerVolume: null,
  setSpeakerVolume: nothing,
  hearSelf: false,
  setHearSelf: nothing,
  virtualMic: null,
  virtualMicStatus: null,
  virtualMicDetected: false,
  virtualMicMissing: false,
  repairVirtualMic: () => Promise.resolve({}),
  virtualMicRepairing: false,
  soundboardVolume: null,
  setSoundboardVolume: nothing,
  engineStatus: null,
  effectPassthrough: false,
  restartEngine: () => Promise.resolve(),
  handleConsoleRepair: () => Promise.resolve(),
};

export function useDeviceContext(): DeviceContextValue {
  return useContext(DeviceContext) ?? INERT;
}

interface DeviceProviderProps {
  devices: AudioDevices;
  engine: ReturnType<typeof useEngineStatus>;
  soundEffects?: { volume: number | null; setVolume: (volume: number) => void };
  selectedVoiceId?: string | null;
  voiceChangeEnabled: boolean;
  children: ReactNode;
}

export function DeviceProvider({ devices, engine, soundEffects, selectedVoiceId = null, voiceChangeEnabled, children }: DeviceProviderProps) {
  const { microphones, speakers, selectedMic, selectedSpeaker, virtualMic } = devices;

  useEffect(() => {
    replaceAudioSnapshot(
      buildAudioSnapshot({ microphones, speakers, selectedMic, selectedSpeaker, virtualMic, selectedVoiceId, voiceChangeEnabled }),
    );
  }, [microphones, speakers, selectedMic, selectedSpeaker, virtualMic, selectedVoiceId, voiceChangeEnabled]);
  useEffect(() => () => replaceAudioSnapshot(null), []);

  const value: DeviceContextValue = {
    microphones,
    speakers,
    micOptions: devices.micOptions,
    speakerOptions: devices.speakerOptions,
    selectedMic,
    selectedSpeaker,
    selectMic: devices.selectMic,
    selectSpeaker: devices.selectSpeaker,
    refreshDevices: devices.refreshDevices,
    refreshing: devices.refreshing,
    deviceApplyPending: devices.deviceApplyPending,
    deviceApplyError: devices.deviceApplyError,
    micVolume: devices.micVolume,
    setMicVolume: devices.setMicVolume,
    speakerVolume: devices.speakerVolume,
    setSpeakerVolume: devices.setSpeakerVolume,
    hearSelf: devices.hearSelf,
    setHearSelf: devices.setHearSelf,
    virtualMic,
    virtualMicStatus: devices.virtualMicStatus,
    virtualMicDetected: devices.virtualMicDetected,
    virtualMicMissing: devices.virtualMicMissing,
    repairVirtualMic: engine.repairVirtualMic,
    virtualMicRepairing: engine.virtualMicRepairing,
    soundboardVolume: soundEffects?.volume ?? null,
    setSoundboardVolume: soundEffects?.setVolume ?? nothing,
    engineStatus: engine.engineStatus,
    effectPassthrough: engine.effectPassthrough,
    restartEngine: engine.restartEngine,
    handleConsoleRepair: engine.handleConsoleRepair,
  };
  return <DeviceContext.Provider value={value}>{children}</DeviceContext.Provider>;
}
