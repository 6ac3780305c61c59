// A 0..100 volume range; disabled while the value is unknown.
import type { CSSProperties } from "react";
import { settingsTexts as texts } from "../texts";

export interface SettingsVolumeControlProps {
  label: string;
  caption?: string;
  value: number | null;
  onChange: (value: number) => void;
}

export function SettingsVolumeControl({ label, caption = texts.volume, value, onChange }: SettingsVolumeControlProps) {
  const shown = value ?? 0;
  return (
    <div className="settings-volume">
      <span className="settings-volume-caption">{caption}</span>
      <input
        type="range"
        className="settings-range"
        min={0}
        max={100}
        step={1}
        aria-label={label}
        value={shown}
        disabled={value === null}
        style={{ "--range-percent": `${shown}%` } as CSSProperties}
        onChange={(event) => onChange(Number(event.target.value))}
      />
      <span className="settings-volume-value">{value === null ? texts.noValue : value}</span>
    </div>
  );
}
