// Key codes of keyboard events, the accelerator text handed to the shortcut
// facility ("Control+Alt+KeyV"), and its display text ("Ctrl + Alt + V";
// the Super modifier keeps its name).

export interface KeyEventLike {
  code?: string;
  key?: string;
  keyCode?: number;
  ctrlKey?: boolean;
  altKey?: boolean;
  shiftKey?: boolean;
  metaKey?: boolean;
}

export const MODIFIER_CODES: ReadonlySet<string> = new Set([
  "ControlLeft",
  "ControlRight",
  "ShiftLeft",
  "ShiftRight",
  "AltLeft",
  "AltRight",
  "MetaLeft",
  "MetaRight",
]);

// Used when an event has no usable code.
export const KEY_NAME_CODES: Readonly<Record<string, string>> = {
  Control: "ControlLeft",
  Shift: "ShiftLeft",
  Alt: "AltLeft",
  Meta: "MetaLeft",
  OS: "MetaLeft",
  Escape: "Escape",
  Esc: "Escape",
  Backspace: "Backspace",
  Delete: "Delete",
  Del: "Delete",
  Enter: "Enter",
  Tab: "Tab",
  " ": "Space",
  Spacebar: "Space",
  ArrowUp: "ArrowUp",
  ArrowDown: "ArrowDown",
  ArrowLeft: "ArrowLeft",
  ArrowRight: "ArrowRight",
  Up: "ArrowUp",
  Down: "ArrowDown",
  Left: "ArrowLeft",
  Right: "ArrowRight",
  Home: "Home",
  End: "End",
  PageUp: "PageUp",
  PageDown: "PageDown",
  Insert: "Insert",
};

const LEGACY_CODES: Readonly<Record<number, string>> = {
  27: "Escape",
  8: "Backspace",
  46: "Delete",
  16: "ShiftLeft",
  17: "ControlLeft",
  18: "AltLeft",
  91: "MetaLeft",
  92: "MetaLeft",
};

export const isFunctionKey = (code: string): boolean => /^F([1-9]|1[0-9]|2[0-4])$/.test(code);

export function keyCodeOf(event: KeyEventLike): string | null {
  if (event.code && event.code !== "Unidentified") return event.code;
  const key = event.key ?? "";
  if (Object.prototype.hasOwnProperty.call(KEY_NAME_CODES, key)) return KEY_NAME_CODES[key];
  if (isFunctionKey(key)) return key;
  if (/^[a-z]$/i.test(key)) return `Key${key.toUpperCase()}`;
  if (/^[0-9]$/.test(key)) return `Digit${key}`;
  const n = event.keyCode ?? 0;
  if (n >= 65 && n <= 90) return `Key${String.fromCharCode(n)}`;
  if (n >= 48 && n <= 57) return `Digit${n - 48}`;
  if (n >= 112 && n <= 135) return `F${n - 111}`;
  return LEGACY_CODES[n] ?? null;
}

export const INVALID = "invalid";

// null: keep waiting (no key yet, or only a modifier); "invalid": a key that
// needs a modifier; else the accelerator text.
export function acceleratorOf(event: KeyEventLike): string | null {
  const code = keyCodeOf(event);
  if (code === null || MODIFIER_CODES.has(code)) return null;
  const held = [
    event.ctrlKey && "Control",
    event.altKey && "Alt",
    event.shiftKey && "Shift",
    event.metaKey && "Super",
  ].filter((m): m is string => typeof m === "string");
  if (held.length === 0 && !isFunctionKey(code)) return INVALID;
  return [...held, code].join("+");
}

function displayPart(part: string): string {
  if (part === "Control") return "Ctrl";
  const prefix = ["Key", "Digit", "Arrow"].find((p) => part.startsWith(p));
  if (prefix) return part.slice(prefix.length);
  if (part.startsWith("Numpad")) return `Num${part.slice("Numpad".length)}`;
  return part;
}

export const displayAccelerator = (accelerator: string): string => accelerator.split("+").map(displayPart).join(" + ");
