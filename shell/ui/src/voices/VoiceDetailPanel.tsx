// The selected voice and the live parameters of the realtime voice.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Ellipsis, Heart, Play } from "lucide-react";
import { voiceTexts as texts } from "../texts";
import type { Scene, VoiceItem } from "./model";
import { ParameterSlider } from "./ParameterSlider";
import { PitchHelpDialog } from "./PitchHelpDialog";
import { SceneSelect } from "./SceneSelect";
import type { VoiceParameters } from "./useVoiceParameters";
import { VoiceArtwork } from "./VoiceArtwork";
import { voiceArt } from "./art";

const EMPTY_ART = { iconUrl: voiceArt.original, isAi: false } as const;

function OptionsMenu({ onReset }: { onReset: () => void }) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return undefined;
    const onPress = (event: MouseEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => event.key === "Escape" && setOpen(false);
    document.addEventListener("mousedown", onPress);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPress);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);
  return (
    <div className="detail-options" ref={root}>
      <button type="button" className="detail-options-button" aria-label={texts.voiceOptions} aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <Ellipsis size={18} />
      </button>
      {open && (
        <div className="detail-options-menu" role="menu">
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setOpen(false);
              onReset();
            }}
          >
            {texts.resetParameters}
          </button>
        </div>
      )}
    </div>
  );
}

export interface VoiceDetailPanelProps {
  voice: VoiceItem | null;
  favorite: boolean;
  onFavorite: (voiceId: string) => void;
  parameters: VoiceParameters;
  scenes: Scene[];
  previewLoading: boolean;
  previewPlaying: boolean;
  onPreview: (voice: VoiceItem) => void;
  keybind?: ReactNode; // the keybind editor, when built
  footer?: ReactNode;
}

export function VoiceDetailPanel({ voice, favorite, onFavorite, parameters: p, scenes, previewLoading, previewPlaying, onPreview, keybind, footer }: VoiceDetailPanelProps) {
  const [pitchHelp, setPitchHelp] = useState(false);
  const art = voice ?? EMPTY_ART;
  return (
    <aside className="voice-detail-panel">
      <div className="voice-detail-scroll">
        <div className="detail-hero">
          <span className="detail-backdrop" aria-hidden="true">
            <VoiceArtwork voice={art} />
          </span>
          <OptionsMenu onReset={p.handleReset} />
          <span className="detail-avatar">
            <VoiceArtwork voice={art} />
            {voice && (
              <button
                type="button"
                className={favorite ? "voice-heart on" : "voice-heart"}
                aria-label={favorite ? texts.removeFavorite : texts.addFavorite}
                aria-pressed={favorite}
                onClick={() => onFavorite(voice.id)}
              >
                <Heart size={14} fill={favorite ? "currentColor" : "none"} />
              </button>
            )}
          </span>
          <h2 className="detail-title">{voice ? voice.displayName : texts.noVoice}</h2>
          <p className="detail-by">{voice ? texts.byProduct : texts.pickVoice}</p>
          {keybind}
          {voice?.hasSound && (
            <button
              type="button"
              className="detail-preview"
              aria-label={previewLoading ? texts.loadingPreview : texts.previewVoice}
              aria-busy={previewLoading}
              disabled={previewLoading}
              onClick={() => onPreview(voice)}
            >
              {previewLoading ? (
                <span className="voice-preparing-spinner" data-mark="loading" />
              ) : previewPlaying ? (
                <span className="detail-stop-mark" data-mark="stop" />
              ) : (
                <Play size={14} data-mark="play" />
              )}
            </button>
          )}
        </div>
        <section className="parameter-panel" aria-label={texts.voiceParameters}>
          <div className="parameter-group" role="group" aria-label={texts.groupVoice}>
            <ParameterSlider label={texts.volume} name={texts.voiceVolume} value={p.volume} min={0} max={100} unit="%" onChange={p.handleVolumeChange} />
            <ParameterSlider label={texts.pitch} name={texts.pitch} value={p.pitch} min={-12} max={12} onChange={p.handlePitchChange} onHelp={() => setPitchHelp(true)} />
          </div>
          <div className="parameter-group" role="group" aria-label={texts.groupScene}>
            <h3 className="parameter-heading">{texts.groupScene}</h3>
            <SceneSelect scenes={scenes} selected={p.selectedScene} onChange={p.handleSceneChange} />
            {p.selectedScene !== "none" && p.sceneApplyState !== "ok" && (
              <p className={p.sceneApplyState === "error" ? "scene-status error" : "scene-status"}>
                <span className={p.sceneApplyState === "error" ? "scene-status-dot error" : "scene-status-dot"} />
                {p.sceneApplyState === "pending" ? texts.sceneLoading : texts.sceneLoadFailed}
              </p>
            )}
            <ParameterSlider
              label={texts.volume}
              name={texts.sceneVolume}
              value={p.sceneVolume}
              min={0}
              max={100}
              unit="%"
              disabled={p.selectedScene === "none"}
              onChange={p.handleSceneVolumeChange}
            />
          </div>
        </section>
      </div>
      {footer}
      {pitchHelp && <PitchHelpDialog onClose={() => setPitchHelp(false)} />}
    </aside>
  );
}
