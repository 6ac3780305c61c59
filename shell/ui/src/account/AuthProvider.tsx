// The page-wide account state: restore, the shell's events, the browser
// sign-in attempt with its time limit, the token refresh and the actions.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { shellCommands } from "../client/commands";
import { shellEvents } from "../client/events";
import { reportUsage } from "../prefs/usage";
import { texts } from "../texts";
import { accountErrorText, asAuthState, mergeAuthState, signedOutState, type AuthState } from "./authState";

export const LOGIN_ATTEMPT_MS = 600_000;
export const REFRESH_LEAD_MS = 60_000;
export const REFRESH_RETRY_MS = 60_000;
// The longest delay a timer takes; a longer one would fire at once.
const MAX_TIMER_MS = 2_147_483_647;

export type LoginDialogPhase = "closed" | "opening" | "waiting" | "completing" | "error";

export interface AuthContextValue extends AuthState {
  loading: boolean;
  busy: boolean;
  error: string | null;
  message: string | null;
  pendingBrowserLogin: boolean;
  loginDialogPhase: LoginDialogPhase;
  dismissLoginDialog: () => void;
  startBrowserLogin: (screen: string, options?: { restart?: boolean }) => Promise<void>;
  cancelBrowserLogin: () => void;
  openProfile: () => Promise<void>;
  logout: () => Promise<void>;
}

const AuthContext = createContext<AuthContextValue | null>(null);

export function useAuth(): AuthContextValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error("useAuth must be used within AuthProvider");
  return value;
}

