// The library: category tabs, the Recommend overview, a row's, the
// favourites' or the search's tiles, and the empty views.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from "react";
import { ChevronLeft, ChevronRight } from "lucide-react";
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

function useTabScroll(strip: RefObject<HTMLElement>, tabCount: number) {
  const [state, setState] = useState({ left: false, right: false });
  const update = useCallback(() => {
    const el = strip.current;
    if (!el) return;
    const overflows = el.scrollWidth - el.clientWidth > 1;
    const left = overflows && el.scrollLeft > 0;
    const right = overflows && el.scrollWidth - (el.scrollLeft + el.clientWidth) > 1;
    setState((s) => (s.left === left && s.right === right ? s : { left, right }));
  }, [strip]);
  useLayoutEffect(update, [update, tabCount]);
  useEffect(() => {
    window.addEventListener("resize", update);
    return () => window.removeEventListener("resize", update);
  }, [update]);
  const scrollBy = (direction: -1 | 1) => {
    const el = strip.current;
    if (el) el.scrollBy({ left: direction * Math.max(120, el.clientWidth * 0.4), behavior: "smooth" });
  };
  return { ...state, update, scrollBy };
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
  const strip = useRef<HTMLDivElement>(null);
  const overview = useRef<HTMLDivElement>(null);
  const tabs = useMemo(
    () => [
      { id: RECOMMEND_TAB, title: texts.recommend },
      { id: FAVORITES_TAB, title: texts.favorites },
      ...rows.map((r) => ({ id: r.id, title: r.title })),
    ],
    [rows],
  );
  const scroll = useTabScroll(strip, tabs.length);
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
      <div className="voice-tabs-bar">
        <button
          type="button"
          className="voice-tabs-scroll"
          aria-label={texts.scrollLeft}
          disabled={!scroll.left}
          onClick={() => scroll.scrollBy(-1)}
        >
          <ChevronLeft size={16} />
        </button>
        <nav className="voice-tabs" aria-label={texts.categories} ref={strip} onScroll={scroll.update}>
          {tabs.map((tab) => (
            <button
              key={tab.id}
              type="button"
              data-tab={tab.id}
              className={tab.id === selectedTab ? "voice-tab active" : "voice-tab"}
              aria-current={tab.id === selectedTab ? "page" : undefined}
              onClick={() => onSelectTab(tab.id)}
            >
              {tab.title}
            </button>
          ))}
        </nav>
        <button
          type="button"
          className="voice-tabs-scroll"
          aria-label={texts.scrollRight}
          disabled={!scroll.right}
          onClick={() => scroll.scrollBy(1)}
        >
          <ChevronRight size={16} />
        </button>
      </div>
      {body}
    </div>
  );
});
