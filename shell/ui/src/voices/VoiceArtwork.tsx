// A voice's picture: its sources in turn (on error, or 15 s without a
// load), loaded only once in view; a silhouette while none has loaded.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { voiceArt } from "./art";
import type { VoiceItem } from "./model";

export const ARTWORK_TIMEOUT_MS = 15_000;

export function artworkSources(voice: Pick<VoiceItem, "iconUrl" | "iconOnlineUrl" | "isAi">): string[] {
  const list = [voice.iconUrl, voice.iconOnlineUrl ?? ""].filter((s) => s && s !== voiceArt.aiIcon);
  if (voice.isAi) list.push(voiceArt.aiIcon);
  return Array.from(new Set(list));
}

function useInView(ref: React.RefObject<Element>): boolean {
  const [seen, setSeen] = useState(() => typeof IntersectionObserver === "undefined");
  useEffect(() => {
    if (seen || !ref.current) return undefined;
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) {
        setSeen(true);
        observer.disconnect();
      }
    });
    observer.observe(ref.current);
    return () => observer.disconnect();
  }, [seen, ref]);
  return seen;
}

function Silhouette() {
  return (
    <svg className="voice-artwork-silhouette" viewBox="0 0 96 96" aria-hidden="true">
      <circle cx="48" cy="38" r="16" />
      <path d="M18 86c4-18 16-28 30-28s26 10 30 28z" />
    </svg>
  );
}

export const VoiceArtwork = memo(function VoiceArtwork({
  voice,
  className = "",
}: {
  voice: Pick<VoiceItem, "iconUrl" | "iconOnlineUrl" | "isAi">;
  className?: string;
}) {
  const box = useRef<HTMLSpanElement>(null);
  const inView = useInView(box);
  const sources = artworkSources(voice);
  const key = sources.join("\n");
  const [state, setState] = useState({ key, index: 0, loaded: false });
  const current = state.key === key ? state : { key, index: 0, loaded: false };
  const list = useMemo(() => key.split("\n").filter(Boolean), [key]);
  const src = inView ? list[current.index] : undefined;
  // The state for this voice's sources: kept when it is theirs, else a new start.
  const fresh = useCallback((s: typeof state) => (s.key === key ? s : { key, index: 0, loaded: false }), [key]);

  // A load may land before this reset: both go through fresh().
  useEffect(() => {
    if (state.key !== key) setState(fresh);
  }, [key, state.key, fresh]);

  useEffect(() => {
    if (!src || current.loaded) return undefined;
    const timer = setTimeout(
      () => setState((s) => (s.key === key && s.index === current.index && !s.loaded ? { ...s, index: s.index + 1 } : s)),
      ARTWORK_TIMEOUT_MS,
    );
    return () => clearTimeout(timer);
  }, [src, key, current.index, current.loaded]);

  const trying = src !== undefined && !current.loaded;
  return (
    <span ref={box} className={`voice-artwork ${className}`}>
      {!current.loaded && (
        <span className={`voice-artwork-placeholder${trying ? " is-loading" : ""}`} data-testid="artwork-placeholder">
          <Silhouette />
        </span>
      )}
      {src && (
        <img
          key={src}
          src={src}
          alt=""
          draggable={false}
          className={current.loaded ? "voice-artwork-img voice-artwork-loaded" : "voice-artwork-img voice-artwork-pending"}
          onLoad={() => setState((s) => (list[fresh(s).index] === src ? { ...fresh(s), loaded: true } : s))}
          onError={() => setState((s) => (list[fresh(s).index] === src ? { ...fresh(s), index: fresh(s).index + 1, loaded: false } : s))}
        />
      )}
    </span>
  );
});
