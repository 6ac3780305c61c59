// Every text the page shows or logs, in one place.
export const texts = {
  productNameFirst: "Quill",
  productNameSecond: "mere",
  retry: "Retry",
  restart: "Restart",
  fix: "Fix",
  fixing: "Fixing...",

  waitHeading: "Starting audio engine",
  waitConnecting: "Connecting to the local realtime voice service...",
  engineStarting: "Engine is starting.",
  engineNotReady: "Engine did not become ready.",

  previewLogin:
    "Please sign in from the Quillmere desktop app. Desktop authorization is unavailable in this browser preview.",

  engineRestarted: "Voice engine restarted",
  restartingMessage: "Restarting the voice engine...",
  restartingEngine: "Restarting engine",
  enginePortInUse: "Engine port in use",
  voiceEffectsStopped: "Voice effects stopped",
  engineCouldNotRestart: "Engine could not restart",
  engineStopped: "Engine stopped",
  effectFailed: "Effect failed, original voice on",
  effectFailedTip:
    "The voice effect failed, so your original voice is going out. It clears by itself once the effect works again.",
  virtualMicMissing: "Virtual mic missing",
  deviceApplyFailed: "Device apply failed",
  applyingDevices: "Applying devices",
  engineReady: "Engine ready",

  errorShown: "Error shown: ",
  uncaught: "Uncaught ",
  unhandledRejection: "Unhandled rejection: ",

  navVoices: "Voices",
  navSounds: "Sounds",
  navSettings: "Settings",
  searchPlaceholder: "Search voices and sounds",
  emptyVoicesTitle: "No voices here yet",
  emptyVoicesText: "Pim is listening. Voices you add show up here.",
} as const;

// The failure text of an engine step by the result's kind.
export const failureTexts = {
  noMemory: (label: string) => `${label} failed: not enough memory. Close other apps and try again.`,
  noDisk: (label: string) => `${label} failed: not enough disk space.`,
  notInit: (label: string) => `${label} failed: the voice engine isn't ready yet. Try again.`,
  generic: (label: string) => `${label} failed. Try again.`,
  loadNoMemory: (name: string) => `Not enough memory to load ${name}. Close other apps and try again.`,
  loadNoDisk: (name: string) => `Not enough disk space to load ${name}.`,
  loadGeneric: (name: string) => `Couldn't load ${name}. Try again.`,
};
