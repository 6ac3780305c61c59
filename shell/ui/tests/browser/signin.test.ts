// The browser sign-in: attempts, their one result each, the dialog's
// phases, the time limit and the token refresh.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { CLOCK_START, emit, invokes, openPage, screenshot, useBrowser } from "./harness";

useBrowser();

const logIn = (page: Page) => page.getByRole("button", { name: "Log in" });
const dialog = (page: Page) => page.locator(".login-wait-dialog");
const usage = async (page: Page, name: string) =>
  (await invokes(page, ["log_telemetry"])).filter((c) => c.args.name === name).map((c) => c.args.params as Record<string, unknown>);
const starts = async (page: Page) => (await invokes(page, ["auth_start_browser_login"])).length;
const signedIn = (expiresAt: number | null) => ({ signedIn: true, user: { id: "u-1", email: "pim@example.com" }, accessExpiresAt: expiresAt });

describe("browser sign-in", () => {
  it("a double click starts one attempt and one Click_Login; the dialog waits, then completes", async () => {
    const page = await openPage();
    await logIn(page).dblclick();
    await dialog(page).getByText("Waiting for browser sign-in…").waitFor();
    expect(await starts(page)).toBe(1);
    expect(await invokes(page, ["auth_start_browser_login"]).then((c) => c[0].args)).toEqual({ screen: "login" });
    expect(await usage(page, "Click_Login")).toEqual([{ e_source: "account_panel" }]);
    await screenshot(page, "signin-waiting");
    await emit(page, "auth://completing");
    await dialog(page).getByText("Finishing sign-in…").waitFor();
    expect(await dialog(page).getByRole("button", { name: "Reopen browser" }).count()).toBe(0);
    await screenshot(page, "signin-completing");
    await emit(page, "auth://changed", signedIn(null));
    await dialog(page).waitFor({ state: "detached" });
    await page.getByText("You’re signed in. Welcome back!").waitFor();
    const [result] = await usage(page, "LoginResult");
    expect(result).toMatchObject({ e_login_type: "manual", e_login_method: "browser", e_result: "success" });
    expect(result).not.toHaveProperty("e_error_code");
    await page.getByRole("button", { name: "Account" }).waitFor();
    await page.context().close();
  });

  it("a dismissed attempt comes back without a new one; Reopen browser reports the old as cancel", async () => {
    const page = await openPage();
    await logIn(page).click();
    await dialog(page).waitFor();
    await page.keyboard.press("Escape");
    await dialog(page).waitFor({ state: "detached" });
    await logIn(page).click();
    await dialog(page).getByText("Waiting for browser sign-in…").waitFor();
    expect(await starts(page)).toBe(1);
    await dialog(page).getByRole("button", { name: "Reopen browser" }).click();
    await page.waitForFunction(() => (window as unknown as { __fakeBridge: { calls: { name: string }[] } }).__fakeBridge.calls.filter((c) => c.name === "auth_start_browser_login").length === 2);
    const results = await usage(page, "LoginResult");
    expect(results).toHaveLength(1);
    expect(results[0]).toMatchObject({ e_result: "cancel" });
    expect(await usage(page, "Click_Login")).toHaveLength(2);
    await dialog(page).getByRole("button", { name: "Cancel sign-in" }).click();
    await dialog(page).waitFor({ state: "detached" });
    expect((await usage(page, "LoginResult")).map((r) => r.e_result)).toEqual(["cancel", "cancel"]);
    expect(await invokes(page, ["auth_cancel_browser_login"])).toHaveLength(1);
    const ids = (await usage(page, "LoginResult")).map((r) => r.e_action_id);
    expect(ids[0]).not.toBe(ids[1]);
    await page.context().close();
  });

  it.each([
    ["Browser sign-in was cancelled.", { e_result: "cancel" }, "Browser sign-in was cancelled."],
    ["State mismatch.", { e_result: "fail", e_error_code: "login_failed" }, "State mismatch."],
    ["登录超时", { e_result: "fail", e_error_code: "login_failed" }, "Your sign-in session expired. Please try again."],
  ])("auth://error %s", async (text, result, shown) => {
    const page = await openPage();
    await logIn(page).click();
    await dialog(page).waitFor();
    await emit(page, "auth://error", text);
    await dialog(page).getByText("Unable to sign in").waitFor();
    await dialog(page).getByText(shown).waitFor();
    expect(await dialog(page).getByRole("button", { name: "Try again" }).count()).toBe(1);
    const results = await usage(page, "LoginResult");
    expect(results).toHaveLength(1);
    expect(results[0]).toMatchObject(result);
    if (result.e_result === "cancel") expect(results[0]).not.toHaveProperty("e_error_code");
    if (text === "State mismatch.") await screenshot(page, "signin-error");
    await page.context().close();
  });

  it("a failed start shows the error and reports browser_open_failed", async () => {
    const page = await openPage({ bridge: { commands: { auth_start_browser_login: { error: "Unable to open your browser: no handler" } } } });
    await logIn(page).click();
    await dialog(page).getByText("Unable to open your browser: no handler").waitFor();
    expect(await usage(page, "LoginResult")).toMatchObject([{ e_result: "fail", e_error_code: "browser_open_failed" }]);
    await page.context().close();
  });

  it("after 600 s the time-out text and one cancel", async () => {
    const page = await openPage({ clock: true });
    await logIn(page).click();
    await dialog(page).waitFor();
    await page.clock.runFor(599_999);
    expect(await invokes(page, ["auth_cancel_browser_login"])).toHaveLength(0);
    await page.clock.runFor(1);
    await dialog(page).getByText("Sign-in timed out. Select Reopen browser to try again.").waitFor();
    expect(await invokes(page, ["auth_cancel_browser_login"])).toHaveLength(1);
    expect(await usage(page, "LoginResult")).toMatchObject([{ e_result: "fail", e_error_code: "login_timeout" }]);
    await page.clock.runFor(600_000);
    expect(await invokes(page, ["auth_cancel_browser_login"])).toHaveLength(1);
    await page.context().close();
  });
});

