// The frame: tabs and search, the title bar's drag and window buttons, the
// tooltip layer and the lazily loaded panels.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { calls, invokes, openPage, screenshot, useBrowser } from "./harness";

useBrowser();

const search = (page: Page) => page.getByRole("searchbox", { name: "Search voices and sounds" });
const nav = (page: Page, name: string) => page.getByRole("navigation", { name: "Quillmere sections" }).getByRole("button", { name });
const activeNav = (page: Page) => page.locator(".sidebar-item.active").getAttribute("aria-label");
const facilities = async (page: Page, name: string) => (await calls(page)).filter((c) => c.kind === "facility" && c.name === name);
const tooltip = (page: Page) => page.getByRole("tooltip");
const signedIn = { signedIn: true, user: { id: "u-1", email: "pim@example.com" }, accessExpiresAt: null };

describe("tabs and search", () => {
  it("typing on Settings jumps to Voices with the text; on Sounds it stays", async () => {
    const page = await openPage();
    await nav(page, "Settings").click();
    await search(page).fill("robot");
    expect(await activeNav(page)).toBe("Voices");
    expect(await search(page).inputValue()).toBe("robot");
    await nav(page, "Voices").click();
    expect(await search(page).inputValue()).toBe("robot");
    await nav(page, "Sounds").click();
    expect(await search(page).inputValue()).toBe("");
    await search(page).fill("air");
    expect(await activeNav(page)).toBe("Sounds");
    await search(page).press("Escape");
    expect(await search(page).inputValue()).toBe("");
    await page.context().close();
  });

  it("signing out on the Account tab returns to Voices", async () => {
    const page = await openPage({ bridge: { commands: { auth_bootstrap: { value: signedIn } } } });
    await page.getByRole("button", { name: "Account" }).click();
    await page.getByRole("heading", { name: "pim@example.com" }).waitFor();
    expect(await page.getByRole("button", { name: "Account" }).getAttribute("aria-current")).toBe("page");
    await screenshot(page, "account-page");
    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByRole("button", { name: "Log in" }).waitFor();
    expect(await activeNav(page)).toBe("Voices");
    expect(await invokes(page, ["auth_logout"])).toHaveLength(1);
    await page.context().close();
  });
});

