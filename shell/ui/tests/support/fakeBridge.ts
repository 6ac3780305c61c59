// A scripted stand-in for window.quillmereBridge, shared by the jsdom units
// (called directly) and the browser tests (an init script: the function is
// sent as text, so it uses nothing from outside its body).
//
// A command's script is a list of steps used in order, the last one again
// and again: { value } answers, { error } fails with that sentence (a text,
// as the shell's failures arrive), { delayMs } answers later on the page's
// clock, { hold: "name" } waits until release("name", step). Every call is
// logged with its arguments and the page's time. Events and channel
// messages are delivered on demand, or streamed on the page's clock.
export interface FakeStep {
  value?: unknown;
  error?: string;
  delayMs?: number;
  hold?: string;
}
export type FakeScript = Record<string, FakeStep | FakeStep[]>;

export interface FakeBridgeConfig {
  commands?: FakeScript;
  facilities?: FakeScript;
}

export interface FakeCall {
  kind: "invoke" | "facility";
  name: string;
  args: Record<string, unknown>;
  at: number;
}

export interface FakeBridgeControl {
  calls: FakeCall[];
  script(name: string, steps: FakeStep | FakeStep[]): void;
  release(hold: string, step: FakeStep): void;
  emit(event: string, payload?: unknown): void;
  send(channel: number, message: unknown): void;
  stream(channel: number, messages: unknown[], everyMs: number): void;
}

export function installFakeBridge(config: FakeBridgeConfig = {}): void {
  const w = window as unknown as Record<string, unknown>;
  const ok = { endpoint: "127.0.0.1:45145", code: 0, codeText: "0" };
  const defaults: Record<string, FakeStep> = {
    start_engine: { value: { endpoint: "127.0.0.1:45145", engineExe: "QuillmereEngine", pid: 4242, ready: true } },
    reset_engine: { value: { endpoint: "127.0.0.1:45145", engineExe: "QuillmereEngine", pid: 4243, ready: true } },
    start_event_stream: { value: null },
    log: { value: null },
    log_telemetry: { value: null },
    get_micphones: { value: { endpoint: "127.0.0.1:45145", code: 0, rawBytes: 0, devices: [{ id: "11", name: "Desk Microphone" }] } },
    get_speakers: { value: { endpoint: "127.0.0.1:45145", code: 0, rawBytes: 0, devices: [{ id: "22", name: "Headphones" }] } },
  };
  const scripts: Record<string, FakeStep[]> = {};
  const facilities: Record<string, FakeStep[]> = {};
  const asList = (steps: FakeStep | FakeStep[]) => (Array.isArray(steps) ? steps.slice() : [steps]);
  for (const [name, steps] of Object.entries(config.commands ?? {})) scripts[name] = asList(steps);
  for (const [name, steps] of Object.entries(config.facilities ?? {})) facilities[name] = asList(steps);
  const held: Record<string, ((step: FakeStep) => void)[]> = {};
  const calls: FakeCall[] = [];
  const listeners = new Map<string, Set<(event: { event: string; payload: unknown }) => void>>();
  const channels = new Map<number, { onmessage: (message: unknown) => void }>();
  let nextChannel = 1;

  const next = (table: Record<string, FakeStep[]>, name: string, fallback: FakeStep): FakeStep => {
    const list = table[name];
    if (!list || list.length === 0) return fallback;
    return list.length > 1 ? list.shift()! : list[0];
  };
  const settle = (step: FakeStep): Promise<unknown> =>
    new Promise((resolve, reject) => {
      const finish = (s: FakeStep) => {
        if (s.error !== undefined) reject(s.error);
        else resolve(s.value === undefined ? null : JSON.parse(JSON.stringify(s.value)));
      };
      if (step.hold) (held[step.hold] ??= []).push(finish);
      else if (step.delayMs) setTimeout(() => finish(step), step.delayMs);
      else finish(step);
    });
  const plain = (args: unknown) => JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;

  const bridge = {
    invoke(command: string, args?: Record<string, unknown>) {
      calls.push({ kind: "invoke", name: command, args: plain(args), at: Date.now() });
      return settle(next(scripts, command, defaults[command] ?? { value: ok }));
    },
    facility(op: string, args?: Record<string, unknown>) {
      calls.push({ kind: "facility", name: op, args: plain(args), at: Date.now() });
      return settle(next(facilities, op, { value: null }));
    },
    listen(event: string, callback: (event: { event: string; payload: unknown }) => void) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(callback);
      return Promise.resolve(() => listeners.get(event)?.delete(callback));
    },
    channel(onmessage?: (message: unknown) => void) {
      const id = nextChannel++;
      const channel = { id, onmessage: onmessage ?? (() => {}), toJSON: () => `qm-channel:${id}` };
      channels.set(id, channel);
      return channel;
    },
    assetUrl: (path: string) => `quillmere-asset://localhost${path.split("/").map(encodeURIComponent).join("/")}`,
    isDesktopShell: true,
  };
  const control: FakeBridgeControl = {
    calls,
    script(name, steps) {
      scripts[name] = asList(steps);
    },
    release(hold, step) {
      const waiting = held[hold] ?? [];
      delete held[hold];
      for (const finish of waiting) finish(step);
    },
    emit(event, payload) {
      for (const callback of Array.from(listeners.get(event) ?? [])) callback({ event, payload });
    },
    send(channel, message) {
      channels.get(channel)?.onmessage(message);
    },
    stream(channel, messages, everyMs) {
      let index = 0;
      setInterval(() => channels.get(channel)?.onmessage(messages[index++ % messages.length]), everyMs);
    },
  };
  w.quillmereBridge = bridge;
  w.__fakeBridge = control;
}
