// The voice changer's on/off state (on at start, not stored) and its
// sender: at most one send runs, and the last state always goes out last.
import { hasCommandBridge } from "../client/bridge";
import { shellCommands } from "../client/commands";

export class VoicePowerSwitch {
  private on = true;
  private running = false;
  private again = false;

  constructor(private readonly onChange: (enabled: boolean) => void) {}

  isPowerOn(): boolean {
    return this.on;
  }

  set(enabled: boolean): void {
    this.on = enabled;
    this.onChange(enabled);
  }

  turnPowerOn(): void {
    this.set(true);
  }

  // Sends the current state; a call during a send marks one more round.
  async send(): Promise<void> {
    if (this.running) {
      this.again = true;
      return;
    }
    this.running = true;
    try {
      do {
        this.again = false;
        if (hasCommandBridge()) await shellCommands.setEnableVoiceChange(this.on).catch(() => {});
      } while (this.again);
    } finally {
      this.running = false;
    }
  }
}
