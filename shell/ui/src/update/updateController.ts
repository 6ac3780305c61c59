// The page's update controller: checks through the updater facility,
// downloads a found update in the background, and installs it on request
// after the shell has stopped the audio engine.
import { createChannel, facility, hasCommandBridge } from "../client/bridge";
import { shellCommands } from "../client/commands";
import { texts } from "../texts";

export const CHECK_TIMEOUT_MS = 30_000;
export const DOWNLOAD_TIMEOUT_MS = 1_800_000;
export const FIRST_CHECK_MS = 15_000;
export const CHECK_EVERY_MS = 21_600_000;

export type UpdatePhase = "idle" | "checking" | "downloading" | "ready" | "installing" | "error";
export interface UpdateState {
  phase: UpdatePhase;
  visible: boolean;
  message?: string;
  progress?: number;
  version?: string;
}

export interface FoundUpdate {
  rid: number;
  version: string;
  currentVersion?: string;
  date?: string;
  body?: string;
}
export type ProgressMessage =
  | { event: "Started"; data?: { contentLength?: number | null } }
  | { event: "Progress"; data?: { chunkLength?: number } }
  | { event: "Finished" };

export interface UpdateDeps {
  configured: () => Promise<void>;
  check: () => Promise<FoundUpdate | null>;
  download: (update: FoundUpdate, onProgress: (message: ProgressMessage) => void) => Promise<void>;
  install: (update: FoundUpdate) => Promise<void>;
  release: (update: FoundUpdate) => Promise<void>;
  prepare: () => Promise<void>;
}

// received / total as a whole percentage below 100; none while the total is unknown.
export function downloadPercent(received: number, total: number): number | undefined {
  if (total <= 0) return undefined;
  return Math.min(99, Math.round((received / total) * 100));
}

const messageOf = (failure: unknown, fallback: string) =>
  failure instanceof Error && failure.message ? failure.message : fallback;

export class UpdateController {
  private current: UpdateState = { phase: "idle", visible: false };
  private task: Promise<void> | null = null;
  private downloaded: FoundUpdate | null = null;
  private listeners = new Set<() => void>();

  constructor(private readonly deps: UpdateDeps) {}

  get state(): UpdateState {
    return this.current;
  }
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
  private set(change: Partial<UpdateState>, clear: (keyof UpdateState)[] = []) {
    const next: UpdateState = { ...this.current, ...change };
    for (const key of clear) delete next[key];
    this.current = next;
    for (const listener of Array.from(this.listeners)) listener();
  }

  check(show = false): Promise<void> | undefined {
    if (this.current.phase === "installing") return this.task ?? undefined;
    if (this.downloaded) {
      if (show) this.set({ visible: true });
      return undefined;
    }
    if (show) this.set({ visible: true });
    if (this.task) return this.task;
    const task = this.runCheck().finally(() => {
      if (this.task === task) this.task = null;
    });
    this.task = task;
    return task;
  }

  install(): Promise<void> | undefined {
    if (this.task || !this.downloaded) return this.task ?? undefined;
    const update = this.downloaded;
    const task = this.runInstall(update).finally(() => {
      if (this.task === task) this.task = null;
    });
    this.task = task;
    return task;
  }

  dismiss(): void {
    this.set({ visible: false });
  }

  private async runCheck(): Promise<void> {
    this.set({ phase: "checking" }, ["message", "progress"]);
    let update: FoundUpdate | null = null;
    try {
      await this.deps.configured();
      update = await this.deps.check();
      if (!update) {
        this.set({ phase: "idle", message: texts.updateUpToDate });
        return;
      }
      this.set({ phase: "downloading", version: update.version });
      let total = 0;
      let received = 0;
      await this.deps.download(update, (message) => {
        if (message.event === "Started") {
          total = message.data?.contentLength ?? 0;
          received = 0;
        } else if (message.event === "Progress") {
          received += message.data?.chunkLength ?? 0;
        } else {
          return;
        }
        const progress = downloadPercent(received, total);
        if (progress === undefined) this.set({}, ["progress"]);
        else this.set({ progress });
      });
      this.downloaded = update;
      this.set({ phase: "ready", progress: 100, visible: true });
    } catch (failure) {
      if (update) await this.deps.release(update).catch(() => {});
      this.set({ phase: "error", message: messageOf(failure, texts.updateCheckFailed) });
    }
  }

  private async runInstall(update: FoundUpdate): Promise<void> {
    this.set({ phase: "installing", visible: true }, ["message"]);
    try {
      await this.deps.prepare();
      await this.deps.install(update);
      this.set({ message: texts.updateInstalled });
    } catch {
      await this.deps.release(update).catch(() => {});
      this.downloaded = null;
      this.set({ phase: "error", message: texts.updateInstallFailed });
    }
  }
}

// The shell's failures arrive as texts; the controller shows error messages.
const asError = (failure: unknown) => (failure instanceof Error ? failure : new Error(String(failure)));
const shellOp = <T>(run: () => Promise<T>) => () => run().catch((failure: unknown) => Promise.reject(asError(failure)));

export const shellUpdateDeps: UpdateDeps = {
  configured: async () => {
    if (!hasCommandBridge()) throw new Error(texts.updateDesktopOnly);
    const configured = await shellOp(() => shellCommands.updatesConfigured())();
    if (configured !== true) throw new Error(texts.updateNotConfigured);
  },
  check: shellOp(async () => {
    const found = await facility<FoundUpdate | null>("updater.check", { timeout: CHECK_TIMEOUT_MS });
    return found ?? null;
  }),
  download: (update, onProgress) =>
    shellOp(async () => {
      const channel = createChannel<ProgressMessage>(onProgress);
      await facility("updater.download", { rid: update.rid, channel, timeout: DOWNLOAD_TIMEOUT_MS });
    })(),
  install: (update) => shellOp(async () => void (await facility("updater.install", { rid: update.rid })))(),
  // The shell forgets an update when a newer check finds one; nothing to free here.
  release: async () => {},
  prepare: shellOp(async () => void (await shellCommands.prepareUpdateInstall())),
};

export const updateController = new UpdateController(shellUpdateDeps);

// The hidden checks: 15 s after start, every 6 hours, and when the network
// comes back. Returns the function that ends them.
export function scheduleUpdateChecks(controller: UpdateController, target: Window = window): () => void {
  const first = target.setTimeout(() => void controller.check(), FIRST_CHECK_MS);
  const every = target.setInterval(() => void controller.check(), CHECK_EVERY_MS);
  const online = () => void controller.check();
  target.addEventListener("online", online);
  return () => {
    target.clearTimeout(first);
    target.clearInterval(every);
    target.removeEventListener("online", online);
  };
}
