// Engine result codes: 64 bits, kind in bits 0-15, line in 16-31, system
// error in 32-63. Kind 0 is success whatever the other bits hold.
import { failureTexts } from "../texts";
import { logToShell } from "./log";

export interface EngineResult {
  endpoint?: string;
  code?: number;
  codeText?: string;
}

export interface EngineCode {
  raw: bigint;
  kind: number;
  line: number;
  sysError: number;
}

export const NO_MEMORY = 4;
export const NOT_INIT = 5;
export const NEED_MORE_MEMORY = 9;
export const WITHOUT_FREE_SPACE = 16;

const MASK64 = (1n << 64n) - 1n;

function parseText(text: string): bigint | null {
  try {
    return /^\s*-?\d+\s*$/.test(text) ? BigInt(text.trim()) : null;
  } catch {
    return null;
  }
}

function toBigInt(code: number | string | bigint | undefined | null): bigint {
  if (typeof code === "bigint") return code;
  if (typeof code === "string") return parseText(code) ?? 0n;
  if (typeof code === "number" && Number.isFinite(code)) return BigInt(Math.trunc(code));
  return 0n;
}

export function decodeEngineCode(code: number | string | bigint | undefined | null): EngineCode {
  const raw = BigInt.asUintN(64, toBigInt(code)) & MASK64;
  return {
    raw,
    kind: Number(raw & 0xffffn),
    line: Number((raw >> 16n) & 0xffffn),
    sysError: Number(raw >> 32n),
  };
}

export function codeText(code: EngineCode): string {
  return `${code.raw} (0x${code.raw.toString(16)}: kind 0x${code.kind.toString(16)}, line ${code.line}, system error ${code.sysError})`;
}

export function engineFailureText(label: string, code: EngineCode): string {
  switch (code.kind) {
    case NO_MEMORY:
    case NEED_MORE_MEMORY:
      return failureTexts.noMemory(label);
    case WITHOUT_FREE_SPACE:
      return failureTexts.noDisk(label);
    case NOT_INIT:
      return failureTexts.notInit(label);
    default:
      return failureTexts.generic(label);
  }
}

export class EngineCallError extends Error {
  readonly label: string;
  readonly code: EngineCode;
  readonly detail: string;
  constructor(label: string, code: EngineCode) {
    super(engineFailureText(label, code));
    this.name = "EngineCallError";
    this.label = label;
    this.code = code;
    this.detail = `${label} returned code ${codeText(code)}`;
  }
}

// The reply's codeText when it holds a number, else its code.
export function resultCode(result: EngineResult | null | undefined): EngineCode {
  const text = typeof result?.codeText === "string" ? parseText(result.codeText) : null;
  return decodeEngineCode(text ?? result?.code);
}

export function checkEngineResult(result: unknown, label: string): void {
  const code = resultCode(result as EngineResult);
  if (code.kind === 0) return;
  const error = new EngineCallError(label, code);
  console.warn(`[engine] ${error.detail}`);
  logToShell("warn", error.detail);
  throw error;
}

export function engineLoadFailureText(error: unknown, name: string): string {
  if (!(error instanceof EngineCallError)) return error instanceof Error ? error.message : String(error);
  switch (error.code.kind) {
    case NO_MEMORY:
    case NEED_MORE_MEMORY:
      return failureTexts.loadNoMemory(name);
    case WITHOUT_FREE_SPACE:
      return failureTexts.loadNoDisk(name);
    default:
      return failureTexts.loadGeneric(name);
  }
}
