// The voices screen's frame: its own engine start, the device apply at
// start and after every engine restart, the engine status line and toasts.
import { useCallback, useEffect, useRef, useState } from "react";
import { VoiceApplyProvider } from "./apply/VoiceApplyContext";
import { artwork } from "./art";
import { hasCommandBridge } from "./client/bridge";
import { shellCommands } from "./client/commands";
import { runDeviceApply, startRealtimeShell, type DeviceApplyValues } from "./engine/boot";
import { EngineStatusLine, useEngineStatus } from "./engine/engineStatus";
import { failureAsText } from "./engine/log";
import { ToastRegion, useToast } from "./engine/toast";
import { forgetFavoriteVoices, readHearSelf, readSoundboardGroupVolume } from "./prefs/storage";
import { VoicesPage } from "./voices/VoicesPage";

interface DeviceInfo {
  id: string;
  name: string;
}
const firstDevice = (reply: unknown): string | null => {
  const devices = (reply as { devices?: DeviceInfo[] } | null)?.devices;
  return Array.isArray(devices) && devices.length > 0 ? String(devices[0].id) : null;
};

export function EmptyView({ title, text }: { title: string; text: string }) {
  return (
    <div className="empty-view">
      <img className="empty-view-art" src={artwork.pimEmpty} alt="" />
      <p className="empty-view-title">{title}</p>
      <p>{text}</p>
    </div>
  );
}

export function RealtimeShell() {
  const inShell = hasCommandBridge();
  const { lastMessage, showMessage, dismissMessage } = useToast();
  const [engineEpoch, setEngineEpoch] = useState(0);
  const [selection, setSelection] = useState<{ mic: string; speaker: string } | null>(null);
  const [deviceApplyPending, setDeviceApplyPending] = useState(false);
  const [deviceApplyError, setDeviceApplyError] = useState<string | null>(null);
  const applied = useRef<{ mic: string; speaker: string; epoch: number } | null>(null);
  const generation = useRef(0);
  const values = useRef<DeviceApplyValues>({
    voiceVolume: 100,
    voiceChangeEnabled: true,
    hearSelf: readHearSelf(),
    noiseReduction: false,
    scene: "none",
    sceneVolume: 60,
    soundboardVolume: readSoundboardGroupVolume(),
  });

  const loadDevices = useCallback(async () => {
    if (!inShell) return;
    const [mics, speakers] = await Promise.all([shellCommands.getMicphones(), shellCommands.getSpeakers()]);
    const mic = firstDevice(mics);
    const speaker = firstDevice(speakers);
    setSelection(mic !== null && speaker !== null ? { mic, speaker } : null);
  }, [inShell]);

  const reapplyAfterEngineRestart = useCallback(() => {
    applied.current = null;
    setEngineEpoch((epoch) => epoch + 1);
  }, []);

  const status = useEngineStatus({ loadDevices, reapplyAfterEngineRestart, showMessage });

  // The realtime shell's own start, once.
  useEffect(() => {
    forgetFavoriteVoices();
    if (!inShell) return undefined;
    let live = true;
    startRealtimeShell().then(
      () => live && setDeviceApplyError(null),
      (error: unknown) => live && setDeviceApplyError(failureAsText(error)),
    );
    loadDevices().catch((error: unknown) => live && showMessage(failureAsText(error), "error"));
    return () => {
      live = false;
    };
  }, [inShell, loadDevices, showMessage]);

  // The apply rule: a new pair, or the same pair after an engine restart.
  useEffect(() => {
    if (!selection) return;
    const last = applied.current;
    if (last && last.mic === selection.mic && last.speaker === selection.speaker && last.epoch === engineEpoch) return;
    applied.current = { ...selection, epoch: engineEpoch };
    const run = ++generation.current;
    setDeviceApplyPending(true);
    runDeviceApply(selection.mic, selection.speaker, values.current).then(
      () => {
        if (run !== generation.current) return;
        setDeviceApplyPending(false);
        setDeviceApplyError(null);
      },
      (error: unknown) => {
        if (run !== generation.current) return;
        applied.current = null;
        setDeviceApplyPending(false);
        setDeviceApplyError(failureAsText(error));
      },
    );
  }, [selection, engineEpoch]);

  return (
    <VoiceApplyProvider engineEpoch={engineEpoch} showMessage={showMessage} onPowerChange={(on) => (values.current.voiceChangeEnabled = on)}>
    <div className="realtime-shell">
      <VoicesPage
        showMessage={showMessage}
        footer={
          <div className="detail-footer">
            <EngineStatusLine
              engineStatus={status.engineStatus}
              effectPassthrough={status.effectPassthrough}
              virtualMicMissing={false}
              virtualMicRepairing={status.virtualMicRepairing}
              deviceApplyPending={deviceApplyPending}
              deviceApplyError={deviceApplyError}
              onRestart={(portBusy) => void status.restartEngine(portBusy)}
              onRepair={() => void status.handleConsoleRepair()}
            />
            {deviceApplyError && <p className="console-state-detail">{deviceApplyError}</p>}
          </div>
        }
      />
      <ToastRegion message={lastMessage} onDismiss={dismissMessage} />
    </div>
    </VoiceApplyProvider>
  );
}
