// The engine status line and its restart, fed by "engine-status" events.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { calls, emit, invokes, openPage, release, screenshot, script, useBrowser } from "./harness";

useBrowser();

const line = (page: Page) => page.locator(".engine-status-line");
const ready = async (page: Page) => line(page).getByText("Engine ready").waitFor();
const applies = async (page: Page) => (await invokes(page, ["set_micphone"])).length;

const status = (state: string, attempt = 0, message = "") => ({ state, message, attempt });

describe("engine-status events", () => {
  it.each([
    ["passthrough, then vst-down: the effects line, the flag kept",
      [status("passthrough"), status("vst-down", 0, "Voice effects service stopped and did not come back.")],
      "Voice effects stopped", "vst-recovered", "Effect failed, original voice on"],
    ["passthrough, then crashed: the flag cleared",
      [status("passthrough"), status("crashed", 0, "Voice engine stopped (signal 9).")],
      "Engine stopped", "vst-recovered", "Engine ready"],
    ["restarting, first try", [status("restarting", 1, "Restarting the voice engine...")], "Restarting engine...", "recovered", "Engine ready"],
    ["restarting, third try", [status("restarting", 3, "Restarting the voice engine...")], "Restarting engine (try 3)...", "recovered", "Engine ready"],
    ["an unknown state", [status("melted")], "Engine stopped", "recovered", "Engine ready"],
    ["passthrough cleared", [status("passthrough"), status("passthrough-cleared")], "Engine ready", "vst-recovered", "Engine ready"],
  ])("%s", async (_name, events, shown, then, after) => {
    const page = await openPage();
    await ready(page);
    for (const event of events) await emit(page, "engine-status", event);
    await line(page).getByText(shown).waitFor();
    const restarting = events[events.length - 1].state === "restarting";
    expect(await line(page).getByRole("button").count()).toBe(restarting || shown === "Engine ready" ? 0 : 1);
    await emit(page, "engine-status", status(then));
    await line(page).getByText(after).waitFor();
    await page.context().close();
  });

  it("recovered: the toast for 3.6 s and the devices applied again", async () => {
    const page = await openPage({ clock: true });
    await ready(page);
    expect(await applies(page)).toBe(1);
    await emit(page, "engine-status", status("crashed", 0, "Voice engine stopped (signal 9)."));
    await emit(page, "engine-status", status("recovered", 0, "Voice engine restarted."));
    const toast = page.locator(".toast");
    await toast.getByText("Voice engine restarted").waitFor();
    expect(await toast.getAttribute("class")).toBe("toast message ok");
    await ready(page);
    expect(await applies(page)).toBe(2);
    await screenshot(page, "toast-recovered");
    await page.clock.runFor(3599);
    expect(await toast.count()).toBe(1);
    await page.clock.runFor(1);
    await toast.waitFor({ state: "detached" });
    await page.context().close();
  });
});

describe("restart from the status line", () => {
  it.each([
    ["Restart after a crash", status("crashed", 0, "Voice engine stopped (signal 9)."), "Restart", "reset_engine"],
    ["Retry while the port is busy", status("port-busy", 0, "Port 45145 is in use by nc (PID 77). Close that program and the voice engine will start automatically."), "Retry", "start_engine"],
  ])("%s", async (_name, event, button, command) => {
    const page = await openPage();
    await ready(page);
    await script(page, command, { hold: "restart" });
    await emit(page, "engine-status", event);
    if (event.state === "port-busy") expect(await line(page).locator(".console-state-detail").textContent()).toBe(event.message);
    const before = (await invokes(page)).length;
    await line(page).getByRole("button", { name: button }).click();
    await line(page).getByText("Restarting engine...").waitFor();
    expect(await line(page).getByRole("button").count()).toBe(0);
    const started = { value: { endpoint: "e", engineExe: "x", pid: 1, ready: true } };
    await script(page, command, started);
    await release(page, "restart", started);
    await ready(page);
    const after = (await invokes(page)).slice(before).map((c) => c.name);
    expect(after.slice(0, 2)).toEqual([command, "start_event_stream"]);
    expect(after).toContain("set_micphone");
    expect(await applies(page)).toBe(2);
    await page.context().close();
  });

  it.each([
    ["not ready after reset", "crashed", "Restart", "reset_engine", { value: { ready: false } }, "Engine could not restart", "Error: Engine did not become ready."],
    ["the port still busy", "port-busy", "Retry", "start_engine", { error: "Port 45145 is in use by nc (PID 77)." }, "Engine port in use", "Port 45145 is in use by nc (PID 77)."],
  ])("a failed restart: %s", async (_name, state, button, command, answer, shown, detail) => {
    const page = await openPage();
    await ready(page);
    await script(page, command, answer);
    await emit(page, "engine-status", status(state, 0, "first"));
    await line(page).getByRole("button", { name: button }).click();
    await line(page).getByText(shown).waitFor();
    expect(await line(page).locator(".console-state-detail").textContent()).toBe(detail);
    expect(await line(page).getByRole("button", { name: button }).isVisible()).toBe(true);
    await page.context().close();
  });
});

describe("screenshots of the status line", () => {
  it.each([
    [1440, 900],
    [1280, 800],
    [760, 600],
  ])("%i x %i", async (width, height) => {
    const page = await openPage({ width, height });
    await ready(page);
    await emit(page, "engine-status", status("port-busy", 0, "Port 45145 is in use by nc (PID 77). Close that program and the voice engine will start automatically."));
    await line(page).getByText("Engine port in use").waitFor();
    const box = await line(page).boundingBox();
    expect(box!.width).toBeGreaterThan(150);
    expect(box!.x + box!.width).toBeLessThanOrEqual(width);
    await screenshot(page, `status-line-${width}x${height}`);
    await page.context().close();
  });
});

describe("the page's own failures", () => {
  it("reach the shell's log at error", async () => {
    const page = await openPage();
    await ready(page);
    await page.evaluate(() => {
      setTimeout(() => {
        throw new TypeError("boom");
      });
      void Promise.reject("plain refusal");
      const error = new RangeError("far");
      Object.defineProperty(error, "stack", { value: "RangeError: far\n    at f (app.js:3:7)" });
      window.dispatchEvent(new ErrorEvent("error", { error, filename: "http://127.0.0.1/assets/app.js", lineno: 3, colno: 7 }));
    });
    await expect.poll(async () => (await invokes(page, ["log"])).length).toBe(3);
    const lines = (await invokes(page, ["log"])).map((c) => c.args as { level: string; message: string });
    expect(new Set(lines.map((l) => l.level))).toEqual(new Set(["error"]));
    const messages = lines.map((l) => l.message).sort();
    expect(messages[0]).toBe("Uncaught RangeError: far\n    at f (app.js:3:7) at http://127.0.0.1/assets/app.js:3:7");
    expect(messages[1]).toMatch(/^Uncaught TypeError: boom\n    at /);
    expect(messages[2]).toBe("Unhandled rejection: plain refusal");
    await page.context().close();
  });

  it("the window buttons call the window's facilities", async () => {
    const page = await openPage();
    await ready(page);
    for (const name of ["Minimize", "Maximize", "Close"]) await page.getByRole("button", { name, exact: true }).click();
    const queries = ["window.isMaximized", "window.onResized"];
    const facilities = (await calls(page)).filter((c) => c.kind === "facility" && !queries.includes(c.name)).map((c) => c.name);
    expect(facilities).toEqual(["window.minimize", "window.toggleMaximize", "window.close"]);
    await page.context().close();
  });
});
