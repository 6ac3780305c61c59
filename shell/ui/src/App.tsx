import { lazy, Suspense, useEffect, useState, type ComponentType } from "react";
import { invokeCommand, hasCommandBridge } from "./bridge";
import { appVersion } from "./config";
import { loadScreen, preloadAll, schedulePreload, type ChunkTab } from "./screens";
import brandIcon from "../../icons/quillmere-icon.png";

type Tab = "realtime" | ChunkTab;
const TABS: { id: Tab; label: string }[] = [
  { id: "realtime", label: "Voices" },
  { id: "soundboard", label: "Soundboard" },
  { id: "account", label: "Account" },
  { id: "settings", label: "Settings" },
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

function StartScreen({ onStart }: { onStart: () => void }) {
  return (
    <main className="start-screen">
      <img className="start-brand" src={brandIcon} width={96} height={96} alt="" />
      <h1>Quillmere</h1>
      <button type="button" className="start-button" onClick={onStart}>
        Start
      </button>
      <p className="start-version">Version {appVersion}</p>
    </main>
  );
}

function MainInterface({ onBack }: { onBack: () => void }) {
  const [tab, setTab] = useState<Tab>("realtime");
  const Screen = tab === "realtime" ? null : SCREENS[tab];
  return (
    <div className="app-shell">
      <nav className="side-bar">
        <img className="toolbar-brand" src={brandIcon} width={36} height={36} alt="" />
        {TABS.map((t) => (
          <button key={t.id} type="button" className={t.id === tab ? "tab active" : "tab"} onClick={() => setTab(t.id)}>
            {t.label}
          </button>
        ))}
        <button type="button" className="tab" onClick={onBack}>
          Stop
        </button>
      </nav>
      <div className="main-area">
        {Screen ? (
          <Suspense fallback={<LoadingPlaceholder />}>
            <Screen />
          </Suspense>
        ) : (
          <section className="voices-page panel">
            <h2>Voices</h2>
          </section>
        )}
      </div>
    </div>
  );
}

export function App() {
  const [ready, setReady] = useState(false);

  // The screen chunks are preloaded once the main interface is shown; a
  // return to the start screen cancels a preload that has not run.
  useEffect(() => (ready ? schedulePreload(preloadAll) : undefined), [ready]);

  const start = () => {
    if (!hasCommandBridge()) {
      setReady(true);
      return;
    }
    invokeCommand("start_engine").then(
      (reply) => setReady(Boolean((reply as { ready?: boolean } | null)?.ready)),
      (error: unknown) => console.warn("start_engine failed", error),
    );
  };

  return ready ? <MainInterface onBack={() => setReady(false)} /> : <StartScreen onStart={start} />;
}
