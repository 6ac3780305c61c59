// The voice list of the page: the five queries, selection, scenes and
// download progress.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { hasCommandBridge } from "../client/bridge";
import { shellCommands } from "../client/commands";
import { shellEvents } from "../client/events";
import { failureAsText } from "../engine/log";
import type { ShowMessage } from "../engine/toast";
import {
  applyProgress,
  FINISHED_STATES,
  fallbackVoices,
  initialSelection,
  mergeVoices,
  selectedVoiceOf,
  voiceProgress as progressOf,
  type AiEntry,
  type FeaturedRow,
  type NameMap,
  type PresetEntry,
  type ProgressMap,
  type Scene,
  type VoiceItem,
} from "./model";

export const RELOAD_AFTER_DOWNLOAD_MS = 500;

export const FALLBACK_SCENES: Scene[] = [
  { id: "none", name: "None", status: "local" },
  { id: "stadium", name: "Stadium", status: "local" },
  { id: "radio-room", name: "Radio Room", status: "local" },
];

const optional = <T,>(p: Promise<unknown>): Promise<T | null> => p.then((v) => v as T, () => null);
const asList = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);
const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
// The rows with a text id and title and a list of keys, each keeping its text keys.
const rowsOf = (v: unknown): FeaturedRow[] =>
  asList<unknown>(v)
    .filter((r): r is Record<string, unknown> => isRecord(r) && typeof r.id === "string" && typeof r.title === "string" && Array.isArray(r.keys))
    .map((r) => ({ ...r, keys: (r.keys as unknown[]).filter((k): k is string => typeof k === "string") }) as FeaturedRow);
const scenesOf = (v: unknown): Scene[] => asList<unknown>(v).filter((s): s is Scene => isRecord(s) && typeof s.id === "string" && (s.name === undefined || typeof s.name === "string"));
const text = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
// The entries with a text id (and, for presets, a text name), keeping only
// fields of the expected types.
const presetsOf = (v: unknown): PresetEntry[] =>
  asList<unknown>(v)
    .filter((p): p is Record<string, unknown> => isRecord(p) && typeof p.id === "string" && typeof p.name === "string")
    .map((p) => ({ id: p.id as string, name: p.name as string, category: text(p.category), status: text(p.status) }));
const aiEntriesOf = (v: unknown): AiEntry[] =>
  asList<unknown>(v)
    .filter((e): e is Record<string, unknown> => isRecord(e) && typeof e.id === "string")
    .map((e) => ({
      id: e.id as string,
      displayName: text(e.displayName),
      status: text(e.status),
      iconUrl: text(e.iconUrl) ?? null,
      hasSoundUrl: e.hasSoundUrl === true,
      modelType: typeof e.modelType === "number" ? e.modelType : undefined,
      issues: Array.isArray(e.issues) ? e.issues.filter((i): i is string => typeof i === "string") : [],
    }));
const asMap = (v: unknown): NameMap => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, string>) : null);

export function useVoiceList(showMessage: ShowMessage) {
  const inShell = hasCommandBridge();
  const [voices, setVoices] = useState<VoiceItem[]>([]);
  const [liveFeaturedRows, setLiveRows] = useState<FeaturedRow[] | null>(null);
  const [scenes, setScenes] = useState<Scene[]>(FALLBACK_SCENES);
  const [selectedVoiceId, setSelectedVoiceId] = useState("");
  const [progress, setDownloadProgress] = useState<ProgressMap>({});
  const live = useRef(true);

  const showFallback = useCallback(() => {
    const list = fallbackVoices();
    setVoices(list);
    setSelectedVoiceId((current) => initialSelection(current, list, false));
  }, []);

  const loadVoices = useCallback(async () => {
    if (!inShell) {
      showFallback();
      return;
    }
    try {
      const [presets, summary, rows, icons, sounds] = await Promise.all([
        shellCommands.listLocalVoicePresets(),
        shellCommands.listAiVoicePreflight(0),
        optional<unknown>(shellCommands.listFeaturedRows()),
        optional<unknown>(shellCommands.listBuiltinIcons()),
        optional<unknown>(shellCommands.listBuiltinSounds()),
      ]);
      if (!live.current) return;
      const liveRows = rowsOf(rows);
      if (liveRows.length > 0) setLiveRows(liveRows);
      const ai = (summary as { voices?: unknown } | null)?.voices;
      const list = mergeVoices(presetsOf(presets), aiEntriesOf(ai), asMap(icons), asMap(sounds));
      setVoices(list);
      setSelectedVoiceId((current) => initialSelection(current, list, true));
    } catch (error) {
      if (!live.current) return;
      showFallback();
      showMessage(failureAsText(error), "error");
    }
  }, [inShell, showFallback, showMessage]);

  const loadScenes = useCallback(async () => {
    if (!inShell) return;
    try {
      const list = scenesOf(await shellCommands.listLocalScenes());
      if (live.current) setScenes(list.length > 0 ? list : FALLBACK_SCENES);
    } catch {
      if (live.current) setScenes(FALLBACK_SCENES);
    }
  }, [inShell]);

  useEffect(() => {
    live.current = true;
    void loadVoices();
    void loadScenes();
    if (inShell)
      shellCommands.refreshAiVoiceCatalog(0).then(
        () => live.current && void loadVoices(),
        () => {},
      );
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const off = shellEvents.onDownloadProgress((event) => {
      if (typeof event?.id !== "string" || typeof event.state !== "string") return;
      setDownloadProgress((map) => applyProgress(map, event));
      if (!event.id.startsWith("ai.") || !FINISHED_STATES.has(event.state)) return;
      const timer = setTimeout(() => {
        timers.delete(timer);
        void loadVoices();
      }, RELOAD_AFTER_DOWNLOAD_MS);
      timers.add(timer);
    });
    return () => {
      live.current = false;
      for (const timer of timers) clearTimeout(timer);
      void off.then((stop) => stop());
    };
    // Once per page.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const selectedVoice = useMemo(() => selectedVoiceOf(voices, selectedVoiceId), [voices, selectedVoiceId]);
  const voiceProgress = useCallback((id: string) => progressOf(progress, id), [progress]);

  return {
    voices,
    liveFeaturedRows,
    scenes,
    selectedVoiceId,
    setSelectedVoiceId,
    selectedVoice,
    progress,
    voiceProgress,
    setDownloadProgress,
    loadVoices,
    loadScenes,
  };
}
export type VoiceListModel = ReturnType<typeof useVoiceList>;
