import { describe, expect, it } from "vitest";
import { meterBars, meterName } from "../../src/settings/AudioActivityMeter";

describe("AudioActivityMeter bars", () => {
  it("draws 25 flat unlit bars and says unavailable without a reading", () => {
    const bars = meterBars(null);
    expect(bars).toHaveLength(25);
    expect(bars.every((b) => b.height === 5 && !b.lit)).toBe(true);
    expect(meterName("Microphone", null)).toBe("Microphone activity: unavailable");
  });

  it.each([
    // reading, name state, lit, middle bar px, end bar px
    [0, "silent", false, 5, 5],
    [0.0009, "silent", false, 5 + 0.03 * 35, 5 + 0.03 * 0.25 * 35],
    [Number.NaN, "silent", false, 5, 5],
    [0.25, "sound detected", true, 5 + 0.5 * 35, 5 + 0.5 * 0.25 * 35],
    [4, "sound detected", true, 40, 5 + 0.25 * 35],
  ])("reading %s: %s", (reading, state, lit, middle, end) => {
    const bars = meterBars(reading);
    expect(meterName("Headphones", reading)).toBe(`Headphones activity: ${state}`);
    expect(bars[12].height).toBeCloseTo(middle, 6);
    expect(bars[0].height).toBeCloseTo(end, 6);
    expect(bars[24].height).toBeCloseTo(end, 6);
    expect(bars.every((b) => b.lit === lit)).toBe(true);
  });

  it("shapes the bars as a hump and lights them by level", () => {
    const bars = meterBars(1);
    for (let h = 1; h <= 12; h++) expect(bars[h].height).toBeGreaterThan(bars[h - 1].height);
    for (let h = 0; h < 25; h++) expect(bars[h].height).toBeCloseTo(bars[24 - h].height, 6);
    expect(bars[0].opacity).toBe(1);
    expect(meterBars(0.25)[0].opacity).toBeCloseTo(0.3 + 0.5 * 0.7, 6);
  });
});
