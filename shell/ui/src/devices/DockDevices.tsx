// Placeholder until the dock's device controls land.
export function DockDeviceButton(props: { kind: "mic" | "headphones"; expanded: boolean; onToggle: (opener: HTMLButtonElement) => void }) {
  return (
    <button
      type="button"
      className="dock-device-button"
      aria-label={props.kind === "mic" ? "Microphone settings" : "Headphone settings"}
      aria-expanded={props.expanded}
      aria-controls={`dock-${props.kind}-panel`}
      onClick={(event) => props.onToggle(event.currentTarget)}
    >
      {props.kind === "mic" ? "Mic" : "Out"}
    </button>
  );
}

export function DockDevicePopoverBody(props: { kind: "mic" | "headphones"; onMoreSettings: () => void }) {
  return (
    <button type="button" className="secondary-button" data-kind={props.kind} onClick={props.onMoreSettings}>
      More audio settings
    </button>
  );
}
