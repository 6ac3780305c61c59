// The realtime shell's apply pipeline and the voice changer's switch, shared
// by the voices page (apply, pending marks) and the dock (the switch).
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { hasCommandBridge } from "../client/bridge";
import type { ShowMessage } from "../engine/toast";
import { onAiModeChanged } from "../prefs/pageEvents";
import { reportVoiceChange } from "../prefs/usage";
import { applyTexts } from "../texts";
import { withoutVoiceProgress, type VoiceItem } from "../voices/model";
import type { VoiceListModel } from "../voices/useVoiceList";
import { VoiceApplyController } from "./VoiceApplyController";
import { VoicePowerSwitch } from "./VoicePowerSwitch";

export interface VoiceApplyApi {
  voiceChangeEnabled: boolean;
  handleVoiceChangeEnabled: (enabled: boolean) => void;
  pendingApplyVoiceId: string | null;
  preparingVoiceId: string | null;
}

const INERT: VoiceApplyApi = {
  voiceChangeEnabled: true,
  handleVoiceChangeEnabled: () => {},
  pendingApplyVoiceId: null,
  preparingVoiceId: null,
};

// What the voices page lends the pipeline: its list and remembered volumes.
interface VoicePageLink {
  list: VoiceListModel;
  voiceVolumes: ReadonlyMap<string, number>;
}

interface ApplyWiring {
  controller: VoiceApplyController;
  engineEpoch: number;
  page: { current: VoicePageLink | null };
}

const ApiContext = createContext<VoiceApplyApi>(INERT);
const WiringContext = createContext<ApplyWiring | null>(null);

export const useVoiceApply = (): VoiceApplyApi => useContext(ApiContext);

export interface VoiceApplyProviderProps {
  engineEpoch: number;
  showMessage: ShowMessage;
  // Told every new power state (the device apply sends the current one).
  onPowerChange?: (enabled: boolean) => void;
  children: ReactNode;
}

export function VoiceApplyProvider({ engineEpoch, showMessage, onPowerChange, children }: VoiceApplyProviderProps) {
  const [voiceChangeEnabled, setVoiceChangeEnabled] = useState(true);
  const powerListener = useRef(onPowerChange);
  powerListener.current = onPowerChange;
  const [power] = useState(
    () =>
      new VoicePowerSwitch((enabled) => {
        setVoiceChangeEnabled(enabled);
        powerListener.current?.(enabled);
      }),
  );
  const [pending, setPending] = useState<{ pendingApplyVoiceId: string | null; preparingVoiceId: string | null }>({
    pendingApplyVoiceId: null,
    preparingVoiceId: null,
  });
  const page = useRef<VoicePageLink | null>(null);
  const toast = useRef(showMessage);
  toast.current = showMessage;

  const [controller] = useState(
    () =>
      new VoiceApplyController({
        inShell: hasCommandBridge,
        showMessage: (text, kind, retry) => toast.current(text, kind, retry),
        isPowerOn: () => power.isPowerOn(),
        turnPowerOn: () => power.turnPowerOn(),
        setPending: (pendingApplyVoiceId, preparingVoiceId) =>
          setPending((marks) =>
            marks.pendingApplyVoiceId === pendingApplyVoiceId && marks.preparingVoiceId === preparingVoiceId
              ? marks
              : { pendingApplyVoiceId, preparingVoiceId },
          ),
        setSelectedVoiceId: (id) => page.current?.list.setSelectedVoiceId(id),
        loadVoices: () => page.current?.list.loadVoices() ?? Promise.resolve(),
        dropVoiceProgress: (id) => page.current?.list.setDownloadProgress((map) => withoutVoiceProgress(map, id)),
        voiceVolume: (id) => page.current?.voiceVolumes.get(id),
      }),
  );
  useEffect(() => {
    controller.start();
    return () => controller.stop();
  }, [controller]);

  const handleVoiceChangeEnabled = useCallback(
    (enabled: boolean) => {
      power.set(enabled);
      const voice = page.current?.list.selectedVoice ?? null;
      reportVoiceChange(enabled ? "enable" : "disable", voice?.id ?? "", "main_switch");
      if (enabled && voice?.isAi) toast.current(applyTexts.loading(voice.displayName), "ok");
      void power.send();
    },
    [power],
  );

  const api = useMemo(
    () => ({ voiceChangeEnabled, handleVoiceChangeEnabled, ...pending }),
    [voiceChangeEnabled, handleVoiceChangeEnabled, pending],
  );
  const wiring = useMemo(() => ({ controller, engineEpoch, page }), [controller, engineEpoch]);
  return (
    <WiringContext.Provider value={wiring}>
      <ApiContext.Provider value={api}>{children}</ApiContext.Provider>
    </WiringContext.Provider>
  );
}

// The voices page's side: a pick goes through the pipeline, and the
// selected voice is applied whenever it or the engine epoch changes.
// Outside a provider a pick selects at once.
export function useVoicePageApply(list: VoiceListModel, voiceVolumes: ReadonlyMap<string, number>) {
  const wiring = useContext(WiringContext);
  const { pendingApplyVoiceId, preparingVoiceId } = useVoiceApply();
  const link = useRef<VoicePageLink>({ list, voiceVolumes });
  link.current = { list, voiceVolumes };
  if (wiring) wiring.page.current = link.current;

  const controller = wiring?.controller ?? null;
  const engineEpoch = wiring?.engineEpoch ?? 0;
  const { selectedVoice, setSelectedVoiceId, loadVoices } = list;
  useEffect(() => {
    controller?.autoApply(selectedVoice, engineEpoch);
  }, [controller, selectedVoice, engineEpoch]);

  useEffect(() => {
    if (!controller) return undefined;
    return onAiModeChanged(() => {
      controller.aiModeChanged(link.current.list.selectedVoice);
      void loadVoices();
    });
  }, [controller, loadVoices]);

  const applyVoice = useCallback(
    (voice: VoiceItem) => {
      if (controller && hasCommandBridge()) controller.selectByUser(voice);
      else setSelectedVoiceId(voice.id);
    },
    [controller, setSelectedVoiceId],
  );
  return { applyVoice, pendingApplyVoiceId, preparingVoiceId };
}
