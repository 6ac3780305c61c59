// Engine result codes, their failure texts, and the page's error texts.
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  checkEngineResult,
  decodeEngineCode,
  EngineCallError,
  engineFailureText,
  engineLoadFailureText,
  resultCode,
} from "../src/engine/engineCode";
import { errorText, failureAsText } from "../src/engine/log";
import { installFakeBridge, type FakeBridgeControl } from "./support/fakeBridge";

afterEach(() => {
  delete (window as { quillmereBridge?: unknown }).quillmereBridge;
  vi.restoreAllMocks();
});

describe("decodeEngineCode", () => {
  it.each([
    // result, kind, line, system error, raw
    [{ code: 0x0003_0000 }, 0, 3, 0, "196608"],
    [{ code: 0, codeText: String(2 ** 32 + 4) }, 4, 0, 1, "4294967300"],
    [{ code: -1 }, 0xffff, 0xffff, 0xffffffff, "18446744073709551615"],
    // codeText wins over code, and carries all 64 bits
    [{ code: 5, codeText: "18446744073709551600" }, 0xfff0, 0xffff, 0xffffffff, "18446744073709551600"],
    [{ code: 16.9 }, 16, 0, 0, "16"],
    // a codeText that holds no number leaves the code
    [{ code: 9, codeText: "" }, 9, 0, 0, "9"],
    [{ code: 9, codeText: "0x10" }, 9, 0, 0, "9"],
  ])("%j", (result, kind, line, sysError, raw) => {
    const code = resultCode(result);
    expect(code).toEqual({ raw: BigInt(raw), kind, line, sysError });
  });

  it("takes a too large value modulo 2^64", () => {
    expect(decodeEngineCode((1n << 64n) + 9n).raw).toBe(9n);
  });
});

describe("failure texts by kind", () => {
  it.each([
    [4, "Microphone failed: not enough memory. Close other apps and try again.", "Not enough memory to load Pim. Close other apps and try again."],
    [9, "Microphone failed: not enough memory. Close other apps and try again.", "Not enough memory to load Pim. Close other apps and try again."],
    [16, "Microphone failed: not enough disk space.", "Not enough disk space to load Pim."],
    [5, "Microphone failed: the voice engine isn't ready yet. Try again.", "Couldn't load Pim. Try again."],
    [7, "Microphone failed. Try again.", "Couldn't load Pim. Try again."],
  ])("kind %i", (kind, failure, load) => {
    const code = decodeEngineCode(kind);
    expect(engineFailureText("Microphone", code)).toBe(failure);
    expect(engineLoadFailureText(new EngineCallError("Voice", code), "Pim")).toBe(load);
  });

  it("a load failure that is not the engine's keeps its own text", () => {
    expect(engineLoadFailureText(new Error("disk gone"), "Pim")).toBe("disk gone");
    expect(engineLoadFailureText("shell sentence", "Pim")).toBe("shell sentence");
  });
});

describe("checkEngineResult", () => {
  it("passes kind 0 whatever the other bits hold, sending nothing", () => {
    installFakeBridge();
    expect(() => checkEngineResult({ code: 0x7fff_0000, codeText: "2147418112" }, "Speaker")).not.toThrow();
    expect((window as unknown as { __fakeBridge: FakeBridgeControl }).__fakeBridge.calls).toEqual([]);
  });

  it("throws the failure text and logs the detail line once", () => {
    installFakeBridge();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    let thrown: unknown;
    try {
      checkEngineResult({ code: 0, codeText: String(2 ** 32 + 4) }, "Reopen system");
    } catch (error) {
      thrown = error;
    }
    expect(thrown).toBeInstanceOf(EngineCallError);
    const error = thrown as EngineCallError;
    expect(error.message).toBe("Reopen system failed: not enough memory. Close other apps and try again.");
    const detail = "Reopen system returned code 4294967300 (0x100000004: kind 0x4, line 0, system error 1)";
    expect(error.detail).toBe(detail);
    expect(warn).toHaveBeenCalledWith(`[engine] ${detail}`);
    const calls = (window as unknown as { __fakeBridge: FakeBridgeControl }).__fakeBridge.calls;
    expect(calls.map((c) => [c.name, c.args])).toEqual([["log", { level: "warn", message: detail }]]);
  });
});

describe("errorText", () => {
  const withStack = (error: Error, stack: string | undefined) => {
    Object.defineProperty(error, "stack", { value: stack });
    return error;
  };
  it.each([
    ["stack that begins with the head", withStack(new TypeError("bad"), "TypeError: bad\n    at f (a.js:1:2)"), "TypeError: bad\n    at f (a.js:1:2)"],
    ["stack of other text", withStack(new Error("bad"), "f@a.js:1:2"), "Error: bad\nf@a.js:1:2"],
    ["no stack", withStack(new RangeError("far"), undefined), "RangeError: far"],
    ["a text", "plain words", "plain words"],
    ["a number", 42, "42"],
    ["null", null, "null"],
  ])("%s", (_name, error, text) => {
    expect(errorText(error)).toBe(text);
  });

  it("a failure as one text: an error of the page reads Error: and its message", () => {
    expect(failureAsText(new EngineCallError("Reopen system", decodeEngineCode(7)))).toBe("Error: Reopen system failed. Try again.");
    expect(failureAsText("Port 45145 is in use.")).toBe("Port 45145 is in use.");
  });
});
