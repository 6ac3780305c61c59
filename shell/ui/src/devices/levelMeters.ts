// Placeholder: the page's level meters.
export class LevelMeterHub {}

export function useLevelMeter(): { mic: number; speaker: number } | null {
  return null;
}

export function displayLevel(value: number): number {
  return Number.isFinite(value) ? Math.sqrt(Math.min(1, Math.max(0, value))) : 0;
}
