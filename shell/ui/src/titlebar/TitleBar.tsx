// The window's own title bar: brand, search, account, help and the window
// buttons; a press on the bar drags the window, a double click maximizes it.
import { useEffect, useState, type MouseEvent as ReactMouseEvent } from "react";
import { isDesktopShell, windowFacility } from "../client/bridge";
import { AccountButton } from "../account/AccountButton";
import { HelpMenu } from "../help/HelpMenu";
import { Copy, Minus, Search, Square, X } from "../icons";
import brandIcon from "../../../icons/quillmere-icon.png";
import { texts } from "../texts";

const INTERACTIVE = "button, input, label, [data-toolbar-interactive]";

const windowAction = (action: () => Promise<unknown>) => () => {
  action().catch((failure: unknown) => console.error(failure));
};

// The window's maximized state: asked at first and after every resize; an
// answer after the bar ended is dropped.
function useMaximized(inShell: boolean): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    if (!inShell) return undefined;
    let live = true;
    const ask = () =>
      windowFacility.isMaximized().then(
        (answer) => live && setMaximized(answer === true),
        () => {},
      );
    ask();
    windowFacility.onResized(() => void ask()).catch(() => {});
    return () => {
      live = false;
    };
  }, [inShell]);
  return maximized;
}

export interface TitleBarProps {
  searchQuery: string;
  onSearchChange: (text: string) => void;
  accountActive: boolean;
  onOpenAccount: () => void;
}

export function TitleBar({ searchQuery, onSearchChange, accountActive, onOpenAccount }: TitleBarProps) {
  const inShell = isDesktopShell();
  const maximized = useMaximized(inShell);

  const onMouseDown = (event: ReactMouseEvent<HTMLElement>) => {
    if (event.button !== 0 || !inShell) return;
    if (event.target instanceof Element && event.target.closest(INTERACTIVE)) return;
    event.preventDefault();
    if (event.detail === 2) windowAction(windowFacility.toggleMaximize)();
    else windowAction(windowFacility.startDragging)();
  };

  const maximizeLabel = maximized ? texts.windowRestore : texts.windowMaximize;
  return (
    <header className="top-toolbar" onMouseDown={onMouseDown}>
      <div className="toolbar-brand">
        <img src={brandIcon} width={36} height={36} alt="" />
        <span className="toolbar-brand-name">
          {texts.productNameFirst}
          <span className="toolbar-brand-accent">{texts.productNameSecond}</span>
        </span>
      </div>
      <label className="toolbar-search">
        <Search size={16} aria-hidden="true" />
        <input
          type="search"
          aria-label={texts.searchPlaceholder}
          placeholder={texts.searchInputPlaceholder}
          value={searchQuery}
          onChange={(event) => onSearchChange(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Escape") onSearchChange("");
          }}
        />
      </label>
      <div className="toolbar-actions" role="group" aria-label={texts.toolbarActionsLabel}>
        <AccountButton active={accountActive} onOpenAccount={onOpenAccount} />
        <HelpMenu />
        <div className="window-controls" role="group" aria-label={texts.windowControlsLabel}>
          <button
            type="button"
            className="window-control"
            aria-label={texts.windowMinimize}
            data-tooltip={texts.windowMinimize}
            disabled={!inShell}
            onClick={windowAction(windowFacility.minimize)}
          >
            <Minus size={16} />
          </button>
          <button
            type="button"
            className="window-control"
            aria-label={maximizeLabel}
            data-tooltip={maximizeLabel}
            disabled={!inShell}
            onClick={windowAction(windowFacility.toggleMaximize)}
          >
            {maximized ? <Copy size={13} /> : <Square size={14} />}
          </button>
          <button
            type="button"
            className="window-control window-control-close"
            aria-label={texts.windowClose}
            data-tooltip={texts.windowClose}
            disabled={!inShell}
            onClick={windowAction(windowFacility.close)}
          >
            <X size={16} />
          </button>
        </div>
      </div>
    </header>
  );
}
