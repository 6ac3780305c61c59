// The scene drop-down: a button and a list placed beside it, above when
// the room below is short.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties } from "react";
import { Check, ChevronDown } from "lucide-react";
import { voiceTexts as texts } from "../texts";
import type { Scene } from "./model";

const MARGIN = 8;
const GAP = 4;
const MIN_WIDTH = 200;
const MIN_BELOW = 220;
const MIN_HEIGHT = 120;

export interface Rect {
  top: number;
  bottom: number;
  right: number;
  width: number;
}

export function scenePlacement(button: Rect, viewWidth: number, viewHeight: number): CSSProperties {
  const width = Math.min(Math.max(button.width, MIN_WIDTH), viewWidth - 2 * MARGIN);
  const left = Math.min(Math.max(button.right - width, MARGIN), viewWidth - width - MARGIN);
  const below = viewHeight - button.bottom - MARGIN;
  const above = button.top - MARGIN;
  const up = below < MIN_BELOW && above > below;
  const maxHeight = Math.max(MIN_HEIGHT, (up ? above : below) - GAP);
  return up
    ? { position: "fixed", left, width, maxHeight, bottom: viewHeight - button.top + GAP }
    : { position: "fixed", left, width, maxHeight, top: button.bottom + GAP };
}

export function SceneSelect({ scenes, selected, onChange }: { scenes: Scene[]; selected: string; onChange: (id: string) => void }) {
  const [open, setOpen] = useState(false);
  const [style, setStyle] = useState<CSSProperties>({});
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const current = scenes.find((s) => s.id === selected);

  const place = useCallback(() => {
    const r = button.current?.getBoundingClientRect();
    if (r) setStyle(scenePlacement(r, window.innerWidth, window.innerHeight));
  }, []);
  useLayoutEffect(() => {
    if (open) place();
  }, [open, place]);
  useEffect(() => {
    if (!open) return undefined;
    const onPress = (event: PointerEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, true);
    document.addEventListener("pointerdown", onPress);
    document.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, true);
      document.removeEventListener("pointerdown", onPress);
      document.removeEventListener("keydown", onKey);
    };
  }, [open, place]);

  return (
    <div className="scene-select" ref={root}>
      <button
        ref={button}
        type="button"
        className="scene-select-button"
        aria-label={texts.groupScene}
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <span>{current?.name || texts.sceneNone}</span>
        <ChevronDown size={16} />
      </button>
      {open && (
        <ul className="scene-select-list" role="listbox" aria-label={texts.groupScene} style={style}>
          {scenes.map((scene) => (
            <li
              key={scene.id}
              role="option"
              aria-selected={scene.id === selected}
              className={scene.id === selected ? "scene-option selected" : "scene-option"}
              onClick={() => {
                setOpen(false);
                if (scene.id !== selected) onChange(scene.id);
              }}
            >
              <span>{scene.name || scene.id}</span>
              {scene.id === selected && <Check size={14} />}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
