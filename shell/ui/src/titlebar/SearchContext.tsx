// The title bar's search text, for the screens that filter by it.
import { createContext, useContext, type ReactNode } from "react";

export interface SearchState {
  search: string;
}

export const SearchContext = createContext<SearchState>({ search: "" });

export function SearchProvider({ search, children }: { search: string; children: ReactNode }) {
  return <SearchContext.Provider value={{ search }}>{children}</SearchContext.Provider>;
}

export const useSearch = (): string => useContext(SearchContext).search;
