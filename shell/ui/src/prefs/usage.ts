// Usage events forwarded to the shell's telemetry.
import { hasCommandBridge } from "../client/bridge";
import { invokeCommand } from "../client/commands";

export const usageForwardList: readonly string[] = ["Click_Login", "LoginResult", "Click_Voice_Change"];

export function reportUsage(name: string, params: Record<string, unknown> = {}): void {
  if (!hasCommandBridge() || !usageForwardList.includes(name)) return;
  try {
    invokeCommand("log_telemetry", { name, params }).catch(() => {});
  } catch {
    // never throws
  }
}

// A voice change is reported for a real voice only.
export function reportsVoiceChange(voiceId: string): boolean {
  const id = voiceId.toLowerCase();
  return id !== "" && id !== "original" && id !== "none";
}

export function reportVoiceChange(action: "apply" | "enable" | "disable", voiceId: string, source: string): void {
  if (!reportsVoiceChange(voiceId)) return;
  reportUsage("Click_Voice_Change", {
    e_action_id: crypto.randomUUID(),
    e_action: action,
    e_voice_mode: "realtime",
    e_voice_id: voiceId,
    e_source: source,
  });
}
