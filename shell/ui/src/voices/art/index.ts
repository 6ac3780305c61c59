// Pictures of the voices page.
import animeGirl from "./anime-girl-preview-v3.svg";
import aiIcon from "./ai-icon.svg";
import pimTips from "./soundwave-ear-cat-concept.svg";
import pimVoices from "./pim-voices.svg";
import { artwork } from "../../art";

export const voiceArt = { animeGirl, aiIcon, pimTips, pimVoices, original: artwork.voiceOriginal };
