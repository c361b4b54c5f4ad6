import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AppEntry, AppsState, InstallProgress, UpdateState } from "../api/types.ts";
import { deferred, installFakeChannel } from "../test/fakeChannel.ts";
import { keeperEntry, progressOf, updateState } from "../test/records.ts";
import { appToast, managerToast, TOAST_LEAVE_MS, ToastStack } from "./ToastStack.tsx";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__VELMORA__;
});

const NOW = 1_800_000_000_000;
const NOW_S = NOW / 1000;
const MiB = 1024 * 1024;
const app = (over: Partial<AppEntry>) =>
  keeperEntry({ slug: "halvex", name: "Halvex", installed: "1.2.0", latest: "1.3.0", at: NOW_S - 10, ...over });
const prog = (stage: InstallProgress["stage"], over: Partial<InstallProgress> = {}) =>
  progressOf(stage, { slug: "halvex", ...over });

const state = (apps: AppEntry[]): AppsState => ({ enabled: true, busy: false, checked_at: NOW_S, apps });

describe("app notifications", () => {
  it.each<[string, Partial<AppEntry>, InstallProgress | null, Partial<ReturnType<typeof appToast>> | null]>([
    ["updated just now", { status: "updated", installed: "1.3.0" }, null, { key: "app:halvex:1.3.0", stage: "updated", tone: "ok", glyph: "check", title: "Halvex updated", line: "Updated to version 1.3.0 a moment ago.", pct: 100 }],
    ["updated a day and a second ago", { status: "updated", at: NOW_S - 86_401 }, null, null],
    ["waiting", { status: "waiting" }, null, { key: "app:halvex:1.3.0", stage: "waiting", tone: "warn", glyph: "pause", title: "Halvex update waiting", line: "Version 1.3.0 installs once Halvex is closed.", pct: 100 }],
    ["failed with a message", { status: "failed", message: "setup exited with 5", at: NOW_S - 60 }, null, { stage: `failed:${NOW_S - 60}`, tone: "bad", glyph: "cross", title: "Halvex did not update", line: "Setup exited with 5." }],
    ["held without a message", { status: "held" }, null, { stage: "held", tone: "bad", line: "The last update did not install; the Manager tries again later." }],
    ["failed long ago", { status: "failed", at: NOW_S - 90_000 }, null, null],
    ["waiting long ago still shows", { status: "waiting", at: 0 }, null, { stage: "waiting" }],
    ["current", { status: "current" }, null, null],
    ["updating, no progress", { status: "updating" }, null, { stage: "updating", tone: "progress", glyph: null, title: "Updating Halvex", line: "Installing version 1.3.0.", pct: null }],
    ["downloading, total 0", { status: "updating" }, prog("downloading", { received: 10, total: 0 }), { line: "Downloading.", pct: null }],
    ["downloading half", { status: "updating" }, prog("downloading", { received: 3 * MiB, total: 6 * MiB }), { line: "Downloading, 3.0 MB of 6.0 MB.", pct: 50 }],
    ["downloading past the total", { status: "updating" }, prog("downloading", { received: 9, total: 6 }), { pct: 100 }],
    ["verifying", { status: "updating" }, prog("verifying", { received: 3, total: 6 }), { line: "Checking the download against what was published.", pct: null }],
    ["unpacking files", { status: "updating" }, prog("unpacking", { received: 3, total: 12 }), { line: "Unpacking, 3 of 12 files.", pct: 25 }],
    ["unpacking, count unknown", { status: "updating" }, prog("unpacking"), { line: "Unpacking.", pct: null }],
    ["running the setup", { status: "updating" }, prog("running"), { line: "Running the Halvex setup." }],
    ["progress done", { status: "updating" }, prog("done", { received: 6, total: 6 }), { line: "Installing version 1.3.0.", pct: null }],
    ["progress failed", { status: "updating" }, prog("failed"), { line: "Installing version 1.3.0." }],
    ["latest unknown", { status: "waiting", latest: null }, null, { key: "app:halvex:?" }],
  ])("%s", (_name, over, progress, expected) => {
    const toast = appToast(app(over), progress, NOW);
    if (expected === null) expect(toast).toBeNull();
    else expect(toast).toMatchObject(expected);
  });
});

