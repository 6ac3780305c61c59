// The keybind editor of the voice detail panel. While capturing, every key
// press in the window is taken before the page sees it.
import { useCallback, useEffect, useRef, useState } from "react";
import { Keyboard, X } from "lucide-react";
import { keybindTexts as texts } from "../texts";
import { acceleratorOf, displayAccelerator, INVALID, keyCodeOf } from "./accelerator";
import type { KeybindFailure } from "./KeybindRegistry";

export interface KeybindControlProps {
  accelerator: string | null;
  disabled: boolean;
  failed: KeybindFailure | null;
  onChange: (accelerator: string | null) => void;
}

const hasModifier = (e: KeyboardEvent) => e.ctrlKey || e.altKey || e.shiftKey || e.metaKey;

export function KeybindControl({ accelerator, disabled, failed, onChange }: KeybindControlProps) {
  const [capturing, setCapturing] = useState(false);
  const [hint, setHint] = useState<string | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const change = useRef(onChange);
  change.current = onChange;

  const end = useCallback(() => {
    setCapturing(false);
    setHint(null);
  }, []);

  useEffect(() => {
    if (disabled) end();
  }, [disabled, end]);

  useEffect(() => {
    if (!capturing) return undefined;
    button.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      const code = keyCodeOf(e);
      if (code === "Escape" && !hasModifier(e)) return end();
      if ((code === "Backspace" || code === "Delete") && !hasModifier(e)) {
        change.current(null);
        return end();
      }
      const next = acceleratorOf(e);
      if (next === null) return undefined;
      if (next === INVALID) return setHint(texts.needsModifier);
      change.current(next);
      return end();
    };
    const onPointer = (e: PointerEvent) => {
      if (!root.current?.contains(e.target as Node)) end();
    };
    window.addEventListener("keydown", onKey, true);
    document.addEventListener("pointerdown", onPointer, true);
    window.addEventListener("blur", end);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      document.removeEventListener("pointerdown", onPointer, true);
      window.removeEventListener("blur", end);
    };
  }, [capturing, end]);

  const bound = accelerator !== null;
  const label = capturing ? hint ?? texts.pressKeys : bound ? displayAccelerator(accelerator) : texts.addKeybind;
  const classes = ["keybind-button", capturing && "capturing", bound && "bound", hint && "hinted"].filter(Boolean).join(" ");
  return (
    <div className="keybind-control" ref={root}>
      <div className="keybind-row">
        <button
          type="button"
          ref={button}
          className={classes}
          disabled={disabled}
          aria-pressed={capturing}
          onClick={() => {
            setHint(null);
            setCapturing((c) => !c);
          }}
          onBlur={() => capturing && end()}
        >
          {!capturing && <Keyboard size={14} aria-hidden="true" />}
          <span className="keybind-label">{label}</span>
        </button>
        {bound && !capturing && !disabled && (
          <button
            type="button"
            className="keybind-remove"
            aria-label={texts.removeKeybind}
            title={texts.removeShortcut}
            onClick={() => {
              end();
              onChange(null);
            }}
          >
            <X size={12} aria-hidden="true" />
          </button>
        )}
      </div>
      {bound && !capturing && failed && <p className="keybind-failed">{failed === "unavailable" ? texts.unavailable : texts.inUse}</p>}
    </div>
  );
}
