// The settings page's device row: a combobox button over a list box, and a
// refresh button beside it.
import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { Check, ChevronDown, RefreshCw } from "lucide-react";
import { settingsTexts as texts } from "../texts";

export interface PickerOption {
  id: string;
  name: string;
}

export interface SettingsDevicePickerProps {
  label: string;
  options: PickerOption[];
  selectedId: string;
  onChange: (id: string) => void;
  onRefresh: () => void;
  refreshing: boolean;
}

const clamp = (index: number, count: number) => Math.max(0, Math.min(index, count - 1));

export function SettingsDevicePicker({ label, options, selectedId, onChange, onRefresh, refreshing }: SettingsDevicePickerProps) {
  const listId = useId();
  const root = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);

  const selectedIndex = options.findIndex((o) => o.id === selectedId);
  const shownIndex = selectedIndex >= 0 ? selectedIndex : options.length > 0 ? 0 : -1;
  const shown = shownIndex >= 0 ? options[shownIndex] : null;
  const activeIndex = options.length > 0 ? clamp(active, options.length) : -1;

  useEffect(() => {
    if (!open) return undefined;
    const onPointerDown = (event: PointerEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", onPointerDown);
    return () => document.removeEventListener("pointerdown", onPointerDown);
  }, [open]);

  useEffect(() => {
    if (open && activeIndex >= 0) list.current?.querySelector(".is-active")?.scrollIntoView({ block: "nearest" });
  }, [open, activeIndex]);

  const choose = (index: number) => {
    const option = options[index];
    if (!option) return;
    onChange(option.id);
    setOpen(false);
  };

  const openAt = (index: number) => {
    setActive(clamp(index, options.length));
    setOpen(true);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>) => {
    const last = options.length - 1;
    const start = Math.max(shownIndex, 0);
    switch (event.key) {
      case "Escape":
        if (open) {
          event.preventDefault();
          setOpen(false);
        }
        return;
      case "ArrowDown":
      case "ArrowUp": {
        event.preventDefault();
        const step = event.key === "ArrowDown" ? 1 : -1;
        openAt(open ? activeIndex + step : start);
        return;
      }
      case "Home":
        event.preventDefault();
        openAt(0);
        return;
      case "End":
        event.preventDefault();
        openAt(last);
        return;
      case "Enter":
      case " ":
        if (open) {
          event.preventDefault();
          choose(activeIndex);
        }
        return;
      default:
    }
  };

  return (
    <div className="settings-device-row">
      <span className="settings-device-caption">{texts.device}</span>
      <div className="settings-device-picker" ref={root}>
        <button
          type="button"
          role="combobox"
          className="settings-device-select"
          aria-label={label}
          aria-haspopup="listbox"
          aria-expanded={open}
          aria-controls={listId}
          aria-activedescendant={open && activeIndex >= 0 ? `${listId}-${activeIndex}` : undefined}
          onClick={() => {
            setActive(Math.max(shownIndex, 0));
            setOpen((was) => !was);
          }}
          onKeyDown={onKeyDown}
          onBlur={() => setOpen(false)}
        >
          <span className="settings-device-name">{shown ? shown.name : texts.noDevice}</span>
          <ChevronDown size={16} aria-hidden="true" />
        </button>
        {open && (
          <ul className="settings-device-list" role="listbox" id={listId} aria-label={label} ref={list}>
            {options.length === 0 ? (
              <li className="settings-device-option" role="option" aria-selected={false} aria-disabled="true">
                {texts.noDevices}
              </li>
            ) : (
              options.map((option, index) => (
                <li
                  key={option.id}
                  id={`${listId}-${index}`}
                  role="option"
                  aria-selected={index === shownIndex}
                  className={index === activeIndex ? "settings-device-option is-active" : "settings-device-option"}
                  onPointerMove={() => setActive(index)}
                  onMouseDown={(event) => event.preventDefault()}
                  onClick={() => choose(index)}
                >
                  <span className="settings-device-option-name">{option.name}</span>
                  {index === shownIndex && <Check size={14} aria-hidden="true" />}
                </li>
              ))
            )}
          </ul>
        )}
      </div>
      <button
        type="button"
        className="settings-icon-button"
        aria-label={texts.refreshDevices}
        data-tooltip={texts.refreshDevices}
        disabled={refreshing}
        onClick={onRefresh}
      >
        <RefreshCw size={16} className={refreshing ? "is-spinning" : undefined} aria-hidden="true" />
      </button>
    </div>
  );
}
