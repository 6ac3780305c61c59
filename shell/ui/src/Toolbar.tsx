// The window's own title bar: brand, search, account and window buttons.
import { hasCommandBridge, windowFacility } from "./client/bridge";
import { Minus, Search, Square, UserRound, X } from "./icons";
import brandIcon from "../../icons/quillmere-icon.png";
import { texts } from "./texts";

const windowAction = (action: () => Promise<unknown>) => () => {
  if (hasCommandBridge()) action().catch(() => {});
};

export function Toolbar({ onAccount, onSearch }: { onAccount: () => void; onSearch?: (text: string) => void }) {
  return (
    <header className="top-toolbar">
      <div className="toolbar-brand">
        <img src={brandIcon} width={36} height={36} alt="" />
        <span className="toolbar-brand-name">
          {texts.productNameFirst}
          <span className="toolbar-brand-accent">{texts.productNameSecond}</span>
        </span>
      </div>
      <label className="toolbar-search">
        <Search size={16} aria-hidden="true" />
        <span className="sr-only">{texts.searchPlaceholder}</span>
        <input type="search" placeholder={texts.searchPlaceholder} onChange={(event) => onSearch?.(event.target.value)} />
      </label>
      <div className="toolbar-actions">
        <button type="button" className="toolbar-icon-button" aria-label="Account" onClick={onAccount}>
          <UserRound size={18} />
        </button>
        <div className="window-controls">
          <button type="button" className="window-control" aria-label="Minimize" onClick={windowAction(windowFacility.minimize)}>
            <Minus size={16} />
          </button>
          <button type="button" className="window-control" aria-label="Maximize" onClick={windowAction(windowFacility.toggleMaximize)}>
            <Square size={14} />
          </button>
          <button type="button" className="window-control window-control-close" aria-label="Close" onClick={windowAction(windowFacility.close)}>
            <X size={16} />
          </button>
        </div>
      </div>
    </header>
  );
}
