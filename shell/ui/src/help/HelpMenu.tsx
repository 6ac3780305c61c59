// The title bar's "Help & More" menu, the About box and the feedback dialog.
import { useEffect, useRef, useState, type ComponentType, type KeyboardEvent } from "react";
import { isDesktopShell, openUrl } from "../client/bridge";
import { invokeCommand } from "../client/commands";
import { appVersion } from "../config";
import { failureMessage, logToShell } from "../engine/log";
import { BookOpen, Ellipsis, FolderOpen, Info, MessageSquare, RefreshCw, X } from "../icons";
import brandIcon from "../../../icons/quillmere-icon.png";
import { texts } from "../texts";
import { updateController } from "../update/updateController";
import { currentAudioSnapshot } from "../devices/audioSnapshot";
import { FeedbackDialog } from "./FeedbackDialog";

export const SITE_URL = "https://quillmere.app/";

interface Item {
  key: string;
  label: string;
  icon: ComponentType<{ size?: number | string }>;
  note?: string;
  disabled?: boolean;
  run: () => void;
}

export function AboutBox({ onClose }: { onClose: () => void }) {
  const inShell = isDesktopShell();
  return (
    <div className="modal-backdrop" onMouseDown={(event) => event.target === event.currentTarget && onClose()}>
      <div className="about-box modal-dialog" role="dialog" aria-modal="true" aria-labelledby="about-title">
        <button type="button" className="modal-close" aria-label={texts.aboutClose} onClick={onClose} autoFocus>
          <X size={16} />
        </button>
        <img src={brandIcon} width={64} height={64} alt="" />
        <h2 id="about-title">{texts.productName}</h2>
        <p className="about-version">{texts.aboutVersion + appVersion}</p>
        <p>{texts.aboutTagline}</p>
        <a
          href={SITE_URL}
          target="_blank"
          rel="noreferrer"
          onClick={(event) => {
            if (!inShell) return;
            event.preventDefault();
            openUrl(SITE_URL).catch(() => {});
          }}
        >
          {SITE_URL}
        </a>
      </div>
    </div>
  );
}

export function HelpMenu() {
  const inShell = isDesktopShell();
  const [open, setOpen] = useState(false);
  const [about, setAbout] = useState(false);
  const [feedback, setFeedback] = useState(false);
  const button = useRef<HTMLButtonElement | null>(null);
  const container = useRef<HTMLDivElement | null>(null);
  const itemRefs = useRef<(HTMLButtonElement | null)[]>([]);

  const items: Item[] = [
    { key: "help", label: texts.helpCenter, icon: BookOpen, note: texts.helpComingSoon, disabled: true, run: () => {} },
    { key: "feedback", label: texts.helpSendFeedback, icon: MessageSquare, run: () => setFeedback(true) },
    { key: "update", label: texts.helpCheckUpdates, icon: RefreshCw, run: () => void updateController.check(true) },
    ...(inShell
      ? [
          {
            key: "logs",
            label: texts.helpOpenLogs,
            icon: FolderOpen,
            run: () =>
              void invokeCommand("open_logs_folder").catch((failure: unknown) =>
                logToShell("warn", texts.helpOpenLogsFailed + failureMessage(failure)),
              ),
          },
        ]
      : []),
    {
      key: "about",
      label: texts.helpAbout,
      icon: Info,
      run: () => {
        button.current?.focus();
        setAbout(true);
      },
    },
  ];

  itemRefs.current.length = items.length;
  const focusItem = (index: number) => {
    const count = items.length;
    itemRefs.current[((index % count) + count) % count]?.focus();
  };
  const closeMenu = (refocus: boolean) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  };

  useEffect(() => {
    if (!open) return undefined;
    focusItem(0);
    const onPress = (event: PointerEvent) => {
      if (container.current && !container.current.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", onPress, true);
    return () => document.removeEventListener("pointerdown", onPress, true);
  }, [open]);

  const onMenuKey = (event: KeyboardEvent) => {
    const at = itemRefs.current.findIndex((el) => el === document.activeElement);
    const keys: Record<string, () => void> = {
      ArrowDown: () => focusItem(at + 1),
      ArrowUp: () => focusItem(at - 1),
      Home: () => focusItem(0),
      End: () => focusItem(items.length - 1),
      Escape: () => closeMenu(true),
    };
    const action = keys[event.key];
    if (!action) return;
    event.preventDefault();
    event.stopPropagation();
    action();
  };

  return (
    <div
      ref={container}
      className="help-menu"
      data-toolbar-interactive=""
      onBlur={(event) => {
        if (open && !event.currentTarget.contains(event.relatedTarget as Node | null)) setOpen(false);
      }}
    >
      <button
        ref={button}
        type="button"
        className={open ? "toolbar-icon-button active" : "toolbar-icon-button"}
        aria-label={texts.helpMenu}
        aria-haspopup="menu"
        aria-expanded={open}
        data-tooltip={open ? "" : texts.helpMenu}
        onClick={() => setOpen((o) => !o)}
        onKeyDown={(event) => {
          if (event.key === "ArrowDown" || event.key === "ArrowUp") {
            event.preventDefault();
            setOpen(true);
          }
        }}
      >
        <Ellipsis size={18} />
      </button>
      {open && (
        <div className="help-menu-list" role="menu" aria-label={texts.helpMenu} onKeyDown={onMenuKey}>
          {items.map((item, index) => (
            <div key={item.key}>
              {item.key === "about" && <div className="help-menu-separator" role="separator" />}
              <button
                ref={(el) => {
                  itemRefs.current[index] = el;
                }}
                type="button"
                role="menuitem"
                className="help-menu-item"
                aria-disabled={item.disabled ? "true" : undefined}
                onClick={() => {
                  if (item.disabled) return;
                  setOpen(false);
                  item.run();
                }}
              >
                <item.icon size={16} />
                <span className="help-menu-label">{item.label}</span>
                {item.note && <span className="help-menu-note">{item.note}</span>}
              </button>
            </div>
          ))}
        </div>
      )}
      {about && (
        <AboutBox
          onClose={() => {
            setAbout(false);
            button.current?.focus();
          }}
        />
      )}
      {feedback && (
        <FeedbackDialog
          audio={currentAudioSnapshot()}
          onClose={() => {
            setFeedback(false);
            button.current?.focus();
          }}
        />
      )}
    </div>
  );
}
