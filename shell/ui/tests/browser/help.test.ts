// The help menu, the About box and the feedback dialog with its report.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { calls, invokes, openPage, release, screenshot, script, useBrowser } from "./harness";

useBrowser();

const menuButton = (page: Page) => page.getByRole("button", { name: "Help & More" });
const focused = (page: Page) => page.evaluate(() => document.activeElement?.textContent || document.activeElement?.getAttribute("aria-label"));
const openFeedback = async (page: Page) => {
  await menuButton(page).click();
  await page.getByRole("menuitem", { name: "Send Feedback" }).click();
  return page.getByRole("dialog", { name: "Send feedback" });
};
const file = (name: string, mimeType: string, size: number) => ({ name, mimeType, buffer: Buffer.alloc(size, 7) });
// A real picture for the thumbnails (a 1 x 1 green PNG).
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNg2P/rPwAFJAK1JDNtWQAAAABJRU5ErkJggg==", "base64");
const picture = (name: string) => ({ name, mimeType: "image/png", buffer: PNG });
const choose = (page: Page, files: ReturnType<typeof file>[]) => page.getByLabel("Choose screenshots").setInputFiles(files);
const description = (page: Page) => page.getByPlaceholder("Tell us more…");
const submits = (page: Page) => invokes(page, ["submit_feedback"]);

describe("help menu", () => {
  it("keys: wrap, Home, End, Escape; an outside press closes it", async () => {
    const page = await openPage();
    await menuButton(page).focus();
    await page.keyboard.press("ArrowDown");
    await page.getByRole("menu", { name: "Help & More" }).waitFor();
    await screenshot(page, "help-menu");
    expect(await focused(page)).toContain("Help Center");
    const steps: [string, string][] = [
      ["ArrowUp", "About Quillmere"],
      ["ArrowDown", "Help Center"],
      ["ArrowDown", "Send Feedback"],
      ["End", "About Quillmere"],
      ["Home", "Help Center"],
    ];
    for (const [key, item] of steps) {
      await page.keyboard.press(key);
      expect(await focused(page)).toContain(item);
    }
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "detached" });
    expect(await focused(page)).toBe("Help & More");
    await menuButton(page).click();
    await page.mouse.click(600, 400);
    await page.getByRole("menu").waitFor({ state: "detached" });
    await page.context().close();
  });

  it("About shows the version and opens the site through the opener", async () => {
    const page = await openPage();
    await menuButton(page).click();
    await page.getByRole("menuitem", { name: "About Quillmere" }).click();
    const about = page.getByRole("dialog", { name: "Quillmere" });
    await about.getByText("Version 1.0.0").waitFor();
    await about.getByRole("link").click();
    const opened = (await calls(page)).filter((c) => c.name === "opener.openUrl");
    expect(opened.map((c) => c.args)).toEqual([{ url: "https://quillmere.app/" }]);
    await screenshot(page, "about-box");
    await page.mouse.click(20, 800);
    await about.waitFor({ state: "detached" });
    await page.context().close();
  });

  it("Open logs folder invokes the command", async () => {
    const page = await openPage();
    await menuButton(page).click();
    await page.getByRole("menuitem", { name: "Open logs folder" }).click();
    expect(await invokes(page, ["open_logs_folder"])).toHaveLength(1);
    await page.context().close();
  });
});

