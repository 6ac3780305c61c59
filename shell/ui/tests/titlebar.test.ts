// The search matcher, the tab rules and the tooltip placement.
import { describe, expect, it } from "vitest";
import { matchesSearch, searchTerms } from "../src/titlebar/search";
import { changeSearch, changeTab, type TabState } from "../src/titlebar/tabs";
import { placeTooltip } from "../src/titlebar/TooltipLayer";

describe("matchesSearch", () => {
  it.each([
    ["女声", ["Lady Bird", "Characters"], true],
    ["女声", ["Nova", "Female"], true],
    ["女声", ["ladyish"], true],
    ["女声", ["Deep Man", "Male"], false],
    ["机器人", ["robot"], true],
    ["机器人", ["Mecha", "machine works"], true],
    ["机器人", ["a cyborg"], true],
    ["机器人", ["chatbot"], false],
    ["rob", ["strobe"], true],
    ["ROB", ["", "Strobe Light"], true],
    ["   ", ["anything"], true],
    ["   ", [], true],
    ["ロボット", ["robot"], false],
    ["zz", [null, undefined, ""], false],
  ])("%s against %j: %s", (query, fields, expected) => {
    expect(matchesSearch(query, fields)).toBe(expected);
  });

  it("Chinese keys add their keywords once, in table order, at word starts", () => {
    expect(searchTerms(" 机器人 ")).toEqual([
      { text: "机器人", wordStart: false },
      { text: "robot", wordStart: true },
      { text: "bot", wordStart: true },
      { text: "cyborg", wordStart: true },
      { text: "machine", wordStart: true },
    ]);
    expect(searchTerms("ロボ")).toEqual([{ text: "ロボ", wordStart: false }]);
  });
});

describe("tabs and search", () => {
  const at = (activeTab: TabState["activeTab"], searchQuery = "x"): TabState => ({ activeTab, searchQuery });
  it.each([
    ["typing on Settings jumps to Voices", changeSearch(at("settings", ""), "ab"), at("realtime", "ab")],
    ["typing on Account jumps to Voices", changeSearch(at("account", ""), "ab"), at("realtime", "ab")],
    ["typing on Sounds stays", changeSearch(at("soundboard", ""), "ab"), at("soundboard", "ab")],
    ["spaces on Settings stay", changeSearch(at("settings", ""), "  "), at("settings", "  ")],
    ["another tab clears the search", changeTab(at("realtime"), "soundboard"), at("soundboard", "")],
    ["the keep flag keeps it", changeTab(at("settings"), "realtime", true), at("realtime", "x")],
    ["the active tab keeps it", changeTab(at("soundboard"), "soundboard"), at("soundboard", "x")],
  ])("%s", (_name, got, expected) => {
    expect(got).toEqual(expected);
  });
});

describe("placeTooltip", () => {
  const viewport = { width: 1000, height: 600 };
  const tip = { width: 100, height: 30 };
  it.each([
    ["below, centred", { top: 100, bottom: 130, left: 450, width: 100 }, { top: 140, left: 450, arrow: 50, placement: "bottom" }],
    ["above near the bottom", { top: 550, bottom: 580, left: 450, width: 100 }, { top: 510, left: 450, arrow: 50, placement: "top" }],
    ["clamped at the left edge", { top: 10, bottom: 40, left: 0, width: 20 }, { top: 50, left: 8, arrow: 12, placement: "bottom" }],
    ["clamped at the right edge", { top: 10, bottom: 40, left: 980, width: 20 }, { top: 50, left: 892, arrow: 88, placement: "bottom" }],
    ["above, not past the top margin", { top: 20, bottom: 590, left: 450, width: 100 }, { top: 8, left: 450, arrow: 50, placement: "top" }],
  ])("%s", (_name, element, expected) => {
    expect(placeTooltip(element, tip, viewport)).toEqual(expected);
  });
});
