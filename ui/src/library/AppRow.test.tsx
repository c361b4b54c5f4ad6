import { fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { AppEntry, AppStatus, InstallProgress } from "../api/types.ts";
import { advance, useShopTestClock } from "../test/clock.ts";
import { deferred, installFakeChannel } from "../test/fakeChannel.ts";
import { appItem, appStatusOf, keeperEntry, progressOf } from "../test/records.ts";
import { appStatusCache } from "./AppRow.tsx";
import { LibraryRow } from "./LibraryRow.tsx";

const NOW = Date.UTC(2026, 9, 20);
useShopTestClock(NOW);
beforeEach(() => {
  appStatusCache.clear();
});

const DIR = "C:\\Users\\Mara\\AppData\\Local\\Halvex";
const installed = { installed: { version: "1.2.0", dir: DIR } };

function row(
  over: {
    progress?: InstallProgress | null;
    keeper?: AppEntry | null;
    onInstalledChange?: () => void;
    onSettings?: () => void;
  } = {},
) {
  return (
    <LibraryRow
      item={appItem()}
      installed={null}
      installedKnown
      progress={over.progress ?? null}
      keeper={over.keeper ?? null}
      auto
      onInstalledChange={over.onInstalledChange ?? vi.fn()}
      onOpenListing={vi.fn()}
      onSettings={over.onSettings ?? vi.fn()}
    />
  );
}

// The backend's app status: the quick and the full answers from the same current status.
function statusChannel(initial: Partial<AppStatus>, more: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  let current = appStatusOf(initial);
  const fake = installFakeChannel({ app_status: () => current, ...more });
  return {
    fake,
    set(over: Partial<AppStatus>) {
      current = appStatusOf(over);
    },
    statusCalls: () => fake.calls.filter((c) => c.cmd === "app_status").map((c) => c.args.askFeed),
  };
}

// Lets the answers in and the row cross from its skeleton (each phase's timer is set once the
// previous step has been drawn).
const settle = async () => {
  await advance();
  await advance(500);
  await advance(400);
};

const said = () => Array.from(document.querySelectorAll(".row-said")).map((p) => p.textContent);
const chips = () => Array.from(document.querySelectorAll(".row-status .chip")).map((s) => s.textContent);
const pathText = () => document.querySelector(".row-path")?.textContent;

describe("reading the status", () => {
  it("asks quickly and fully at mount; a quick answer that comes late never replaces the full one", async () => {
    const quick = deferred<AppStatus>();
    const full = deferred<AppStatus>();
    installFakeChannel({ app_status: (a) => (a.askFeed ? full.promise : quick.promise) });
    render(row());
    expect(screen.getByRole("status", { name: "Checking this PC for Halvex" })).toBeTruthy();

    full.resolve(appStatusOf({ ...installed, latest: "1.3.0", update_available: true }));
    await settle();
    expect(chips()).toEqual(["Installed 1.2.0", "Version 1.3.0 is out"]);
    quick.resolve(appStatusOf({ latest: null }));
    await advance();
    expect(chips()).toEqual(["Installed 1.2.0", "Version 1.3.0 is out"]);
  });

  it("shows the quick answer until the full one replaces it, and keeps it for a row built again", async () => {
    const full = deferred<AppStatus>();
    installFakeChannel({ app_status: (a) => (a.askFeed ? full.promise : appStatusOf({ ...installed, latest: null, checked: false })) });
    const { unmount } = render(row());
    await settle();
    expect(chips()).toEqual(["Installed 1.2.0"]);
    full.resolve(appStatusOf({ ...installed, latest: "1.3.0", update_available: true }));
    await advance();
    expect(chips()).toEqual(["Installed 1.2.0", "Version 1.3.0 is out"]);
    unmount();

    // Built again after navigation: the last status at once, without a skeleton.
    installFakeChannel({ app_status: () => new Promise(() => {}) });
    render(row());
    expect(document.querySelector(".swap-out")).toBeNull();
    expect(chips()).toEqual(["Installed 1.2.0", "Version 1.3.0 is out"]);
  });

  it("shows a failed full request until the next answer, and drops the failure of an older request", async () => {
    const answers: ReturnType<typeof deferred<AppStatus>>[] = [];
    installFakeChannel({
      app_status: (a) => {
        if (!a.askFeed) return Promise.reject({ kind: "io", message: "quick look failed" });
        const d = deferred<AppStatus>();
        answers.push(d);
        return d.promise;
      },
    });
    render(row());
    answers[0]!.reject({ kind: "invalid", message: "that product is not in your library" });
    await settle();
    // The failure ends the skeleton and shows; no status means no chips and no buttons.
    expect(document.querySelector(".swap-out")).toBeNull();
    expect(said()).toEqual(["That product is not in your library"]);
    expect(document.querySelectorAll(".row-side button")).toHaveLength(0);

    // Two requests overlap: the older one fails after the newer one answered.
    window.dispatchEvent(new Event("focus"));
    window.dispatchEvent(new Event("focus"));
    answers[2]!.resolve(appStatusOf());
    await advance();
    answers[1]!.reject({ kind: "io", message: "older failure" });
    await advance();
    expect(said()).toEqual([]);
    expect(chips()).toEqual(["Not installed"]);
  });

  it("reads again on every new install stage and every change of the keeper's word", async () => {
    const s = statusChannel({});
    const { rerender } = render(row());
    await settle();
    expect(s.statusCalls()).toEqual([false, true]);

    rerender(row({ progress: progressOf("downloading", { slug: "halvex", received: 1, total: 4 }) }));
    await advance();
    rerender(row({ progress: progressOf("downloading", { slug: "halvex", received: 2, total: 4 }) }));
    await advance();
    expect(s.statusCalls()).toHaveLength(3); // a new byte count is not a new stage

    const done = progressOf("done", { slug: "halvex" });
    rerender(row({ progress: done }));
    await advance();
    expect(s.statusCalls()).toHaveLength(4);

    const keeper = keeperEntry({ slug: "halvex", status: "updating", at: NOW / 1000 - 5 });
    rerender(row({ progress: done, keeper }));
    await advance();
    rerender(row({ progress: done, keeper: { ...keeper, status: "updated" } }));
    await advance();
    rerender(row({ progress: done, keeper: { ...keeper, status: "updated", at: NOW / 1000 - 1 } }));
    await advance();
    expect(s.statusCalls()).toHaveLength(7);
    expect(s.statusCalls().slice(2).every((askFeed) => askFeed === true)).toBe(true);
  });
});

describe("installing", () => {
  it("installs into a folder chosen in the row, then forgets the choice", async () => {
    const install = deferred();
    const s = statusChannel({}, {
      pick_app_install_location: () => "D:\\Apps\\Halvex",
      install_product_at_location: () => install.promise,
    });
    const onInstalledChange = vi.fn();
    render(row({ onInstalledChange }));
    await settle();
    expect(pathText()).toBe(`Install in ${DIR} Change`);
    expect(screen.getByText("Downloads and installs through Velmora Manager.")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Change" }));
    await advance();
    expect(pathText()).toBe("Install in D:\\Apps\\Halvex Change");

    fireEvent.click(screen.getByRole("button", { name: "Install (1.2 MB)" }));
    await advance();
    expect(s.fake.calls.at(-1)).toEqual({ cmd: "install_product_at_location", args: { slug: "halvex" } });
    expect(screen.getByRole("button", { name: "Working" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Change" })).toHaveProperty("disabled", true);

    s.set({ ...installed, installed: { version: "1.2.0", dir: "D:\\Apps\\Halvex" } });
    install.resolve(null);
    await advance();
    expect(onInstalledChange).toHaveBeenCalledTimes(1);
    expect(s.statusCalls().at(-1)).toBe(true);
    expect(chips()).toEqual(["Installed 1.2.0"]);
    expect(pathText()).toBe("Installed in D:\\Apps\\Halvex Move installation");
    expect(screen.getByRole("button", { name: "Open" })).toBeTruthy();
  });

  it("uses the folder the backend remembers, and changes nothing when the dialog is closed without a choice", async () => {
    const s = statusChannel(
      { install_target: "D:\\Apps\\Halvex", location_chosen: true },
      { pick_app_install_location: () => null, install_product_at_location: () => new Promise(() => {}) },
    );
    render(row());
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Change" }));
    await advance();
    expect(pathText()).toBe("Install in D:\\Apps\\Halvex Change");
    expect(said()).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Install (1.2 MB)" }));
    await advance();
    expect(s.fake.count("install_product_at_location")).toBe(1);
    expect(s.fake.count("install_product")).toBe(0);
  });

  it("shows a refused folder and a failed install as text, and nothing for a cancelled one", async () => {
    const installFailures = [
      { kind: "cancelled", message: "the install was cancelled" },
      { kind: "shop", message: "the release feed's address is not allowed" },
    ];
    statusChannel({}, {
      pick_app_install_location: () => Promise.reject({ kind: "io", message: "choose an existing folder on a connected drive" }),
      install_product: () => Promise.reject(installFailures.shift()),
    });
    render(row());
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Change" }));
    await advance();
    expect(said()).toEqual(["Choose an existing folder on a connected drive"]);
    expect(pathText()).toBe(`Install in ${DIR} Change`);

    fireEvent.click(screen.getByRole("button", { name: "Install (1.2 MB)" }));
    await advance();
    expect(said()).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Install (1.2 MB)" }));
    await advance();
    expect(said()).toEqual(["The release feed's address is not allowed"]);
  });

  it("shows live progress with Cancel only while downloading, and hides the side column", async () => {
    const s = statusChannel({}, { install_cancel: () => Promise.reject({ kind: "invalid", message: "nothing to cancel" }) });
    const { rerender } = render(row());
    await settle();
    rerender(row({ progress: progressOf("downloading", { slug: "halvex", received: 629_146, total: 1_258_292 }) }));
    expect(document.querySelector(".row-side")).toBeNull();
    expect(screen.getByText("614 KB of 1.2 MB")).toBeTruthy();
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("50");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await advance();
    expect(s.fake.calls.at(-1)).toEqual({ cmd: "install_cancel", args: { slug: "halvex" } });
    expect(said()).toEqual([]);

    rerender(row({ progress: progressOf("running", { slug: "halvex" }) }));
    expect(screen.getByText("Running the Halvex setup")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull();

    rerender(row({ progress: progressOf("failed", { slug: "halvex", message: "the setup program ended with code 2" }) }));
    await advance();
    expect(document.querySelector(".progress")).toBeNull();
    expect(said()).toEqual(["The setup program ended with code 2"]);
    expect(screen.getByRole("button", { name: "Install (1.2 MB)" })).toBeTruthy();
  });

  it("updates where the app is, even with a folder remembered", async () => {
    const s = statusChannel(
      { ...installed, latest: "1.3.0", update_available: true, location_chosen: true },
      { install_product: () => new Promise(() => {}) },
    );
    render(row());
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Update to 1.3.0 (1.2 MB)" }));
    await advance();
    expect(s.fake.calls.at(-1)).toEqual({ cmd: "install_product", args: { slug: "halvex", sim: null } });
    expect(screen.getByRole("button", { name: "Working" })).toHaveProperty("disabled", true);
  });
});

describe("an installed app", () => {
  it("opens the app and reads the status again 1.5 s later, showing it open and locking its files", async () => {
    const s = statusChannel(installed, { app_launch: () => null });
    render(row());
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Open" }));
    await advance();
    expect(s.fake.calls.at(-1)).toEqual({ cmd: "app_launch", args: { slug: "halvex" } });
    const before = s.statusCalls().length;
    s.set({ ...installed, running: true });
    await advance(1_499);
    expect(s.statusCalls()).toHaveLength(before);
    await advance(1);
    expect(s.statusCalls()).toHaveLength(before + 1);
    expect(chips()).toEqual(["Installed 1.2.0", "Halvex is open"]);
    for (const name of ["Open", "Install again", "Remove", "Move installation"]) {
      const button = screen.getByRole("button", { name });
      expect([name, button.hasAttribute("disabled"), button.getAttribute("title")]).toEqual([name, true, "Close Halvex first"]);
    }
  });

  it("shows a failed launch as text", async () => {
    statusChannel(installed, {
      app_launch: () => Promise.reject({ kind: "io", message: "Halvex is recorded as installed, but C:\\x\\Halvex.exe is missing; install it again" }),
    });
    render(row());
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Open" }));
    await advance();
    expect(said()).toEqual(["Halvex is recorded as installed, but C:\\x\\Halvex.exe is missing; install it again"]);
  });

  it("asks before moving to a chosen folder; dismissing forgets the folder, confirming installs there", async () => {
    const s = statusChannel(installed, {
      pick_app_install_location: () => "D:\\Apps\\Halvex",
      install_product_at_location: () => new Promise(() => {}),
    });
    render(row());
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Move installation" }));
    await advance();
    const dialog = screen.getByRole("dialog", { name: "Move Halvex?" });
    expect(within(dialog).getByText(`From: ${DIR}`)).toBeTruthy();
    expect(within(dialog).getByText("To: D:\\Apps\\Halvex")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    await advance();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(s.fake.count("install_product_at_location")).toBe(0);

    fireEvent.click(screen.getByRole("button", { name: "Move installation" }));
    await advance();
    fireEvent.click(within(screen.getByRole("dialog", { name: "Move Halvex?" })).getByRole("button", { name: "Move installation" }));
    await advance();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(s.fake.calls.at(-1)).toEqual({ cmd: "install_product_at_location", args: { slug: "halvex" } });
  });

  it("removes after the confirmation, showing the removal and then what it did", async () => {
    const removal = deferred();
    const s = statusChannel(installed, { uninstall_product: () => removal.promise });
    const onInstalledChange = vi.fn();
    render(row({ onInstalledChange }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    const dialog = screen.getByRole("dialog", { name: "Remove Halvex?" });
    expect(within(dialog).queryByText("Removing this edition leaves your other simulator apps and purchases in place.")).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "Remove Halvex" }));
    await advance();
    expect(screen.getByText("Removing Halvex")).toBeTruthy();
    expect(document.querySelector(".row-side")).toBeNull();

    s.set({});
    removal.resolve({ removed: true, kind: "app", opened_windows: false, note: null });
    await advance();
    expect(onInstalledChange).toHaveBeenCalledTimes(1);
    expect(said()).toEqual(["Halvex was removed from this PC."]);
    expect(chips()).toEqual(["Not installed"]);
  });

  it("shows auto-updates off with a way into Settings", async () => {
    statusChannel({ ...installed, auto: false });
    const onSettings = vi.fn();
    render(row({ onSettings }));
    await settle();
    expect(document.querySelector(".row-note")?.textContent).toBe("Auto-updates off. Manage in Settings");
    fireEvent.click(screen.getByRole("button", { name: "Manage in Settings" }));
    expect(onSettings).toHaveBeenCalledTimes(1);
  });
});
