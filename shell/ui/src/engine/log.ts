// The page's log lines to the shell, error texts, and the global error logging.
import { hasCommandBridge, isDesktopShell } from "../client/bridge";
import { invokeCommand } from "../client/commands";
import { texts } from "../texts";

export type LogLevel = "error" | "warn";

export function logToShell(level: LogLevel, message: string): void {
  if (!hasCommandBridge()) return;
  invokeCommand("log", { level, message }).catch(() => {});
}

// Runs an operation whose answer nobody needs; nothing in a plain browser.
export function fireAndForget(operation: () => Promise<unknown>): void {
  if (!isDesktopShell()) return;
  try {
    operation().catch(() => {});
  } catch {
    // a synchronous throw is ignored as well
  }
}

export function errorText(error: unknown): string {
  if (error instanceof Error) {
    const head = `${error.name}: ${error.message}`;
    const stack = error.stack;
    if (stack && !stack.startsWith(head)) return `${head}\n${stack}`;
    return stack || head;
  }
  return String(error);
}

// The failure as one text: a shell sentence as it came, an error of the
// page as "Error: " and its message.
export function failureAsText(error: unknown): string {
  return error instanceof Error ? `Error: ${error.message}` : String(error);
}

// The text a screen shows for a failure: an error's message, else the text.
export function failureMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function installGlobalErrorLogging(target: Window = window): () => void {
  const onError = (event: ErrorEvent) => {
    let line = texts.uncaught + errorText(event.error ?? event.message);
    if (event.filename) line += ` at ${event.filename}:${event.lineno}:${event.colno}`;
    logToShell("error", line);
  };
  const onRejection = (event: PromiseRejectionEvent) => logToShell("error", texts.unhandledRejection + errorText(event.reason));
  target.addEventListener("error", onError);
  target.addEventListener("unhandledrejection", onRejection);
  return () => {
    target.removeEventListener("error", onError);
    target.removeEventListener("unhandledrejection", onRejection);
  };
}