export function AuthProvider({ children }: { children: ReactNode }) {
  const [auth, setAuth] = useState<AuthState>(signedOutState);
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [pending, setPendingState] = useState(false);
  const [phase, setPhaseState] = useState<LoginDialogPhase>("closed");
  const [attempt, setAttempt] = useState(0);
  const [refreshRun, setRefreshRun] = useState(0);

  // Mirrors of the state for the event handlers, and the attempt's flags.
  const pendingRef = useRef(false);
  const phaseRef = useRef<LoginDialogPhase>("closed");
  const dialogInUse = useRef(false);
  const starting = useRef(false);
  const openAttempt = useRef<string | null>(null);
  const manualStarted = useRef(false);
  const autoReported = useRef(false);

  const setPending = (on: boolean) => {
    pendingRef.current = on;
    setPendingState(on);
  };
  const setPhase = (next: LoginDialogPhase) => {
    phaseRef.current = next;
    setPhaseState(next);
  };
  const merge = (next: unknown) => setAuth((old) => mergeAuthState(old, asAuthState(next)));

  const finishAttempt = (result: "success" | "cancel" | "fail", code?: string) => {
    const id = openAttempt.current;
    if (id === null) return;
    openAttempt.current = null;
    reportUsage("LoginResult", {
      e_action_id: id,
      e_login_type: "manual",
      e_login_method: "browser",
      e_result: result,
      ...(result === "fail" ? { e_error_code: code ?? "unknown" } : {}),
    });
  };

  const withBusy = async <T,>(action: () => Promise<T>): Promise<T> => {
    setBusy(true);
    setError(null);
    setMessage(null);
    try {
      return await action();
    } catch (failure) {
      setError(accountErrorText(failure));
      throw failure;
    } finally {
      setBusy(false);
    }
  };

  // Restore at start.
  useEffect(() => {
    let live = true;
    shellCommands.authBootstrap().then(
      (reply) => {
        if (!live) return;
        const state = asAuthState(reply);
        merge(state);
        if (state.signedIn && !manualStarted.current && !autoReported.current) {
          autoReported.current = true;
          reportUsage("LoginResult", {
            e_action_id: crypto.randomUUID(),
            e_login_type: "automatic",
            e_login_method: "stored_credentials",
            e_result: "success",
          });
        }
        setLoading(false);
      },
      (failure: unknown) => {
        if (!live) return;
        setError(accountErrorText(failure));
        setLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, []);

  // The shell's events, for the provider's whole life.
  useEffect(() => {
    const ends: Promise<() => void>[] = [
      shellEvents.onAuthChanged((payload) => {
        const state = asAuthState(payload);
        if (pendingRef.current && state.signedIn) {
          setError(null);
          setMessage(texts.accountSignedInMessage);
          finishAttempt("success");
        }
        setPending(false);
        setPhase("closed");
        dialogInUse.current = false;
        merge(state);
      }),
      shellEvents.onAuthCompleting(() => {
        if (pendingRef.current && dialogInUse.current) setPhase("completing");
      }),
      shellEvents.onAuthError((text) => {
        if (text.toLowerCase().includes("cancel")) finishAttempt("cancel");
        else finishAttempt("fail", "login_failed");
        if (dialogInUse.current) setPhase("error");
        setPending(false);
        setMessage(null);
        setError(accountErrorText(text));
      }),
    ];
    return () => ends.forEach((end) => void end.then((off) => off()));
  }, []);

  // The attempt's time limit, started again for every new attempt.
  useEffect(() => {
    if (!pending) return undefined;
    const timer = setTimeout(() => {
      finishAttempt("fail", "login_timeout");
      setError(texts.accountSignInTimedOut);
      setMessage(null);
      if (dialogInUse.current) setPhase("error");
      setPending(false);
      shellCommands.authCancelBrowserLogin().catch(() => {});
    }, LOGIN_ATTEMPT_MS);
    return () => clearTimeout(timer);
  }, [pending, attempt]);

  // The token refresh ahead of the access token's expiry.
  useEffect(() => {
    if (!auth.signedIn || auth.accessExpiresAt === null) return undefined;
    const due = auth.accessExpiresAt * 1000 - REFRESH_LEAD_MS;
    const delay = refreshRun > 0 ? REFRESH_RETRY_MS : Math.min(MAX_TIMER_MS, Math.max(0, due - Date.now()));
    const timer = setTimeout(() => {
      shellCommands.authRefresh().then(
        (reply) => {
          setRefreshRun(0);
          merge(reply);
        },
        (failure: unknown) => {
          setError(accountErrorText(failure));
          setRefreshRun((run) => run + 1);
        },
      );
    }, delay);
    return () => clearTimeout(timer);
  }, [auth.signedIn, auth.accessExpiresAt, refreshRun]);

  const startBrowserLogin = useCallback(async (screen: string, options: { restart?: boolean } = {}) => {
    if (starting.current) return;
    if (pendingRef.current && dialogInUse.current && !options.restart) {
      if (phaseRef.current !== "completing") setPhase("waiting");
      return;
    }
    starting.current = true;
    try {
      finishAttempt("cancel");
      manualStarted.current = true;
      openAttempt.current = crypto.randomUUID();
      reportUsage("Click_Login", { e_source: "account_panel" });
      dialogInUse.current = true;
      setPending(true);
      setAttempt((n) => n + 1);
      setPhase("opening");
      try {
        await withBusy(() => shellCommands.authStartBrowserLogin(screen));
      } catch (failure) {
        finishAttempt("fail", "browser_open_failed");
        setPending(false);
        setPhase("error");
        throw failure;
      }
      if (pendingRef.current) {
        if (phaseRef.current === "opening") setPhase("waiting");
        setMessage(texts.accountBrowserOpened);
      }
    } finally {
      starting.current = false;
    }
  }, []);

  const cancelBrowserLogin = useCallback(() => {
    finishAttempt("cancel");
    setPhase("closed");
    dialogInUse.current = false;
    setError(null);
    setMessage(null);
    setPending(false);
    shellCommands.authCancelBrowserLogin().catch(() => {});
  }, []);

  const dismissLoginDialog = useCallback(() => setPhase("closed"), []);
  const openProfile = useCallback(() => withBusy(() => shellCommands.authOpenProfile()).then(() => undefined), []);
  const logout = useCallback(async () => {
    const reply = await withBusy(() => shellCommands.authLogout());
    merge(reply);
  }, []);

  const value = useMemo<AuthContextValue>(
    () => ({
      ...auth,
      loading,
      busy,
      error,
      message,
      pendingBrowserLogin: pending,
      loginDialogPhase: phase,
      dismissLoginDialog,
      startBrowserLogin,
      cancelBrowserLogin,
      openProfile,
      logout,
    }),
    [auth, loading, busy, error, message, pending, phase, dismissLoginDialog, startBrowserLogin, cancelBrowserLogin, openProfile, logout],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}
