import { fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { InstallProgress, InstalledProduct, LibraryItem } from "../api/types.ts";
import { advance, useShopTestClock } from "../test/clock.ts";
import { deferred, installFakeChannel } from "../test/fakeChannel.ts";
import { download, installedRecord, libraryItem, planOf, progressOf } from "../test/records.ts";
import { productLookCache } from "./DownloadRow.tsx";
import { LibraryRow } from "./LibraryRow.tsx";

useShopTestClock(Date.UTC(2026, 9, 20));
beforeEach(() => {
  productLookCache.clear();
});

const xp = { sim: "xp12", label: "X-Plane 12", folder: "/games/X-Plane 12", what: null, supported: true };
const msfs = { sim: "msfs2024", label: "MSFS 2024", folder: null, what: null, supported: true };
const p3d = { sim: "p3d", label: "Prepar3D", folder: null, what: null, supported: false };

function row(
  over: {
    item?: LibraryItem;
    installed?: InstalledProduct | null;
    installedKnown?: boolean;
    progress?: InstallProgress | null;
    onInstalledChange?: () => void;
    onSettings?: () => void;
  } = {},
) {
  return (
    <LibraryRow
      item={over.item ?? libraryItem()}
      installed={over.installed ?? null}
      installedKnown={over.installedKnown ?? true}
      progress={over.progress ?? null}
      keeper={null}
      auto
      onInstalledChange={over.onInstalledChange ?? vi.fn()}
      onOpenListing={vi.fn()}
      onSettings={over.onSettings ?? vi.fn()}
    />
  );
}

const said = () => Array.from(document.querySelectorAll(".row-said")).map((p) => p.textContent);

describe("installing", () => {
  it("installs at once for the one ready simulator, showing Working until the install answers", async () => {
    const install = deferred();
    const fake = installFakeChannel({ install_plan: () => planOf({ options: [xp] }), install_product: () => install.promise });
    const onInstalledChange = vi.fn();
    render(row({ onInstalledChange }));
    expect(document.querySelector(".row-meta")?.textContent).toMatch(/^Ridgeline WorksX-Plane 12Purchased /);
    fireEvent.click(screen.getByRole("button", { name: "Install (1.5 MB)" }));
    await advance();
    expect(fake.calls.map((c) => c.cmd)).toEqual(["install_plan", "install_product"]);
    expect(fake.calls[1]?.args).toEqual({ slug: "ridge-pa28", sim: "xp12" });
    expect(screen.getByRole("button", { name: "Working" })).toHaveProperty("disabled", true);
    expect(document.querySelector(".choices")).toBeNull();

    install.resolve(installedRecord());
    await advance();
    expect(onInstalledChange).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: "Install (1.5 MB)" })).toHaveProperty("disabled", false);
  });

  it("runs a setup program at once, without a simulator", async () => {
    const fake = installFakeChannel({
      install_plan: () => planOf({ kind: "installer", options: [] }),
      install_product: () => installedRecord({ kind: "installer" }),
    });
    render(row({ item: libraryItem({ download: download({ kind: "installer" }) }) }));
    expect(screen.getByText("Downloads from the shop and runs its setup program.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Install (1.5 MB)" }));
    await advance();
    expect(fake.calls[1]).toEqual({ cmd: "install_product", args: { slug: "ridge-pa28", sim: null } });
  });

  it("asks which simulator when the plan leaves a choice, and installs for the one picked", async () => {
    const fake = installFakeChannel({
      install_plan: () => planOf({ options: [msfs, xp, p3d] }),
      install_product: () => new Promise(() => {}),
    });
    const onSettings = vi.fn();
    render(row({ onSettings }));
    fireEvent.click(screen.getByRole("button", { name: "Install (1.5 MB)" }));
    await advance();
    const choices = document.querySelector(".choices") as HTMLElement;
    expect(within(choices).getByText("Which simulator is this install for?")).toBeTruthy();
    const labels = Array.from(choices.querySelectorAll(".choice .btn")).map((b) => [
      b.textContent,
      (b as HTMLButtonElement).disabled,
    ]);
    expect(labels).toEqual([
      ["Install for MSFS 2024", true],
      ["Install for X-Plane 12", false],
      ["Install for Prepar3D", true],
    ]);
    expect(within(choices).getByText("/games/X-Plane 12")).toBeTruthy();
    expect(within(choices).getByText("The Manager cannot install for Prepar3D yet; download it from the shop.")).toBeTruthy();
    fireEvent.click(within(choices).getByRole("button", { name: "Choose one in Settings" }));
    expect(onSettings).toHaveBeenCalledTimes(1);

    fireEvent.click(within(choices).getByRole("button", { name: "Not now" }));
    expect(document.querySelector(".choices")).toBeNull();
    expect(fake.count("install_product")).toBe(0);

    fireEvent.click(screen.getByRole("button", { name: "Install (1.5 MB)" }));
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "Install for X-Plane 12" }));
    await advance();
    expect(document.querySelector(".choices")).toBeNull();
    expect(fake.calls.at(-1)).toEqual({ cmd: "install_product", args: { slug: "ridge-pa28", sim: "xp12" } });
  });

  it("shows a failed plan as text and starts nothing", async () => {
    const fake = installFakeChannel({
      install_plan: () => Promise.reject({ kind: "invalid", message: "that product is not in your library" }),
    });
    render(row());
    fireEvent.click(screen.getByRole("button", { name: "Install (1.5 MB)" }));
    await advance();
    expect(said()).toEqual(["That product is not in your library"]);
    expect(document.querySelector(".note")).toBeNull();
    expect(fake.count("install_product")).toBe(0);
  });

  it("cancels a download without any message, and shows the next failure as text", async () => {
    let install = deferred();
    const fake = installFakeChannel({
      install_plan: () => planOf({ options: [xp] }),
      install_product: () => install.promise,
      install_cancel: () => Promise.reject("Command install_cancel not found"),
    });
    const { rerender } = render(row());
    fireEvent.click(screen.getByRole("button", { name: "Install (1.5 MB)" }));
    await advance();

    rerender(row({ progress: progressOf("downloading", { received: 786_432, total: 1_572_864 }) }));
    expect(document.querySelector(".row-side")).toBeNull();
    expect(screen.getByText("768 KB of 1.5 MB")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(fake.calls.at(-1)).toEqual({ cmd: "install_cancel", args: { slug: "ridge-pa28" } });

    install.reject({ kind: "cancelled", message: "cancelled" });
    rerender(row({ progress: progressOf("cancelled") }));
    await advance();
    expect(said()).toEqual([]);
    expect(screen.queryByRole("progressbar")).toBeNull();
    expect(screen.getByRole("button", { name: "Install (1.5 MB)" })).toBeTruthy();

    // Setup programs run without Cancel.
    rerender(row({ progress: progressOf("running", { message: "setup.exe" }) }));
    expect(screen.getByText("Running setup.exe")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull();

    install = deferred();
    rerender(row({ progress: progressOf("failed", { message: "the download's checksum does not match" }) }));
    expect(said()).toEqual(["The download's checksum does not match"]);
    fireEvent.click(screen.getByRole("button", { name: "Install (1.5 MB)" }));
    await advance();
    install.reject({ kind: "io", message: "the download's checksum does not match" });
    await advance();
    expect(said()).toEqual(["The download's checksum does not match"]);
  });
});

