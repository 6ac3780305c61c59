// The page's keybind registry: created once, registered from mount to
// unmount; a press calls the latest onPress with the voice id.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { KeybindRegistry } from "./KeybindRegistry";

export function useKeybindRegistry(onPress: (voiceId: string) => void) {
  const press = useRef(onPress);
  press.current = onPress;
  const [registry] = useState(() => new KeybindRegistry((voiceId) => press.current(voiceId)));
  const state = useSyncExternalStore(registry.subscribe, registry.getState);
  useEffect(() => {
    registry.start();
    return () => registry.stop();
  }, [registry]);
  return { keybinds: state.keybinds, failed: state.failed, setKeybind: registry.setKeybind };
}
