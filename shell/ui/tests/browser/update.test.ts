// The update notice over the updater facility and its progress channel.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { calls, openPage, release, screenshot, useBrowser } from "./harness";
import type { FakeBridgeConfig } from "../support/fakeBridge";

useBrowser();

const notice = (page: Page) => page.getByRole("complementary", { name: "Software update" });
const ops = async (page: Page, names: string[]) => (await calls(page)).filter((c) => names.includes(c.name)).map((c) => c.name);
const update = { rid: 3, version: "1.1.0", currentVersion: "1.0.0", date: "2026-03-01", body: "" };
const bridge = (facilities: FakeBridgeConfig["facilities"] = {}): FakeBridgeConfig => ({
  commands: { updates_configured: { value: true } },
  facilities: { "updater.check": { value: update }, ...facilities },
});
const send = async (page: Page, message: unknown) => {
  const download = (await calls(page)).filter((c) => c.name === "updater.download").pop()!;
  const channel = Number(String(download.args.channel).split(":")[1]);
  await page.evaluate(([id, m]) => (window as unknown as { __fakeBridge: { send(c: number, m: unknown): void } }).__fakeBridge.send(id as number, m), [channel, message] as const);
};
const checkForUpdates = async (page: Page) => {
  await page.getByRole("button", { name: "Help & More" }).click();
  await page.getByRole("menuitem", { name: "Check for Updates" }).click();
};
const started = async (page: Page) => {
  await page.locator(".top-toolbar").waitFor();
  await page.clock.runFor(15_000);
};

describe("update notice", () => {
  it("the 15 s check finds nothing: no notice; Check for Updates says up to date", async () => {
    const page = await openPage({ clock: true, bridge: bridge({ "updater.check": { value: null } }) });
    await started(page);
    await page.waitForFunction(() => (window as unknown as { __fakeBridge: { calls: { name: string }[] } }).__fakeBridge.calls.some((c) => c.name === "updater.check"));
    expect((await calls(page)).find((c) => c.name === "updater.check")!.args).toEqual({ timeout: 30_000 });
    expect(await notice(page).count()).toBe(0);
    await checkForUpdates(page);
    await notice(page).getByText("You’re up to date.").waitFor();
    expect(await notice(page).getByRole("button").allTextContents()).toEqual([""]);
    expect(await notice(page).getByRole("button", { name: "Dismiss update notice" }).count()).toBe(1);
    await screenshot(page, "update-up-to-date");
    await page.context().close();
  });

  it("ten equal chunks show 10 to 90, then 99, never 100; Update now stops the engine first", async () => {
    const page = await openPage({ clock: true, bridge: bridge({ "updater.download": { hold: "download" } }) });
    await started(page);
    await notice(page).waitFor({ state: "detached" });
    await page.waitForFunction(() => (window as unknown as { __fakeBridge: { calls: { name: string }[] } }).__fakeBridge.calls.some((c) => c.name === "updater.download"));
    await send(page, { event: "Started", data: { contentLength: 5000 } });
    await checkForUpdates(page);
    const status = notice(page).locator(".update-notice-status");
    await status.getByText("Downloading update · 0%").waitFor();
    for (let i = 1; i <= 10; i++) {
      await send(page, { event: "Progress", data: { chunkLength: 500 } });
      expect(await status.textContent()).toBe(`Downloading update · ${i < 10 ? i * 10 : 99}%`);
      if (i === 4) await screenshot(page, "update-downloading");
    }
    await send(page, { event: "Finished" });
    expect(await status.textContent()).toBe("Downloading update · 99%");
    await release(page, "download", { value: null });
    await status.getByText("Version 1.1.0 is ready").waitFor();
    await screenshot(page, "update-ready");
    await notice(page).getByRole("button", { name: "Update now" }).click();
    await status.getByText("Update installed. Restart Quillmere to finish.").waitFor();
    expect(await ops(page, ["prepare_update_install", "updater.install"])).toEqual(["prepare_update_install", "updater.install"]);
    expect((await calls(page)).find((c) => c.name === "updater.install")!.args).toEqual({ rid: 3 });
    expect(await notice(page).getByRole("button").count()).toBe(0);
    await screenshot(page, "update-installed");
    await page.context().close();
  });

  it("no length: Downloading update…", async () => {
    const page = await openPage({ clock: true, bridge: bridge({ "updater.download": { hold: "download" } }) });
    await started(page);
    await checkForUpdates(page);
    await page.waitForFunction(() => (window as unknown as { __fakeBridge: { calls: { name: string }[] } }).__fakeBridge.calls.some((c) => c.name === "updater.download"));
    await send(page, { event: "Started", data: { contentLength: null } });
    await send(page, { event: "Progress", data: { chunkLength: 800 } });
    expect(await notice(page).locator(".update-notice-status").textContent()).toBe("Downloading update…");
    await page.context().close();
  });

  it("a dismissed downloaded update is not downloaded again; offline then online checks", async () => {
    const page = await openPage({ clock: true, bridge: bridge() });
    await started(page);
    await notice(page).getByText("Version 1.1.0 is ready").waitFor();
    await notice(page).getByRole("button", { name: "Dismiss update notice" }).click();
    await page.clock.fastForward(21_600_000);
    await page.context().setOffline(true);
    await page.context().setOffline(false);
    expect(await notice(page).count()).toBe(0);
    expect(await ops(page, ["updater.check", "updater.download"])).toEqual(["updater.check", "updater.download"]);
    await checkForUpdates(page);
    await notice(page).getByRole("button", { name: "Update now" }).waitFor();
    await page.context().close();

    const fresh = await openPage({ clock: true, bridge: bridge({ "updater.check": { value: null } }) });
    await started(fresh);
    await fresh.context().setOffline(true);
    await fresh.context().setOffline(false);
    await fresh.waitForFunction(() => (window as unknown as { __fakeBridge: { calls: { name: string }[] } }).__fakeBridge.calls.filter((c) => c.name === "updater.check").length === 2);
    await fresh.context().close();
  });

  it("a failed install offers Retry, which downloads again", async () => {
    const page = await openPage({ clock: true, bridge: bridge({ "updater.install": [{ error: "swap failed" }, { value: null }] }) });
    await started(page);
    await notice(page).getByRole("button", { name: "Update now" }).click();
    await notice(page).getByText("Installation failed. Retry the update; if audio stopped, restart Quillmere.").waitFor();
    await screenshot(page, "update-install-failed");
    await notice(page).getByRole("button", { name: "Retry" }).click();
    await notice(page).getByRole("button", { name: "Update now" }).waitFor();
    expect(await ops(page, ["updater.download"])).toHaveLength(2);
    await page.context().close();
  });

  it("a plain browser has no schedule; Check for Updates says it needs the desktop app", async () => {
    const page = await openPage({ clock: true, bridge: null });
    await page.locator(".top-toolbar").waitFor();
    await page.clock.runFor(20_000);
    expect(await notice(page).count()).toBe(0);
    await checkForUpdates(page);
    await notice(page).getByText("Update checks are available in the desktop app.").waitFor();
    await notice(page).getByRole("button", { name: "Retry" }).waitFor();
    await page.context().close();
  });
});