describe("manager notification", () => {
  const upd = (over: Partial<UpdateState>) => updateState({ status: "available", version: "0.2.42", ...over });
  it.each<[string, UpdateState | null, boolean]>([
    ["no state", null, false],
    ["available", upd({}), true],
    ["available without a version", upd({ version: null }), false],
    ["downloading", upd({ status: "downloading" }), false],
  ])("%s", (_name, u, shown) => {
    const toast = managerToast(u);
    expect(toast !== null).toBe(shown);
    if (toast) {
      expect(toast).toMatchObject({ key: "self:0.2.42", stage: "available", tone: "warn", glyph: "arrow", title: "Manager 0.2.42 is ready", pct: 100 });
      expect(toast.action?.label).toBe("Install and restart");
    }
  });

  it("keeps the toast after a failed install, shows why, and lets the user try again", async () => {
    const answer = deferred<null>();
    const fake = installFakeChannel({ update_install: () => answer.promise });
    render(<ToastStack apps={null} installs={{}} update={upd({})} />);
    const button = screen.getByRole("button", { name: "Install and restart" });
    fireEvent.click(button);
    expect(fake.count("update_install")).toBe(1);
    expect(button.hasAttribute("disabled")).toBe(true);
    await act(async () => answer.reject({ kind: "busy", message: "another update operation is running" }));
    expect(screen.getByText("Another update operation is running.").className).toContain("problem");
    expect(button.hasAttribute("disabled")).toBe(false);
  });

  it("stays dismissed for its version and shows again for another", () => {
    vi.useFakeTimers({ now: NOW });
    installFakeChannel({});
    const { rerender } = render(<ToastStack apps={null} installs={{}} update={upd({})} />);
    const toast = screen.getByRole("status");
    fireEvent.click(screen.getByRole("button", { name: "Close: Manager 0.2.42 is ready" }));
    expect(toast.className).toContain("is-leaving");
    act(() => vi.advanceTimersByTime(TOAST_LEAVE_MS - 1));
    expect(screen.getByRole("status")).toBe(toast);
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole("region", { name: "Notifications" })).toBeNull();
    rerender(<ToastStack apps={null} installs={{}} update={upd({ seq: 2 })} />);
    expect(screen.queryByRole("status")).toBeNull();
    rerender(<ToastStack apps={null} installs={{}} update={upd({ version: "0.2.43", seq: 3 })} />);
    expect(screen.getByText("Manager 0.2.43 is ready")).toBeTruthy();
  });
});

