// The title bar's search text for the screens that filter by it.
import { createContext, useContext } from "react";

export const SearchContext = createContext<string>("");
export const useSearchQuery = (): string => useContext(SearchContext);
