// The floating dock of the realtime shell: the current voice with the voice
// changer's power button, the microphone and headphone controls, the sound
// slot with its recent sounds, and the one popover that may be open.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type KeyboardEvent } from "react";
import { useVoiceApply } from "../apply/VoiceApplyContext";
import { artwork } from "../art";
import { shellCommands } from "../client/commands";
import type { SoundboardItem } from "../client/preview";
import { DockDeviceButton, DockDevicePopoverBody } from "../devices/DockDevices";
import type { EngineResult } from "../engine/engineCode";
import { failureMessage } from "../engine/log";
import type { ShowMessage } from "../engine/toast";
import { Bell, ChevronUp, Hand, Megaphone, Music, Play, Power, SoundWave, Square, Wind } from "../icons";
import { recordDockSound, useDockSounds } from "../soundboard/dockSounds";
import { soundIconUrl } from "../soundboard/soundModel";
import { useSoundProgress } from "../soundboard/useSoundProgress";
import { soundTexts as texts } from "../texts";
import type { VoiceItem } from "../voices/model";
import { VoiceArtwork } from "../voices/VoiceArtwork";

export type PopoverKind = "mic" | "headphones" | "sounds";
export const ARROW_INSET_PX = 16;
export const VOICE_TOOLTIP_MS = 4000;
// The progress ring: a rounded square traced from the top centre.
export const RING_PATH = "M22 1 H33 A10 10 0 0 1 43 11 V33 A10 10 0 0 1 33 43 H11 A10 10 0 0 1 1 33 V11 A10 10 0 0 1 11 1 H22";

const POPOVER_NAMES: Record<PopoverKind, string> = {
  mic: texts.microphoneSettings,
  headphones: texts.headphoneSettings,
  sounds: texts.recentSounds,
};

// The opener's centre over the popover, kept 16 px inside both edges.
export function arrowLeft(openerCentre: number, popoverLeft: number, popoverWidth: number): number {
  return Math.min(Math.max(openerCentre - popoverLeft, ARROW_INSET_PX), popoverWidth - ARROW_INSET_PX);
}

// True while the element is laid out and on screen.
function useShown(ref: React.RefObject<Element>): boolean {
  const [shown, setShown] = useState(true);
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof IntersectionObserver === "undefined") return undefined;
    const observer = new IntersectionObserver((entries) => setShown(entries.some((e) => e.isIntersecting)));
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref]);
  return shown;
}

function SoundIcon({ sound }: { sound: SoundboardItem }) {
  const src = soundIconUrl(sound.iconSource);
  if (src) return <img className="audio-dock-sound-art" src={src} alt="" draggable={false} />;
  const name = sound.name.toLowerCase();
  const Icon = name.includes("horn")
    ? Megaphone
    : name.includes("applause") || name.includes("clap")
      ? Hand
      : name.includes("fart") || name.includes("wind")
        ? Wind
        : name.includes("alert") || name.includes("join")
          ? Bell
          : Music;
  return <Icon className="audio-dock-sound-art" size={20} aria-hidden="true" />;
}

function ProgressRing({ progress }: { progress: number }) {
  return (
    <svg className="audio-dock-ring" viewBox="0 0 44 44" aria-hidden="true">
      <path d={RING_PATH} pathLength={100} strokeWidth={1.5} fill="none" strokeDasharray={`${Math.max(1, progress)} 100`} />
    </svg>
  );
}

export interface RealtimeDockProps {
  onOpenSettings: () => void;
  voice: VoiceItem | null;
  showMessage: ShowMessage;
}

