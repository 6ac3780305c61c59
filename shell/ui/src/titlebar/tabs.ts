// The main tabs and the search text, with the rules between them.
import { useCallback, useState } from "react";

export type Tab = "realtime" | "soundboard" | "settings" | "account";

export interface TabState {
  activeTab: Tab;
  searchQuery: string;
}

export function changeTab(state: TabState, tab: Tab, keepSearch = false): TabState {
  if (tab === state.activeTab) return state;
  return { activeTab: tab, searchQuery: keepSearch ? state.searchQuery : "" };
}

export function changeSearch(state: TabState, text: string): TabState {
  const searchable = state.activeTab === "realtime" || state.activeTab === "soundboard";
  return { activeTab: text.trim() !== "" && !searchable ? "realtime" : state.activeTab, searchQuery: text };
}

export function useTabs() {
  const [state, setState] = useState<TabState>({ activeTab: "realtime", searchQuery: "" });
  const onTabChange = useCallback((tab: Tab, keepSearch = false) => setState((s) => changeTab(s, tab, keepSearch)), []);
  const onSearchChange = useCallback((text: string) => setState((s) => changeSearch(s, text)), []);
  return { ...state, onTabChange, onSearchChange };
}