describe("feedback dialog", () => {
  it("9 letters and a space are refused", async () => {
    const page = await openPage();
    const dialog = await openFeedback(page);
    await description(page).fill("abcdefghi ");
    await dialog.getByRole("button", { name: "Send feedback" }).click();
    await dialog.getByRole("alert").getByText("Please add at least 10 characters.").waitFor();
    expect(await submits(page)).toHaveLength(0);
    expect(await description(page).getAttribute("maxlength")).toBe("4000");
    await page.context().close();
  });

  it.each([
    ["a GIF", [file("a.gif", "image/gif", 10)], 0, "Choose PNG, JPEG or WebP images, up to 2 MB each."],
    ["a 0-byte PNG", [file("a.png", "image/png", 0)], 0, "Choose PNG, JPEG or WebP images, up to 2 MB each."],
    ["a JPEG of 2 MiB + 1", [file("a.jpg", "image/jpeg", 2_097_153)], 0, "Choose PNG, JPEG or WebP images, up to 2 MB each."],
    ["a PNG of exactly 2 MiB", [file("a.png", "image/png", 2_097_152)], 1, null],
    ["four files", [1, 2, 3, 4].map((i) => file(`s${i}.png`, "image/png", 9)), 0, "You can attach up to 3 screenshots."],
  ])("%s", async (_name, files, added, error) => {
    const page = await openPage();
    const dialog = await openFeedback(page);
    await choose(page, files);
    if (error) await dialog.getByRole("alert").getByText(error).waitFor();
    else await dialog.getByText(`${added}/3`).waitFor();
    expect(await dialog.locator(".feedback-shot").count()).toBe(added);
    await page.context().close();
  });

  it("two plus two screenshots: none added, the error shown", async () => {
    const page = await openPage();
    const dialog = await openFeedback(page);
    await choose(page, [picture("one.png"), picture("two.png")]);
    await dialog.getByText("2/3").waitFor();
    await choose(page, [file("three.png", "image/png", 64), file("four.png", "image/png", 64)]);
    await dialog.getByRole("alert").getByText("You can attach up to 3 screenshots.").waitFor();
    expect(await dialog.locator(".feedback-shot").count()).toBe(2);
    await description(page).fill("The robot voice crackles.");
    await dialog.getByText("You can attach up to 3 screenshots.").waitFor({ state: "detached" });
    await choose(page, [file("three.png", "image/png", 64), file("four.png", "image/png", 64)]);
    await screenshot(page, "feedback-two-screenshots-error");
    await page.context().close();
  });

  it("an image paste adds a screenshot; a text paste types", async () => {
    const page = await openPage();
    const dialog = await openFeedback(page);
    await description(page).focus();
    const paste = (kind: "image" | "text") =>
      page.evaluate((k) => {
        const data = new DataTransfer();
        if (k === "image") data.items.add(new File([new Uint8Array([1, 2, 3])], "clip.png", { type: "image/png" }));
        else data.setData("text/plain", "pasted words");
        const event = new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true });
        const target = document.activeElement!;
        const kept = target.dispatchEvent(event);
        if (kept && k === "text") document.execCommand("insertText", false, "pasted words");
        return kept;
      }, kind);
    expect(await paste("image")).toBe(false);
    await dialog.getByText("1/3").waitFor();
    expect(await paste("text")).toBe(true);
    expect(await description(page).inputValue()).toBe("pasted words");
    await page.context().close();
  });

  it("the same submission_id without an edit, a new one after; the report's key order", async () => {
    const page = await openPage({ bridge: { commands: { submit_feedback: [{ error: "Feedback is too large." }, { error: "Feedback is too large." }, { value: { ok: true, id: "FB-42" } }] } } });
    const dialog = await openFeedback(page);
    await description(page).fill("  The robot voice crackles.  ");
    await page.getByPlaceholder("you@example.com").fill(" pim@example.com ");
    const send = dialog.getByRole("button", { name: "Send feedback" });
    await send.click();
    await dialog.getByRole("alert").getByText("Feedback is too large.").waitFor();
    await send.click();
    await page.waitForFunction(() => (window as unknown as { __fakeBridge: { calls: { name: string }[] } }).__fakeBridge.calls.filter((c) => c.name === "submit_feedback").length === 2);
    await description(page).press("End");
    await description(page).press("!");
    await send.click();
    await dialog.getByRole("status").getByText("Reference: FB-42").waitFor();
    await screenshot(page, "feedback-sent");
    const reports = (await submits(page)).map((c) => c.args.payload as Record<string, unknown>);
    const ids = reports.map((r) => r.submission_id);
    expect(ids[0]).toBe(ids[1]);
    expect(ids[2]).not.toBe(ids[1]);
    expect(Object.keys(reports[0])).toEqual([
      "submission_id", "category", "description", "email", "app_version", "platform", "computer_info", "version_info", "screenshots",
    ]);
    expect(reports[0]).toMatchObject({ category: "problem", description: "The robot voice crackles.", email: "pim@example.com", app_version: "1.0.0", screenshots: [] });
    expect(Object.keys(reports[0].computer_info as object)).toEqual([
      "schema_version", "source", "system_language", "system_language_source", "preferred_languages", "os", "cpu", "gpu", "memory",
      "display", "viewport", "audio_state", "microphone_devices", "audio_devices",
    ]);
    expect(Object.keys(reports[0].version_info as object)).toEqual([
      "schema_version", "app_version", "language", "signed_in", "device_id", "device_id_kind", "runtime", "reported_at", "timezone",
      "utc_offset_minutes", "app_uptime_seconds", "user_agent", "online",
    ]);
    await dialog.getByRole("button", { name: "Done" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.context().close();
  });

  it("the type picker; the report carries the page's audio devices", async () => {
    const page = await openPage({ bridge: { commands: { submit_feedback: { value: { ok: true, id: "FB-7" } } } } });
    await page.locator(".engine-status-line").getByText("Engine ready").waitFor();
    const dialog = await openFeedback(page);
    await dialog.getByRole("button", { name: "Feedback type" }).click();
    await dialog.getByRole("listbox", { name: "Feedback type" }).getByRole("option", { name: "Suggestion" }).click();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Escape");
    expect(await dialog.isVisible()).toBe(true);
    await description(page).fill("The robot voice crackles.");
    await dialog.getByRole("button", { name: "Send feedback" }).click();
    await dialog.getByRole("status").getByText("Reference: FB-7").waitFor();
    const report = (await submits(page))[0].args.payload as { category: string; computer_info: Record<string, unknown> };
    expect(report.category).toBe("suggestion");
    expect(report.computer_info).toMatchObject({
      audio_state: { selected_microphone: { id: "11", name: "Desk Microphone" }, selected_audio_device: { id: "22", name: "Headphones" }, voice_changer_enabled: true },
      microphone_devices: { status: "ui_snapshot", devices: [{ id: "11", name: "Desk Microphone" }] },
      audio_devices: { status: "ui_snapshot", devices: [{ id: "22", name: "Headphones" }] },
    });
    await page.context().close();
  });

  it("{ok: true} without an id is not a delivery; Escape is ignored while sending", async () => {
    const page = await openPage({ bridge: { commands: { submit_feedback: { hold: "send" } } } });
    const dialog = await openFeedback(page);
    await description(page).fill("The robot voice crackles.");
    await dialog.getByRole("button", { name: "Send feedback" }).click();
    await dialog.getByRole("button", { name: "Sending…" }).waitFor();
    await page.keyboard.press("Escape");
    expect(await dialog.isVisible()).toBe(true);
    await release(page, "send", { value: { ok: true } });
    await dialog.getByRole("alert").getByText("We couldn't confirm delivery. Please try again.").waitFor();
    await script(page, "submit_feedback", { value: { ok: true, id: "x" } });
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.context().close();
  });

  it.each([
    ["delivered", 200, { ok: true, id: "WEB-7" }, "Reference: WEB-7"],
    ["refused with the service's text", 413, { error: "Feedback is too large." }, "Feedback is too large."],
    ["refused without a text", 500, "not json", "Feedback could not be sent. Please try again."],
  ])("in a plain browser: %s", async (_name, status, body, shown) => {
    const page = await openPage({ bridge: null });
    const posted: unknown[] = [];
    await page.route("**/api/feedback/desktop", async (route) => {
      posted.push({ method: route.request().method(), type: route.request().headers()["content-type"], body: route.request().postDataJSON() });
      await route.fulfill({ status, contentType: "application/json", body: typeof body === "string" ? body : JSON.stringify(body) });
    });
    const dialog = await openFeedback(page);
    await description(page).fill("The robot voice crackles.");
    await dialog.getByRole("button", { name: "Send feedback" }).click();
    await dialog.getByText(shown).waitFor();
    expect(posted).toMatchObject([{ method: "POST", type: "application/json", body: { category: "problem", description: "The robot voice crackles." } }]);
    await page.context().close();
  });
});
