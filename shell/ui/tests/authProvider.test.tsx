// The account provider: the automatic result and the renders an unchanged
// state does not cause.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { installFakeBridge, type FakeBridgeControl } from "./support/fakeBridge";
import { AuthProvider, useAuth, type AuthContextValue } from "../src/account/AuthProvider";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let container: HTMLDivElement;
let renders = 0;
let auth: AuthContextValue | null = null;
const control = () => (window as unknown as { __fakeBridge: FakeBridgeControl }).__fakeBridge;
const signedIn = { signedIn: true, user: { id: "u-1", email: "pim@example.com" }, accessExpiresAt: null };
const loginResults = () => control().calls.filter((c) => c.name === "log_telemetry" && c.args.name === "LoginResult").map((c) => c.args.params);

function Probe() {
  auth = useAuth();
  renders += 1;
  return null;
}

beforeEach(() => {
  container = document.createElement("div");
  root = createRoot(container);
  renders = 0;
});
afterEach(() => {
  act(() => root.unmount());
  vi.restoreAllMocks();
  delete (window as { quillmereBridge?: unknown }).quillmereBridge;
});

describe("AuthProvider", () => {
  it("useAuth outside the provider throws", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => act(() => root.render(<Probe />))).toThrow("useAuth must be used within AuthProvider");
  });

  it("a repeated auth://changed renders nothing again", async () => {
    installFakeBridge({ commands: { auth_bootstrap: { value: signedIn } } });
    await act(async () => root.render(<AuthProvider><Probe /></AuthProvider>));
    const settled = renders;
    const user = auth!.user;
    await act(async () => control().emit("auth://changed", signedIn));
    await act(async () => control().emit("auth://changed", signedIn));
    expect(renders).toBe(settled);
    expect(auth!.user).toBe(user);
    expect(loginResults()).toMatchObject([{ e_login_type: "automatic" }]);
  });

  it("an access token valid for weeks is not refreshed at once (no timer overflow)", async () => {
    // Each refresh hands out a token valid for 30 more days.
    const weeks = (n: number) => ({ value: { ...signedIn, accessExpiresAt: Math.floor(Date.now() / 1000) + 30 * 86_400 + n } });
    installFakeBridge({ commands: { auth_bootstrap: weeks(0), auth_refresh: [1, 2, 3, 4, 5, 6].map(weeks) } });
    await act(async () => root.render(<AuthProvider><Probe /></AuthProvider>));
    await act(async () => new Promise((resolve) => setTimeout(resolve, 100)));
    expect(control().calls.filter((c) => c.name === "auth_refresh")).toEqual([]);
    expect(auth!.signedIn).toBe(true);
  });

  it("a sign-in started before the restore answered: no automatic result", async () => {
    installFakeBridge({ commands: { auth_bootstrap: { hold: "restore" } } });
    await act(async () => root.render(<AuthProvider><Probe /></AuthProvider>));
    await act(async () => void auth!.startBrowserLogin("login"));
    await act(async () => control().release("restore", { value: signedIn }));
    expect(auth!.signedIn).toBe(true);
    expect(loginResults()).toEqual([]);
  });
});
