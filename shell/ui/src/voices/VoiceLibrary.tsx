// The library: category tabs, the Recommend overview, a row's, the
// favourites' or the search's tiles, and the empty views.
import { memo, useCallback, useEffect, useMemo, useRef, useState, type RefObject } from "react";
import { ScrollingTabs } from "../ScrollingTabs";
import { voiceTexts as texts } from "../texts";
import { voiceArt } from "./art";
import {
  FAVORITES_TAB,
  RECOMMEND_TAB,
  searchVoices,
  voiceProgress,
  type ProgressMap,
  type ResolvedRow,
  type VoiceItem,
} from "./model";
import { VoiceCard } from "./VoiceCard";

export const DEFAULT_COLUMNS = 7;
export type SelectSource = "search" | "featured" | "favorite" | "library" | "hotkey";

export interface VoiceLibraryProps {
  voices: VoiceItem[];
  rows: ResolvedRow[];
  favorites: ReadonlySet<string>;
  signedIn: boolean;
  search: string; // trimmed, lower case
  selectedTab: string;
  onSelectTab: (id: string) => void;
  progress: ProgressMap;
  selectedVoiceId: string;
  pendingVoiceId: string | null;
  preparingVoiceId: string | null;
  onSelect: (voice: VoiceItem, source: SelectSource) => void;
  onFavorite: (voiceId: string) => void;
  onSignIn: () => void;
  scrollRef: RefObject<HTMLElement>;
}

function useColumns(overview: RefObject<HTMLElement>, active: boolean): number {
  const [columns, setColumns] = useState(DEFAULT_COLUMNS);
  useEffect(() => {
    const el = overview.current;
    if (!active || !el || typeof ResizeObserver === "undefined") return undefined;
    const measure = () => {
      const grid = el.querySelector(".voice-grid");
      if (!grid) return;
      const template = getComputedStyle(grid).gridTemplateColumns;
      const count = template && template !== "none" ? template.split(" ").filter(Boolean).length : 0;
      if (count > 0) setColumns(count);
    };
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    measure();
    return () => observer.disconnect();
  }, [overview, active]);
  return columns;
}

interface GridProps {
  voices: VoiceItem[];
  favorites: ReadonlySet<string>;
  progress: ProgressMap;
  selectedVoiceId: string;
  pendingVoiceId: string | null;
  preparingVoiceId: string | null;
  onSelect: (voice: VoiceItem) => void;
  onFavorite: (voiceId: string) => void;
}

function VoiceGrid({ voices, favorites, progress, selectedVoiceId, pendingVoiceId, preparingVoiceId, onSelect, onFavorite }: GridProps) {
  return (
    <div className="voice-grid">
      {voices.map((voice) => {
        const own = voiceProgress(progress, voice.id);
        const preparing = preparingVoiceId === voice.id;
        const tileProgress = own ?? (pendingVoiceId === voice.id && !preparing ? 0 : null);
        return (
          <VoiceCard
            key={voice.id}
            voice={voice}
            favorite={favorites.has(voice.id)}
            progress={tileProgress}
            selected={voice.id === selectedVoiceId && voice.id !== pendingVoiceId}
            preparing={preparing}
            onSelect={onSelect}
            onFavorite={onFavorite}
          />
        );
      })}
    </div>
  );
}

export const VoiceLibrary = memo(function VoiceLibrary(props: VoiceLibraryProps) {
  const { voices, rows, favorites, signedIn, search, selectedTab, onSelectTab, onSignIn, scrollRef } = props;
  const strip = useRef<HTMLElement>(null);
  const overview = useRef<HTMLDivElement>(null);
  const tabs = useMemo(
    () => [
      { id: RECOMMEND_TAB, label: texts.recommend },
      { id: FAVORITES_TAB, label: texts.favorites },
      ...rows.map((r) => ({ id: r.id, label: r.title })),
    ],
    [rows],
  );
    const onRecommend = !search && selectedTab === RECOMMEND_TAB;
  const columns = useColumns(overview, onRecommend && voices.length > 0);

  // Cards get one stable select callback; the source word is read at click time.
  const source = useRef<SelectSource>("featured");
  source.current = search ? "search" : selectedTab === RECOMMEND_TAB ? "featured" : selectedTab === FAVORITES_TAB ? "favorite" : "library";
  const select = props.onSelect;
  const onCardSelect = useCallback((voice: VoiceItem) => select(voice, source.current), [select]);

  const visible = useMemo(() => {
    if (search) return searchVoices(voices, search);
    if (selectedTab === FAVORITES_TAB) return voices.filter((v) => favorites.has(v.id));
    if (selectedTab === RECOMMEND_TAB) return null;
    return rows.find((r) => r.id === selectedTab)?.voices ?? [];
  }, [search, voices, favorites, selectedTab, rows]);

  const showMore = (id: string) => {
    onSelectTab(id);
    scrollRef.current?.scrollTo({ top: 0 });
    const tab = Array.from(strip.current?.children ?? []).find((el) => (el as HTMLElement).dataset.tab === id);
    tab?.scrollIntoView({ block: "nearest", inline: "nearest" });
  };

  const grid = (list: VoiceItem[]) => (
    <VoiceGrid
      voices={list}
      favorites={favorites}
      progress={props.progress}
      selectedVoiceId={props.selectedVoiceId}
      pendingVoiceId={props.pendingVoiceId}
      preparingVoiceId={props.preparingVoiceId}
      onSelect={onCardSelect}
      onFavorite={props.onFavorite}
    />
  );

  let body: JSX.Element | null;
  if (voices.length === 0) body = null;
  else if (visible === null) {
    const limit = columns * 2;
    body = (
      <div className="voice-overview" ref={overview}>
        {rows.map((row) => (
          <section className="voice-row" key={row.id} aria-label={row.title}>
            <div className="voice-row-head">
              <h3 className="section-heading">{row.title}</h3>
              {row.voices.length > limit && (
                <button type="button" className="voice-row-more" onClick={() => showMore(row.id)}>
                  {texts.more}
                </button>
              )}
            </div>
            {grid(row.voices.slice(0, limit))}
          </section>
        ))}
      </div>
    );
  } else if (visible.length > 0) body = grid(visible);
  else if (search)
    body = (
      <div className="empty-view">
        <img className="empty-view-art" src={voiceArt.pimVoices} alt="" />
        <p>{texts.noMatch(search)}</p>
      </div>
    );
  else if (selectedTab === FAVORITES_TAB)
    body = signedIn ? (
      <div className="empty-view">
        <img className="empty-view-art" src={voiceArt.pimTips} alt="" />
        <p className="empty-view-title">{texts.noFavoritesTitle}</p>
        <p>{texts.noFavoritesText}</p>
      </div>
    ) : (
      <div className="empty-view">
        <img className="empty-view-art" src={voiceArt.pimTips} alt="" />
        <p className="empty-view-title">{texts.signInFavoritesTitle}</p>
        <p>{texts.signInFavoritesText}</p>
        <button type="button" className="primary-button" onClick={onSignIn}>
          {texts.logIn}
        </button>
      </div>
    );
  else body = null;

  return (
    <div className="voice-library">
      <ScrollingTabs
        tabs={tabs}
        selected={selectedTab}
        onSelect={onSelectTab}
        labels={{ strip: texts.categories, left: texts.scrollLeft, right: texts.scrollRight }}
        step={(width) => Math.max(120, width * 0.4)}
        mark="current"
        strip={strip}
      />
      {body}
    </div>
  );
});
