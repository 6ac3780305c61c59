// The feedback dialog: category, description, up to three screenshots (file
// chooser or paste) and an optional e-mail address.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { Check, ImagePlus, X } from "../icons";
import { useAuth } from "../account/AuthProvider";
import { DevicePicker } from "../devices/DevicePicker";
import { failureMessage } from "../engine/log";
import { texts } from "../texts";
import { buildFeedbackReport, sendFeedback, type AudioSnapshot, type FeedbackCategory, type Screenshot } from "./feedbackReport";

export const MAX_SCREENSHOTS = 3;
export const MAX_SCREENSHOT_BYTES = 2_097_152;
export const DESCRIPTION_MIN = 10;
export const DESCRIPTION_MAX = 4000;
export const EMAIL_MAX = 254;
const IMAGE_TYPES = ["image/png", "image/jpeg", "image/webp"];

const CATEGORIES: { id: FeedbackCategory; name: string }[] = [
  { id: "problem", name: texts.feedbackProblem },
  { id: "suggestion", name: texts.feedbackSuggestion },
  { id: "other", name: texts.feedbackOther },
];

class UnreadableImage extends Error {}

function readAsDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === "string" ? resolve(reader.result) : reject(new UnreadableImage()));
    reader.onerror = () => reject(new UnreadableImage());
    reader.readAsDataURL(file);
  });
}

// The refusal text for files that cannot be added, or null.
export function screenshotRefusal(present: number, files: readonly { type: string; size: number }[]): string | null {
  if (present + files.length > MAX_SCREENSHOTS) return texts.feedbackTooManyScreenshots;
  if (files.some((f) => !IMAGE_TYPES.includes(f.type) || f.size <= 0 || f.size > MAX_SCREENSHOT_BYTES)) {
    return texts.feedbackBadScreenshot;
  }
  return null;
}

