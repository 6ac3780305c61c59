// The small update notice, drawn while the controller makes it visible.
import { useSyncExternalStore } from "react";
import { RefreshCw, X } from "../icons";
import { texts } from "../texts";
import { updateController, type UpdateController, type UpdateState } from "./updateController";

export function useUpdateState(controller: UpdateController = updateController): UpdateState {
  return useSyncExternalStore(
    (listener) => controller.subscribe(listener),
    () => controller.state,
  );
}

export function updateStatusText(state: UpdateState): string {
  if (state.message) return state.message;
  switch (state.phase) {
    case "ready":
      return texts.updateReady(state.version ?? "");
    case "checking":
      return texts.updateChecking;
    case "downloading":
      return texts.updateDownloading + (state.progress === undefined ? "…" : ` · ${state.progress}%`);
    default:
      return texts.updateInstalling;
  }
}

export function UpdateNotice({ controller = updateController }: { controller?: UpdateController }) {
  const state = useUpdateState(controller);
  if (!state.visible) return null;
  const spinning = state.phase === "checking" || state.phase === "downloading" || state.phase === "installing";
  return (
    <aside className="update-notice" aria-label={texts.updateNoticeLabel} data-phase={state.phase}>
      <RefreshCw size={18} className={spinning ? "update-notice-icon is-spinning" : "update-notice-icon"} aria-hidden="true" />
      <p className="update-notice-status">{updateStatusText(state)}</p>
      {state.phase === "ready" && (
        <button type="button" className="primary-button" onClick={() => void controller.install()}>
          {texts.updateNow}
        </button>
      )}
      {state.phase === "error" && (
        <button type="button" className="secondary-button" onClick={() => void controller.check(true)}>
          {texts.retry}
        </button>
      )}
      {state.phase !== "installing" && (
        <button type="button" className="update-notice-dismiss" aria-label={texts.updateDismiss} onClick={() => controller.dismiss()}>
          <X size={16} />
        </button>
      )}
    </aside>
  );
}
