// The page's root: the engine wait page until the engine has answered ready
// once, then the main interface for the rest of the page's life.
import { lazy, Suspense, useEffect, useMemo, useState, type ComponentType } from "react";
import { hasCommandBridge, isDesktopShell } from "./client/bridge";
import { artwork } from "./art";
import { startEngineLoop } from "./engine/boot";
import { RealtimeShell } from "./RealtimeShell";
import { loadedScreen, loadScreen, preloadAll, schedulePreload, type ChunkTab } from "./screens";
import { texts } from "./texts";
import { AuthProvider, useAuth } from "./account/AuthProvider";
import { LoginWaitDialog } from "./account/LoginWaitDialog";
import { SearchContext } from "./titlebar/SearchContext";
import { Sidebar } from "./titlebar/Sidebar";
import { TitleBar } from "./titlebar/TitleBar";
import { TooltipLayer } from "./titlebar/TooltipLayer";
import { useTabs } from "./titlebar/tabs";
import { UpdateNotice } from "./update/UpdateNotice";
import { scheduleUpdateChecks, updateController } from "./update/updateController";

function lazyScreen(tab: ChunkTab) {
  return lazy(() => loadScreen(tab).then((component) => ({ default: component as ComponentType<{ searchQuery?: string }> })));
}
const SCREENS: Record<ChunkTab, ComponentType<{ searchQuery?: string }>> = {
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
  const { activeTab, searchQuery, onTabChange, onSearchChange } = useTabs();
  const auth = useAuth();
  // Chosen once per visit of a tab: a type that changed mid-visit would remount the screen.
  const Screen = useMemo(
    () =>
      activeTab === "realtime"
        ? null
        : ((loadedScreen(activeTab) as ComponentType<{ searchQuery?: string }> | undefined) ?? SCREENS[activeTab]),
    [activeTab],
  );

  // After a sign-out on the Account tab, back to the voices.
  useEffect(() => {
    if (!auth.loading && !auth.signedIn && activeTab === "account") onTabChange("realtime");
  }, [auth.loading, auth.signedIn, activeTab, onTabChange]);

  return (
    <SearchContext.Provider value={searchQuery}>
      <TitleBar
        searchQuery={searchQuery}
        onSearchChange={onSearchChange}
        accountActive={activeTab === "account"}
        onOpenAccount={() => onTabChange("account")}
      />
      <div className="app-body">
        <Sidebar activeTab={activeTab} onTabChange={onTabChange} />
        <main className="app-main">
          {/* The voices screen stays mounted: its engine start and device apply run once.
              Another tab's panel shows in its library area, inside its device state. */}
          <RealtimeShell
            onOpenSettings={() => onTabChange("settings")}
            libraryContent={
              Screen && (
                <Suspense fallback={<LoadingPlaceholder />}>
                  <Screen searchQuery={searchQuery} />
                </Suspense>
              )
            }
          />
        </main>
      </div>
      <LoginWaitDialog />
    </SearchContext.Provider>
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
  useEffect(() => (engineReady && isDesktopShell() ? scheduleUpdateChecks(updateController) : undefined), [engineReady]);

  const retry = () => {
    setEngineReady(false);
    setEngineWaitMessage(null);
    setEngineStartRun((run) => run + 1);
  };

  return (
    <AuthProvider>
      <div className="app-shell">
        <TooltipLayer />
        {engineReady && <UpdateNotice />}
        <div className="app-window">{engineReady ? <MainInterface /> : <EngineWaitPage message={engineWaitMessage} onRetry={retry} />}</div>
      </div>
    </AuthProvider>
  );
}
