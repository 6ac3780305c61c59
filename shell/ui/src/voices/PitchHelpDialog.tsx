// Short tips on pitch, with Pim.
import { X } from "../icons";
import { voiceTexts as texts } from "../texts";
import { voiceArt } from "./art";

export function PitchHelpDialog({ onClose }: { onClose: () => void }) {
  return (
    <div className="pitch-help-backdrop" onClick={(event) => event.target === event.currentTarget && onClose()}>
      <div className="pitch-help" role="dialog" aria-modal="true" aria-labelledby="pitch-help-title">
        <button type="button" className="pitch-help-close" aria-label={texts.closePitchHelp} onClick={onClose}>
          <X size={16} />
        </button>
        <figure className="pitch-help-art">
          <img src={voiceArt.pimTips} alt={texts.pimName} />
          <figcaption>{texts.pimTips}</figcaption>
        </figure>
        <h2 id="pitch-help-title">{texts.pitchTitle}</h2>
        {texts.pitchTips.map((tip) => (
          <p key={tip}>{tip}</p>
        ))}
        <button type="button" className="primary-button" onClick={onClose}>
          {texts.gotIt}
        </button>
      </div>
    </div>
  );
}
