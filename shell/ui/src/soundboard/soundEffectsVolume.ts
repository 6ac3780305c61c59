// Placeholder: the Sound Effects volume.
export function useSoundEffectsVolume(): { volume: number | null; setVolume: (value: number) => void } {
  return { volume: null, setVolume: () => {} };
}
