// A switch: a visually hidden checkbox over a drawn track and knob.
import type { InputHTMLAttributes } from "react";

type CheckboxProps = Omit<InputHTMLAttributes<HTMLInputElement>, "type" | "checked" | "onChange">;

export interface ToggleProps extends CheckboxProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  text?: string;
}

export function Toggle({ checked, onChange, text, className, ...checkbox }: ToggleProps) {
  return (
    <label className={className ? `toggle ${className}` : "toggle"}>
      <input
        type="checkbox"
        className="sr-only toggle-input"
        checked={checked}
        onChange={(event) => onChange(event.target.checked)}
        {...checkbox}
      />
      <span className="toggle-track" aria-hidden="true">
        <span className="toggle-knob" />
      </span>
      {text && <span className="toggle-text">{text}</span>}
    </label>
  );
}
