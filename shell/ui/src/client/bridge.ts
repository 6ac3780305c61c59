// The page's way to the shell: window.quillmereBridge, defined by the shell
// before any page script runs. In a plain browser it is absent.
export interface ShellChannel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  toJSON(): string;
}

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface QuillmereBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  facility(op: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (event: ShellEvent) => void): Promise<() => void>;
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

function requireBridge(what: string): QuillmereBridge {
  const b = bridge();
  if (!b) throw new Error(`No shell bridge for ${what}`);
  return b;
}

// A channel for a command argument; messages arrive one by one in order.
export function createChannel<T>(onmessage: (message: T) => void): ShellChannel<T> {
  return requireBridge("a channel").channel(onmessage as (message: unknown) => void) as ShellChannel<T>;
}

// The framework's page facilities (window, opener, updater, shortcuts).
export function facility<T = unknown>(op: string, args?: Record<string, unknown>): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(new Error(`No shell bridge for ${op}`));
  return b.facility(op, args ?? {}) as Promise<T>;
}

export const windowFacility = {
  close: () => facility<void>("window.close"),
  minimize: () => facility<void>("window.minimize"),
  startDragging: () => facility<void>("window.startDragging"),
  toggleMaximize: () => facility<void>("window.toggleMaximize"),
  isMaximized: () => facility<boolean>("window.isMaximized"),
  onResized: (callback: (size: { width: number; height: number }) => void) =>
    facility<void>("window.onResized", { channel: createChannel(callback) }),
};
export const openUrl = (url: string) => facility<void>("opener.openUrl", { url });
export const updaterFacility = {
  check: () => facility("updater.check"),
  download: (onEvent: (event: unknown) => void) => facility("updater.download", { channel: createChannel(onEvent) }),
  install: () => facility("updater.install"),
  downloadAndInstall: (onEvent: (event: unknown) => void) =>
    facility("updater.downloadAndInstall", { channel: createChannel(onEvent) }),
};
export const shortcutFacility = {
  register: (accelerator: string, onPress: (event: { state: "Pressed" | "Released" }) => void) =>
    facility<void>("globalShortcut.register", { accelerator, channel: createChannel(onPress) }),
  unregister: (accelerator: string) => facility<void>("globalShortcut.unregister", { accelerator }),
};
// A local file path as an address of the asset protocol.
export const convertFileSrc = (path: string): string => requireBridge("a local file").assetUrl(path);