export function RealtimeDock({ onOpenSettings, voice, showMessage }: RealtimeDockProps) {
  const { voiceChangeEnabled, handleVoiceChangeEnabled } = useVoiceApply();
  const dockRef = useRef<HTMLElement>(null);
  const popoverRef = useRef<HTMLDivElement>(null);
  const openerRef = useRef<HTMLElement | null>(null);
  const [open, setOpen] = useState<PopoverKind | null>(null);
  const [arrow, setArrow] = useState<number | null>(null);
  const [soundError, setSoundError] = useState<string | null>(null);
  const [busyId, setBusyId] = useState<string | null>(null);
  const shown = useShown(dockRef);
  const playing = useSoundProgress(undefined, shown);
  const dock = useDockSounds(showMessage);

  const close = useCallback((refocus = false) => {
    setOpen(null);
    if (refocus) openerRef.current?.focus();
  }, []);
  const toggle = (kind: PopoverKind, opener: HTMLElement) => {
    openerRef.current = opener;
    setOpen((current) => (current === kind ? null : kind));
  };

  // On opening, the first control inside takes focus.
  useEffect(() => {
    if (open) popoverRef.current?.querySelector<HTMLElement>("select, button, input")?.focus();
  }, [open]);

  // A press outside the dock closes the popover.
  useEffect(() => {
    if (!open) return undefined;
    const onPointerDown = (event: PointerEvent) => {
      if (!dockRef.current?.contains(event.target as Node)) close();
    };
    document.addEventListener("pointerdown", onPointerDown, true);
    return () => document.removeEventListener("pointerdown", onPointerDown, true);
  }, [open, close]);

  // The arrow under the opener's centre, again whenever the popover or the dock changes size.
  useLayoutEffect(() => {
    if (open !== "mic" && open !== "headphones") {
      setArrow(null);
      return undefined;
    }
    const place = () => {
      const popover = popoverRef.current?.getBoundingClientRect();
      const opener = openerRef.current?.getBoundingClientRect();
      if (!popover || !opener) return;
      setArrow(arrowLeft(opener.left + opener.width / 2, popover.left, popover.width));
    };
    place();
    if (typeof ResizeObserver === "undefined") return undefined;
    const observer = new ResizeObserver(place);
    if (popoverRef.current) observer.observe(popoverRef.current);
    if (dockRef.current) observer.observe(dockRef.current);
    return () => observer.disconnect();
  }, [open]);

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Escape" && open) {
      event.preventDefault();
      close(true);
    }
  };
  const onBlur = (event: React.FocusEvent) => {
    if (open && !dockRef.current?.contains(event.relatedTarget as Node | null)) close();
  };

  const current = dock.recentSounds[0] ?? null;
  const entry = current ? playing.get(current.id) : undefined;
  const dockPlaying = entry?.source === "dock";

  const onMainTile = async (sound: SoundboardItem) => {
    setSoundError(null);
    setBusyId(sound.id);
    try {
      if (dockPlaying) {
        const reply = await shellCommands.soundboardStop(sound.id);
        if ((reply as EngineResult | null)?.code !== 0) throw new Error(texts.stopFailed);
      } else {
        await dock.handleDockSoundboardPlay(sound);
      }
    } catch (error) {
      setSoundError(failureMessage(error));
    } finally {
      setBusyId(null);
    }
  };

  const voiceName = voice?.displayName || texts.currentVoice;
  const popoverStyle = arrow === null ? undefined : ({ "--popover-arrow-left": `${arrow}px` } as CSSProperties);
  const busy = busyId !== null;

  return (
    <section
      ref={dockRef}
      className={`audio-dock ${voiceChangeEnabled ? "is-on" : "is-off"}`}
      aria-label={texts.dockLabel}
      tabIndex={-1}
      onKeyDown={onKeyDown}
      onBlur={onBlur}
    >
      <div className="audio-dock-voice">
        <span
          className="dock-voice-disc"
          role="img"
          aria-label={texts.currentVoiceLabel(voiceName)}
          data-tooltip={voiceName}
          data-tooltip-duration={VOICE_TOOLTIP_MS}
        >
          <VoiceArtwork voice={voice ?? { iconUrl: artwork.voiceDefault, isAi: false }} />
        </span>
        <button
          type="button"
          className="audio-dock-power"
          aria-label={texts.voiceChanger}
          aria-pressed={voiceChangeEnabled}
          data-tooltip={voiceChangeEnabled ? texts.turnOff : texts.turnOn}
          onClick={() => handleVoiceChangeEnabled(!voiceChangeEnabled)}
        >
          <Power size={14} strokeWidth={2.6} aria-hidden="true" />
        </button>
      </div>
      <DockDeviceButton kind="mic" expanded={open === "mic"} onToggle={(opener) => toggle("mic", opener)} />
      <DockDeviceButton kind="headphones" expanded={open === "headphones"} onToggle={(opener) => toggle("headphones", opener)} />
      <div className="audio-dock-sound">
        {current ? (
          <button
            type="button"
            className={`audio-dock-sound-tile${dockPlaying ? " is-playing" : ""}`}
            aria-label={texts.named(dockPlaying ? texts.stopSound : texts.playSound, current.name)}
            data-tooltip={dockPlaying ? texts.stopSound : texts.playSound}
            disabled={busy}
            onClick={() => void onMainTile(current)}
          >
            <SoundIcon sound={current} />
            <span className="audio-dock-sound-hover" aria-hidden="true">
              {dockPlaying ? <Square size={14} fill="currentColor" /> : <Play size={16} fill="currentColor" />}
            </span>
            {dockPlaying && <ProgressRing progress={entry?.progress ?? 0} />}
          </button>
        ) : (
          <button
            type="button"
            className="audio-dock-sound-tile is-empty"
            aria-label={texts.recentSounds}
            data-tooltip={texts.recentSounds}
            disabled={busy}
            onClick={(event) => toggle("sounds", event.currentTarget)}
          >
            <SoundWave size={20} />
          </button>
        )}
        <button
          type="button"
          className="audio-dock-expand"
          aria-label={texts.recentSounds}
          aria-expanded={open === "sounds"}
          aria-controls="dock-sounds-panel"
          onClick={(event) => toggle("sounds", event.currentTarget)}
        >
          <ChevronUp size={16} strokeWidth={2.4} aria-hidden="true" />
        </button>
      </div>
      {soundError && (
        <p className="audio-dock-error" role="alert">
          {soundError}
        </p>
      )}
      {open && (
        <div
          ref={popoverRef}
          id={`dock-${open}-panel`}
          role="dialog"
          aria-label={POPOVER_NAMES[open]}
          className={`audio-dock-popover ${open}`}
          style={popoverStyle}
          tabIndex={-1}
        >
          {open === "sounds" ? (
            <>
              {dock.recentSounds.length === 0 ? (
                <p className="audio-dock-popover-note">{texts.noRecentSounds}</p>
              ) : (
                <div className="sound-choices">
                  {dock.recentSounds.map((sound, index) => (
                    <button
                      key={sound.id}
                      type="button"
                      className={`audio-dock-sound-tile sound-choice${index === 0 ? " selected" : ""}`}
                      aria-label={texts.named(texts.selectSound, sound.name)}
                      aria-pressed={index === 0}
                      disabled={busy}
                      onClick={() => {
                        recordDockSound(sound);
                        close(true);
                      }}
                    >
                      <SoundIcon sound={sound} />
                    </button>
                  ))}
                </div>
              )}
              <button
                type="button"
                className={`audio-dock-loop${dock.dockSoundLoop ? " active" : ""}`}
                aria-label={texts.loopSounds}
                aria-pressed={dock.dockSoundLoop}
                onClick={dock.toggleDockSoundLoop}
              >
                {texts.loop}
              </button>
            </>
          ) : (
            <DockDevicePopoverBody
              kind={open}
              onMoreSettings={() => {
                close();
                onOpenSettings();
              }}
            />
          )}
        </div>
      )}
    </section>
  );
}
