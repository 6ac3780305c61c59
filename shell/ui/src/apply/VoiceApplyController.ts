// Turns a chosen voice into the engine's commands: one apply at a time (a
// newer one supersedes), engine steps of two applies never interleaved,
// one download per AI voice and model type, and every wait bounded.
import { shellCommands } from "../client/commands";
import { shellEvents } from "../client/events";
import { checkEngineResult, EngineCallError, engineLoadFailureText, resultCode } from "../engine/engineCode";
import { errorText, logToShell } from "../engine/log";
import type { ShowMessage } from "../engine/toast";
import { applyTexts } from "../texts";
import type { VoiceItem } from "../voices/model";

export const STEP_LIMIT_MS = 30_000;
export const STALL_LIMIT_MS = 90_000;
export const STALL_CHECK_MS = Math.min(5_000, STALL_LIMIT_MS);
export const AI_INIT_LIMIT_MS = 60_000;
export const DEFAULT_MODEL_TYPE = 2;

const AI_INIT_FINISHED = 8;
const AI_INIT_TIMED_OUT = 9;

// A wait of this pipeline that ran out; its message is the toast as it is.
export class ApplyTimeout extends Error {
  constructor(message: string) {
    super(message);
    this.name = "ApplyTimeout";
  }
}

// What the apply needs of the voice list, the parameters and the switch.
export interface ApplyHost {
  inShell: () => boolean;
  showMessage: ShowMessage;
  isPowerOn: () => boolean;
  turnPowerOn: () => void;
  setPending: (pendingApplyVoiceId: string | null, preparingVoiceId: string | null) => void;
  setSelectedVoiceId: (id: string) => void;
  loadVoices: () => Promise<void>;
  dropVoiceProgress: (voiceId: string) => void;
  voiceVolume: (voiceId: string) => number | undefined;
}

interface AiInitEvent {
  event: unknown;
  codeText?: string;
}

// The first "engine-ai-init" event after subscribing, kept until read.
interface AiInitSubscription {
  first: Promise<AiInitEvent>;
  close: () => void;
}

async function subscribeAiInit(): Promise<AiInitSubscription> {
  let deliver: (event: AiInitEvent) => void = () => {};
  const first = new Promise<AiInitEvent>((resolve) => (deliver = resolve));
  const off = await shellEvents.onAiInit((event) => deliver(event));
  return { first, close: off };
}

type InitResult = "finished" | "superseded";

export class VoiceApplyController {
  private generation = 0;
  private chain: Promise<unknown> = Promise.resolve();
  private cancelAiInit: () => void = () => {};
  private readonly downloads = new Map<string, Promise<unknown>>();
  private lastAppliedVoiceId: string | null = null;
  private keepPower = false;
  private lastDownloadActivity = 0;
  private epoch: number | null = null;
  private stopListening: Promise<() => void> | null = null;

  constructor(private readonly host: ApplyHost) {}

  // Any AI download's progress keeps every stall watchdog alive.
  start(): void {
    this.stopListening ??= shellEvents.onDownloadProgress((event) => {
      if (typeof event?.id === "string" && event.id.startsWith("ai.")) this.lastDownloadActivity = Date.now();
    });
  }

  stop(): void {
    const off = this.stopListening;
    this.stopListening = null;
    void off?.then((unsubscribe) => unsubscribe());
  }

  clearKeepPower(): void {
    this.keepPower = false;
  }

  reapplyKeepingPower(): void {
    this.keepPower = true;
    this.lastAppliedVoiceId = null;
  }

  // The selected AI voice is applied again, keeping the power state, once
  // the list has loaded again.
  aiModeChanged(selected: VoiceItem | null): void {
    if (!selected?.isAi) return;
    this.lastAppliedVoiceId = null;
    this.keepPower = true;
  }

