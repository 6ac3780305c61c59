// Placeholder: the page-wide device state handed to the settings page.
import type { ReactNode } from "react";

export interface DeviceEntry {
  id: string;
  name: string;
}

export interface DeviceContextValue {
  micOptions: DeviceEntry[];
  speakerOptions: DeviceEntry[];
  selectedMic: string;
  selectedSpeaker: string;
  selectMic: (id: string) => void;
  selectSpeaker: (id: string) => void;
  refreshDevices: () => Promise<void>;
  deviceApplyPending: boolean;
  deviceApplyError: string | null;
  micVolume: number | null;
  setMicVolume: (volume: number) => void;
  speakerVolume: number | null;
  setSpeakerVolume: (volume: number) => void;
  virtualMicDetected: boolean;
  repairVirtualMic: () => Promise<{ endpointDetected?: boolean; message?: string }>;
  virtualMicRepairing: boolean;
}

const inert: DeviceContextValue = {
  micOptions: [],
  speakerOptions: [],
  selectedMic: "",
  selectedSpeaker: "",
  selectMic: () => {},
  selectSpeaker: () => {},
  refreshDevices: () => Promise.resolve(),
  deviceApplyPending: false,
  deviceApplyError: null,
  micVolume: null,
  setMicVolume: () => {},
  speakerVolume: null,
  setSpeakerVolume: () => {},
  virtualMicDetected: false,
  repairVirtualMic: () => Promise.resolve({}),
  virtualMicRepairing: false,
};

export function useDeviceContext(): DeviceContextValue {
  return inert;
}

export function DeviceProvider({ children }: { children?: ReactNode }) {
  return <>{children}</>;
}
