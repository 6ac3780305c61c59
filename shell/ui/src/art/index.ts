// Our own artwork: Pim, the mascot, and the pictures of voices without one.
import pimWelcome from "./pim-welcome.svg";
import pimEmpty from "./pim-empty.svg";
import voiceDefault from "./voice-default.svg";
import voiceOriginal from "./voice-original.svg";

export const artwork = { pimWelcome, pimEmpty, voiceDefault, voiceOriginal };
