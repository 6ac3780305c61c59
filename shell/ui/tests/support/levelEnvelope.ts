// A speech-like peak envelope, one value per 80 ms: syllables rising and
// falling, a breath between two words; the speaker hears it at half level.
export const speechEnvelope = [0.004, 0.05, 0.21, 0.38, 0.16, 0.03, 0.12, 0.44, 0.62, 0.25, 0.07, 0.002, 0.0004, 0.09, 0.3, 0.11].map((mic) => ({
  mic,
  speaker: mic / 2,
}));
