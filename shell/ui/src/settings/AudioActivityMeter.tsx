// A device's live level as 25 vertical bars, tallest in the middle.
import { displayLevel, SOUND_LEVEL } from "../devices/levelMeters";
import { deviceTexts, settingsTexts as texts } from "../texts";

export const METER_BARS = 25;

export interface MeterBar {
  height: number; // px
  lit: boolean;
  opacity: number; // of the accent colour, when lit
}

const levelOf = (reading: number | null): number => (reading === null ? 0 : displayLevel(reading));

export function meterBars(reading: number | null): MeterBar[] {
  const a = levelOf(reading);
  const lit = a > SOUND_LEVEL;
  return Array.from({ length: METER_BARS }, (_, h) => {
    const weight = 0.25 + 0.75 * Math.sin((h / (METER_BARS - 1)) * Math.PI) ** 2;
    return { height: 5 + a * weight * 35, lit, opacity: lit ? 0.3 + a * 0.7 : 1 };
  });
}

export function meterName(label: string, reading: number | null): string {
  const state = reading === null ? texts.unavailable : levelOf(reading) > SOUND_LEVEL ? texts.soundDetected : texts.silent;
  return label + texts.activity + state;
}

export function AudioActivityMeter({ label, value }: { label: string; value: number | null }) {
  return (
    <div
      className="audio-activity-meter"
      role="img"
      aria-label={meterName(label, value)}
      data-tooltip={value === null ? deviceTexts.levelsUnavailableTip : deviceTexts.levelTip}
    >
      {meterBars(value).map((bar, i) => (
        <span
          key={i}
          className={bar.lit ? "meter-bar lit" : "meter-bar"}
          style={{ height: `${bar.height}px`, opacity: bar.lit ? bar.opacity : undefined }}
        />
      ))}
    </div>
  );
}
