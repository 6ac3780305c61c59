// The AI mode choice: the recommendation for this machine and the two
// mode cards. Settings are fetched once per mount (one opening of the panel).
import { useEffect, useRef, useState } from "react";
import { AudioLines, Check, Clock, Cpu, Download, Sparkles, Zap } from "lucide-react";
import { hasCommandBridge } from "../client/bridge";
import { shellCommands } from "../client/commands";
import { fireAiModeChanged } from "../prefs/pageEvents";
import { voiceTexts as texts } from "../texts";
import { asAiModeSettings, hardwareLine, type AiModeSettings } from "./model";

const POINT_ICONS = [AudioLines, Cpu, Clock];

export function AiModeTab() {
  const inShell = hasCommandBridge();
  const [settings, setSettings] = useState<AiModeSettings | null>(null);
  const [switching, setSwitching] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);
  const busy = useRef(false);

  useEffect(() => {
    live.current = true;
    if (inShell)
      shellCommands.getAiModeSettings().then(
        (reply) => {
          if (!live.current) return;
          const read = asAiModeSettings(reply);
          if (read) setSettings(read);
          else setError(texts.aiLoadFailed);
        },
        () => live.current && setError(texts.aiLoadFailed),
      );
    return () => {
      live.current = false;
    };
  }, [inShell]);

  const choose = async (id: string) => {
    if (!settings || busy.current || id === settings.preference) return;
    busy.current = true;
    setSwitching(true);
    setError(null);
    try {
      const reply = asAiModeSettings(await shellCommands.setAiModePreference(id));
      if (!reply) throw new Error("unreadable AI mode settings");
      if (live.current) setSettings(reply);
      if (reply.effective !== settings.effective) fireAiModeChanged();
    } catch {
      if (live.current) setError(texts.aiUpdateFailed);
    } finally {
      busy.current = false;
      if (live.current) setSwitching(false);
    }
  };

  const recommended = texts.aiModes.find((m) => m.id === settings?.recommended);
  return (
    <section className="ai-mode-tab" aria-label={texts.aiModeTab}>
      <div className="ai-mode-recommendation">
        <h3>{settings && recommended ? texts.aiRecommendHeading(recommended.title) : texts.aiFindHeading}</h3>
        <p className="ai-mode-hardware">{settings ? hardwareLine(settings.hardware) : inShell ? texts.aiChecking : texts.aiOpenDesktop}</p>
      </div>
      <div className="ai-mode-cards">
        {texts.aiModes.map((mode, index) => {
          const selected = settings?.effective === mode.id;
          const Icon = index === 0 ? Zap : Sparkles;
          return (
            <article key={mode.id} className={selected ? "ai-mode-card selected" : "ai-mode-card"} aria-label={mode.title}>
              <header>
                <Icon size={20} className="ai-mode-icon" />
                <h4>{mode.title}</h4>
                {selected && <Check size={18} className="ai-mode-check" aria-label="Selected" />}
              </header>
              {settings?.recommended === mode.id && <span className="ai-mode-badge">{texts.aiRecommendedBadge}</span>}
              <p>{mode.description}</p>
              <ul>
                {mode.points.map((point, i) => {
                  const PointIcon = POINT_ICONS[i];
                  return (
                    <li key={point}>
                      <PointIcon size={14} />
                      {point}
                    </li>
                  );
                })}
              </ul>
              <button
                type="button"
                className={selected ? "secondary-button" : "primary-button"}
                disabled={!settings || switching || selected}
                onClick={() => void choose(mode.id)}
              >
                {selected ? texts.aiInUse : texts.aiUse(mode.title)}
              </button>
            </article>
          );
        })}
      </div>
      <p className="ai-mode-status" role={switching ? "status" : undefined}>
        {switching ? texts.aiSwitching : texts.aiChangeAnytime}
      </p>
      {error && <p className="ai-mode-error message error">{error}</p>}
      <p className="ai-mode-note">
        <Download size={14} />
        {texts.aiDownloadNote}
      </p>
    </section>
  );
}