export function FeedbackDialog({ onClose, audio = null }: { onClose: () => void; audio?: AudioSnapshot | null }) {
  const { signedIn } = useAuth();
  const [category, setCategory] = useState<FeedbackCategory>("problem");
  const [description, setDescription] = useState("");
  const [email, setEmail] = useState("");
  const [screenshots, setScreenshots] = useState<Screenshot[]>([]);
  const [reading, setReading] = useState(false);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState("");
  const [reference, setReference] = useState("");
  const submissionId = useRef(crypto.randomUUID());
  const live = useRef(true);
  const fileInput = useRef<HTMLInputElement | null>(null);
  const state = useRef({ reading, sending, reference, count: screenshots.length });
  state.current = { reading, sending, reference, count: screenshots.length };

  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const edited = () => {
    submissionId.current = crypto.randomUUID();
    setError("");
  };

  const addFiles = async (files: File[]) => {
    if (files.length === 0 || state.current.sending || state.current.reading) return;
    const refusal = screenshotRefusal(state.current.count, files);
    if (refusal) {
      setError(refusal);
      return;
    }
    setReading(true);
    setError("");
    try {
      const urls = await Promise.all(files.map(readAsDataUrl));
      if (!live.current) return;
      submissionId.current = crypto.randomUUID();
      setError("");
      setScreenshots((list) => [
        ...list,
        ...files.map((file, i) => ({ id: crypto.randomUUID(), name: file.name || texts.feedbackScreenshotName, mime: file.type, dataUrl: urls[i] })),
      ]);
    } catch (failure) {
      if (live.current) setError(failure instanceof UnreadableImage ? texts.feedbackUnreadableImage : texts.feedbackReadFailed);
    } finally {
      if (live.current) setReading(false);
    }
  };

  // A paste anywhere on the page while the form is shown.
  useEffect(() => {
    const onPaste = (event: ClipboardEvent) => {
      if (state.current.reference) return;
      const data = event.clipboardData;
      if (!data) return;
      let files = Array.from(data.files).filter((f) => f.type.startsWith("image/"));
      if (files.length === 0) {
        files = Array.from(data.items)
          .filter((item) => item.kind === "file" && item.type.startsWith("image/"))
          .map((item) => item.getAsFile())
          .filter((f): f is File => f !== null);
      }
      if (files.length === 0) return;
      event.preventDefault();
      void addFiles(files);
    };
    document.addEventListener("paste", onPaste);
    return () => document.removeEventListener("paste", onPaste);
  }, []);

  const locked = sending || reading;
  const close = () => {
    if (!locked) onClose();
  };
  const closeRef = useRef(close);
  closeRef.current = close;

  // Escape closes the dialog, wherever the focus is (not while sending or reading).
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented) return;
      event.preventDefault();
      closeRef.current();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (locked) return;
    if (description.trim().length < DESCRIPTION_MIN) {
      setError(texts.feedbackTooShort);
      return;
    }
    setSending(true);
    setError("");
    try {
      const report = buildFeedbackReport({
        submissionId: submissionId.current,
        category,
        description,
        email,
        screenshots,
        signedIn,
        audio,
      });
      const { id } = await sendFeedback(report);
      if (live.current) setReference(id);
    } catch (failure) {
      if (!live.current) return;
      const text = failure === undefined || failure === null || failureMessage(failure) === "" ? texts.feedbackSendFailed : failureMessage(failure);
      setError(text);
    } finally {
      if (live.current) setSending(false);
    }
  };

  return (
    <div className="modal-backdrop">
      <div
        className="feedback-dialog modal-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="feedback-title"
      >
        <header className="feedback-header">
          <h2 id="feedback-title">{texts.feedbackTitle}</h2>
          <button type="button" className="modal-close" aria-label={texts.feedbackClose} disabled={locked} onClick={close}>
            <X size={16} />
          </button>
        </header>
        {reference ? (
          <div className="feedback-confirmation" role="status">
            <Check size={28} aria-hidden="true" />
            <h3>{texts.feedbackThanks}</h3>
            <p>{texts.feedbackSent}</p>
            <p className="feedback-reference">
              {texts.feedbackReference}
              {reference}
            </p>
            <button type="button" className="primary-button" onClick={onClose}>
              {texts.feedbackDone}
            </button>
          </div>
        ) : (
          <form className="feedback-form" onSubmit={(event) => void submit(event)}>
            <fieldset disabled={locked}>
              <div className="feedback-field">
                <span>{texts.feedbackType}</span>
                <DevicePicker
                  label={texts.feedbackTypeLabel}
                  selectedId={category}
                  entries={CATEGORIES}
                  onChange={(id) => {
                    setCategory(id as FeedbackCategory);
                    edited();
                  }}
                />
              </div>
              <label className="feedback-field">
                <span>{texts.feedbackDescription}</span>
                <textarea
                  className="input"
                  required
                  minLength={DESCRIPTION_MIN}
                  maxLength={DESCRIPTION_MAX}
                  rows={4}
                  placeholder={texts.feedbackDescriptionPlaceholder}
                  value={description}
                  autoFocus
                  onChange={(event) => {
                    setDescription(event.target.value);
                    edited();
                  }}
                />
              </label>
              <div className="feedback-field">
                <span>
                  {texts.feedbackScreenshots}{" "}
                  <span className="feedback-count">
                    {screenshots.length}/{MAX_SCREENSHOTS}
                  </span>
                </span>
                <div className="feedback-shots">
                  {screenshots.map((shot) => (
                    <figure key={shot.id} className="feedback-shot">
                      <img src={shot.dataUrl} alt={shot.name} />
                      <button
                        type="button"
                        className="feedback-shot-remove"
                        aria-label={texts.feedbackRemove + shot.name}
                        onClick={() => {
                          setScreenshots((list) => list.filter((s) => s.id !== shot.id));
                          edited();
                        }}
                      >
                        <X size={12} />
                      </button>
                    </figure>
                  ))}
                  {screenshots.length < MAX_SCREENSHOTS && (
                    <button type="button" className="feedback-add-shot" onClick={() => fileInput.current?.click()}>
                      <ImagePlus size={18} aria-hidden="true" />
                      {texts.feedbackAddImage}
                    </button>
                  )}
                  <input
                    ref={fileInput}
                    className="sr-only"
                    type="file"
                    multiple
                    accept={IMAGE_TYPES.join(",")}
                    aria-label={texts.feedbackChooseScreenshots}
                    tabIndex={-1}
                    onChange={(event) => {
                      const files = Array.from(event.target.files ?? []);
                      event.target.value = "";
                      void addFiles(files);
                    }}
                  />
                </div>
                <p className="feedback-hint">{texts.feedbackPasteHint}</p>
              </div>
              <label className="feedback-field">
                <span>
                  {texts.feedbackEmail}
                  <span className="feedback-optional">{texts.feedbackOptional}</span>
                </span>
                <input
                  className="input"
                  type="email"
                  maxLength={EMAIL_MAX}
                  placeholder={texts.feedbackEmailPlaceholder}
                  value={email}
                  onChange={(event) => {
                    setEmail(event.target.value);
                    edited();
                  }}
                />
              </label>
            </fieldset>
            {error && (
              <p className="feedback-error" role="alert">
                {error}
              </p>
            )}
            <button type="submit" className="primary-button feedback-submit" disabled={locked}>
              {locked && <span className="spinner" aria-hidden="true" />}
              {sending ? texts.feedbackSending : reading ? texts.feedbackReading : texts.feedbackSubmit}
            </button>
          </form>
        )}
      </div>
    </div>
  );
}
