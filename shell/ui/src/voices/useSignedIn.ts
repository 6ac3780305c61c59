// The signed-in user's id, or null: the account's state at start and on
// every change. Stands in until the title bar's account state lands.
import { useEffect, useState } from "react";
import { hasCommandBridge } from "../client/bridge";
import { shellCommands } from "../client/commands";
import { shellEvents } from "../client/events";

const ownerOf = (state: unknown): string | null => {
  const s = state as { signedIn?: boolean; user?: { id?: unknown } | null } | null;
  return s?.signedIn && s.user && typeof s.user.id === "string" ? s.user.id : null;
};

export function useSignedIn(): string | null {
  const [owner, setOwner] = useState<string | null>(null);
  useEffect(() => {
    if (!hasCommandBridge()) return undefined;
    let live = true;
    shellCommands.authBootstrap().then(
      (state) => live && setOwner(ownerOf(state)),
      () => {},
    );
    const off = shellEvents.onAuthChanged((state) => live && setOwner(ownerOf(state)));
    return () => {
      live = false;
      void off.then((stop) => stop());
    };
  }, []);
  return owner;
}
