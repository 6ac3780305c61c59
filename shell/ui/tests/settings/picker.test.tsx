import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SettingsDevicePicker, type PickerOption } from "../../src/settings/SettingsDevicePicker";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
Element.prototype.scrollIntoView = function () {};

let root: Root | null = null;
let container: HTMLDivElement;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  container?.remove();
});

const devices = (...names: string[]): PickerOption[] => names.map((name, i) => ({ id: `d${i}`, name }));

function mount(options: PickerOption[], selectedId = "") {
  const onChange = vi.fn();
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  act(() =>
    root!.render(
      <SettingsDevicePicker label="Microphone device" options={options} selectedId={selectedId} onChange={onChange} onRefresh={() => {}} refreshing={false} />,
    ),
  );
  const button = container.querySelector<HTMLButtonElement>(".settings-device-select")!;
  const key = (k: string) => act(() => void button.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true })));
  const active = () => container.querySelector(".is-active")?.textContent ?? null;
  const options_ = () => Array.from(container.querySelectorAll('[role="option"]'));
  return { button, key, active, options: options_, onChange };
}

describe("SettingsDevicePicker", () => {
  it("without devices shows No device available and one disabled option", () => {
    const p = mount([]);
    expect(p.button.textContent).toBe("No device available");
    act(() => p.button.click());
    expect(p.options().map((o) => [o.textContent, o.getAttribute("aria-disabled")])).toEqual([["No devices available", "true"]]);
    act(() => (p.options()[0] as HTMLElement).click());
    expect(p.onChange).not.toHaveBeenCalled();
  });

  it("shows the selected entry, else the first", () => {
    expect(mount(devices("A", "B"), "d1").button.textContent).toBe("B");
    act(() => root!.unmount());
    expect(mount(devices("A", "B"), "gone").button.textContent).toBe("A");
  });

  it("Arrow Down from the third entry opens there, steps once per press and stops at the end", () => {
    const p = mount(devices("One", "Two", "Three", "Four", "Five"), "d2");
    p.key("ArrowDown");
    expect(p.button.getAttribute("aria-expanded")).toBe("true");
    expect(p.active()).toBe("Three");
    expect(p.button.getAttribute("aria-activedescendant")).toBe(p.options()[2].id);
    p.key("ArrowDown");
    expect(p.active()).toBe("Four");
    p.key("ArrowDown");
    p.key("ArrowDown");
    expect(p.active()).toBe("Five");
    p.key("Home");
    expect(p.active()).toBe("One");
    p.key("ArrowUp");
    expect(p.active()).toBe("One");
    p.key("End");
    p.key("Enter");
    expect(p.onChange).toHaveBeenCalledWith("d4");
    expect(p.button.getAttribute("aria-expanded")).toBe("false");
  });

  it("marks the shown entry, follows the pointer, chooses on click and closes on Escape and blur", () => {
    const p = mount(devices("One", "Two", "Three"), "d1");
    act(() => p.button.click());
    expect(p.options().map((o) => o.getAttribute("aria-selected"))).toEqual(["false", "true", "false"]);
    expect(p.active()).toBe("Two");
    act(() => void p.options()[0].dispatchEvent(new MouseEvent("pointermove", { bubbles: true })));
    expect(p.active()).toBe("One");
    p.key("Escape");
    expect(p.options()).toHaveLength(0);
    p.key("End");
    act(() => p.button.blur());
    act(() => void p.button.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    expect(p.options()).toHaveLength(0);
    act(() => p.button.click());
    act(() => (p.options()[2] as HTMLElement).click());
    expect(p.onChange).toHaveBeenCalledWith("d2");
    expect(p.options()).toHaveLength(0);
  });
});
