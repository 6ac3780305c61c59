import { AiModeTab } from "../voices/AiModeTab";

export function SettingsPanel() {
  return (
    <section className="settings-page panel">
      <h2>Settings</h2>
      <AiModeTab />
    </section>
  );
}
