// The Sounds tab: the catalog by category, tiles that play, stop or
// download a sound, and the status area below them.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { artwork } from "../art";
import { shellCommands } from "../client/commands";
import type { SoundboardItem } from "../client/preview";
import type { EngineResult } from "../engine/engineCode";
import { failureMessage } from "../engine/log";
import { Lock, LoaderCircle, Play, RefreshCw, Square } from "../icons";
import { ScrollingTabs } from "../ScrollingTabs";
import { recordDockSound } from "../soundboard/dockSounds";
import { categoryKey, isDownloadable, isLocal, isLocked, RECOMMEND_TAB, soundIconUrl, soundsOf, soundTabs, visibleSounds } from "../soundboard/soundModel";
import { useSoundProgress } from "../soundboard/useSoundProgress";
import { useSearchQuery } from "../titlebar/SearchContext";
import { soundTexts as texts } from "../texts";

export const CATEGORY_SCROLL_PX = 240;

type LoadState = "loading" | "ready" | "error";
interface MessageLine {
  text: string;
  type: "error" | "ok";
  fromLoad?: boolean;
}

const answeredZero = (reply: unknown) => (reply as EngineResult | null)?.code === 0;

function SoundArt({ sound }: { sound: SoundboardItem }) {
  const src = soundIconUrl(sound.iconSource);
  if (src) return <img className="soundboard-tile-art" src={src} alt="" draggable={false} />;
  const letter = (sound.category ?? "").trim().charAt(0).toUpperCase() || "S";
  return (
    <span className="soundboard-tile-art soundboard-tile-letter" aria-hidden="true">
      {letter}
    </span>
  );
}

