// Voice previews: a prepared sample played through the engine, one
// preparation at a time.
import { useCallback, useRef, useState } from "react";
import { shellCommands } from "../client/commands";
import { failureAsText } from "../engine/log";
import type { ShowMessage } from "../engine/toast";
import { voiceTexts as texts } from "../texts";
import { previewId, type VoiceItem } from "./model";

export function useVoicePreview(showMessage: ShowMessage) {
  const [previewLoadingId, setLoading] = useState<string | null>(null);
  const [previewPlayingId, setPlaying] = useState<string | null>(null);
  const loading = useRef<string | null>(null);
  const playing = useRef<string | null>(null);
  const setLoadingId = (id: string | null) => {
    loading.current = id;
    setLoading(id);
  };
  const setPlayingId = (id: string | null) => {
    playing.current = id;
    setPlaying(id);
  };

  const handleAudition = useCallback(
    async (voice: VoiceItem) => {
      if (!voice.hasSound || loading.current !== null) return;
      const id = previewId(voice.id);
      try {
        if (playing.current === voice.id) {
          await shellCommands.stopAiAudition(id);
          setPlayingId(null);
          return;
        }
        setLoadingId(voice.id);
        let path: unknown;
        try {
          path = await (voice.isAi ? shellCommands.prepareAiAudition(voice.id) : shellCommands.prepareBuiltinAudition(voice.name));
        } catch (error) {
          setLoadingId(null);
          showMessage(texts.previewFailed + failureAsText(error), "error");
          return;
        }
        setLoadingId(null);
        await shellCommands.aiAudition(id, String(path));
        setPlayingId(voice.id);
      } catch (error) {
        showMessage(failureAsText(error), "error");
        setPlayingId(null);
      }
    },
    [showMessage],
  );

  return { previewLoadingId, previewPlayingId, handleAudition };
}
