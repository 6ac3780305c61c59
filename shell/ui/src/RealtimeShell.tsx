// The voices screen's frame: its own engine start, the device apply at
// start and after every engine restart, the engine status line and toasts.
import { useCallback, useEffect, useState, type ReactNode } from "react";
import { VoiceApplyProvider } from "./apply/VoiceApplyContext";
import { artwork } from "./art";
import { hasCommandBridge } from "./client/bridge";
import { DeviceProvider } from "./devices/DeviceContext";
import { DeviceStatusLine } from "./devices/DockDevices";
import { useAudioDevices, type ApplyInputs } from "./devices/useAudioDevices";
import { startRealtimeShell } from "./engine/boot";
import { useEngineStatus } from "./engine/engineStatus";
import { failureAsText } from "./engine/log";
import { ToastRegion, useToast } from "./engine/toast";
import { RealtimeDock } from "./dock/RealtimeDock";
import { forgetFavoriteVoices } from "./prefs/storage";
import { soundEffectsVolume, useSoundEffectsVolume } from "./soundboard/soundEffectsVolume";
import type { VoiceItem } from "./voices/model";
import { VoicesPage } from "./voices/VoicesPage";
import { VirtualMicAttentionDialog } from "./virtualmic/VirtualMicAttentionDialog";

export function EmptyView({ title, text }: { title: string; text: string }) {
  return (
    <div className="empty-view">
      <img className="empty-view-art" src={artwork.pimEmpty} alt="" />
      <p className="empty-view-title">{title}</p>
      <p>{text}</p>
    </div>
  );
}

export function RealtimeShell({
  onOpenSettings = () => {},
  libraryContent = null,
}: {
  onOpenSettings?: () => void;
  libraryContent?: ReactNode;
}) {
  const inShell = hasCommandBridge();
  const [shownVoice, setShownVoice] = useState<VoiceItem | null>(null);
  const { lastMessage, showMessage, dismissMessage } = useToast();
  const [engineEpoch, setEngineEpoch] = useState(0);
  const [values] = useState<ApplyInputs>(() => ({
    voiceVolume: 100,
    voiceChangeEnabled: true,
    noiseReduction: false,
    scene: "none",
    sceneVolume: 60,
    soundboardVolume: soundEffectsVolume(),
  }));
  // The apply sends the voice changer's state and the Sound Effects volume
  // current at its start.
  const [voiceChangeEnabled, setVoiceChangeEnabled] = useState(true);
  const soundEffects = useSoundEffectsVolume();
  const devices = useAudioDevices({
    engineEpoch,
    values: { ...values, voiceChangeEnabled, soundboardVolume: soundEffects.volume ?? soundEffectsVolume() },
  });
  const { loadDevices, forgetAppliedDevices, setDeviceApplyError } = devices;

  const reapplyAfterEngineRestart = useCallback(() => {
    forgetAppliedDevices();
    setEngineEpoch((epoch) => epoch + 1);
  }, [forgetAppliedDevices]);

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
    void loadDevices();
    return () => {
      live = false;
    };
  }, [inShell, loadDevices, setDeviceApplyError]);

  return (
    <VoiceApplyProvider engineEpoch={engineEpoch} showMessage={showMessage} onPowerChange={setVoiceChangeEnabled}>
    <DeviceProvider devices={devices} engine={status} soundEffects={soundEffects} voiceChangeEnabled={voiceChangeEnabled}>
    <div className={libraryContent ? "realtime-shell without-detail" : "realtime-shell"}>
      <VoicesPage
        showMessage={showMessage}
        onVoiceShown={setShownVoice}
        libraryContent={libraryContent}
        footer={
          <div className="detail-footer">
            <DeviceStatusLine />
            {devices.deviceApplyError && <p className="console-state-detail">{devices.deviceApplyError}</p>}
          </div>
        }
      />
      <RealtimeDock onOpenSettings={onOpenSettings} voice={shownVoice} showMessage={showMessage} />
      <ToastRegion message={lastMessage} onDismiss={dismissMessage} />
      <VirtualMicAttentionDialog
        enabled={inShell}
        repair={status.repairVirtualMic}
        onRepaired={(message) => showMessage(message, "ok")}
      />
    </div>
    </DeviceProvider>
    </VoiceApplyProvider>
  );
}
