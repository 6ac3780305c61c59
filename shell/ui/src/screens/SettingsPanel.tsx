// The Settings tab: audio devices, volumes and meters, the virtual
// microphone, the usage-statistics switch, and the AI mode.
import { useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { ChartColumn, Headphones, Mic, Music, Wrench } from "lucide-react";
import { useDeviceContext, type DeviceContextValue } from "../devices/DeviceContext";
import { useLevelMeter } from "../devices/levelMeters";
import { failureMessage } from "../engine/log";
import { AudioActivityMeter } from "../settings/AudioActivityMeter";
import { SettingsDevicePicker } from "../settings/SettingsDevicePicker";
import { SettingsVolumeControl } from "../settings/SettingsVolumeControl";
import { Toggle } from "../settings/Toggle";
import { useUsageSwitch } from "../settings/useUsageSwitch";
import { useSoundEffectsVolume } from "../soundboard/soundEffectsVolume";
import { settingsTexts as texts } from "../texts";
import { AiModeTab } from "../voices/AiModeTab";

type InnerTab = "audio" | "ai";
const TABS: { id: InnerTab; label: string }[] = [
  { id: "audio", label: texts.audioTab },
  { id: "ai", label: texts.aiTab },
];

// One meter's live reading; mounted only while the Audio tab is shown.
function LiveMeter({ label, pick }: { label: string; pick: "mic" | "speaker" }) {
  const level = useLevelMeter();
  return <AudioActivityMeter label={label} value={level ? level[pick] : null} />;
}

function WaveGlyph() {
  return (
    <svg className="virtual-mic-glyph" viewBox="0 0 36 18" width={36} height={18} aria-hidden="true">
      <path d="M1 7 L6 7 L10 12 L14 4 L20 13 L24 8 L29 13 L35 13" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

function CardHeading({ icon, title, line, children }: { icon: ReactNode; title: string; line?: string; children?: ReactNode }) {
  return (
    <header className="settings-card-head">
      <span className="settings-card-icon">{icon}</span>
      <div className="settings-card-titles">
        <h3>{title}</h3>
        {line && <p>{line}</p>}
      </div>
      {children}
    </header>
  );
}

interface RepairState {
  status: string | null;
  error: string | null;
}

interface AudioTabProps {
  devices: DeviceContextValue | null;
  usage: ReturnType<typeof useUsageSwitch>;
  refreshing: boolean;
  onRefresh: () => void;
  repair: RepairState;
  onRepair: () => void;
}

function AudioTab({ devices, usage, refreshing, onRefresh, repair, onRepair }: AudioTabProps) {
  const effects = useSoundEffectsVolume();
  if (!devices) return <p className="settings-note">{texts.devicesUnavailable}</p>;

  const cards = [
    {
      title: texts.microphone,
      line: texts.input,
      icon: <Mic size={18} />,
      options: devices.micOptions,
      selected: devices.selectedMic,
      select: devices.selectMic,
      volume: devices.micVolume,
      setVolume: devices.setMicVolume,
      pick: "mic" as const,
    },
    {
      title: texts.headphones,
      line: texts.output,
      icon: <Headphones size={18} />,
      options: devices.speakerOptions,
      selected: devices.selectedSpeaker,
      select: devices.selectSpeaker,
      volume: devices.speakerVolume,
      setVolume: devices.setSpeakerVolume,
      pick: "speaker" as const,
    },
  ];
  const meterKey = `${devices.selectedMic}|${devices.selectedSpeaker}`;

  return (
    <div className="settings-audio">
      <div className="settings-device-grid">
        {cards.map((card) => (
          <section key={card.pick} className="settings-card" aria-label={card.title}>
            <CardHeading icon={card.icon} title={card.title} line={card.line} />
            <SettingsDevicePicker
              label={card.title + texts.deviceSuffix}
              options={card.options}
              selectedId={card.selected}
              onChange={card.select}
              onRefresh={onRefresh}
              refreshing={refreshing}
            />
            <div className="settings-volume-group">
              <SettingsVolumeControl label={card.title + texts.volumeSuffix} value={card.volume} onChange={card.setVolume} />
              <LiveMeter key={meterKey} label={card.title} pick={card.pick} />
            </div>
          </section>
        ))}
      </div>
      {devices.deviceApplyError ? (
        <p className="settings-line error">{texts.applyFailed}</p>
      ) : (
        devices.deviceApplyPending && (
          <p className="settings-line" role="status">
            {texts.applying}
          </p>
        )
      )}
      <section className="settings-card" aria-label={texts.soundEffects}>
        <CardHeading icon={<Music size={18} />} title={texts.soundEffects} />
        <SettingsVolumeControl label={texts.soundEffectsVolume} value={effects.volume} onChange={effects.setVolume} />
      </section>
      <section className="settings-card virtual-mic-card" aria-label={texts.virtualMic}>
        <div className="virtual-mic-block">
          <CardHeading icon={<WaveGlyph />} title={texts.virtualMic}>
            <span className={devices.virtualMicDetected ? "account-status signed-in" : "account-status"}>
              {devices.virtualMicDetected ? texts.ready : texts.notDetected}
            </span>
          </CardHeading>
          <button
            type="button"
            className="settings-text-button"
            disabled={devices.virtualMicRepairing}
            onClick={onRepair}
          >
            <Wrench size={15} aria-hidden="true" />
            {devices.virtualMicRepairing ? texts.repairing : texts.repair}
          </button>
        </div>
        {repair.status && (
          <p className="settings-line ok" role="status">
            {repair.status}
          </p>
        )}
        {repair.error && (
          <p className="settings-line error" role="alert">
            {repair.error}
          </p>
        )}
      </section>
      {usage.enabled !== null && (
        <section className="settings-card usage-card" aria-label={texts.usageTitle}>
          <div className="usage-row">
            <CardHeading icon={<ChartColumn size={18} />} title={texts.usageTitle} line={texts.usageNote} />
            <Toggle checked={usage.enabled} onChange={usage.toggle} aria-label={texts.usageTitle} />
          </div>
          {usage.error && (
            <p className="settings-line error" role="alert">
              {usage.error}
            </p>
          )}
        </section>
      )}
    </div>
  );
}

export function SettingsPanel() {
  const devices = useDeviceContext();
  const [tab, setTab] = useState<InnerTab>("audio");
  const tabRefs = useRef<Record<InnerTab, HTMLButtonElement | null>>({ audio: null, ai: null });
  const usage = useUsageSwitch();
  const [refreshing, setRefreshing] = useState(false);
  const [repair, setRepair] = useState<RepairState>({ status: null, error: null });

  const refresh = async () => {
    setRefreshing(true);
    try {
      await devices.refreshDevices();
    } finally {
      setRefreshing(false);
    }
  };
  const runRepair = async () => {
    setRepair({ status: texts.repairStatus, error: null });
    try {
      const answer = await devices.repairVirtualMic();
      setRepair({ status: String(answer?.message ?? ""), error: null });
    } catch (error) {
      setRepair({ status: null, error: failureMessage(error) || texts.repairFailed });
    }
  };

  const select = (next: InnerTab) => {
    setTab(next);
    tabRefs.current[next]?.focus();
  };
  const onTabKey = (event: KeyboardEvent<HTMLButtonElement>) => {
    const keys: Record<string, InnerTab> = {
      Home: "audio",
      End: "ai",
      ArrowLeft: tab === "audio" ? "ai" : "audio",
      ArrowRight: tab === "audio" ? "ai" : "audio",
    };
    const next = keys[event.key];
    if (!next) return;
    event.preventDefault();
    select(next);
  };

  return (
    <section className="settings-page">
      <div className="settings-tabs" role="tablist" aria-label={texts.tabsLabel}>
        {TABS.map(({ id, label }) => (
          <button
            key={id}
            ref={(el) => (tabRefs.current[id] = el)}
            type="button"
            role="tab"
            id={`settings-tab-${id}`}
            aria-controls={`settings-panel-${id}`}
            aria-selected={tab === id}
            tabIndex={tab === id ? 0 : -1}
            className={tab === id ? "settings-tab active" : "settings-tab"}
            onClick={() => setTab(id)}
            onKeyDown={onTabKey}
          >
            {label}
          </button>
        ))}
      </div>
      <div role="tabpanel" id="settings-panel-audio" aria-labelledby="settings-tab-audio" hidden={tab !== "audio"}>
        {tab === "audio" && (
          <AudioTab
            devices={devices}
            usage={usage}
            refreshing={refreshing}
            onRefresh={() => void refresh().catch(() => {})}
            repair={repair}
            onRepair={() => void runRepair()}
          />
        )}
      </div>
      <div role="tabpanel" id="settings-panel-ai" aria-labelledby="settings-tab-ai" hidden={tab !== "ai"}>
        <section aria-label={texts.aiSection}>
          <AiModeTab />
        </section>
      </div>
    </section>
  );
}
