// The account state's merge and the error texts.
import { describe, expect, it } from "vitest";
import { accountErrorText, mergeAuthState, type AuthState } from "../src/account/authState";

describe("accountErrorText", () => {
  it.each([
    [new Error("登录超时"), "Your sign-in session expired. Please try again."],
    ["令牌已过期", "Your sign-in session expired. Please try again."],
    ["网络错误", "Unable to connect. Check your connection and try again."],
    [new Error("无法连接服务器"), "Unable to connect. Check your connection and try again."],
    ["未知错误", "Unable to complete the account request. Please try again."],
    ["Unable to reach the account service.", "Unable to reach the account service."],
    [new Error("connection timeout"), "connection timeout"],
    ["タイムアウト", "タイムアウト"],
  ])("%s", (error, expected) => {
    expect(accountErrorText(error)).toBe(expected);
  });
});

describe("mergeAuthState", () => {
  const old: AuthState = { signedIn: true, user: { id: "u1", email: "a@b.c" }, accessExpiresAt: 100 };
  it("an equal state keeps the old object whole", () => {
    expect(mergeAuthState(old, { signedIn: true, user: { id: "u1", email: "a@b.c" }, accessExpiresAt: 100 })).toBe(old);
  });
  it("a new expiry keeps the old user object", () => {
    const next = mergeAuthState(old, { signedIn: true, user: { id: "u1", email: "a@b.c" }, accessExpiresAt: 200 });
    expect(next).not.toBe(old);
    expect(next.user).toBe(old.user);
    expect(next.accessExpiresAt).toBe(200);
  });
  it.each([
    ["another email", { signedIn: true, user: { id: "u1", email: "x@b.c" }, accessExpiresAt: 100 }],
    ["signed out", { signedIn: false, user: null, accessExpiresAt: null }],
  ])("%s takes the new state", (_name, next: AuthState) => {
    expect(mergeAuthState(old, next)).toEqual(next);
  });
});
