// The page's way to the shell: window.quillmereBridge, defined by the shell
// before any page script runs. In a plain browser it is absent.

export interface ShellChannel {
  readonly id: number;
  onmessage: (message: unknown) => void;
  toJSON(): string;
}

export interface QuillmereBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  facility(op: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (event: { event: string; payload: unknown }) => void): Promise<() => void>;
  channel(onmessage?: (message: unknown) => void): ShellChannel;
  assetUrl(path: string): string;
  readonly isDesktopShell: boolean;
}

declare global {
  interface Window {
    quillmereBridge?: QuillmereBridge;
  }
}

export function bridge(): QuillmereBridge | undefined {
  return typeof window === "undefined" ? undefined : window.quillmereBridge;
}

export const hasCommandBridge = (): boolean => typeof bridge()?.invoke === "function";
export const hasEventBridge = (): boolean => typeof bridge()?.listen === "function";
export const isDesktopShell = (): boolean => bridge()?.isDesktopShell === true;

export function invokeCommand(command: string, args?: Record<string, unknown>): Promise<unknown> {
  const b = bridge();
  if (!b) return Promise.reject(new Error(`No command bridge for ${command}`));
  return b.invoke(command, args ?? {});
}