  // Runs on every change of the selected voice or the engine epoch; a new
  // epoch (after an engine restart) re-applies keeping the power state.
  autoApply(selected: VoiceItem | null, engineEpoch: number): void {
    if (this.epoch !== null && this.epoch !== engineEpoch) this.reapplyKeepingPower();
    this.epoch = engineEpoch;
    if (!this.host.inShell() || !selected || selected.id === this.lastAppliedVoiceId) return;
    this.lastAppliedVoiceId = selected.id;
    const keep = this.keepPower;
    this.keepPower = false;
    void this.applySelectedVoice(selected, keep);
  }

  // A tile click or a keybind.
  selectByUser(voice: VoiceItem): void {
    this.clearKeepPower();
    void this.applySelectedVoice(voice, false);
  }

  async applySelectedVoice(voice: VoiceItem, keepPower = false): Promise<void> {
    const { host } = this;
    if (!host.inShell()) return;
    const generation = ++this.generation;
    const superseded = () => generation !== this.generation;
    this.cancelAiInit();
    const name = voice.displayName;
    const needsDownload = voice.isAi && voice.status !== "installed";
    host.setPending(voice.id, needsDownload ? null : voice.id);
    try {
      if (needsDownload) {
        host.showMessage(applyTexts.downloading(name), "ok");
        await this.watchStall(this.sharedDownload(voice), applyTexts.downloadStalled(name));
        if (superseded()) return;
      }
      if (voice.isAi) {
        host.setPending(voice.id, voice.id);
        host.showMessage(applyTexts.preparing(name), "ok");
        await this.watchStall(shellCommands.downloadAiBaseModule(), applyTexts.notResponding(name));
        if (superseded()) return;
      }
      const run = this.chain.then(() => this.engineUnit(voice, keepPower, generation));
      this.chain = run.catch(() => {});
      if (!(await run)) return;
      this.lastAppliedVoiceId = voice.id;
      host.setSelectedVoiceId(voice.id);
      host.showMessage(applyTexts.applied(name), "ok");
    } catch (error) {
      if (superseded()) return;
      const cause = error instanceof EngineCallError ? error.detail : errorText(error);
      logToShell("error", applyTexts.failedLine(voice.isAi, voice.id, cause));
      host.showMessage(engineLoadFailureText(error, name), "error", () => void this.applySelectedVoice(voice, keepPower));
    } finally {
      if (!superseded()) host.setPending(null, null);
    }
  }

  // The download of (voice, model type), shared by every apply that waits
  // for it; when it settles the voice's progress goes and the list reloads.
  private sharedDownload(voice: VoiceItem): Promise<unknown> {
    const modelType = voice.modelType ?? DEFAULT_MODEL_TYPE;
    const key = `${voice.id}:${modelType}`;
    const running = this.downloads.get(key);
    if (running) return running;
    const settled = () => {
      this.downloads.delete(key);
      this.host.dropVoiceProgress(voice.id);
      void this.host.loadVoices().catch(() => {});
    };
    const download = shellCommands.downloadAiVoice(voice.id, modelType).then(
      (reply) => {
        settled();
        return reply;
      },
      (error: unknown) => {
        settled();
        throw error;
      },
    );
    download.catch(() => {}); // nobody may be waiting any more
    this.downloads.set(key, download);
    return download;
  }

  // Fails when neither this wait's start nor any AI download's progress is
  // more recent than the stall limit; the download itself runs on.
  private watchStall<T>(work: Promise<T>, text: string): Promise<T> {
    const started = Date.now();
    return new Promise<T>((resolve, reject) => {
      const timer = setInterval(() => {
        if (Date.now() - Math.max(started, this.lastDownloadActivity) < STALL_LIMIT_MS) return;
        clearInterval(timer);
        reject(new ApplyTimeout(text));
      }, STALL_CHECK_MS);
      work.then(
        (value) => {
          clearInterval(timer);
          resolve(value);
        },
        (error: unknown) => {
          clearInterval(timer);
          reject(error);
        },
      );
    });
  }