describe("the stack", () => {

  it("returns a dismissed app toast once its stage changes", () => {
    vi.useFakeTimers({ now: NOW });
    installFakeChannel({});
    const { rerender } = render(<ToastStack apps={state([app({ status: "waiting" })])} installs={{}} update={null} />);
    const close = () => {
      fireEvent.click(screen.getByRole("button", { name: /^Close: / }));
      act(() => vi.advanceTimersByTime(TOAST_LEAVE_MS));
    };
    close();
    expect(screen.queryByRole("status")).toBeNull();

    rerender(<ToastStack apps={state([app({ status: "updating" })])} installs={{ halvex: prog("downloading", { received: 1, total: 2 }) }} update={null} />);
    expect(screen.getByText("Updating Halvex")).toBeTruthy();
    expect(screen.getByText("50%")).toBeTruthy();
    expect(screen.getByRole("progressbar", { name: "Updating Halvex" }).getAttribute("aria-valuenow")).toBe("50");

    rerender(<ToastStack apps={state([app({ status: "failed", at: NOW_S - 100 })])} installs={{}} update={null} />);
    close();
    expect(screen.queryByRole("status")).toBeNull();
    rerender(<ToastStack apps={state([app({ status: "failed", at: NOW_S - 5 })])} installs={{}} update={null} />);
    expect(screen.getByText("Halvex did not update")).toBeTruthy();
  });

  it("measures its height when what the toasts say changes, and not on every render", () => {
    vi.useFakeTimers({ now: NOW });
    installFakeChannel({});
    const reads = vi.spyOn(Element.prototype, "scrollHeight", "get");
    try {
      const waiting = state([app({ status: "waiting" })]);
      const updating = state([app({ status: "updating" })]);
      const { rerender } = render(<ToastStack apps={waiting} installs={{}} update={null} />);
      expect(reads).toHaveBeenCalledTimes(1);
      // The same toasts again, with new records behind them: nothing to measure.
      rerender(<ToastStack apps={state([app({ status: "waiting" })])} installs={{ other: prog("downloading") }} update={null} />);
      rerender(<ToastStack apps={waiting} installs={{}} update={updateState({ status: "idle", seq: 7 })} />);
      expect(reads).toHaveBeenCalledTimes(1);
      rerender(<ToastStack apps={updating} installs={{}} update={null} />);
      expect(reads).toHaveBeenCalledTimes(2);
      rerender(<ToastStack apps={updating} installs={{ halvex: prog("downloading", { received: 1, total: 0 }) }} update={null} />);
      expect(reads).toHaveBeenCalledTimes(3);
      rerender(<ToastStack apps={updating} installs={{ halvex: prog("downloading", { received: 2, total: 0 }) }} update={null} />);
      expect(reads).toHaveBeenCalledTimes(3);
    } finally {
      reads.mockRestore();
    }
  });

  it("shows the apps in the keeper's order, then the manager, and nothing when there is nothing", () => {
    vi.useFakeTimers({ now: NOW });
    installFakeChannel({});
    const apps = state([
      app({ slug: "b", name: "Beta", status: "waiting" }),
      app({ slug: "c", name: "Gamma", status: "current" }),
      app({ slug: "a", name: "Alpha", status: "updated" }),
    ]);
    const update = updateState({ status: "available", version: "0.2.42" });
    const { rerender, container } = render(<ToastStack apps={apps} installs={{}} update={update} />);
    expect([...container.querySelectorAll(".toast-title")].map((t) => t.textContent)).toEqual([
      "Beta update waiting",
      "Alpha updated",
      "Manager 0.2.42 is ready",
    ]);
    rerender(<ToastStack apps={state([])} installs={{}} update={null} />);
    expect(container.innerHTML).toBe("");
  });
});

describe("the focus when a toast closes", () => {
  const three = state([
    app({ slug: "a", name: "Alpha", status: "waiting" }),
    app({ slug: "b", name: "Beta", status: "waiting" }),
    app({ slug: "c", name: "Gamma", status: "waiting" }),
  ]);

  // The closed toast, and where the focus is once it has gone: the next toast's close button, the
  // one before it for the last toast, the main view for the only one.
  it.each<[string, AppsState, string, string]>([
    ["the first of three", three, "Alpha", "Close: Beta update waiting"],
    ["the middle one", three, "Beta", "Close: Gamma update waiting"],
    ["the last of three", three, "Gamma", "Close: Beta update waiting"],
    ["the only one", state([app({ slug: "a", name: "Alpha", status: "waiting" })]), "Alpha", "main view"],
  ])("closing %s", (_name, apps, closed, expected) => {
    vi.useFakeTimers({ now: NOW });
    installFakeChannel({});
    render(
      <div className="body">
        <main className="view" />
        <ToastStack apps={apps} installs={{}} update={null} />
      </div>,
    );
    const close = screen.getByRole("button", { name: `Close: ${closed} update waiting` });
    close.focus();
    fireEvent.click(close);
    act(() => vi.advanceTimersByTime(TOAST_LEAVE_MS));
    expect(close.isConnected).toBe(false);
    const active = document.activeElement as HTMLElement;
    expect(active.matches("main.view") ? "main view" : active.getAttribute("aria-label")).toBe(expected);
  });

  it("stays where the user put it while the toast left", () => {
    vi.useFakeTimers({ now: NOW });
    installFakeChannel({});
    render(
      <div>
        <button type="button">Elsewhere</button>
        <ToastStack apps={three} installs={{}} update={null} />
      </div>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Close: Alpha update waiting" }));
    const elsewhere = screen.getByRole("button", { name: "Elsewhere" });
    elsewhere.focus();
    act(() => vi.advanceTimersByTime(TOAST_LEAVE_MS));
    expect(document.activeElement).toBe(elsewhere);
  });
});
