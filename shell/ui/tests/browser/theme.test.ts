// The theme's layout at the breakpoints, reduced motion, and screenshots of
// the wait page and the status line.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openPage, pageErrors, screenshot, useBrowser } from "./harness";

useBrowser();

const height = (page: Page, selector: string) => page.locator(selector).first().evaluate((e) => e.getBoundingClientRect().height);
const width = (page: Page, selector: string) => page.locator(selector).first().evaluate((e) => e.getBoundingClientRect().width);

describe("layout of the main interface", () => {
  it.each([
    // width, height, tool bar, side bar, detail panel, labels shown
    [1440, 900, 64, 160, 292, true],
    [1280, 900, 52, 56, 240, false],
    [1281, 761, 64, 160, 292, true],
    [1440, 760, 52, 160, 240, true],
    [760, 600, 52, 56, 240, false],
  ])("%i x %i", async (w, h, toolbar, sidebar, detail, labels) => {
    const page = await openPage({ width: w, height: h });
    await page.locator(".voice-detail-panel").waitFor();
    expect(await height(page, ".top-toolbar")).toBe(toolbar);
    expect(await width(page, ".sidebar")).toBe(sidebar);
    expect(await width(page, ".voice-detail-panel")).toBe(detail);
    expect(await page.locator(".sidebar-label").first().isVisible()).toBe(labels);
    expect(await page.locator(".toolbar-brand-name").isVisible()).toBe(labels);
    // The window itself never scrolls.
    const scroll = await page.evaluate(() => ({
      x: document.documentElement.scrollWidth - window.innerWidth,
      y: document.documentElement.scrollHeight - window.innerHeight,
    }));
    expect(scroll).toEqual({ x: 0, y: 0 });
    await screenshot(page, `main-${w}x${h}`);
    expect(pageErrors(page)).toEqual([]);
    await page.context().close();
  });
});

describe("the wait page", () => {
  const held = { commands: { start_engine: { hold: "never" } } };

  it.each([
    [1440, 900, "columns"],
    [1280, 800, "columns"],
    [760, 600, "stacked"],
  ])("%i x %i: %s", async (w, h, shape) => {
    const page = await openPage({ width: w, height: h, bridge: held });
    await page.getByRole("heading", { name: "Starting audio engine" }).waitFor();
    const art = await page.locator(".engine-wait-art").boundingBox();
    const heading = await page.locator(".engine-wait-copy h1").boundingBox();
    if (shape === "stacked") {
      expect(art!.y + art!.height).toBeLessThanOrEqual(heading!.y);
      expect(art!.height).toBe(160);
    } else {
      expect(art!.x).toBeGreaterThan(heading!.x + heading!.width);
      expect(art!.height).toBeCloseTo(Math.min(320, Math.max(160, h * 0.38)), 0);
    }
    const spinner = await page.locator(".engine-wait-spinner").evaluate((e) => getComputedStyle(e).animationName);
    expect(spinner).toBe("spin");
    await screenshot(page, `wait-${w}x${h}`);
    await page.context().close();
  });

  it("with reduced motion no spinner turns", async () => {
    const page = await openPage({ bridge: held, reducedMotion: true });
    await page.locator(".engine-wait-spinner").waitFor();
    const running = await page.evaluate(() => document.getAnimations().filter((a) => a.playState === "running").length);
    expect(running).toBe(0);
    await page.context().close();
  });
});
