// The dock's device controls on their own: the device state and engine
// status of the realtime shell, both buttons and one popover frame.
import { useCallback, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { DeviceProvider } from "../../../src/devices/DeviceContext";
import { DockDeviceButton, DockDevicePopoverBody, type DockDeviceKind } from "../../../src/devices/DockDevices";
import { useAudioDevices, type ApplyInputs } from "../../../src/devices/useAudioDevices";
import { useEngineStatus } from "../../../src/engine/engineStatus";
import { useToast } from "../../../src/engine/toast";
import { deviceTexts } from "../../../src/texts";
import "../../../src/styles.css";

const values: ApplyInputs = { voiceVolume: 100, voiceChangeEnabled: true, noiseReduction: false, scene: "none", sceneVolume: 60, soundboardVolume: 100 };

function Mount() {
  const [engineEpoch, setEngineEpoch] = useState(0);
  const { showMessage } = useToast();
  const devices = useAudioDevices({ engineEpoch, values });
  const { loadDevices, forgetAppliedDevices } = devices;
  const reapply = useCallback(() => {
    forgetAppliedDevices();
    setEngineEpoch((epoch) => epoch + 1);
  }, [forgetAppliedDevices]);
  const engine = useEngineStatus({ loadDevices, reapplyAfterEngineRestart: reapply, showMessage });
  const [open, setOpen] = useState<DockDeviceKind | null>(null);
  useEffect(() => void loadDevices(), [loadDevices]);
  const toggle = (kind: DockDeviceKind) => setOpen((current) => (current === kind ? null : kind));
  return (
    <DeviceProvider devices={devices} engine={engine} voiceChangeEnabled>
      <div className="device-mount" style={{ position: "absolute", left: 40, bottom: 40, display: "flex", gap: 8 }}>
        {open && (
          <div
            id={`dock-${open}-panel`}
            role="dialog"
            aria-label={open === "mic" ? deviceTexts.micPopover : deviceTexts.headphonesPopover}
            className="dock-popover"
            style={{
              position: "absolute",
              bottom: 60,
              left: open === "mic" ? 0 : 116,
              width: 320,
              background: "var(--color-panel)",
              border: "1px solid var(--color-border)",
              borderRadius: "var(--radius-md)",
              boxShadow: "0 14px 40px rgba(0, 0, 0, 0.55)",
            }}
          >
            <DockDevicePopoverBody kind={open} onMoreSettings={() => setOpen(null)} />
          </div>
        )}
        <DockDeviceButton kind="mic" expanded={open === "mic"} onToggle={() => toggle("mic")} />
        <DockDeviceButton kind="headphones" expanded={open === "headphones"} onToggle={() => toggle("headphones")} />
      </div>
    </DeviceProvider>
  );
}

createRoot(document.getElementById("root")!).render(<Mount />);
