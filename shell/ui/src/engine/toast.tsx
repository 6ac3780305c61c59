// One toast at a time: 3.6 s, or 8 s with a Retry action; a new message
// replaces the old one and owns the hide timer.
import { useCallback, useEffect, useRef, useState } from "react";
import { texts } from "../texts";
import { logToShell } from "./log";

export const TOAST_MS = 3600;
export const TOAST_WITH_RETRY_MS = 8000;

export type ToastKind = "ok" | "error";
export interface ToastMessage {
  id: number;
  text: string;
  kind: ToastKind;
  retry: (() => void) | null;
}
export type ShowMessage = (text: string, kind?: ToastKind, retry?: (() => void) | null) => void;

export function useToast() {
  const [lastMessage, setLastMessage] = useState<ToastMessage | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const nextId = useRef(1);

  const clearTimer = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  const dismissMessage = useCallback(() => {
    clearTimer();
    setLastMessage(null);
  }, []);
  const showMessage: ShowMessage = useCallback((text, kind = "ok", retry = null) => {
    if (kind === "error") logToShell("warn", texts.errorShown + text);
    clearTimer();
    const message = { id: nextId.current++, text, kind, retry };
    setLastMessage(message);
    timer.current = setTimeout(() => {
      timer.current = null;
      setLastMessage((current) => (current?.id === message.id ? null : current));
    }, retry ? TOAST_WITH_RETRY_MS : TOAST_MS);
  }, []);
  useEffect(() => clearTimer, []);
  return { lastMessage, showMessage, dismissMessage };
}

export function ToastRegion({ message, onDismiss }: { message: ToastMessage | null; onDismiss: () => void }) {
  return (
    <div className="toast-region" role="status" aria-live="polite" aria-atomic="true">
      {message && (
        <div key={message.id} className={`toast message ${message.kind}${message.retry ? " with-action" : ""}`}>
          <span className="toast-text">{message.text}</span>
          {message.retry && (
            <button
              type="button"
              className="secondary-button"
              onClick={() => {
                const retry = message.retry!;
                onDismiss();
                retry();
              }}
            >
              {texts.retry}
            </button>
          )}
        </div>
      )}
    </div>
  );
}
