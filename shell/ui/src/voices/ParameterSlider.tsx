// A labelled range input with its value; signed ranges show "+" before
// positive values and carry the pitch help button.
import type { CSSProperties } from "react";
import { CircleHelp } from "../icons";
import { voiceTexts as texts } from "../texts";

export const sliderOutput = (value: number, min: number, unit = "") => `${min < 0 && value > 0 ? "+" : ""}${value}${unit}`;

export function ParameterSlider(props: {
  label: string;
  name: string;
  value: number;
  min: number;
  max: number;
  unit?: string;
  disabled?: boolean;
  onChange: (value: number) => void;
  onHelp?: () => void;
}) {
  const { label, name, value, min, max, unit = "", disabled = false, onChange, onHelp } = props;
  const fill = ((value - min) / (max - min)) * 100;
  return (
    <div className={disabled ? "parameter-row disabled" : "parameter-row"}>
      <span className="parameter-label">
        {label}
        {min < 0 && onHelp && (
          <button type="button" className="parameter-help" aria-label={texts.aboutPitch} onClick={onHelp}>
            <CircleHelp size={14} />
          </button>
        )}
      </span>
      <input
        type="range"
        className="parameter-range"
        min={min}
        max={max}
        step={1}
        value={value}
        aria-label={name}
        disabled={disabled}
        style={{ "--fill": `${fill}%` } as CSSProperties}
        onChange={(event) => onChange(Math.round(Number(event.target.value)))}
      />
      <output className="parameter-value">{sliderOutput(value, min, unit)}</output>
    </div>
  );
}