describe("token refresh and restore", () => {
  it("an expiry 30 s away refreshes at once; a failed refresh retries after 60 s", async () => {
    const soon = Math.floor((CLOCK_START + 1000) / 1000) + 30;
    const later = soon + 3600;
    const page = await openPage({
      clock: true,
      bridge: {
        commands: {
          auth_bootstrap: { value: signedIn(soon) },
          auth_refresh: [{ error: "Unable to reach the account service." }, { value: signedIn(later) }],
        },
      },
    });
    await page.getByRole("button", { name: "Account" }).waitFor();
    await page.clock.runFor(1);
    await page.waitForFunction(() => (window as unknown as { __fakeBridge: { calls: { name: string }[] } }).__fakeBridge.calls.some((c) => c.name === "auth_refresh"));
    await page.clock.runFor(59_000);
    expect(await invokes(page, ["auth_refresh"])).toHaveLength(1);
    await page.clock.runFor(1_000);
    await page.waitForFunction(() => (window as unknown as { __fakeBridge: { calls: { name: string }[] } }).__fakeBridge.calls.filter((c) => c.name === "auth_refresh").length === 2);
    await page.clock.runFor(600_000);
    expect(await invokes(page, ["auth_refresh"])).toHaveLength(2);
    await page.context().close();
  });

  it("a restore that finds the user signed in reports the automatic result once", async () => {
    const page = await openPage({ bridge: { commands: { auth_bootstrap: { value: signedIn(null) } } } });
    await page.getByRole("button", { name: "Account" }).waitFor();
    await emit(page, "auth://changed", signedIn(null));
    await emit(page, "auth://changed", signedIn(null));
    const results = await usage(page, "LoginResult");
    expect(results).toHaveLength(1);
    expect(results[0]).toMatchObject({ e_login_type: "automatic", e_login_method: "stored_credentials", e_result: "success" });
    await page.context().close();
  });
});
