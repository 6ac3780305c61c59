// The narrow sidebar that switches between the main tabs.
import type { ComponentType } from "react";
import { Settings, SoundWave, StudioMic } from "../icons";
import { texts } from "../texts";
import type { Tab } from "./tabs";

export const SIDEBAR_TOOLTIP_MS = 4000;

const NAV_ITEMS: { id: Tab; icon: ComponentType<{ size?: number | string }>; label: string }[] = [
  { id: "realtime", icon: StudioMic, label: texts.navVoices },
  { id: "soundboard", icon: SoundWave, label: texts.navSounds },
  { id: "settings", icon: Settings, label: texts.navSettings },
];

export function Sidebar({ activeTab, onTabChange }: { activeTab: Tab; onTabChange: (tab: Tab) => void }) {
  return (
    <aside className="sidebar" aria-label={texts.sidebarLabel}>
      <nav className="sidebar-nav" aria-label={texts.sidebarNavLabel}>
        {NAV_ITEMS.map(({ id, icon: Icon, label }) => (
          <button
            key={id}
            type="button"
            className={id === activeTab ? "sidebar-item active" : "sidebar-item"}
            aria-label={label}
            data-tooltip={label}
            data-tooltip-collapsed=""
            data-tooltip-duration={String(SIDEBAR_TOOLTIP_MS)}
            onClick={() => onTabChange(id)}
          >
            <Icon size={23} />
            <span className="sidebar-label">{label}</span>
          </button>
        ))}
      </nav>
    </aside>
  );
}
