// The root: the wait page until the engine answers ready (inside the shell
// only), the preload scheduled with the main interface, and the loading
// placeholder of a screen chunk.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { installFakeBridge, type FakeBridgeControl } from "./support/fakeBridge";

const cancel = vi.fn();
const schedule = vi.fn((_preload: () => unknown) => cancel);
let resolveChunk: (component: () => JSX.Element) => void = () => {};
const load = vi.fn(() => new Promise<() => JSX.Element>((resolve) => (resolveChunk = resolve)));

vi.mock("../src/screens", () => ({
  loadScreen: () => load(),
  loadedScreen: () => undefined,
  preloadAll: () => Promise.resolve(),
  schedulePreload: (preload: () => unknown) => schedule(preload),
}));

const { AppRoot } = await import("../src/AppRoot");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let container: HTMLDivElement;

beforeEach(() => {
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  cancel.mockClear();
  schedule.mockClear();
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  delete (window as { quillmereBridge?: unknown }).quillmereBridge;
});

const control = () => (window as unknown as { __fakeBridge: FakeBridgeControl }).__fakeBridge;

describe("AppRoot", () => {
  it("in a plain browser shows the main interface at once and schedules the preload", () => {
    act(() => root.render(<AppRoot />));
    expect(container.querySelector(".engine-wait-page")).toBeNull();
    expect(container.querySelector(".app-body")).not.toBeNull();
    expect(schedule).toHaveBeenCalledTimes(1);
  });

  it("inside the shell waits for the engine before the main interface and the preload", async () => {
    installFakeBridge({ commands: { start_engine: { hold: "start" } } });
    act(() => root.render(<AppRoot />));
    expect(container.querySelector(".engine-wait-page")).not.toBeNull();
    expect(schedule).not.toHaveBeenCalled();
    control().script("start_engine", { value: { ready: true } });
    await act(async () => control().release("start", { value: { ready: true } }));
    expect(container.querySelector(".engine-wait-page")).toBeNull();
    expect(container.querySelector(".app-body")).not.toBeNull();
    expect(schedule).toHaveBeenCalledTimes(1);
  });

  it("shows the loading placeholder until the chunk arrives", async () => {
    act(() => root.render(<AppRoot />));
    act(() => container.querySelector<HTMLButtonElement>('button[aria-label="Sounds"]')!.click());
    const placeholder = container.querySelector("section.account-page.account-loading.panel-loading");
    expect(placeholder).not.toBeNull();
    expect(placeholder!.getAttribute("aria-busy")).toBe("true");
    expect(placeholder!.querySelectorAll(".spinner")).toHaveLength(1);
    await act(async () => resolveChunk(() => <section className="soundboard-page">Sounds</section>));
    expect(container.querySelector(".panel-loading")).toBeNull();
    expect(container.querySelector(".soundboard-page")?.textContent).toBe("Sounds");
  });
});
