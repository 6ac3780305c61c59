// The usage-statistics switch: unknown until the shell answered; a change is
// shown at once and rolled back when the shell refuses it.
import { useCallback, useEffect, useRef, useState } from "react";
import { hasCommandBridge } from "../client/bridge";
import { shellCommands } from "../client/commands";
import { settingsTexts as texts } from "../texts";

export function useUsageSwitch() {
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);
  const change = useRef(0);

  useEffect(() => {
    live.current = true;
    if (hasCommandBridge())
      shellCommands.getTelemetryEnabled().then(
        (reply) => {
          if (live.current && typeof reply === "boolean") setEnabled(reply);
        },
        () => {},
      );
    return () => {
      live.current = false;
    };
  }, []);

  const toggle = useCallback(
    (next: boolean) => {
      if (enabled === null) return;
      const previous = enabled;
      const run = ++change.current;
      setEnabled(next);
      setError(null);
      shellCommands.setTelemetryEnabled(next).then(
        (reply) => {
          if (live.current && run === change.current) setEnabled(reply === true);
        },
        () => {
          if (!live.current || run !== change.current) return;
          setEnabled(previous);
          setError(texts.usageFailed);
        },
      );
    },
    [enabled],
  );

  return { enabled, error, toggle };
}
