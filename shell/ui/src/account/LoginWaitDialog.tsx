// The browser sign-in dialog, and the short welcome line after a sign-in.
import { useEffect, useRef, useState } from "react";
import { AlertTriangle, ExternalLink, X } from "../icons";
import brandIcon from "../../../icons/quillmere-icon.png";
import { texts } from "../texts";
import { useAuth } from "./AuthProvider";

export const SIGNED_IN_NOTE_MS = 3000;

export function LoginWaitDialog() {
  const auth = useAuth();
  const { loginDialogPhase: phase, signedIn, busy } = auth;
  const open = !signedIn && (phase === "waiting" || phase === "completing" || phase === "error");
  const [welcome, setWelcome] = useState(false);
  const wasPending = useRef(false);

  useEffect(() => {
    if (signedIn && wasPending.current) {
      setWelcome(true);
      const timer = setTimeout(() => setWelcome(false), SIGNED_IN_NOTE_MS);
      wasPending.current = false;
      return () => clearTimeout(timer);
    }
    wasPending.current = auth.pendingBrowserLogin;
    return undefined;
  }, [signedIn, auth.pendingBrowserLogin]);

  // Escape only dismisses: the attempt goes on.
  const dismiss = auth.dismissLoginDialog;
  useEffect(() => {
    if (!open) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      dismiss();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [open, dismiss]);

  const title =
    phase === "waiting" ? texts.loginWaitingTitle : phase === "completing" ? texts.loginCompletingTitle : texts.loginErrorTitle;
  const line =
    phase === "waiting"
      ? texts.loginWaitingLine
      : phase === "completing"
        ? texts.loginCompletingLine
        : (auth.error ?? texts.loginErrorFallback);

  return (
    <>
      {open && (
        <div className="modal-backdrop">
          <div
            className="login-wait-dialog modal-dialog"
            role="dialog"
            aria-modal="true"
            aria-labelledby="login-wait-title"
          >
            <button
              type="button"
              className="modal-close"
              aria-label={texts.loginCloseDialog}
              onClick={auth.dismissLoginDialog}
              autoFocus
            >
              <X size={16} />
            </button>
            <img className="login-wait-icon" src={brandIcon} alt={texts.productName} width={56} height={56} />
            {phase !== "error" && <span className="spinner login-wait-spinner" aria-hidden="true" />}
            <div className="login-wait-copy" aria-live="polite">
              <h2 id="login-wait-title">
                {phase === "error" && <AlertTriangle size={18} aria-hidden="true" />}
                {title}
              </h2>
              <p>{line}</p>
            </div>
            {phase !== "completing" && (
              <div className="login-wait-actions">
                <button
                  type="button"
                  className="primary-button"
                  disabled={busy}
                  onClick={() => void auth.startBrowserLogin("login", { restart: true }).catch(() => {})}
                >
                  <ExternalLink size={16} aria-hidden="true" />
                  {phase === "error" ? texts.loginTryAgain : texts.loginReopenBrowser}
                </button>
                <button type="button" className="secondary-button" disabled={busy} onClick={auth.cancelBrowserLogin}>
                  {texts.loginCancel}
                </button>
              </div>
            )}
            <p className="login-wait-note">{texts.loginDialogNote}</p>
          </div>
        </div>
      )}
      {welcome && (
        <p className="login-success-toast" role="status">
          {texts.loginWelcomeBack}
        </p>
      )}
    </>
  );
}
