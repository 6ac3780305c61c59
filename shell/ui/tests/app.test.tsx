// The page's screens: the placeholder while a chunk loads, and the preload
// scheduled with the main interface and cancelled when the start screen
// returns.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";

const cancel = vi.fn();
const schedule = vi.fn((_preload: () => unknown) => cancel);
let resolveChunk: (component: () => JSX.Element) => void = () => {};
const load = vi.fn(() => new Promise<() => JSX.Element>((resolve) => (resolveChunk = resolve)));

vi.mock("../src/screens", () => ({
  loadScreen: () => load(),
  preloadAll: () => Promise.resolve(),
  schedulePreload: (preload: () => unknown) => schedule(preload),
}));

const { App } = await import("../src/App");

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
});

const click = (label: string) =>
  act(() => {
    const button = Array.from(container.querySelectorAll("button")).find((b) => b.textContent === label);
    if (!button) throw new Error(`no button ${label}`);
    button.click();
  });

describe("App", () => {
  it("schedules the preload with the main interface and cancels it on the start screen", async () => {
    act(() => root.render(<App />));
    expect(container.querySelector(".start-screen")).not.toBeNull();
    expect(schedule).not.toHaveBeenCalled();
    click("Start");
    expect(container.querySelector(".app-shell")).not.toBeNull();
    expect(schedule).toHaveBeenCalledTimes(1);
    click("Stop");
    expect(container.querySelector(".start-screen")).not.toBeNull();
    expect(cancel).toHaveBeenCalledTimes(1);
  });

  it("shows the loading placeholder until the chunk arrives", async () => {
    act(() => root.render(<App />));
    click("Start");
    click("Soundboard");
    const placeholder = container.querySelector("section.account-page.account-loading.panel-loading");
    expect(placeholder).not.toBeNull();
    expect(placeholder!.getAttribute("aria-busy")).toBe("true");
    expect(placeholder!.querySelectorAll(".spinner")).toHaveLength(1);
    await act(async () => resolveChunk(() => <section className="soundboard-page">Sounds</section>));
    expect(container.querySelector(".panel-loading")).toBeNull();
    expect(container.querySelector(".soundboard-page")?.textContent).toBe("Sounds");
  });
});
