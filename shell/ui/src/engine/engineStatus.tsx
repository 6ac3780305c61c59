// The engine's health on the page: the "engine-status" events, the restart
// and the virtual-microphone repair, and the one-line status.
import { useCallback, useEffect, useState } from "react";
import { AlertTriangle, BadgeCheck } from "../icons";
import { shellCommands } from "../client/commands";
import { shellEvents, type EngineStatus } from "../client/events";
import { texts } from "../texts";
import { failureAsText, failureMessage } from "./log";
import type { ShowMessage } from "./toast";

export interface RepairAnswer {
  endpointDetected?: boolean;
  message?: string;
  [key: string]: unknown;
}

export function engineStatusText(status: EngineStatus): string {
  switch (status.state) {
    case "restarting": {
      const attempt = Number(status.attempt ?? 0);
      return `${texts.restartingEngine}${attempt > 1 ? ` (try ${attempt})` : ""}...`;
    }
    case "port-busy":
      return texts.enginePortInUse;
    case "vst-down":
      return texts.voiceEffectsStopped;
    case "failed":
      return texts.engineCouldNotRestart;
    default:
      return texts.engineStopped;
  }
}

interface EngineStatusInputs {
  loadDevices: () => Promise<unknown>;
  reapplyAfterEngineRestart: () => void;
  showMessage: ShowMessage;
}

export function useEngineStatus({ loadDevices, reapplyAfterEngineRestart, showMessage }: EngineStatusInputs) {
  const [engineStatus, setEngineStatus] = useState<EngineStatus | null>(null);
  const [effectPassthrough, setEffectPassthrough] = useState(false);
  const [virtualMicRepairing, setVirtualMicRepairing] = useState(false);

  useEffect(() => {
    let live = true;
    let unsubscribe: (() => void) | null = null;
    shellEvents
      .onEngineStatus((event) => {
        if (typeof event?.state !== "string") return;
        const status: EngineStatus = { ...event, message: typeof event.message === "string" ? event.message : null };
        switch (status.state) {
          case "recovered":
            reapplyAfterEngineRestart();
            setEngineStatus(null);
            showMessage(texts.engineRestarted, "ok");
            break;
          case "vst-recovered":
            setEngineStatus(null);
            break;
          case "passthrough":
            setEffectPassthrough(true);
            break;
          case "passthrough-cleared":
            setEffectPassthrough(false);
            break;
          case "vst-down":
            setEngineStatus(status);
            break;
          default:
            setEffectPassthrough(false);
            setEngineStatus(status);
        }
      })
      .then((off) => {
        if (live) unsubscribe = off;
        else off();
      });
    return () => {
      live = false;
      unsubscribe?.();
    };
  }, [reapplyAfterEngineRestart, showMessage]);

  const restartEngine = useCallback(
    async (portBusy = false) => {
      setEngineStatus({ state: "restarting", message: texts.restartingMessage, attempt: 0 });
      setEffectPassthrough(false);
      try {
        const reply = (await (portBusy ? shellCommands.startEngine() : shellCommands.resetEngine())) as { ready?: boolean };
        if (reply?.ready !== true) throw new Error(texts.engineNotReady);
        await shellCommands.startEventStream();
        setEngineStatus(null);
        reapplyAfterEngineRestart();
      } catch (error) {
        setEngineStatus({ state: portBusy ? "port-busy" : "failed", message: failureAsText(error), attempt: 0 });
      }
    },
    [reapplyAfterEngineRestart],
  );

  const repairVirtualMic = useCallback(async (): Promise<RepairAnswer> => {
    setVirtualMicRepairing(true);
    try {
      const answer = ((await shellCommands.repairVirtualMicrophone()) ?? {}) as RepairAnswer;
      if (answer.endpointDetected === true) {
        await shellCommands.resetEngine().catch(() => {});
        await shellCommands.startEventStream().catch(() => {});
        reapplyAfterEngineRestart();
      }
      await loadDevices();
      return answer;
    } finally {
      setVirtualMicRepairing(false);
    }
  }, [loadDevices, reapplyAfterEngineRestart]);

  const handleConsoleRepair = useCallback(async () => {
    try {
      const answer = await repairVirtualMic();
      showMessage(String(answer.message ?? ""), answer.endpointDetected === true ? "ok" : "error");
    } catch (error) {
      showMessage(failureMessage(error), "error");
    }
  }, [repairVirtualMic, showMessage]);

  return { engineStatus, effectPassthrough, restartEngine, repairVirtualMic, virtualMicRepairing, handleConsoleRepair };
}

interface StatusLineProps {
  engineStatus: EngineStatus | null;
  effectPassthrough: boolean;
  virtualMicMissing: boolean;
  virtualMicRepairing: boolean;
  deviceApplyPending: boolean;
  deviceApplyError: string | null;
  onRestart: (portBusy: boolean) => void;
  onRepair: () => void;
}

export function EngineStatusLine(props: StatusLineProps) {
  const { engineStatus: status } = props;
  let body: JSX.Element;
  if (status) {
    const portBusy = status.state === "port-busy";
    const showMessage = portBusy || status.state === "failed";
    body = (
      <>
        <div className={`console-state engine-status warning ${status.state}`}>
          <AlertTriangle size={16} aria-hidden="true" />
          <span className="console-state-text">{engineStatusText(status)}</span>
          {status.state !== "restarting" && (
            <button type="button" className="secondary-button" onClick={() => props.onRestart(portBusy)}>
              {portBusy ? texts.retry : texts.restart}
            </button>
          )}
        </div>
        {showMessage && status.message && <p className="console-state-detail">{status.message}</p>}
      </>
    );
  } else if (props.effectPassthrough) {
    body = (
      <div className="console-state warning passthrough" title={texts.effectFailedTip}>
        <AlertTriangle size={16} aria-hidden="true" />
        <span className="console-state-text">{texts.effectFailed}</span>
      </div>
    );
  } else if (props.virtualMicMissing) {
    body = (
      <div className="console-state warning virtual-mic-missing">
        <AlertTriangle size={16} aria-hidden="true" />
        <span className="console-state-text">{texts.virtualMicMissing}</span>
        <button type="button" className="secondary-button" disabled={props.virtualMicRepairing} onClick={props.onRepair}>
          {props.virtualMicRepairing ? texts.fixing : texts.fix}
        </button>
      </div>
    );
  } else {
    const text = props.deviceApplyError
      ? texts.deviceApplyFailed
      : props.deviceApplyPending
        ? texts.applyingDevices
        : texts.engineReady;
    const state = props.deviceApplyError ? " apply-failed" : props.deviceApplyPending ? " applying" : "";
    body = (
      <div className={`console-state${state}`}>
        <BadgeCheck size={16} aria-hidden="true" />
        <span className="console-state-text">{text}</span>
      </div>
    );
  }
  return (
    <div className="engine-status-line" role="status">
      {body}
    </div>
  );
}
