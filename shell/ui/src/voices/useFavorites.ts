// The signed-in user's favourite voices, one request per voice at a time.
import { useCallback, useEffect, useRef, useState } from "react";
import { shellCommands } from "../client/commands";
import { failureMessage } from "../engine/log";
import type { ShowMessage } from "../engine/toast";
import { voiceTexts as texts } from "../texts";

export const startSignIn = () => shellCommands.authStartBrowserLogin("login").catch(() => {});

export function useFavorites(favoritesOwner: string | null, showMessage: ShowMessage) {
  const [favorites, setFavorites] = useState<ReadonlySet<string>>(() => new Set());
  const pending = useRef(new Map<string, boolean>());
  const owner = useRef(favoritesOwner);
  // Raised on every change of owner: replies of an older one change nothing.
  const epoch = useRef(0);
  const current = useRef(favorites);
  current.current = favorites;

  useEffect(() => {
    owner.current = favoritesOwner;
    const started = ++epoch.current;
    pending.current = new Map();
    setFavorites(new Set());
    if (favoritesOwner === null) return;
    shellCommands.fetchVoiceFavorites().then(
      (list) => {
        if (epoch.current !== started) return;
        const set = new Set(Array.isArray(list) ? list.map(String) : []);
        for (const [id, wanted] of pending.current) if (wanted) set.add(id); else set.delete(id);
        setFavorites(set);
      },
      (error: unknown) => {
        if (epoch.current === started) showMessage(texts.favoritesLoadFailed + failureMessage(error), "error");
      },
    );
  }, [favoritesOwner, showMessage]);

  const setOne = (id: string, on: boolean) =>
    setFavorites((set) => {
      if (set.has(id) === on) return set;
      const next = new Set(set);
      if (on) next.add(id); else next.delete(id);
      return next;
    });

  const handleFavorite = useCallback(
    (voiceId: string) => {
      if (owner.current === null) {
        void startSignIn();
        return;
      }
      if (pending.current.has(voiceId)) return;
      const started = epoch.current;
      const wanted = !current.current.has(voiceId);
      const requests = pending.current;
      requests.set(voiceId, wanted);
      setOne(voiceId, wanted);
      shellCommands.setVoiceFavorite(voiceId, wanted).then(
        (confirmed) => {
          if (epoch.current !== started) return;
          requests.delete(voiceId);
          setOne(voiceId, confirmed === true);
        },
        (error: unknown) => {
          if (epoch.current !== started) return;
          requests.delete(voiceId);
          setOne(voiceId, !wanted);
          showMessage(failureMessage(error), "error");
        },
      );
    },
    [showMessage],
  );

  return { favorites, favoritesOwner, handleFavorite };
}
