// The voices page: the library panel and the detail panel, over the list,
// favourites, parameters and previews.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useVoicePageApply } from "../apply/VoiceApplyContext";
import type { ShowMessage } from "../engine/toast";
import { KeybindControl } from "../keybinds/KeybindControl";
import { keybindOf } from "../keybinds/KeybindRegistry";
import { useKeybindRegistry } from "../keybinds/useKeybindRegistry";
import { reportVoiceChange } from "../prefs/usage";
import { useSearchQuery } from "../titlebar/SearchContext";
import { FALLBACK_ROWS, FAVORITES_TAB, normalizeSearch, RECOMMEND_TAB, resolveRows, type VoiceItem } from "./model";
import { startSignIn, useFavorites } from "./useFavorites";
import { useSignedIn } from "./useSignedIn";
import { useVoiceList } from "./useVoiceList";
import { useVoiceParameters } from "./useVoiceParameters";
import { useVoicePreview } from "./useVoicePreview";
import { VoiceDetailPanel } from "./VoiceDetailPanel";
import { VoiceLibrary, type SelectSource } from "./VoiceLibrary";

export const SCROLLING_CLASS_MS = 700;

export interface VoicesPageProps {
  showMessage: ShowMessage;
  footer?: ReactNode;
  // Told the selected voice whenever it changes.
  onVoiceShown?: (voice: VoiceItem | null) => void;
  // Another tab's panel, shown in the library area instead of the voices.
  libraryContent?: ReactNode;
}

function useScrollingClass() {
  const ref = useRef<HTMLDivElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const onScroll = useCallback(() => {
    const el = ref.current;
    if (!el) return;
    el.classList.add("is-scrolling");
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      el.classList.remove("is-scrolling");
    }, SCROLLING_CLASS_MS);
  }, []);
  useEffect(() => () => void (timer.current !== null && clearTimeout(timer.current)), []);
  return { ref, onScroll };
}

export function VoicesPage({ showMessage, footer, libraryContent = null, onVoiceShown }: VoicesPageProps) {
  const search = normalizeSearch(useSearchQuery());
  const owner = useSignedIn();
  const list = useVoiceList(showMessage);
  const fav = useFavorites(owner, showMessage);
  const params = useVoiceParameters(list.selectedVoice, list.scenes, showMessage);
  const preview = useVoicePreview(showMessage);
  const [selectedTab, setSelectedTab] = useState(RECOMMEND_TAB);
  const scroll = useScrollingClass();

  const rows = useMemo(() => resolveRows(list.voices, list.liveFeaturedRows ?? FALLBACK_ROWS), [list.voices, list.liveFeaturedRows]);
  useEffect(() => {
    if (list.voices.length === 0) return;
    const known = selectedTab === RECOMMEND_TAB || selectedTab === FAVORITES_TAB || rows.some((r) => r.id === selectedTab);
    if (!known) setSelectedTab(RECOMMEND_TAB);
  }, [rows, selectedTab, list.voices.length]);

  const { applyVoice, pendingApplyVoiceId, preparingVoiceId } = useVoicePageApply(list, params.voiceVolumesRef.current);
  const onSelect = useCallback(
    (voice: VoiceItem, source: SelectSource) => {
      reportVoiceChange("apply", voice.id, source);
      applyVoice(voice);
    },
    [applyVoice],
  );
  const onSignIn = useCallback(() => void startSignIn(), []);
  const keybinds = useKeybindRegistry((voiceId) => {
    const pressed = list.voices.find((v) => v.id === voiceId);
    if (pressed) onSelect(pressed, "hotkey");
  });

  const voice = list.selectedVoice;
  useEffect(() => onVoiceShown?.(voice), [voice, onVoiceShown]);
  return (
    <>
      <section className="voice-library-panel">
        <div className={libraryContent ? "voice-library-scroll hosts-panel" : "voice-library-scroll"} ref={scroll.ref} onScroll={scroll.onScroll}>
          {libraryContent ?? (
            <VoiceLibrary
              voices={list.voices}
              rows={rows}
              favorites={fav.favorites}
              signedIn={owner !== null}
              search={search}
              selectedTab={selectedTab}
              onSelectTab={setSelectedTab}
              progress={list.progress}
              selectedVoiceId={voice?.id ?? ""}
              pendingVoiceId={pendingApplyVoiceId}
              preparingVoiceId={preparingVoiceId}
              onSelect={onSelect}
              onFavorite={fav.handleFavorite}
              onSignIn={onSignIn}
              scrollRef={scroll.ref}
            />
          )}
        </div>
      </section>
      {!libraryContent && (
        <VoiceDetailPanel
          voice={voice}
          favorite={voice !== null && fav.favorites.has(voice.id)}
          onFavorite={fav.handleFavorite}
          parameters={params}
          scenes={list.scenes}
          previewLoading={voice !== null && preview.previewLoadingId === voice.id}
          previewPlaying={voice !== null && preview.previewPlayingId === voice.id}
          onPreview={preview.handleAudition}
          keybind={
            <KeybindControl
              key={voice?.id ?? ""}
              accelerator={voice ? keybindOf(keybinds.keybinds, voice.id) : null}
              disabled={voice === null}
              failed={voice ? keybinds.failed.get(voice.id) ?? null : null}
              onChange={(accelerator) => voice && keybinds.setKeybind(voice.id, accelerator)}
            />
          }
          footer={footer}
        />
      )}
    </>
  );
}
