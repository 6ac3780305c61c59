// The page's root: the engine wait page until the engine has answered ready
// once, then the main interface for the rest of the page's life.
import { lazy, Suspense, useEffect, useState, type ComponentType } from "react";
import { hasCommandBridge } from "./client/bridge";
import { artwork } from "./art";
import { startEngineLoop } from "./engine/boot";
import { RealtimeShell } from "./RealtimeShell";
import { Toolbar } from "./Toolbar";
import { SearchProvider } from "./titlebar/SearchContext";
import { Settings, SoundWave, StudioMic } from "./icons";
import { loadScreen, preloadAll, schedulePreload, type ChunkTab } from "./screens";
import { texts } from "./texts";

type Tab = "realtime" | ChunkTab;

const NAV_ITEMS: { id: Tab; icon: ComponentType<{ size?: number | string }>; label: string }[] = [
  { id: "realtime", icon: StudioMic, label: texts.navVoices },
  { id: "soundboard", icon: SoundWave, label: texts.navSounds },
  { id: "settings", icon: Settings, label: texts.navSettings },
];

function lazyScreen(tab: ChunkTab) {
  return lazy(() => loadScreen(tab).then((component: ComponentType) => ({ default: component })));
}
const SCREENS: Record<ChunkTab, ComponentType> = {
  soundboard: lazyScreen("soundboard"),
  account: lazyScreen("account"),
  settings: lazyScreen("settings"),
};

export function LoadingPlaceholder() {
  return (
    <section className="account-page account-loading panel-loading" aria-busy="true">
      <span className="spinner" />
    </section>
  );
}

export function EngineWaitPage({ message, onRetry }: { message: string | null; onRetry: () => void }) {
  return (
    <main className="engine-wait-page">
      <div className="engine-wait-content" role="status" aria-live="polite">
        <div className="engine-wait-copy">
          <span className="engine-wait-spinner" aria-hidden="true" />
          <h1>{texts.waitHeading}</h1>
          <p>{message ?? texts.waitConnecting}</p>
          {message !== null && message !== texts.engineStarting && (
            <button type="button" className="primary-button" onClick={onRetry}>
              {texts.retry}
            </button>
          )}
        </div>
        <img className="engine-wait-art" src={artwork.pimWelcome} alt="" />
      </div>
    </main>
  );
}

function MainInterface() {
  const [tab, setTab] = useState<Tab>("realtime");
  const [search, setSearch] = useState("");
  const Screen = tab === "realtime" ? null : SCREENS[tab];
  return (
    <SearchProvider search={search}>
      <Toolbar onAccount={() => setTab("account")} onSearch={setSearch} />
      <div className="app-body">
        <nav className="sidebar">
          <div className="sidebar-nav">
            {NAV_ITEMS.map(({ id, icon: Icon, label }) => (
              <button
                key={id}
                type="button"
                className={id === tab ? "sidebar-item active" : "sidebar-item"}
                aria-label={label}
                onClick={() => setTab(id)}
              >
                <Icon size={20} />
                <span className="sidebar-label">{label}</span>
              </button>
            ))}
          </div>
        </nav>
        <main className="app-main">
          {/* The voices screen stays mounted: its engine start and device apply run once. */}
          <div hidden={Screen !== null} style={{ height: "100%" }}>
            <RealtimeShell />
          </div>
          {Screen && (
            <Suspense fallback={<LoadingPlaceholder />}>
              <Screen />
            </Suspense>
          )}
        </main>
      </div>
    </SearchProvider>
  );
}

export function AppRoot() {
  const [engineReady, setEngineReady] = useState(() => !hasCommandBridge());
  const [engineWaitMessage, setEngineWaitMessage] = useState<string | null>(null);
  const [engineStartRun, setEngineStartRun] = useState(0);

  useEffect(() => {
    if (engineReady) return undefined;
    return startEngineLoop({
      onReady: () => {
        setEngineWaitMessage(null);
        setEngineReady(true);
      },
      onMessage: setEngineWaitMessage,
    });
    // The loop runs again only when Retry raises engineStartRun.
  }, [engineStartRun]);

  useEffect(() => (engineReady ? schedulePreload(preloadAll) : undefined), [engineReady]);

  const retry = () => {
    setEngineReady(false);
    setEngineWaitMessage(null);
    setEngineStartRun((run) => run + 1);
  };

  return (
    <div className="app-shell">
      <div className="app-window">{engineReady ? <MainInterface /> : <EngineWaitPage message={engineWaitMessage} onRetry={retry} />}</div>
    </div>
  );
}
