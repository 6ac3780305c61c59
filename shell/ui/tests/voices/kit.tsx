// The voices page in jsdom over the scripted bridge: a mounted page, a
// poll, range input changes, and fixtures of presets and AI voices.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { ToastRegion, useToast } from "../../src/engine/toast";
import { SearchContext } from "../../src/titlebar/SearchContext";
import { VoicesPage } from "../../src/voices/VoicesPage";
import { installFakeBridge, type FakeBridgeControl, type FakeScript } from "../support/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export const preset = (id: string, name = id, status = "local", category = "Human") => ({ id, name, category, status, source: "" });
export const aiVoice = (id: string, displayName = id, status = "installed") => ({
  id,
  displayName,
  status,
  iconUrl: null,
  hasSoundUrl: true,
  modelType: 3,
  issues: [],
});
export const signedIn = (id = "user-1") => ({ signedIn: true, user: { id, email: `${id}@example.com` }, accessExpiresAt: 1 });
export const signedOut = { signedIn: false, user: null, accessExpiresAt: null };

export function library(presets: unknown[], voices: unknown[], rows: unknown[] = []): FakeScript {
  return {
    list_local_voice_presets: { value: presets },
    list_ai_voice_preflight: { value: { voices } },
    list_featured_rows: { value: rows },
    list_builtin_icons: { value: null },
    list_builtin_sounds: { value: Object.fromEntries(presets.map((p) => [(p as { name: string }).name, "s.mp3"])) },
    auth_bootstrap: { value: signedOut },
    fetch_voice_favorites: { value: [] },
  };
}

function Page({ search }: { search: string }) {
  const { lastMessage, showMessage, dismissMessage } = useToast();
  return (
    <SearchContext.Provider value={search}>
      <div className="realtime-shell">
        <VoicesPage showMessage={showMessage} />
      </div>
      <ToastRegion message={lastMessage} onDismiss={dismissMessage} />
    </SearchContext.Provider>
  );
}

export interface Mounted {
  container: HTMLDivElement;
  bridge: FakeBridgeControl;
  setSearch(text: string): void;
  unmount(): void;
  $(selector: string): HTMLElement | null;
  $$(selector: string): HTMLElement[];
  byLabel(label: string): HTMLElement | null;
  click(el: Element | null): Promise<void>;
  sent(...names: string[]): { name: string; args: Record<string, unknown> }[];
  toast(): string | null;
}

export async function mount(commands: FakeScript, search = ""): Promise<Mounted> {
  installFakeBridge({ commands });
  const container = document.createElement("div");
  document.body.appendChild(container);
  const root: Root = createRoot(container);
  await act(async () => root.render(<Page search={search} />));
  await settle();
  const bridge = (window as unknown as { __fakeBridge: FakeBridgeControl }).__fakeBridge;
  return {
    container,
    bridge,
    setSearch: (text) => act(() => root.render(<Page search={text} />)),
    unmount() {
      act(() => root.unmount());
      container.remove();
      delete (window as { quillmereBridge?: unknown }).quillmereBridge;
    },
    $: (s) => container.querySelector(s),
    $$: (s) => Array.from(container.querySelectorAll<HTMLElement>(s)),
    byLabel: (label) => container.querySelector(`[aria-label="${label.replace(/"/g, "\\\"")}"]`),
    async click(el) {
      if (!el) throw new Error("nothing to click");
      await act(async () => (el as HTMLElement).click());
      await settle();
    },
    sent: (...names) => bridge.calls.filter((c) => c.kind === "invoke" && names.includes(c.name)).map(({ name, args }) => ({ name, args })),
    toast: () => container.querySelector(".toast-text")?.textContent ?? null,
  };
}

// Lets the bridge's answers and the effects they start run.
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
}

export async function until(check: () => boolean, ms = 2000): Promise<void> {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error("condition not met in time");
    await act(async () => new Promise((resolve) => setTimeout(resolve, 10)));
  }
}

export async function setRange(input: HTMLInputElement, value: number): Promise<void> {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  await act(async () => {
    setter.call(input, String(value));
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await settle(2);
}

export const tileNames = (m: Mounted) => m.$$(".voice-card .voice-name").map((e) => e.textContent);
export const tile = (m: Mounted, name: string) => m.$$(".voice-card").find((e) => e.querySelector(".voice-name")?.textContent === name) ?? null;
