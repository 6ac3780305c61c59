// The live parameters of the realtime voice: volume per voice (in memory),
// one pitch, the scene and its volume.
import { useCallback, useRef, useState } from "react";
import { hasCommandBridge } from "../client/bridge";
import { shellCommands } from "../client/commands";
import { checkEngineResult } from "../engine/engineCode";
import { failureAsText } from "../engine/log";
import type { ShowMessage } from "../engine/toast";
import { voiceTexts as texts } from "../texts";
import type { Scene, VoiceItem } from "./model";

export type SceneApplyState = "ok" | "pending" | "error";
export const DEFAULT_VOLUME = 100;
export const DEFAULT_SCENE_VOLUME = 60;

const quiet = (p: Promise<unknown>) => void p.catch(() => {});

export function useVoiceParameters(selectedVoice: VoiceItem | null, scenes: Scene[], showMessage: ShowMessage) {
  const inShell = hasCommandBridge();
  const voiceVolumesRef = useRef(new Map<string, number>());
  const [, setVolumeTick] = useState(0);
  const [pitch, setPitch] = useState(0);
  const [sceneVolume, setSceneVolume] = useState(DEFAULT_SCENE_VOLUME);
  const [selectedScene, setSelectedScene] = useState("none");
  const [sceneApplyState, setSceneApplyState] = useState<SceneApplyState>("ok");
  const sceneRequest = useRef(0);
  const selectedId = selectedVoice?.id ?? "";
  const isAi = selectedVoice?.isAi === true;
  const volume = voiceVolumesRef.current.get(selectedId) ?? DEFAULT_VOLUME;

  const sendPitch = useCallback(
    (value: number) => {
      if (inShell) quiet(isAi ? shellCommands.aiSetPitch(value) : shellCommands.adjustVoicePitch(value));
    },
    [inShell, isAi],
  );

  const handleVolumeChange = useCallback(
    (value: number) => {
      voiceVolumesRef.current.set(selectedId, value);
      setVolumeTick((t) => t + 1);
      if (inShell) quiet(shellCommands.setVoiceVolume(value));
    },
    [inShell, selectedId],
  );
  const handlePitchChange = useCallback(
    (value: number) => {
      setPitch(value);
      sendPitch(value);
    },
    [sendPitch],
  );
  const handleSceneVolumeChange = useCallback(
    (value: number) => {
      setSceneVolume(value);
      if (inShell) quiet(shellCommands.setSceneVolume(value));
    },
    [inShell],
  );
  const handleSceneChange = useCallback(
    (sceneId: string) => {
      setSelectedScene(sceneId);
      const request = ++sceneRequest.current;
      const name = scenes.find((s) => s.id === sceneId)?.name || sceneId;
      if (!inShell) {
        setSceneApplyState("ok");
        return;
      }
      setSceneApplyState("pending");
      shellCommands
        .setScene(sceneId)
        .then((reply) => checkEngineResult(reply, "Scene"))
        .then(
          () => {
            if (request !== sceneRequest.current) return;
            setSceneApplyState("ok");
            showMessage(sceneId === "none" ? texts.sceneOff : texts.sceneApplied(name));
          },
          (error: unknown) => {
            if (request !== sceneRequest.current) return;
            setSceneApplyState("error");
            showMessage(texts.sceneFailed(name, failureAsText(error)), "error");
          },
        );
    },
    [inShell, scenes, showMessage],
  );
  const handleReset = useCallback(() => {
    voiceVolumesRef.current.delete(selectedId);
    setVolumeTick((t) => t + 1);
    setPitch(0);
    sendPitch(0);
    setSceneVolume(DEFAULT_SCENE_VOLUME);
    setSelectedScene("none");
    if (inShell) {
      quiet(shellCommands.setVoiceVolume(DEFAULT_VOLUME));
      quiet(shellCommands.setSceneVolume(DEFAULT_SCENE_VOLUME));
      quiet(shellCommands.setScene("none"));
      quiet(shellCommands.setNoiseReduction(false));
    }
    showMessage(texts.parametersReset);
  }, [inShell, selectedId, sendPitch, showMessage]);

  return {
    volume,
    pitch,
    sceneVolume,
    selectedScene,
    sceneApplyState,
    noiseReduction: false,
    voiceVolumesRef,
    handleVolumeChange,
    handlePitchChange,
    handleSceneVolumeChange,
    handleSceneChange,
    handleReset,
  };
}
export type VoiceParameters = ReturnType<typeof useVoiceParameters>;