export function SoundboardPanel({ searchQuery }: { searchQuery?: string }) {
  const fromContext = useSearchQuery();
  const search = searchQuery ?? fromContext;
  const playing = useSoundProgress();
  const [catalog, setCatalog] = useState<unknown>(null);
  const [loadState, setLoadState] = useState<LoadState>("loading");
  const [loadError, setLoadError] = useState<string | null>(null);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [tab, setTab] = useState(RECOMMEND_TAB);
  const [message, setMessage] = useState<MessageLine | null>(null);
  const [downloadingId, setDownloadingId] = useState<string | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const loads = useRef(0);
  const shown = useRef(true);
  const playBusy = useRef(false);
  const downloadBusy = useRef(false);

  const sounds = useMemo(() => soundsOf(catalog), [catalog]);
  const tabs = useMemo(() => soundTabs(sounds), [sounds]);
  const visible = useMemo(() => visibleSounds(sounds, search, tab), [sounds, search, tab]);
  const strip = useRef<HTMLElement>(null);

  // The catalog's sounds, or null when the load failed or was overtaken.
  const load = useCallback(async (): Promise<SoundboardItem[] | null> => {
    const run = ++loads.current;
    const current = () => shown.current && run === loads.current;
    try {
      const reply = await shellCommands.listLocalSoundboard();
      if (!current()) return null;
      const list = soundsOf(reply);
      setCatalog(reply);
      setLoadState("ready");
      setLoadError(null);
      setMessage((m) => (m?.fromLoad ? null : m));
      setSelectedId((id) => id ?? (list.find(isLocal) ?? list[0])?.id ?? null);
      return list;
    } catch (error) {
      if (!current()) return null;
      const text = failureMessage(error);
      setLoadState("error");
      setLoadError(text);
      setMessage({ text, type: "error", fromLoad: true });
      return null;
    }
  }, []);

  useEffect(() => {
    shown.current = true;
    void load();
    return () => {
      shown.current = false;
    };
  }, [load]);

  const refresh = async () => {
    setRefreshing(true);
    await load();
    if (shown.current) setRefreshing(false);
  };

  const play = async (sound: SoundboardItem) => {
    if (playBusy.current) return;
    playBusy.current = true;
    setSelectedId(sound.id);
    setMessage(null);
    recordDockSound(sound);
    try {
      const reply = await shellCommands.soundboardPlay(sound.id, 100, false, true, false, "library");
      if (!answeredZero(reply)) throw new Error(texts.playFailed);
    } catch (error) {
      setMessage({ text: failureMessage(error), type: "error" });
    } finally {
      playBusy.current = false;
    }
  };
  const newestPlay = useRef(play);
  newestPlay.current = play;

  const stop = async (sound: SoundboardItem) => {
    setMessage(null);
    try {
      const reply = await shellCommands.soundboardStop(sound.id);
      if (!answeredZero(reply)) throw new Error(texts.stopFailed);
    } catch (error) {
      setMessage({ text: failureMessage(error), type: "error" });
    }
  };

  const download = async (sound: SoundboardItem) => {
    if (!isDownloadable(sound) || downloadBusy.current) return;
    downloadBusy.current = true;
    setDownloadingId(sound.id);
    setMessage(null);
    let reloaded: SoundboardItem[] | null = null;
    let done = false;
    try {
      await shellCommands.downloadManifestItem(sound.downloadManifest, sound.downloadItemId);
      reloaded = await load();
      done = true;
    } catch (error) {
      setMessage({ text: failureMessage(error), type: "error" });
    } finally {
      downloadBusy.current = false;
      setDownloadingId(null);
    }
    if (done) await newestPlay.current(reloaded?.find((s) => s.id === sound.id) ?? sound);
  };

  const onTile = (sound: SoundboardItem) => {
    if (playing.get(sound.id)?.source === "library") void stop(sound);
    else if (!isLocal(sound)) void download(sound);
    else void play(sound);
  };

  const trimmed = search.trim();
  let status: JSX.Element | null = null;
  let loadErrorShown = false;
  if (catalog === null && loadState === "loading") {
    status = (
      <div className="soundboard-status" role="status" aria-busy="true">
        <span className="spinner" aria-hidden="true" />
        <p>{texts.loading}</p>
      </div>
    );
  } else if (visible.length === 0 && trimmed !== "" && sounds.length > 0) {
    status = (
      <div className="soundboard-status empty-view">
        <img className="empty-view-art" src={artwork.pimEmpty} alt="" />
        <p className="empty-view-title">{texts.noSounds}</p>
        <p>{texts.nothingMatches(trimmed)}</p>
      </div>
    );
  } else if (sounds.length === 0) {
    const failed = loadState === "error";
    loadErrorShown = failed;
    status = (
      <div className="soundboard-status empty-view">
        {!failed && <img className="empty-view-art" src={artwork.pimEmpty} alt="" />}
        <p className="empty-view-title">{failed ? texts.couldNotLoad : texts.noSounds}</p>
        <p>{loadError ?? texts.tryRefreshing}</p>
        <button type="button" className="secondary-button" disabled={refreshing} onClick={() => void refresh()}>
          <RefreshCw size={15} className={refreshing ? "is-spinning" : undefined} aria-hidden="true" />
          {refreshing ? texts.refreshing : texts.refresh}
        </button>
      </div>
    );
  } else if (visible.length === 0) {
    status = (
      <div className="soundboard-status empty-view">
        <img className="empty-view-art" src={artwork.pimEmpty} alt="" />
        <p className="empty-view-title">{texts.noSounds}</p>
        <p>{texts.emptyCategory}</p>
      </div>
    );
  }
  const showMessageLine = message?.type === "error" && !loadErrorShown;

  return (
    <section className="soundboard-page">
      <ScrollingTabs
        className="soundboard-tabs-bar"
        tabs={tabs}
        selected={tab}
        onSelect={setTab}
        labels={{ strip: texts.categories, left: texts.scrollLeft, right: texts.scrollRight }}
        step={() => CATEGORY_SCROLL_PX}
        mark="pressed"
        strip={strip}
      />
      <div className="soundboard-grid">
        {visible.map((sound) => {
          const entry = playing.get(sound.id);
          const isPlaying = entry?.source === "library" && entry.state === "playing";
          const downloading = downloadingId === sound.id;
          const locked = isLocked(sound);
          const classes = ["soundboard-tile"];
          if (sound.id === selectedId) classes.push("active");
          if (isPlaying) classes.push("playing");
          if (locked) classes.push("locked", "locked-only");
          const action = downloading ? texts.downloading : isPlaying ? texts.stopSound : texts.playSound;
          const progress = Math.round(entry?.progress ?? 0);
          return (
            <div key={sound.id} className={classes.join(" ")} data-category={categoryKey(sound)}>
              <button
                type="button"
                className="soundboard-tile-button"
                aria-label={texts.named(action, sound.name)}
                disabled={downloading}
                aria-busy={downloading || undefined}
                onClick={() => onTile(sound)}
              >
                <SoundArt sound={sound} />
                {locked && (
                  <span className="soundboard-tile-lock" role="img" aria-label={texts.locked}>
                    <Lock size={13} aria-hidden="true" />
                  </span>
                )}
                <span className="soundboard-tile-action" aria-hidden="true">
                  {downloading ? (
                    <LoaderCircle size={22} className="is-spinning" />
                  ) : isPlaying ? (
                    <Square size={18} fill="currentColor" />
                  ) : (
                    <Play size={20} fill="currentColor" />
                  )}
                </span>
                {isPlaying && (
                  <span
                    className="soundboard-tile-progress"
                    role="progressbar"
                    aria-label={texts.playbackProgress}
                    aria-valuemin={0}
                    aria-valuemax={100}
                    aria-valuenow={progress}
                  >
                    <span style={{ width: `${entry?.progress ?? 0}%` }} />
                  </span>
                )}
              </button>
              <span className="soundboard-tile-name">{sound.name}</span>
            </div>
          );
        })}
      </div>
      {status}
      {showMessageLine && (
        <p className="message error soundboard-message" role="alert">
          {message.text}
        </p>
      )}
    </section>
  );
}
