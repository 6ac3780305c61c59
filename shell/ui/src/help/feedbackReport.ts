// The feedback report the page builds, and its delivery: the shell's
// submit_feedback inside the desktop shell, the feedback service otherwise.
import { hasCommandBridge } from "../client/bridge";
import type { AudioSnapshot } from "../devices/audioSnapshot";
import { invokeCommand } from "../client/commands";
import { appVersion } from "../config";
import { readInstallationId } from "../prefs/storage";
import { texts } from "../texts";

export type FeedbackCategory = "problem" | "suggestion" | "other";
export interface Screenshot {
  id: string;
  name: string;
  mime: string;
  dataUrl: string;
}
export type { AudioSnapshot };

export const FEEDBACK_PATH = "/api/feedback/desktop";
export const FEEDBACK_TIMEOUT_MS = 30_000;
const pageLoadedAt = Date.now();

interface NavigatorHints extends Navigator {
  userAgentData?: { platform?: string };
  deviceMemory?: number;
}

export interface ReportInput {
  submissionId: string;
  category: FeedbackCategory;
  description: string;
  email: string;
  screenshots: Screenshot[];
  signedIn: boolean;
  audio: AudioSnapshot | null;
}

function installationIdOrNull(): string | null {
  try {
    return readInstallationId();
  } catch {
    return null;
  }
}

export function buildFeedbackReport(input: ReportInput): Record<string, unknown> {
  const nav = navigator as NavigatorHints;
  const audio = input.audio;
  const status = audio ? "ui_snapshot" : "unavailable";
  const now = new Date();
  return {
    submission_id: input.submissionId,
    category: input.category,
    description: input.description.trim(),
    email: input.email.trim(),
    app_version: appVersion,
    platform: nav.platform,
    computer_info: {
      schema_version: 1,
      source: "browser",
      system_language: nav.language,
      system_language_source: "browser",
      preferred_languages: Array.from(nav.languages ?? []).slice(0, 16),
      os: { name: nav.userAgentData?.platform || nav.platform, version: null },
      cpu: { name: null, logical_cores: nav.hardwareConcurrency || null },
      gpu: null,
      memory: { approximate_gb: typeof nav.deviceMemory === "number" ? nav.deviceMemory : null },
      display: {
        width: screen.width,
        height: screen.height,
        available_width: screen.availWidth,
        available_height: screen.availHeight,
        device_pixel_ratio: window.devicePixelRatio,
        color_depth: screen.colorDepth,
        orientation: screen.orientation?.type ?? null,
      },
      viewport: { width: window.innerWidth, height: window.innerHeight },
      audio_state: audio,
      microphone_devices: { status, devices: audio?.microphones ?? [] },
      audio_devices: { status, devices: audio?.speakers ?? [] },
    },
    version_info: {
      schema_version: 1,
      app_version: appVersion,
      language: document.documentElement.lang || "en",
      signed_in: input.signedIn,
      device_id: installationIdOrNull(),
      device_id_kind: "browser_installation",
      runtime: "browser",
      reported_at: now.toISOString(),
      timezone: Intl.DateTimeFormat().resolvedOptions().timeZone,
      utc_offset_minutes: -now.getTimezoneOffset(),
      app_uptime_seconds: Math.round((Date.now() - pageLoadedAt) / 1000),
      user_agent: nav.userAgent,
      online: nav.onLine,
    },
    screenshots: input.screenshots.map((s) => ({ mime: s.mime, data: s.dataUrl.slice(s.dataUrl.indexOf(",") + 1) })),
  };
}

function confirmed(answer: unknown): { id: string } {
  const a = (answer ?? {}) as { ok?: unknown; id?: unknown };
  if (a.ok !== true || typeof a.id !== "string" || a.id === "") throw new Error(texts.feedbackUnconfirmed);
  return { id: a.id };
}

export async function sendFeedback(report: Record<string, unknown>): Promise<{ id: string }> {
  if (hasCommandBridge()) return confirmed(await invokeCommand("submit_feedback", { payload: report }));
  const response = await fetch(FEEDBACK_PATH, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(report),
    signal: AbortSignal.timeout(FEEDBACK_TIMEOUT_MS),
  });
  let body: Record<string, unknown> = {};
  try {
    const parsed: unknown = await response.json();
    if (parsed && typeof parsed === "object") body = parsed as Record<string, unknown>;
  } catch {
    // an unreadable body counts as empty
  }
  if (!response.ok) throw new Error(typeof body.error === "string" && body.error ? body.error : texts.feedbackNotSent);
  return confirmed(body);
}
