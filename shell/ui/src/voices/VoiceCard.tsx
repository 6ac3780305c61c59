// One voice tile. Redrawn only when its own inputs change: the callbacks
// it is given must be stable.
import { memo, type KeyboardEvent } from "react";
import { Download, Heart, Lock } from "lucide-react";
import { voiceTexts as texts } from "../texts";
import { isHot, type VoiceItem } from "./model";
import { VoiceArtwork } from "./VoiceArtwork";

export interface VoiceCardProps {
  voice: VoiceItem;
  favorite: boolean;
  progress: number | null;
  selected: boolean;
  preparing: boolean;
  onSelect: (voice: VoiceItem) => void;
  onFavorite: (voiceId: string) => void;
}

export const isLocked = (voice: VoiceItem) => voice.status === "missing" || voice.status === "catalog-only";

// Counts renders per voice id when a test installs it.
export const cardRenders: { count?: Map<string, number> } = {};

export const VoiceCard = memo(function VoiceCard({ voice, favorite, progress, selected, preparing, onSelect, onFavorite }: VoiceCardProps) {
  cardRenders.count?.set(voice.id, (cardRenders.count.get(voice.id) ?? 0) + 1);
  const locked = isLocked(voice);
  const downloading = progress !== null && progress < 100;
  const percent = downloading ? Math.round(progress) : 0;
  const busy = downloading || preparing;
  const label = voice.displayName + (preparing ? texts.preparingLabel : downloading ? texts.downloadingLabel(percent) : "");
  const onKey = (event: KeyboardEvent) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      onSelect(voice);
    }
  };
  const classes = ["voice-card", selected ? "active" : "", locked ? "locked" : "", busy ? "busy" : ""].filter(Boolean).join(" ");
  return (
    <div className={classes} role="button" tabIndex={0} aria-label={label} onClick={() => onSelect(voice)} onKeyDown={onKey}>
      <span className="voice-thumb">
        <VoiceArtwork voice={voice} />
        {busy && (
          <span className="voice-ring" aria-hidden="true">
            <svg viewBox="0 0 104 104">
              <circle className="voice-ring-track" cx="52" cy="52" r="49" pathLength={100} />
              <circle
                className="voice-ring-fill"
                cx="52"
                cy="52"
                r="49"
                pathLength={100}
                strokeDasharray={`${preparing ? 100 : percent} 100`}
              />
            </svg>
            {preparing ? <span className="voice-preparing-spinner" /> : <span className="voice-ring-text">{percent}%</span>}
          </span>
        )}
        {locked && (
          <span className="voice-badge voice-lock" aria-label={texts.locked} role="img">
            <Lock size={12} />
          </span>
        )}
        {!locked && !busy && isHot(voice) && <span className="voice-badge voice-hot">{texts.hot}</span>}
        {!busy && voice.isAi && voice.status !== "installed" && !locked && (
          <span className="voice-download-mark" aria-hidden="true">
            <Download size={12} />
          </span>
        )}
      </span>
      <span className="voice-name">{voice.displayName}</span>
      {preparing && <span className="voice-caption">{texts.preparing}</span>}
      <button
        type="button"
        className={favorite ? "voice-heart on" : "voice-heart"}
        aria-label={favorite ? texts.removeFavorite : texts.addFavorite}
        aria-pressed={favorite}
        onClick={(event) => {
          event.stopPropagation();
          onFavorite(voice.id);
        }}
        onKeyDown={(event) => event.stopPropagation()}
      >
        <Heart size={14} fill={favorite ? "currentColor" : "none"} />
      </button>
    </div>
  );
});