describe("title bar", () => {
  it.each([
    ["the bar itself", ".top-toolbar", 1, 0],
    ["the brand", ".toolbar-brand-name", 1, 0],
    ["a window button", 'button[aria-label="Minimize"]', 0, 0],
    ["the search field", ".toolbar-search input", 0, 0],
  ])("a press on %s", async (_name, selector, drags, toggles) => {
    const page = await openPage();
    const box = (await page.locator(selector).boundingBox())!;
    const x = selector === ".top-toolbar" ? box.x + 700 : box.x + box.width / 2;
    await page.mouse.move(x, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    expect(await facilities(page, "window.startDragging")).toHaveLength(drags);
    expect(await facilities(page, "window.toggleMaximize")).toHaveLength(toggles);
    await page.context().close();
  });

  it("a double click toggles maximize; a resize asks the state again", async () => {
    const page = await openPage({ bridge: { facilities: { "window.isMaximized": [{ value: false }, { value: true }] } } });
    await page.getByRole("button", { name: "Maximize" }).waitFor();
    await page.locator(".top-toolbar").dblclick({ position: { x: 700, y: 20 } });
    expect(await facilities(page, "window.toggleMaximize")).toHaveLength(1);
    const [resized] = await facilities(page, "window.onResized");
    const channel = Number(String(resized.args.channel).split(":")[1]);
    await page.evaluate((id) => (window as unknown as { __fakeBridge: { send(c: number, m: unknown): void } }).__fakeBridge.send(id, { width: 1440, height: 900 }), channel);
    await page.getByRole("button", { name: "Restore" }).waitFor();
    expect(await facilities(page, "window.isMaximized")).toHaveLength(2);
    await page.context().close();
  });

  it.each([
    [1440, "titlebar-1440"],
    [1280, "titlebar-1280"],
  ])("at %i wide", async (width, name) => {
    const page = await openPage({ width, height: 800 });
    await page.locator(".top-toolbar").waitFor();
    await screenshot(page, name);
    expect(await page.locator(".sidebar-label").first().isVisible()).toBe(width > 1280);
    await page.context().close();
  });

  it("in a plain browser the window buttons are disabled and nothing drags", async () => {
    const page = await openPage({ bridge: null });
    for (const name of ["Minimize", "Maximize", "Close"]) expect(await page.getByRole("button", { name }).isDisabled()).toBe(true);
    await page.getByRole("button", { name: "Help & More" }).click();
    expect(await page.getByRole("menuitem", { name: "Open logs folder" }).count()).toBe(0);
    await page.context().close();
  });
});

describe("tooltips", () => {
  it("shown after 500 ms, gone on scroll, Escape and press", async () => {
    const page = await openPage({ clock: true });
    const help = page.getByRole("button", { name: "Help & More" });
    for (const hide of ["scroll", "Escape", "press"]) {
      await page.mouse.move(5, 400);
      await help.hover();
      await page.clock.runFor(499);
      expect(await tooltip(page).count()).toBe(0);
      await page.clock.runFor(1);
      await tooltip(page).waitFor();
      expect(await tooltip(page).textContent()).toBe("Help & More");
      expect(await help.getAttribute("aria-describedby")).toBe("qm-tooltip");
      if (hide === "scroll") await page.evaluate(() => document.dispatchEvent(new Event("scroll")));
      if (hide === "Escape") await page.keyboard.press("Escape");
      if (hide === "press") await page.mouse.down();
      await tooltip(page).waitFor({ state: "detached" });
      if (hide === "press") await page.mouse.up();
      expect(await help.getAttribute("aria-describedby")).toBeNull();
    }
    await page.context().close();
  });

  it("the collapsed sidebar's tooltip hides after 4000 ms; a visible label shows none", async () => {
    const narrow = await openPage({ clock: true, width: 1200 });
    await nav(narrow, "Sounds").hover();
    await narrow.clock.runFor(500);
    await tooltip(narrow).waitFor();
    const [tip, item] = [(await tooltip(narrow).boundingBox())!, (await nav(narrow, "Sounds").boundingBox())!];
    expect(tip.y).toBeCloseTo(item.y + item.height + 10, 0);
    await screenshot(narrow, "tooltip-sidebar");
    await narrow.clock.runFor(3999);
    expect(await tooltip(narrow).count()).toBe(1);
    await narrow.clock.runFor(1);
    await tooltip(narrow).waitFor({ state: "detached" });
    await narrow.context().close();

    const wide = await openPage({ clock: true, width: 1440 });
    await nav(wide, "Sounds").hover();
    await wide.clock.runFor(1000);
    expect(await tooltip(wide).count()).toBe(0);
    await wide.context().close();
  });

  it("a disabled window button shows none; the close button's tip is clamped to the edge", async () => {
    const plain = await openPage({ clock: true, bridge: null });
    await plain.getByRole("button", { name: "Close" }).hover({ force: true });
    await plain.clock.runFor(1000);
    expect(await tooltip(plain).count()).toBe(0);
    await plain.context().close();

    const page = await openPage({ clock: true });
    await page.getByRole("button", { name: "Close" }).hover();
    await page.clock.runFor(500);
    const tip = (await tooltip(page).boundingBox())!;
    expect(Math.round(tip.x + tip.width)).toBeLessThanOrEqual(1440 - 8);
    await page.context().close();
  });
});

describe("lazy panels", () => {
  it("Sounds before the preload shows the loading placeholder; after it, at once", async () => {
    const page = await openPage();
    let releaseChunk = () => {};
    const held = new Promise<void>((resolve) => (releaseChunk = resolve));
    await page.route("**/assets/SoundboardPanel-*.js", async (route) => {
      await held;
      await route.continue();
    });
    await page.reload();
    await nav(page, "Sounds").click();
    await page.locator("section.account-page.account-loading.panel-loading .spinner").waitFor();
    await screenshot(page, "panel-loading");
    releaseChunk();
    await page.locator(".panel-loading").waitFor({ state: "detached" });

    const later = await openPage();
    await later.waitForLoadState("networkidle");
    await later.waitForFunction(() => performance.getEntriesByType("resource").some((e) => e.name.includes("SettingsPanel-")));
    await nav(later, "Settings").click();
    expect(await later.locator(".panel-loading").count()).toBe(0);
    await later.context().close();
    await page.context().close();
  });
});
