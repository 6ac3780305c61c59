// The voice keybinds: one accelerator per voice and one voice per
// accelerator, kept in local storage and registered with the shell's global
// shortcuts. Registration work runs on one serial queue, in the order the
// map changes; every change unregisters the last pass's accelerators and
// registers the map entry by entry.
import { isDesktopShell, shortcutFacility } from "../client/bridge";
import { failureAsText } from "../engine/log";
import { readVoiceKeybinds, writeVoiceKeybinds } from "../prefs/storage";

export type KeybindMap = Readonly<Record<string, string>>;
// "unavailable": the desktop session has no global shortcuts at all.
export type KeybindFailure = "in-use" | "unavailable";

export interface ShortcutFacility {
  register(accelerator: string, onPress: (event: { state: "Pressed" | "Released" }) => void): Promise<unknown>;
  unregister(accelerator: string): Promise<unknown>;
}

export interface KeybindState {
  keybinds: KeybindMap;
  failed: ReadonlyMap<string, KeybindFailure>;
}

// The map with this voice's accelerator (none removes it); a binding of the
// same accelerator moves from its old voice.
export function withKeybind(map: KeybindMap, voiceId: string, accelerator: string | null): KeybindMap {
  const next: Record<string, string> = {};
  for (const [id, acc] of Object.entries(map)) if (id !== voiceId && acc !== accelerator) next[id] = acc;
  if (accelerator !== null) next[voiceId] = accelerator;
  return next;
}

export const keybindOf = (map: KeybindMap, voiceId: string): string | null =>
  Object.prototype.hasOwnProperty.call(map, voiceId) ? map[voiceId] : null;

export const failureKind = (error: unknown): KeybindFailure =>
  /unavailable|not available/i.test(failureAsText(error)) ? "unavailable" : "in-use";

export class KeybindRegistry {
  private current: KeybindState;
  private registered: string[] = [];
  private queue: Promise<void> = Promise.resolve();
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly onPress: (voiceId: string) => void,
    private readonly facility: ShortcutFacility | null = isDesktopShell() ? shortcutFacility : null,
  ) {
    this.current = { keybinds: readVoiceKeybinds(), failed: new Map() };
  }

  get keybinds(): KeybindMap {
    return this.current.keybinds;
  }
  get failed(): ReadonlyMap<string, KeybindFailure> {
    return this.current.failed;
  }

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  readonly getState = (): KeybindState => this.current;

  readonly setKeybind = (voiceId: string, accelerator: string | null): void => {
    const keybinds = withKeybind(this.current.keybinds, voiceId, accelerator);
    if (JSON.stringify(keybinds) === JSON.stringify(this.current.keybinds)) return;
    writeVoiceKeybinds(keybinds);
    this.update({ ...this.current, keybinds });
    this.renew();
  };

  // Registers the stored map; called when the page starts.
  start(): void {
    this.renew();
  }

  // Unregisters the last pass's accelerators; called when the page ends.
  stop(): void {
    this.enqueue(() => this.unregisterAll());
  }

  // Resolves once every job queued so far has run.
  idle(): Promise<void> {
    return this.queue;
  }

  private update(state: KeybindState): void {
    this.current = state;
    for (const listener of Array.from(this.listeners)) listener();
  }

  private enqueue(job: () => Promise<void>): void {
    this.queue = this.queue.then(job).catch(() => {});
  }

  private async unregisterAll(): Promise<void> {
    const facility = this.facility;
    const previous = this.registered;
    this.registered = [];
    if (!facility) return;
    for (const accelerator of previous) await facility.unregister(accelerator).catch(() => {});
  }

  private renew(): void {
    const facility = this.facility;
    if (!facility) return;
    const entries = Object.entries(this.current.keybinds);
    this.enqueue(() => this.unregisterAll());
    this.enqueue(async () => {
      const failed = new Map<string, KeybindFailure>();
      for (const [voiceId, accelerator] of entries) {
        try {
          await facility.register(accelerator, (event) => {
            if (event?.state === "Pressed") this.onPress(voiceId);
          });
          this.registered.push(accelerator);
        } catch (error) {
          failed.set(voiceId, failureKind(error));
        }
      }
      this.update({ ...this.current, failed });
    });
  }
}
