// The browser tests' kit: the embedded page served by qm_serve_app on
// 127.0.0.1, the system's chromium through playwright-core (no browser
// download), pages with or without the scripted bridge, the page's clock,
// and screenshots into the build folder's ui-screenshots/.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { extname, join } from "node:path";
import { createInterface } from "node:readline";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";
import { installFakeBridge, type FakeBridgeConfig, type FakeCall, type FakeStep } from "../support/fakeBridge";

const SERVER = process.env.QM_SERVE_APP ?? "";
const SCREENSHOTS = process.env.QM_UI_SCREENSHOTS ?? join(__dirname, "..", "..", "..", "..", "build", "ui-screenshots");
const CHROMIUM = process.env.QM_CHROMIUM ?? "/usr/bin/chromium";

let server: ChildProcess | null = null;
let baseUrl = "";
let browser: Browser | null = null;

async function startServer(): Promise<void> {
  if (!SERVER) throw new Error("QM_SERVE_APP names the page server (qm_serve_app of the build)");
  const child = spawn(SERVER, [], { stdio: ["ignore", "pipe", "inherit"] });
  server = child;
  const first = await new Promise<string>((resolve, reject) => {
    const lines = createInterface({ input: child.stdout! });
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`qm_serve_app ended with ${code}`)));
  });
  baseUrl = first.trim();
}

// Starts the server and the browser for one test file and ends both after it.
export function useBrowser(): void {
  beforeAll(async () => {
    await startServer();
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ["--no-sandbox"] });
  });
  afterAll(async () => {
    await browser?.close();
    browser = null;
    if (server && server.exitCode === null) {
      const ended = new Promise((resolve) => server!.once("exit", resolve));
      server.kill("SIGTERM");
      await ended;
    }
    server = null;
  });
}

export interface PageOptions {
  width?: number;
  height?: number;
  bridge?: FakeBridgeConfig | null; // null: a plain browser, no bridge
  reducedMotion?: boolean;
  clock?: boolean; // the page's time stands still unless the test runs it
  storage?: Record<string, string>; // local storage before the page's scripts run
  files?: { dir: string; path: string }; // a page of built files instead of the embedded page
}

const FILES_ORIGIN = "http://page-files.localhost";
const FILE_TYPES: Record<string, string> = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png" };

export const CLOCK_START = new Date("2026-03-02T10:00:00Z").getTime();

export async function openPage(options: PageOptions = {}): Promise<Page> {
  const context = await browser!.newContext({
    viewport: { width: options.width ?? 1440, height: options.height ?? 900 },
    reducedMotion: options.reducedMotion ? "reduce" : "no-preference",
  });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  (page as Page & { errors: string[] }).errors = errors;
  if (options.clock) {
    await page.clock.install({ time: CLOCK_START });
    await page.clock.pauseAt(CLOCK_START + 1000);
  }
  if (options.storage) {
    await page.addInitScript((entries: Record<string, string>) => {
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, options.storage);
  }
  if (options.bridge !== null) await page.addInitScript(installFakeBridge, options.bridge ?? {});
  const files = options.files;
  if (files) {
    await context.route(`${FILES_ORIGIN}/**`, (route) => {
      const file = join(files.dir, decodeURIComponent(new URL(route.request().url()).pathname));
      if (!existsSync(file)) return route.fulfill({ status: 404 });
      return route.fulfill({ body: readFileSync(file), contentType: FILE_TYPES[extname(file)] ?? "application/octet-stream" });
    });
  }
  await page.goto(files ? `${FILES_ORIGIN}/${files.path}` : `${baseUrl}/`);
  return page;
}

export const pageErrors = (page: Page): string[] => (page as Page & { errors: string[] }).errors;

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`) });
}

type Control = { __fakeBridge: import("../support/fakeBridge").FakeBridgeControl };

export const calls = (page: Page): Promise<FakeCall[]> =>
  page.evaluate(() => (window as unknown as Control).__fakeBridge.calls);
export const invokes = async (page: Page, names?: string[]): Promise<FakeCall[]> =>
  (await calls(page)).filter((c) => c.kind === "invoke" && (!names || names.includes(c.name)));
export const script = (page: Page, name: string, steps: FakeStep | FakeStep[]) =>
  page.evaluate(([n, s]) => (window as unknown as Control).__fakeBridge.script(n, s), [name, steps] as const);
export const release = (page: Page, hold: string, step: FakeStep) =>
  page.evaluate(([h, s]) => (window as unknown as Control).__fakeBridge.release(h, s), [hold, step] as const);
// Sends the messages to a channel one after another, every everyMs on the page's clock, round and round.
export const stream = (page: Page, channel: number, messages: unknown[], everyMs: number) =>
  page.evaluate(([c, m, ms]) => (window as unknown as Control).__fakeBridge.stream(c, m, ms), [channel, messages, everyMs] as const);
export const emit = (page: Page, event: string, payload?: unknown) =>
  page.evaluate(([e, p]) => (window as unknown as Control).__fakeBridge.emit(e, p), [event, payload] as const);
// A message on a channel the page handed the bridge ("qm-channel:<id>" in the call log).
export const send = (page: Page, channel: string | number, message: unknown) =>
  page.evaluate(([c, m]) => (window as unknown as Control).__fakeBridge.send(Number(String(c).replace("qm-channel:", "")), m), [channel, message] as const);
