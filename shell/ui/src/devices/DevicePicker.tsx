// A select for a short list of named entries: a trigger button and a list
// box with a check on the selected entry, arrow keys, Home, End and
// type-ahead.
import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { Check, ChevronDown } from "../icons";
import { deviceTexts } from "../texts";

export interface PickerEntry {
  id: string;
  name: string;
}

interface DevicePickerProps {
  label: string;
  selectedId: string;
  entries: readonly PickerEntry[];
  onChange: (id: string) => void;
  className?: string;
}

// The option type-ahead moves to: the next one after `from` (cyclically,
// `from` itself last) whose name starts with the character, or -1.
export function typeAheadIndex(entries: readonly PickerEntry[], from: number, character: string): number {
  const wanted = character.toLowerCase();
  for (let step = 1; step <= entries.length; step++) {
    const index = (from + step) % entries.length;
    if (entries[index].name.toLowerCase().startsWith(wanted)) return index;
  }
  return -1;
}

export function DevicePicker({ label, selectedId, entries, onChange, className }: DevicePickerProps) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement | null>(null);
  const trigger = useRef<HTMLButtonElement | null>(null);
  const options = useRef<(HTMLLIElement | null)[]>([]);
  const listId = useId();
  const selected = entries.find((e) => e.id === selectedId);
  const shown = selected ? selected.name : entries.length > 0 ? deviceTexts.chooseDevice : deviceTexts.noDevices;

  const focusOption = (index: number) => options.current[index]?.focus();
  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) trigger.current?.focus();
  };

  // Opening focuses the selected option, or the first.
  useEffect(() => {
    if (!open) return undefined;
    const index = Math.max(0, entries.findIndex((e) => e.id === selectedId));
    focusOption(index);
    const onPointer = (event: PointerEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", onPointer);
    return () => document.removeEventListener("pointerdown", onPointer);
    // Only the opening moves the focus.
  }, [open]);

  useEffect(() => {
    if (entries.length === 0) setOpen(false);
  }, [entries.length]);

  const onTriggerKey = (event: KeyboardEvent<HTMLButtonElement>) => {
    if ((event.key === "ArrowDown" || event.key === "ArrowUp") && entries.length > 0) {
      event.preventDefault();
      setOpen(true);
    }
  };

  const onOptionKey = (event: KeyboardEvent<HTMLLIElement>, index: number) => {
    const last = entries.length - 1;
    const key = event.key;
    let target: number | null = null;
    if (key === "ArrowDown") target = index === last ? 0 : index + 1;
    else if (key === "ArrowUp") target = index === 0 ? last : index - 1;
    else if (key === "Home") target = 0;
    else if (key === "End") target = last;
    else if (key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      close(true);
      return;
    } else if (key === "Enter" || key === " ") {
      event.preventDefault();
      choose(entries[index].id);
      return;
    } else if (key.length === 1 && key !== " " && !event.ctrlKey && !event.metaKey && !event.altKey) {
      const found = typeAheadIndex(entries, index, key);
      if (found >= 0) target = found;
      event.preventDefault();
    }
    if (target === null) return;
    event.preventDefault();
    focusOption(target);
  };

  const choose = (id: string) => {
    onChange(id);
    close(true);
  };

  return (
    <div
      ref={root}
      className={`device-picker${open ? " open" : ""}${className ? ` ${className}` : ""}`}
      onBlur={(event) => {
        if (open && !root.current?.contains(event.relatedTarget as Node | null)) setOpen(false);
      }}
    >
      <button
        ref={trigger}
        type="button"
        className="device-picker-trigger"
        aria-label={label}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        disabled={entries.length === 0}
        onClick={() => setOpen((value) => !value)}
        onKeyDown={onTriggerKey}
      >
        <span className="device-picker-value">{shown}</span>
        <ChevronDown size={16} aria-hidden="true" />
      </button>
      {open && (
        <ul id={listId} className="device-picker-list" role="listbox" aria-label={label}>
          {entries.map((entry, index) => {
            const isSelected = entry.id === selectedId;
            return (
              <li
                key={`${entry.id}-${index}`}
                ref={(element) => {
                  options.current[index] = element;
                }}
                role="option"
                aria-selected={isSelected}
                tabIndex={-1}
                className={`device-picker-option${isSelected ? " selected" : ""}`}
                onClick={() => choose(entry.id)}
                onKeyDown={(event) => onOptionKey(event, index)}
              >
                <span className="device-picker-name">{entry.name}</span>
                {isSelected && <Check size={14} aria-hidden="true" />}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
