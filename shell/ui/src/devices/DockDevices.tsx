// The dock's microphone and headphone controls: a button with the device's
// status and live level dots, and the content of its popover.
import type { CSSProperties } from "react";
import { EngineStatusLine, engineStatusText } from "../engine/engineStatus";
import { Headphones, Mic } from "../icons";
import { deviceTexts } from "../texts";
import { useDeviceContext, type DeviceContextValue } from "./DeviceContext";
import { DevicePicker } from "./DevicePicker";
import { describeDeviceStatus, type DeviceStatus } from "./deviceStatus";
import { DOT_COUNT, litDots, useLevelMeter } from "./levelMeters";

export type DockDeviceKind = "mic" | "headphones";

const SETTLED_STATES = ["recovered", "vst-recovered"];

export function dockDeviceStatus(devices: DeviceContextValue, kind: DockDeviceKind): DeviceStatus {
  const status = devices.engineStatus;
  const pending = devices.deviceApplyPending || status?.state === "restarting";
  const error = devices.deviceApplyError ?? (status && !SETTLED_STATES.includes(status.state) ? engineStatusText(status) : null);
  return kind === "mic"
    ? describeDeviceStatus(devices.micOptions, devices.selectedMic, pending, error)
    : describeDeviceStatus(devices.speakerOptions, devices.selectedSpeaker, pending, error);
}

export function LevelDots({ lit, kind, hasReading }: { lit: number; kind: string; hasReading: boolean }) {
  return (
    <span
      className={`dock-device-dots ${kind}`}
      aria-hidden="true"
      data-tooltip={hasReading ? deviceTexts.levelTip : deviceTexts.levelsUnavailableTip}
    >
      {Array.from({ length: DOT_COUNT }, (_, i) => (
        <span key={i} className={`dock-device-dot${i < lit ? " lit" : ""}`} />
      ))}
    </span>
  );
}

interface DockDeviceButtonProps {
  kind: DockDeviceKind;
  expanded: boolean;
  onToggle: (opener: HTMLButtonElement) => void;
}

export function DockDeviceButton({ kind, expanded, onToggle }: DockDeviceButtonProps) {
  const devices = useDeviceContext();
  const levels = useLevelMeter();
  const status = dockDeviceStatus(devices, kind);
  const value = kind === "mic" ? levels?.mic : levels?.speaker;
  const Icon = kind === "mic" ? Mic : Headphones;
  return (
    <button
      type="button"
      className={`dock-device-button ${kind}${expanded ? " active" : ""}`}
      aria-label={(kind === "mic" ? deviceTexts.micButton : deviceTexts.headphonesButton) + status.text}
      aria-expanded={expanded}
      aria-controls={`dock-${kind}-panel`}
      onClick={(event) => onToggle(event.currentTarget)}
    >
      <Icon size={20} aria-hidden="true" />
      <LevelDots lit={litDots(value, status.kind === "ready")} kind={status.kind} hasReading={levels !== null} />
      <svg className="dock-device-caret" width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
        <path d="M2 3.5 5 6.5 8 3.5" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" />
      </svg>
    </button>
  );
}

export function DockDevicePopoverBody({ kind, onMoreSettings }: { kind: DockDeviceKind; onMoreSettings: () => void }) {
  const devices = useDeviceContext();
  const status = dockDeviceStatus(devices, kind);
  const mic = kind === "mic";
  const volume = mic ? devices.micVolume : devices.speakerVolume;
  const volumeLabel = mic ? deviceTexts.micVolume : deviceTexts.speakerVolume;
  const setVolume = mic ? devices.setMicVolume : devices.setSpeakerVolume;
  return (
    <div className={`dock-device-popover-body ${kind}`}>
      <header className="dock-popover-header">
        <h3>{mic ? deviceTexts.micHeader : deviceTexts.headphonesHeader}</h3>
        <button type="button" className="dock-popover-link" onClick={onMoreSettings}>
          {deviceTexts.moreSettings}
        </button>
      </header>
      {!mic && (
        <label className="dock-switch-row">
          <span className="dock-switch-text">
            <span className="dock-switch-title">{deviceTexts.hearMyself}</span>
            <span className="dock-switch-line">{deviceTexts.hearMyselfLine}</span>
          </span>
          <input
            type="checkbox"
            role="switch"
            className="switch"
            aria-label={deviceTexts.hearMyself}
            checked={devices.hearSelf}
            onChange={(event) => devices.setHearSelf(event.target.checked)}
          />
        </label>
      )}
      <DevicePicker
        label={mic ? deviceTexts.inputDevice : deviceTexts.outputDevice}
        entries={mic ? devices.micOptions : devices.speakerOptions}
        selectedId={mic ? devices.selectedMic : devices.selectedSpeaker}
        onChange={mic ? devices.selectMic : devices.selectSpeaker}
      />
      {(status.kind === "error" || status.kind === "unavailable") && (
        <p className="dock-device-alert" role="alert">
          {status.text}
        </p>
      )}
      <div className="dock-volume">
        <div className="dock-volume-row">
          <span>{volumeLabel}</span>
          <span className="dock-volume-value">{volume === null ? deviceTexts.noVolume : `${volume}%`}</span>
        </div>
        <input
          type="range"
          className="parameter-range dock-volume-slider"
          style={{ "--fill": `${volume ?? 0}%` } as CSSProperties}
          min={0}
          max={100}
          step={1}
          aria-label={volumeLabel}
          disabled={volume === null}
          value={volume ?? 0}
          onChange={(event) => setVolume(Number(event.target.value))}
        />
      </div>
      {mic && (
        <DeviceStatusLine />
      )}
    </div>
  );
}

// The engine status line over the shell's device and engine state (the
// microphone popover and the detail panel's footer).
export function DeviceStatusLine() {
  const devices = useDeviceContext();
  return (
    <EngineStatusLine
      engineStatus={devices.engineStatus}
      effectPassthrough={devices.effectPassthrough}
      virtualMicMissing={devices.virtualMicMissing}
      virtualMicRepairing={devices.virtualMicRepairing}
      deviceApplyPending={devices.deviceApplyPending}
      deviceApplyError={devices.deviceApplyError}
      onRestart={(portBusy) => void devices.restartEngine(portBusy)}
      onRepair={() => void devices.handleConsoleRepair()}
    />
  );
}
