// The engine's start from the page: the wait page's polling, the device
// apply at start, and a plain browser.
import { describe, expect, it } from "vitest";
import { invokes, openPage, pageErrors, screenshot, useBrowser } from "./harness";

useBrowser();

const PORT_BUSY =
  "Port 45145 is in use by busybox (PID 3141). Close that program and the voice engine will start automatically.";
const READY = { value: { endpoint: "127.0.0.1:45145", engineExe: "QuillmereEngine", pid: 7, ready: true } };
const gaps = (times: number[]) => times.slice(1).map((t, i) => t - times[i]);

describe("the wait page", () => {
  it.each([
    ["port busy: the sentence with Retry, every 1.5 s", { error: PORT_BUSY }, PORT_BUSY, true, 1500],
    ["not ready yet: without Retry, every second", { value: { ready: false } }, "Engine is starting.", false, 1000],
  ])("%s", async (name, answer, message, retry, every) => {
    const page = await openPage({ clock: true, bridge: { commands: { start_engine: [answer, answer, answer, READY] } } });
    const wait = page.locator(".engine-wait-page");
    await wait.getByText(message).waitFor();
    expect(await wait.getByRole("button", { name: "Retry" }).isVisible()).toBe(retry);
    if (retry) await screenshot(page, "wait-port-busy");
    await page.clock.runFor(every - 1);
    expect((await invokes(page, ["start_engine"])).length).toBe(1);
    await page.clock.runFor(1);
    await page.clock.runFor(2 * every);
    // The fourth answer is ready: the interface comes without a click.
    await page.locator(".app-body").waitFor();
    expect(await wait.count()).toBe(0);
    const polls = (await invokes(page, ["start_engine"])).slice(0, 4).map((c) => c.at);
    expect(gaps(polls)).toEqual([every, every, every]);
    expect(pageErrors(page), name).toEqual([]);
    await page.context().close();
  });

  it("Retry starts a new attempt at once and drops the old loop's delay", async () => {
    const page = await openPage({ clock: true, bridge: { commands: { start_engine: { error: PORT_BUSY } } } });
    await page.getByText(PORT_BUSY).waitFor();
    await page.clock.runFor(500);
    await page.getByRole("button", { name: "Retry" }).click();
    await page.getByText(PORT_BUSY).waitFor();
    await page.clock.runFor(1499);
    const times = (await invokes(page, ["start_engine"])).map((c) => c.at);
    expect(gaps(times)).toEqual([500]);
    await page.context().close();
  });
});

describe("the device apply at start", () => {
  it("sends the devices, switches and volumes in order with the defaults", async () => {
    const page = await openPage();
    await page.locator(".engine-status-line").getByText("Engine ready").waitFor();
    const engine = (await invokes(page)).filter((c) => c.name.startsWith("set_") || ["reopen_system", "soundboard_group_volume"].includes(c.name));
    expect(engine.map((c) => [c.name, ...Object.values(c.args)])).toEqual([
      ["set_micphone", "11"],
      ["set_speaker", "22"],
      ["reopen_system"],
      ["set_voice_volume", 100],
      ["set_enable_micphone", true],
      ["set_enable_voice_change", true],
      ["set_enable_hear_self", true],
      ["set_noise_reduction", false],
      ["set_scene_volume", 60],
      ["soundboard_group_volume", 100],
    ]);
    // Each apply starts the engine and the event relay first (other calls, such as volume bindings, may come between).
    const names = (await invokes(page, ["start_engine", "start_event_stream", "set_micphone"])).map((c) => c.name);
    expect(names.slice(names.indexOf("set_micphone") - 2, names.indexOf("set_micphone"))).toEqual(["start_engine", "start_event_stream"]);
    await page.context().close();
  });

  it("stored hear-self and Sound Effects volume are sent", async () => {
    const page = await openPage({
      storage: { "quillmere.hearSelf": '{"enabled":false}', "quillmere.soundboardGroupVolume": "35" },
    });
    await page.locator(".engine-status-line").getByText("Engine ready").waitFor();
    const sent = (await invokes(page, ["set_enable_hear_self", "soundboard_group_volume"])).map((c) => Object.values(c.args)[0]);
    expect(sent).toEqual([false, 35]);
    await page.context().close();
  });

  it("a kind on reopen_system stops before the voice volume", async () => {
    const page = await openPage({ bridge: { commands: { reopen_system: { value: { endpoint: "e", code: 0, codeText: "4294967303" } } } } });
    await page.locator(".engine-status-line").getByText("Device apply failed").waitFor();
    expect(await page.locator(".detail-footer .console-state-detail").textContent()).toBe("Error: Reopen system failed. Try again.");
    const names = (await invokes(page)).map((c) => c.name);
    expect(names).toContain("reopen_system");
    expect(names).not.toContain("set_voice_volume");
    const logged = (await invokes(page, ["log"])).map((c) => c.args);
    expect(logged).toContainEqual({
      level: "warn",
      message: "Reopen system returned code 4294967303 (0x100000007: kind 0x7, line 0, system error 1)",
    });
    await screenshot(page, "device-apply-failed");
    await page.context().close();
  });
});

describe("a plain browser", () => {
  it("shows the main interface at once and sends nothing", async () => {
    const page = await openPage({ bridge: null });
    await page.locator(".app-body").waitFor();
    expect(await page.locator(".engine-wait-page").count()).toBe(0);
    expect(await page.evaluate(() => "quillmereBridge" in window)).toBe(false);
    expect(await page.locator(".engine-status-line").textContent()).toBe("Engine ready");
    expect(pageErrors(page)).toEqual([]);
    await page.context().close();
  });
});
