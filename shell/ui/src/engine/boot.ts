// The engine's start from the page: the polling loop of the wait page and
// the device apply sequence that sends devices, volumes, switches, scene
// and Sound Effects volume in a fixed order.
import { shellCommands } from "../client/commands";
import { texts } from "../texts";
import { checkEngineResult } from "./engineCode";
import { failureAsText } from "./log";

const isReady = (reply: unknown) => (reply as { ready?: boolean } | null)?.ready === true;

export const POLL_NOT_READY_MS = 1000;
export const POLL_AFTER_FAILURE_MS = 1500;

interface StartLoopHandlers {
  onReady: () => void;
  onMessage: (message: string) => void;
}

// Polls start_engine until it answers ready; the returned function ends the
// loop (a pending delay is cleared and a late answer dropped).
export function startEngineLoop({ onReady, onMessage }: StartLoopHandlers): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const again = (ms: number) => {
    timer = setTimeout(() => {
      timer = null;
      attempt();
    }, ms);
  };
  const attempt = () => {
    shellCommands.startEngine().then(
      (reply) => {
        if (stopped) return;
        if (isReady(reply)) {
          onReady();
          return;
        }
        onMessage(texts.engineStarting);
        again(POLL_NOT_READY_MS);
      },
      (error: unknown) => {
        if (stopped) return;
        onMessage(failureAsText(error));
        again(POLL_AFTER_FAILURE_MS);
      },
    );
  };
  attempt();
  return () => {
    stopped = true;
    if (timer !== null) clearTimeout(timer);
  };
}

export interface DeviceApplyValues {
  voiceVolume: number;
  voiceChangeEnabled: boolean;
  hearSelf: boolean;
  noiseReduction: boolean;
  scene: string;
  sceneVolume: number;
  soundboardVolume: number;
}

// The realtime shell's own start: the event relay once the engine is ready.
export async function startRealtimeShell(): Promise<void> {
  if (isReady(await shellCommands.startEngine())) await shellCommands.startEventStream();
}

export async function runDeviceApply(micId: string, speakerId: string, values: DeviceApplyValues): Promise<void> {
  if (!isReady(await shellCommands.startEngine())) throw new Error(texts.engineNotReady);
  await shellCommands.startEventStream();
  checkEngineResult(await shellCommands.setMicphone(micId), "Microphone");
  checkEngineResult(await shellCommands.setSpeaker(speakerId), "Speaker");
  checkEngineResult(await shellCommands.reopenSystem(), "Reopen system");
  checkEngineResult(await shellCommands.setVoiceVolume(values.voiceVolume), "Voice volume");
  checkEngineResult(await shellCommands.setEnableMicphone(true), "Microphone");
  checkEngineResult(await shellCommands.setEnableVoiceChange(values.voiceChangeEnabled), "Voice changer");
  checkEngineResult(await shellCommands.setEnableHearSelf(values.hearSelf), "Hear self");
  checkEngineResult(await shellCommands.setNoiseReduction(values.noiseReduction), "Noise reduction");
  if (values.scene !== "none") await shellCommands.setScene(values.scene);
  checkEngineResult(await shellCommands.setSceneVolume(values.sceneVolume), "Scene volume");
  await shellCommands.soundboardGroupVolume(values.soundboardVolume);
}
