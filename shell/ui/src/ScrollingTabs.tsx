// A row of tabs that scrolls sideways between two arrow buttons, each
// enabled while tabs lie beyond its end (the voices and the sounds pages).
import { useCallback, useEffect, useLayoutEffect, useState, type ReactNode, type RefObject } from "react";
import { ChevronLeft, ChevronRight } from "./icons";

export interface ScrollingTab {
  id: string;
  label: ReactNode;
}

interface ScrollingTabsProps {
  tabs: readonly ScrollingTab[];
  selected: string;
  onSelect: (id: string) => void;
  labels: { strip: string; left: string; right: string };
  // One arrow press scrolls this many pixels of a strip this wide.
  step: (width: number) => number;
  // How the selected tab is marked: the page shown, or a pressed button.
  mark: "current" | "pressed";
  strip: RefObject<HTMLElement>;
  className?: string;
}

function useEnds(strip: RefObject<HTMLElement>, tabCount: number) {
  const [ends, setEnds] = useState({ left: false, right: false });
  const update = useCallback(() => {
    const el = strip.current;
    if (!el) return;
    const overflows = el.scrollWidth - el.clientWidth > 1;
    const left = overflows && el.scrollLeft > 1;
    const right = overflows && el.scrollWidth - (el.scrollLeft + el.clientWidth) > 1;
    setEnds((s) => (s.left === left && s.right === right ? s : { left, right }));
  }, [strip]);
  useLayoutEffect(update, [update, tabCount]);
  useEffect(() => {
    const el = strip.current;
    window.addEventListener("resize", update);
    const observer = el && typeof ResizeObserver !== "undefined" ? new ResizeObserver(update) : null;
    if (el) observer?.observe(el);
    return () => {
      window.removeEventListener("resize", update);
      observer?.disconnect();
    };
  }, [strip, update]);
  return { ...ends, update };
}

export function ScrollingTabs({ tabs, selected, onSelect, labels, step, mark, strip, className }: ScrollingTabsProps) {
  const ends = useEnds(strip, tabs.length);
  const scrollBy = (direction: -1 | 1) => {
    const el = strip.current;
    if (el) el.scrollBy({ left: direction * step(el.clientWidth), behavior: "smooth" });
  };
  return (
    <div className={className ? `voice-tabs-bar ${className}` : "voice-tabs-bar"}>
      <button type="button" className="voice-tabs-scroll" aria-label={labels.left} disabled={!ends.left} onClick={() => scrollBy(-1)}>
        <ChevronLeft size={16} />
      </button>
      <nav className="voice-tabs" aria-label={labels.strip} ref={strip} onScroll={ends.update}>
        {tabs.map((tab) => (
          <button
            key={tab.id}
            type="button"
            data-tab={tab.id}
            className={tab.id === selected ? "voice-tab active" : "voice-tab"}
            aria-current={mark === "current" && tab.id === selected ? "page" : undefined}
            aria-pressed={mark === "pressed" ? tab.id === selected : undefined}
            onClick={() => onSelect(tab.id)}
          >
            {tab.label}
          </button>
        ))}
      </nav>
      <button type="button" className="voice-tabs-scroll" aria-label={labels.right} disabled={!ends.right} onClick={() => scrollBy(1)}>
        <ChevronRight size={16} />
      </button>
    </div>
  );
}