describe("removing", () => {
  it("asks first, shows the removal running, then says what it did", async () => {
    const removal = deferred();
    const fake = installFakeChannel({ uninstall_product: () => removal.promise, open_installed: () => null });
    const onInstalledChange = vi.fn();
    render(row({ installed: installedRecord(), onInstalledChange }));
    expect(document.querySelector(".row-path")?.textContent).toBe("Installed in /games/X-Plane 12/Aircraft");
    expect(document.querySelector(".row-path-folder")?.textContent).toBe("/games/X-Plane 12/Aircraft");
    fireEvent.click(screen.getByRole("button", { name: "Open folder" }));
    expect(fake.calls.at(-1)).toEqual({ cmd: "open_installed", args: { slug: "ridge-pa28" } });

    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    const dialog = screen.getByRole("dialog", { name: "Remove Ridge PA-28?" });
    expect(within(dialog).getByText("Only what the Manager placed in the simulator folder is deleted.")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Keep it" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(fake.count("uninstall_product")).toBe(0);

    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    fireEvent.click(screen.getByRole("button", { name: "Remove Ridge PA-28" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(fake.calls.at(-1)).toEqual({ cmd: "uninstall_product", args: { slug: "ridge-pa28" } });
    expect(screen.getByText("Removing Ridge PA-28")).toBeTruthy();
    expect(document.querySelector(".row-side")).toBeNull();

    removal.resolve({ kind: "zip", removed: true, opened_windows: false, note: null });
    await advance();
    expect(said()).toEqual(["Ridge PA-28 was removed from the simulator folder."]);
    expect(onInstalledChange).toHaveBeenCalledTimes(1);
  });

  it("says why the installed folder could not be opened, but nothing when that was cancelled", async () => {
    let answer: unknown = { kind: "cancelled", message: "cancelled" };
    const fake = installFakeChannel({ open_installed: () => Promise.reject(answer) });
    render(row({ installed: installedRecord() }));
    fireEvent.click(screen.getByRole("button", { name: "Open folder" }));
    await advance();
    expect(fake.count("open_installed")).toBe(1);
    expect(said()).toEqual([]);

    answer = { kind: "io", message: "Ridge PA-28 was not installed by the Manager" };
    fireEvent.click(screen.getByRole("button", { name: "Open folder" }));
    await advance();
    expect(said()).toEqual(["Ridge PA-28 was not installed by the Manager"]);
  });

  it("offers Apps and features for a product whose uninstaller it does not know, and reports the backend's refusal", async () => {
    installFakeChannel({ uninstall_product: () => Promise.reject("Command uninstall_product not found") });
    const record = installedRecord({ kind: "installer", target: null, placed: [], uninstall: [], path: "installed by its setup program" });
    render(row({ item: libraryItem({ download: download({ kind: "installer" }) }), installed: record }));
    expect(screen.getByRole("button", { name: "Install again" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    fireEvent.click(screen.getByRole("button", { name: "Open Apps and features" }));
    await advance();
    expect(said()).toEqual(["Command uninstall_product not found"]);
  });
});

describe("the product's program", () => {
  const appItem = libraryItem({ download: download({ kind: "installer", app: "RidgeTool" }) });
  const record = installedRecord({ kind: "installer", target: null, placed: [], uninstall: ["HKCU\\X"], path: "installed by its setup program" });
  const exe = "C:\\Games\\Ridge\\RidgeTool.exe";

  it("treats a look that fails (also an unknown command) as not running and not openable", async () => {
    const fake = installFakeChannel();
    render(row({ item: appItem, installed: record }));
    expect(screen.getByRole("status", { name: "Checking this PC for Ridge PA-28" })).toBeTruthy();
    await advance();
    await advance(800);
    expect(fake.calls).toEqual([{ cmd: "product_look", args: { slug: "ridge-pa28" } }]);
    expect(said()).toEqual([]);
    expect(screen.getByRole("button", { name: "Install again" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Open" })).toBeNull();
  });

  it("opens a program it can see, locks the row while it runs, and starts a rebuilt row from the last look", async () => {
    let look = { slug: "ridge-pa28", app: "RidgeTool", running: false, exe };
    const fake = installFakeChannel({
      product_look: () => look,
      product_launch: () => {
        look = { ...look, running: true };
        return null;
      },
    });
    const first = render(row({ item: appItem, installed: record }));
    await advance();
    await advance(800);
    expect(document.querySelector(".row-path")?.textContent).toBe("Installed in C:\\Games\\Ridge");
    fireEvent.click(screen.getByRole("button", { name: "Open" }));
    await advance();
    expect(fake.count("product_launch")).toBe(1);
    expect(fake.count("product_look")).toBe(2);
    const open = screen.getByRole("button", { name: "Open" });
    expect(open).toHaveProperty("disabled", true);
    expect(open.getAttribute("title")).toBe("Close Ridge PA-28 first");
    expect(screen.getByRole("button", { name: "Remove" })).toHaveProperty("disabled", true);
    expect(screen.getByText("Ridge PA-28 is open")).toBeTruthy();
    first.unmount();

    render(row({ item: appItem, installed: record }));
    expect(screen.getByText("Ridge PA-28 is open")).toBeTruthy();
    await advance();
    expect(fake.count("product_look")).toBe(3);
    window.dispatchEvent(new Event("focus"));
    await advance();
    expect(fake.count("product_look")).toBe(4);
  });

  it("never looks for a product without an app", async () => {
    const fake = installFakeChannel();
    render(row({ installed: installedRecord() }));
    window.dispatchEvent(new Event("focus"));
    await advance(1000);
    expect(fake.calls).toEqual([]);
  });
});

describe("short form", () => {
  it("points to the shop for an item without a download, and calls nothing else", async () => {
    const fake = installFakeChannel({ open_in_browser: () => null });
    render(row({ item: libraryItem({ download: null }), installedKnown: false }));
    expect(screen.getByText("Not installed")).toBeTruthy();
    expect(screen.getByText("No compatible download is available for this operating system.")).toBeTruthy();
    expect(document.querySelector(".swap")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Open on shop.test" }));
    await advance(1000);
    expect(fake.calls).toEqual([{ cmd: "open_in_browser", args: { path: "/account/library" } }]);
  });
});

// A keyboard user presses a control that the action then replaces; the focus must land on what took
// its place, never on the page body (from where the next Tab starts at the top of the window).
describe("keeping the focus", () => {
  const focused = () => document.activeElement;
  const press = async (button: HTMLElement) => {
    button.focus();
    fireEvent.click(button);
    await advance();
  };
  const msfsReady = { ...msfs, folder: "/games/MSFS/Community" };

  it("hands it from Install to Cancel, from Cancel back to Install, and from Not now to Install", async () => {
    let install = deferred();
    installFakeChannel({
      install_plan: () => planOf({ options: [msfsReady, xp] }),
      install_product: () => install.promise,
      install_cancel: () => null,
    });
    const { rerender } = render(row());
    const installButton = () => screen.getByRole("button", { name: "Install (1.5 MB)" });

    // The question follows the Install that opened it, and leaves the focus there.
    await press(installButton());
    const question = screen.getByRole("group", { name: "Which simulator is this install for?" });
    expect(focused()).toBe(installButton());
    expect(installButton().compareDocumentPosition(question) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    await press(within(question).getByRole("button", { name: "Not now" }));
    expect(focused()).toBe(installButton());

    await press(installButton());
    await press(screen.getByRole("button", { name: "Install for X-Plane 12" }));
    // "Working" holds no focus; the progress's Cancel takes it as soon as it shows.
    rerender(row({ progress: progressOf("downloading", { received: 10, total: 100 }) }));
    expect(focused()).toBe(screen.getByRole("button", { name: "Cancel" }));

    await press(screen.getByRole("button", { name: "Cancel" }));
    install.reject({ kind: "cancelled", message: "cancelled" });
    rerender(row({ progress: progressOf("cancelled") }));
    await advance();
    expect(focused()).toBe(installButton());

    // A stage without Cancel waits; the finished install hands the focus to Open folder.
    install = deferred();
    await press(installButton());
    await press(screen.getByRole("button", { name: "Install for X-Plane 12" }));
    rerender(row({ progress: progressOf("verifying") }));
    rerender(row({ progress: progressOf("unpacking", { received: 1, total: 4 }) }));
    expect(focused()).toBe(screen.getByRole("button", { name: "Cancel" }));
    install.resolve(installedRecord());
    rerender(row({ progress: progressOf("done"), installed: installedRecord() }));
    await advance();
    expect(focused()).toBe(screen.getByRole("button", { name: "Open folder" }));
  });

  it("leaves the focus where the user moved it while an install runs", async () => {
    installFakeChannel({ install_plan: () => planOf({ options: [xp] }), install_product: () => deferred().promise });
    const outside = document.createElement("button");
    document.body.append(outside);
    try {
      const { rerender } = render(row());
      await press(screen.getByRole("button", { name: "Install (1.5 MB)" }));
      outside.focus();
      rerender(row({ progress: progressOf("downloading", { received: 10, total: 100 }) }));
      expect(focused()).toBe(outside);
    } finally {
      outside.remove();
    }
  });

  it("gives it to the row during and after a removal, and reads the removal out politely", async () => {
    const removal = deferred();
    installFakeChannel({ uninstall_product: () => removal.promise });
    render(row({ installed: installedRecord() }));
    const article = screen.getByRole("article", { name: "Ridge PA-28" });
    await press(screen.getByRole("button", { name: "Remove" }));
    await press(screen.getByRole("button", { name: "Remove Ridge PA-28" }));
    expect(focused()).toBe(article);

    const live = screen.getByText("Removing Ridge PA-28").closest("[aria-live]");
    expect(live?.getAttribute("aria-live")).toBe("polite");
    removal.resolve({ kind: "zip", removed: true, opened_windows: false, note: null });
    await advance();
    // The same region, kept in the page, now holds the sentence: the change is heard.
    expect(live?.isConnected).toBe(true);
    expect(live?.textContent).toContain("Ridge PA-28 was removed from the simulator folder.");
    expect(focused()).toBe(article);
  });

  it("names the progress bar by its label and tells the byte count as its value", () => {
    render(row({ progress: progressOf("downloading", { received: 786_432, total: 1_572_864 }) }));
    const bar = screen.getByRole("progressbar", { name: "Downloading" });
    expect(bar.getAttribute("aria-valuenow")).toBe("50");
    expect(bar.getAttribute("aria-valuetext")).toBe("768 KB of 1.5 MB");
  });
});
