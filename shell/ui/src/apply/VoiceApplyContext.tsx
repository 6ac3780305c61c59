// Placeholder until the voice apply logic lands.
export interface VoiceApplyApi {
  voiceChangeEnabled: boolean;
  handleVoiceChangeEnabled: (enabled: boolean) => void;
}

export function useVoiceApply(): VoiceApplyApi {
  return { voiceChangeEnabled: true, handleVoiceChangeEnabled: () => {} };
}