  // One engine step: its answer, or a time-out after the step limit (the
  // command is not cancelled; a late answer is dropped).
  private step<T>(work: () => Promise<T>, text: string): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const timer = setTimeout(() => reject(new ApplyTimeout(text)), STEP_LIMIT_MS);
      work().then(
        (value) => {
          clearTimeout(timer);
          resolve(value);
        },
        (error: unknown) => {
          clearTimeout(timer);
          reject(error);
        },
      );
    });
  }

  // The first of: the engine's event, the initialisation limit, a newer apply.
  private waitAiInit(subscription: AiInitSubscription, name: string): Promise<InitResult> {
    return new Promise<InitResult>((resolve, reject) => {
      let done = false;
      const end = () => {
        done = true;
        clearTimeout(timer);
        this.cancelAiInit = () => {};
      };
      const timer = setTimeout(() => {
        end();
        reject(new ApplyTimeout(applyTexts.tookTooLong(name)));
      }, AI_INIT_LIMIT_MS);
      this.cancelAiInit = () => {
        end();
        resolve("superseded");
      };
      void subscription.first.then((init) => {
        if (done) return;
        end();
        const event = Number(init.event);
        if (event === AI_INIT_FINISHED) resolve("finished");
        else if (event === AI_INIT_TIMED_OUT) reject(new ApplyTimeout(applyTexts.tookTooLong(name)));
        else reject(new EngineCallError("AI voice", resultCode({ codeText: init.codeText })));
      });
    });
  }

  // The apply's engine steps, one unit on the chain; true when applied.
  private async engineUnit(voice: VoiceItem, keepPower: boolean, generation: number): Promise<boolean> {
    const { host } = this;
    const superseded = () => generation !== this.generation;
    if (superseded()) return false;
    const slow = applyTexts.notResponding(voice.displayName);
    const step = <T,>(work: () => Promise<T>) => this.step(work, slow);
    let subscription: AiInitSubscription | null = null;
    try {
      if (voice.isAi) {
        const modelType = voice.modelType ?? DEFAULT_MODEL_TYPE;
        const powerOn = host.isPowerOn();
        if (keepPower && !powerOn) await step(() => shellCommands.setEnableVoiceChange(false));
        checkEngineResult(await step(() => shellCommands.applyAiVoice(voice.id, modelType)), "AI voice");
        if (superseded()) return false;
        checkEngineResult(await step(() => shellCommands.setAiMode()), "AI mode");
        if (superseded()) return false;
        if (powerOn || !keepPower) subscription = await step(subscribeAiInit);
        checkEngineResult(await step(() => shellCommands.aiStart()), "AI preparation");
        if (superseded()) return false;
        if (subscription && powerOn) {
          const result = await this.waitAiInit(subscription, voice.displayName);
          subscription.close();
          subscription = null;
          if (result !== "finished" || superseded()) return false;
        }
        const settings = (await step(() => shellCommands.getAiModeSettings())) as { effective?: string } | null;
        checkEngineResult(
          await step(() => shellCommands.aiSwitchMode(settings?.effective === "quality")),
          "AI mode preparation",
        );
      } else {
        await step(() => shellCommands.setRealtimeMode());
        checkEngineResult(await step(() => shellCommands.setLocalVoicePreset(voice.id)), "Voice preset");
      }
      if (superseded()) return false;
      await step(() => shellCommands.setVoiceVolume(host.voiceVolume(voice.id) ?? 100)).catch(() => {});
      if (!keepPower) host.turnPowerOn();
      await step(() => shellCommands.setEnableVoiceChange(keepPower ? host.isPowerOn() : true));
      if (subscription) {
        const result = await this.waitAiInit(subscription, voice.displayName);
        if (result !== "finished") return false;
      }
      return !superseded();
    } finally {
      subscription?.close();
    }
  }
}
