// Once per page load: tells the user that the virtual microphone is missing,
// out of date or waiting for a restart, and offers the repair.
import { useEffect, useRef, useState } from "react";
import { AlertTriangle, X } from "../icons";
import { shellCommands } from "../client/commands";
import { failureMessage } from "../engine/log";
import type { RepairAnswer } from "../engine/engineStatus";
import { settingsTexts as texts } from "../texts";

export type AttentionReason = keyof typeof texts.attention;

export interface VirtualMicAttention {
  reason: AttentionReason;
  installedVersion: string | null;
  bundledVersion: string | null;
}

const asText = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);

// The attention answer, or null when nothing needs attention.
export function readAttention(reply: unknown): VirtualMicAttention | null {
  const answer = reply as { reason?: unknown; installedVersion?: unknown; bundledVersion?: unknown } | null;
  const reason = answer?.reason;
  if (typeof reason !== "string" || !Object.prototype.hasOwnProperty.call(texts.attention, reason)) return null;
  return {
    reason: reason as AttentionReason,
    installedVersion: asText(answer?.installedVersion),
    bundledVersion: asText(answer?.bundledVersion),
  };
}

export interface VirtualMicAttentionDialogProps {
  enabled: boolean;
  repair: () => Promise<RepairAnswer>;
  onRepaired: (message: string) => void;
}

export function VirtualMicAttentionDialog({ enabled, repair, onRepaired }: VirtualMicAttentionDialogProps) {
  const [attention, setAttention] = useState<VirtualMicAttention | null>(null);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const dialog = useRef<HTMLDivElement>(null);
  const busy = useRef(false);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    if (enabled)
      shellCommands.getVirtualMicAttention().then(
        (reply) => live.current && setAttention(readAttention(reply)),
        () => {},
      );
    return () => {
      live.current = false;
    };
    // Asked once, when the realtime shell starts.
  }, []);

  const close = () => {
    if (!busy.current) setAttention(null);
  };

  useEffect(() => {
    if (!attention) return undefined;
    dialog.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      if (!busy.current) setAttention(null);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [attention]);

  if (!attention) return null;
  const copy = texts.attention[attention.reason];

  const runRepair = async () => {
    if (busy.current) return;
    busy.current = true;
    setWorking(true);
    setError(null);
    try {
      const answer = await repair();
      busy.current = false;
      if (!live.current) return;
      setAttention(null);
      onRepaired(String(answer?.message ?? ""));
    } catch (failure) {
      busy.current = false;
      if (live.current) setError(failureMessage(failure));
    } finally {
      if (live.current) setWorking(false);
    }
  };

  return (
    <div className="modal-backdrop" onPointerDown={(event) => event.target === event.currentTarget && close()}>
      <div
        ref={dialog}
        className="modal-dialog virtual-mic-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="virtual-mic-dialog-title"
        tabIndex={-1}
      >
        <button type="button" className="modal-close" aria-label={texts.dialogClose} disabled={working} onClick={close}>
          <X size={16} />
        </button>
        <p className="account-kicker virtual-mic-kicker">
          <AlertTriangle size={14} aria-hidden="true" />
          {texts.dialogKicker}
        </p>
        <h2 id="virtual-mic-dialog-title">{copy.title}</h2>
        <p className="virtual-mic-lead">{copy.lead}</p>
        {attention.reason === "outdated" && attention.installedVersion && attention.bundledVersion && (
          <p className="virtual-mic-versions">{texts.dialogVersions(attention.installedVersion, attention.bundledVersion)}</p>
        )}
        {copy.action === null ? (
          <div className="virtual-mic-actions">
            <button type="button" className="primary-button" onClick={close}>
              {texts.dialogGotIt}
            </button>
          </div>
        ) : (
          <>
            <p className="virtual-mic-note">{texts.dialogNote}</p>
            <div className="virtual-mic-actions">
              <button type="button" className="secondary-button" disabled={working} onClick={close}>
                {texts.dialogLater}
              </button>
              <button type="button" className="primary-button" disabled={working} onClick={() => void runRepair()}>
                {working && <span className="spinner virtual-mic-spinner" aria-hidden="true" />}
                {working ? texts.dialogWorking : copy.action}
              </button>
            </div>
          </>
        )}
        {error && (
          <p className="virtual-mic-error message error" role="alert">
            {error}
          </p>
        )}
      </div>
    </div>
  );
}
