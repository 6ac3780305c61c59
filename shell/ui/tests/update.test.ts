// The update controller over scripted updater operations.
import { describe, expect, it, vi } from "vitest";
import { downloadPercent, UpdateController, type FoundUpdate, type ProgressMessage, type UpdateDeps } from "../src/update/updateController";
import { updateStatusText } from "../src/update/UpdateNotice";

const found: FoundUpdate = { rid: 7, version: "1.1.0" };

function deps(overrides: Partial<UpdateDeps> = {}): UpdateDeps {
  return {
    configured: vi.fn(async () => {}),
    check: vi.fn(async () => found),
    download: vi.fn(async () => {}),
    install: vi.fn(async () => {}),
    release: vi.fn(async () => {}),
    prepare: vi.fn(async () => {}),
    ...overrides,
  };
}

describe("download percentages", () => {
  it.each([
    [0, 0, undefined],
    [5, 0, undefined],
    [10, 100, 10],
    [995, 1000, 99],
    [1000, 1000, 99],
    [1, 3, 33],
  ])("%i of %i: %s", (received, total, expected) => {
    expect(downloadPercent(received, total)).toBe(expected);
  });

  it("ten equal chunks show 0 at the start, 10 to 90, then 99, never 100", async () => {
    const shown: (string | undefined)[] = [];
    const controller = new UpdateController(
      deps({
        download: async (_u, send: (m: ProgressMessage) => void) => {
          send({ event: "Started", data: { contentLength: 1000 } });
          for (let i = 0; i < 10; i++) send({ event: "Progress", data: { chunkLength: 100 } });
          send({ event: "Finished" });
        },
      }),
    );
    controller.subscribe(() => {
      const s = controller.state;
      if (s.phase === "downloading") shown.push(updateStatusText(s));
    });
    await controller.check();
    const percents = [...new Set(shown)];
    expect(percents).toEqual([
      "Downloading update…",
      ...[0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 99].map((p) => `Downloading update · ${p}%`),
    ]);
    expect(controller.state).toMatchObject({ phase: "ready", progress: 100, visible: true, version: "1.1.0" });
  });
});

describe("UpdateController", () => {
  it("a hidden check that finds nothing stays hidden; a shown one says up to date", async () => {
    const controller = new UpdateController(deps({ check: async () => null }));
    await controller.check();
    expect(controller.state).toMatchObject({ phase: "idle", visible: false, message: "You’re up to date." });
    await controller.check(true);
    expect(controller.state.visible).toBe(true);
  });

  it("a downloaded update is never downloaded again, a later check only shows it", async () => {
    const d = deps();
    const controller = new UpdateController(d);
    await controller.check();
    controller.dismiss();
    expect(controller.check()).toBeUndefined();
    expect(controller.state.visible).toBe(false);
    controller.check(true);
    expect(controller.state).toMatchObject({ phase: "ready", visible: true });
    expect(d.download).toHaveBeenCalledTimes(1);
  });

  it("a check asked while one runs joins it", async () => {
    const d = deps();
    const controller = new UpdateController(d);
    const first = controller.check();
    expect(controller.check(true)).toBe(first);
    await first;
    expect(d.check).toHaveBeenCalledTimes(1);
  });

  it("a failed install drops the package: Retry downloads again", async () => {
    const order: string[] = [];
    const d = deps({
      prepare: async () => void order.push("prepare"),
      install: async () => {
        order.push("install");
        throw new Error("swap failed");
      },
    });
    const controller = new UpdateController(d);
    await controller.check();
    await controller.install();
    expect(order).toEqual(["prepare", "install"]);
    expect(controller.state).toMatchObject({
      phase: "error",
      message: "Installation failed. Retry the update; if audio stopped, restart Quillmere.",
    });
    await controller.check(true);
    expect(d.download).toHaveBeenCalledTimes(2);
    expect(controller.state.phase).toBe("ready");
  });

  it.each([
    ["an error's message", new Error("Download timed out"), "Download timed out"],
    ["a plain text", "boom", "Unable to check for updates. Please try again."],
  ])("a failed check shows %s", async (_name, failure, message) => {
    const d = deps({ download: async () => Promise.reject(failure) });
    const controller = new UpdateController(d);
    await controller.check();
    expect(controller.state).toMatchObject({ phase: "error", visible: false, message });
    expect(d.release).toHaveBeenCalledWith(found);
  });
});
