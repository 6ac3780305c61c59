// One tooltip for the whole page: every element with data-tooltip (and the
// optional data-tooltip-collapsed and data-tooltip-duration) is served here.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";

export const TOOLTIP_DELAY_MS = 500;
export const TOOLTIP_GAP = 10;
export const TOOLTIP_MARGIN = 8;
const ARROW_INSET = 12;
const TOOLTIP_ID = "qm-tooltip";

interface Box {
  top: number;
  bottom: number;
  left: number;
  width: number;
}
export interface Placement {
  top: number;
  left: number;
  arrow: number;
  placement: "top" | "bottom";
}

// Below the element when it fits, else above; clamped to the viewport.
export function placeTooltip(element: Box, tip: { width: number; height: number }, viewport: { width: number; height: number }): Placement {
  const below = element.bottom + TOOLTIP_GAP;
  const fitsBelow = below + tip.height <= viewport.height - TOOLTIP_MARGIN;
  const top = fitsBelow ? below : Math.max(TOOLTIP_MARGIN, element.top - tip.height - TOOLTIP_GAP);
  const centre = element.left + element.width / 2;
  const maxLeft = viewport.width - tip.width - TOOLTIP_MARGIN;
  const left = Math.max(TOOLTIP_MARGIN, Math.min(centre - tip.width / 2, maxLeft));
  const arrow = Math.max(ARROW_INSET, Math.min(centre - left, tip.width - ARROW_INSET));
  return { top, left, arrow, placement: fitsBelow ? "bottom" : "top" };
}

function isDisplayed(element: Element): boolean {
  return element.getClientRects().length > 0 && getComputedStyle(element).display !== "none";
}

export function tooltipCandidate(target: EventTarget | null): HTMLElement | null {
  if (!(target instanceof Element)) return null;
  const element = target.closest<HTMLElement>("[data-tooltip]");
  if (!element) return null;
  if ((element.getAttribute("data-tooltip") ?? "") === "") return null;
  if (element.matches(":disabled")) return null;
  if (element.hasAttribute("data-tooltip-collapsed")) {
    const label = element.querySelector(".sidebar-label");
    if (label && isDisplayed(label)) return null;
  }
  return element;
}

export function TooltipLayer() {
  const [shown, setShown] = useState<{ element: HTMLElement; text: string } | null>(null);
  const [place, setPlace] = useState<Placement | null>(null);
  const tipRef = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    let current: HTMLElement | null = null;
    let showTimer: ReturnType<typeof setTimeout> | null = null;
    let hideTimer: ReturnType<typeof setTimeout> | null = null;
    const clearTimers = () => {
      if (showTimer !== null) clearTimeout(showTimer);
      if (hideTimer !== null) clearTimeout(hideTimer);
      showTimer = hideTimer = null;
    };
    const hide = () => {
      clearTimers();
      setShown(null);
    };
    const propose = (candidate: HTMLElement | null) => {
      if (candidate === current) return;
      hide();
      current = candidate;
      if (!candidate) return;
      showTimer = setTimeout(() => {
        showTimer = null;
        if (!candidate.isConnected || current !== candidate) return;
        setShown({ element: candidate, text: candidate.getAttribute("data-tooltip") ?? "" });
        const duration = Number(candidate.getAttribute("data-tooltip-duration"));
        if (duration > 0) hideTimer = setTimeout(() => setShown(null), duration);
      }, TOOLTIP_DELAY_MS);
    };
    const onOver = (event: PointerEvent) => {
      if (event.pointerType !== "touch") propose(tooltipCandidate(event.target));
    };
    const onFocusIn = (event: FocusEvent) => {
      const target = event.target;
      if (target instanceof Element && target.matches(":focus-visible")) propose(tooltipCandidate(target));
    };
    const onLeave = (event: PointerEvent | FocusEvent) => propose(tooltipCandidate(event.relatedTarget));
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") hide();
    };
    const doc = document;
    doc.addEventListener("pointerover", onOver);
    doc.addEventListener("pointerout", onLeave);
    doc.addEventListener("focusin", onFocusIn);
    doc.addEventListener("focusout", onLeave);
    doc.addEventListener("pointerdown", hide, true);
    doc.addEventListener("keydown", onKey, true);
    doc.addEventListener("scroll", hide, true);
    window.addEventListener("blur", hide);
    window.addEventListener("resize", hide);
    return () => {
      clearTimers();
      doc.removeEventListener("pointerover", onOver);
      doc.removeEventListener("pointerout", onLeave);
      doc.removeEventListener("focusin", onFocusIn);
      doc.removeEventListener("focusout", onLeave);
      doc.removeEventListener("pointerdown", hide, true);
      doc.removeEventListener("keydown", onKey, true);
      doc.removeEventListener("scroll", hide, true);
      window.removeEventListener("blur", hide);
      window.removeEventListener("resize", hide);
    };
  }, []);

  // While shown: the text follows the attribute; the element is described by the tooltip.
  useEffect(() => {
    if (!shown) return undefined;
    const { element } = shown;
    const observer = new MutationObserver(() =>
      setShown((s) => (s && s.element === element ? { element, text: element.getAttribute("data-tooltip") ?? "" } : s)),
    );
    observer.observe(element, { attributes: true, attributeFilter: ["data-tooltip"] });
    const described = (element.getAttribute("aria-describedby") ?? "").split(/\s+/).filter(Boolean);
    if (!described.includes(TOOLTIP_ID)) element.setAttribute("aria-describedby", [...described, TOOLTIP_ID].join(" "));
    return () => {
      observer.disconnect();
      const rest = (element.getAttribute("aria-describedby") ?? "").split(/\s+/).filter((id) => id && id !== TOOLTIP_ID);
      if (rest.length > 0) element.setAttribute("aria-describedby", rest.join(" "));
      else element.removeAttribute("aria-describedby");
    };
  }, [shown?.element]);

  useLayoutEffect(() => {
    if (!shown || !tipRef.current) {
      setPlace(null);
      return;
    }
    const tip = tipRef.current.getBoundingClientRect();
    const box = shown.element.getBoundingClientRect();
    setPlace(placeTooltip(box, tip, { width: window.innerWidth, height: window.innerHeight }));
  }, [shown]);

  if (!shown) return null;
  return createPortal(
    <div
      ref={tipRef}
      id={TOOLTIP_ID}
      role="tooltip"
      className="icon-tooltip"
      data-placement={place?.placement ?? "bottom"}
      style={{
        position: "fixed",
        top: place?.top ?? 0,
        left: place?.left ?? 0,
        visibility: place ? "visible" : "hidden",
        ["--tooltip-arrow-x" as string]: `${place?.arrow ?? 0}px`,
      }}
    >
      {shown.text}
      <span className="icon-tooltip-arrow" style={{ left: place?.arrow ?? 0 }} aria-hidden="true" />
    </div>,
    document.body,
  );
}
