import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AppEntry, AppsState, DesktopState, ReportPreview, ReportState, SimLocation } from "../api/types.ts";
import { deferred, installFakeChannel } from "../test/fakeChannel.ts";
import { keeperEntry } from "../test/records.ts";
import {
  appEntryLine,
  appsFootLine,
  InstalledProductsCard,
  previewRows,
  ReportingCard,
  reportFootLine,
  SimulatorFoldersCard,
  startMeta,
  StartingClosingCard,
} from "./SettingsView.tsx";

afterEach(() => {
  cleanup();
  delete window.__VELMORA__;
});

const settle = () => act(async () => {});
const NOW = 1_800_000_000_000;
const cardOf = (title: string) => screen.getByRole("region", { name: title });
const switchOf = (name: string) => screen.getByRole("switch", { name });

// ---- simulator folders ------------------------------------------------------------------------

const loc = (sim: string, label: string, folder: string | null, source: SimLocation["source"]): SimLocation => ({
  sim: sim as SimLocation["sim"],
  label,
  folder,
  source,
});

describe("simulator folders card", () => {
  it("shows each location by its source, and a rescan counts the folders found", async () => {
    const list = [
      loc("msfs2024", "MSFS 2024", "/games/2024/Community", "saved"),
      loc("msfs2020", "MSFS 2020", "/games/2020/Community", "detected"),
      loc("xp12", "X-Plane 12", null, "none"),
    ];
    const fake = installFakeChannel({ install_locations: () => list });
    render(<SimulatorFoldersCard />);
    expect(screen.getByText("Scanning for simulator folders…")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Scanning…" }).hasAttribute("disabled")).toBe(true);
    await settle();

    const rows = [...cardOf("Simulator folders").querySelectorAll(".srow")];
    expect(rows.map((r) => r.querySelector(".srow-title")?.textContent)).toEqual([
      "MSFS 2024 Chosen by you",
      "MSFS 2020 Detected",
      "X-Plane 12",
    ]);
    expect(rows.map((r) => r.querySelector(".srow-meta")?.textContent)).toEqual([
      "/games/2024/Community",
      "/games/2020/Community",
      "Not found on this PC. Choose its folder if it is installed.",
    ]);
    expect(rows.map((r) => [...r.querySelectorAll("button")].map((b) => b.textContent))).toEqual([
      ["Use detected", "Change"],
      ["Change"],
      ["Choose"],
    ]);
    expect(screen.getByText("Rescanning keeps folders you chose yourself.")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Rescan" }));
    await settle();
    expect(fake.count("install_locations")).toBe(2);
    expect(screen.getByText("Scan complete. 2 of 3 simulator folders available.")).toBeTruthy();
  });

  it("replaces the one row a row action answers, and locks every action while it runs", async () => {
    const answer = deferred<SimLocation>();
    const fake = installFakeChannel({
      install_locations: () => [
        loc("msfs2024", "MSFS 2024", "/mine", "saved"),
        loc("xp12", "X-Plane 12", null, "none"),
      ],
      clear_install_location: () => answer.promise,
    });
    render(<SimulatorFoldersCard />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Use detected" }));
    expect(fake.calls.at(-1)).toEqual({ cmd: "clear_install_location", args: { sim: "msfs2024" } });
    const card = cardOf("Simulator folders");
    expect(within(card).getAllByRole("button").every((b) => b.hasAttribute("disabled"))).toBe(true);

    await act(async () => answer.resolve(loc("msfs2024", "MSFS 2024", null, "none")));
    const first = card.querySelector(".srow")!;
    expect(first.querySelector(".srow-title")?.textContent).toBe("MSFS 2024");
    expect(first.querySelector(".srow-meta")?.textContent).toBe(
      "Not found on this PC. Choose its folder if it is installed.",
    );
    expect(within(first as HTMLElement).getByRole("button").textContent).toBe("Choose");
    expect(within(card).getAllByRole("button").some((b) => b.hasAttribute("disabled"))).toBe(false);
  });

  it.each([
    ["a refusal of the folder dialog", "pick", { kind: "invalid", message: "that folder is not X-Plane 12" }, "That folder is not X-Plane 12"],
    ["a failed load", "load", "the command channel broke", "The command channel broke"],
  ])("shows %s as the card's problem and keeps the list", async (_name, where, error, shown) => {
    installFakeChannel({
      install_locations: () => (where === "load" ? Promise.reject(error) : [loc("xp12", "X-Plane 12", "/xp", "detected")]),
      pick_install_location: () => Promise.reject(error),
    });
    render(<SimulatorFoldersCard />);
    await settle();
    if (where === "pick") {
      fireEvent.click(screen.getByRole("button", { name: "Change the X-Plane 12 folder" }));
      await settle();
      expect(cardOf("Simulator folders").querySelector(".srow-meta")?.textContent).toBe("/xp");
    } else {
      expect(cardOf("Simulator folders").querySelectorAll(".srow")).toHaveLength(0);
    }
    expect(cardOf("Simulator folders").querySelector(".problem")?.textContent).toBe(shown);
  });
});

// ---- companion app updates --------------------------------------------------------------------

describe("kept app rows", () => {
  const e = (over: Partial<AppEntry>) => keeperEntry({ name: "Halvex", installed: "1.2.0", latest: "1.3.0", ...over });
  it.each<[string, Partial<AppEntry>, string, string, string]>([
    ["installed", { status: "installed" }, "Installed", "ok", "Version 1.2.0 is installed."],
    ["not installed, latest known", { status: "not-installed", installed: null }, "Not installed", "plain", "Version 1.3.0 is available. Install it from your Library."],
    ["not installed, no latest", { status: "not-installed", installed: null, latest: null }, "Not installed", "plain", "Install it from your Library."],
    ["current", { status: "current" }, "Up to date", "ok", "Version 1.2.0 is installed, and the newest."],
    ["available", { status: "available" }, "Update ready", "warn", "Version 1.2.0 is installed; version 1.3.0 is available."],
    ["waiting", { status: "waiting" }, "Update waiting", "warn", "Version 1.3.0 installs once Halvex is closed."],
    ["updating", { status: "updating" }, "Installing", "plain", "Installing version 1.3.0."],
    ["updated", { status: "updated", installed: "1.3.0", at: NOW / 1000 - 7200 }, "Up to date", "ok", "Updated to version 1.3.0 2 hours ago."],
    ["failed with a message", { status: "failed", message: "setup exited with 5" }, "Did not install", "bad", "Setup exited with 5."],
    ["held with a message", { status: "held", message: "three attempts failed" }, "Did not install", "bad", "Three attempts failed."],
    ["failed without a message", { status: "failed" }, "Did not install", "bad", "The last update did not install; the Manager tries again later."],
    ["unknown with a message", { status: "unknown", message: "feed did not answer" }, "Not checked", "plain", "Feed did not answer."],
    ["unknown, installed", { status: "unknown" }, "Not checked", "plain", "Version 1.2.0 is installed. Could not check for updates; try again."],
    ["another word, nothing installed", { status: "checking", installed: null }, "Not checked", "plain", "Could not check for updates; try again."],
  ])("%s", (_name, over, chip, tone, meta) => {
    expect(appEntryLine(e(over), NOW)).toEqual({ chip, tone, meta });
  });

  it.each<[string, AppsState | null, string]>([
    ["no state yet", null, "Not checked yet this session."],
    ["never checked", { enabled: true, busy: false, checked_at: null, apps: [] }, "Not checked yet this session."],
    ["checked, nothing kept", { enabled: true, busy: false, checked_at: NOW / 1000 - 30, apps: [] }, "Nothing you own installs from the release feed yet."],
    ["checked, apps kept", { enabled: true, busy: false, checked_at: NOW / 1000 - 600, apps: [keeperEntry()] }, "Last checked 10 minutes ago."],
  ])("foot line: %s", (_name, apps, line) => {
    expect(appsFootLine(apps, NOW)).toBe(line);
  });
});

describe("installed products card", () => {
  const state = (over: Partial<AppsState> = {}): AppsState => ({
    enabled: true,
    busy: false,
    checked_at: null,
    apps: [],
    ...over,
  });

  it("is on before the keeper's state arrives, and hands every answer to the root", async () => {
    const next = state({ enabled: false, checked_at: 1 });
    const fake = installFakeChannel({ apps_set_auto: () => next, apps_check: () => next });
    const onApps = vi.fn();
    const { rerender } = render(<InstalledProductsCard apps={null} onApps={onApps} />);
    expect(switchOf("Keep installed products up to date").getAttribute("aria-checked")).toBe("true");
    fireEvent.click(switchOf("Keep installed products up to date"));
    await settle();
    expect(fake.calls.at(-1)).toEqual({ cmd: "apps_set_auto", args: { on: false } });
    expect(onApps).toHaveBeenLastCalledWith(next);

    rerender(<InstalledProductsCard apps={next} onApps={onApps} />);
    expect(switchOf("Keep installed products up to date").getAttribute("aria-checked")).toBe("false");
    fireEvent.click(screen.getByRole("button", { name: "Check now" }));
    await settle();
    expect(fake.calls.at(-1)).toEqual({ cmd: "apps_check", args: { install: true } });
    expect(onApps).toHaveBeenCalledTimes(2);
  });

  it("says Checking while the keeper works, yet lets the switch change", () => {
    installFakeChannel({});
    render(
      <InstalledProductsCard
        apps={state({ busy: true, apps: [keeperEntry({ name: "Halvex", status: "updating", latest: "2.0.0" })] })}
        onApps={vi.fn()}
      />,
    );
    expect(screen.getByRole("button", { name: "Checking" }).hasAttribute("disabled")).toBe(true);
    expect(switchOf("Keep installed products up to date").hasAttribute("disabled")).toBe(false);
    const meta = screen.getByText("Installing version 2.0.0.");
    expect(meta.className).toContain("pulse");
    expect(screen.getByText("Installing").className).toBe("chip");
  });

  it("keeps the switch where the backend last left it when the setter fails", async () => {
    installFakeChannel({ apps_set_auto: () => Promise.reject({ kind: "io", message: "settings file is read-only" }) });
    const onApps = vi.fn();
    render(<InstalledProductsCard apps={state()} onApps={onApps} />);
    fireEvent.click(switchOf("Keep installed products up to date"));
    await settle();
    expect(onApps).not.toHaveBeenCalled();
    expect(switchOf("Keep installed products up to date").getAttribute("aria-checked")).toBe("true");
    expect(cardOf("Installed products").querySelector(".problem")?.textContent).toBe("Settings file is read-only");
  });
});

// ---- starting and closing ---------------------------------------------------------------------

const desktop = (over: Partial<DesktopState> = {}): DesktopState => ({
  start_with_windows: false,
  startup_blocked: false,
  close_to_tray: false,
  desktop_shortcut: false,
  startup_allowed: true,
  shortcut_allowed: true,
  ...over,
});

describe("starting and closing card", () => {
  it.each<[string, DesktopState | null, string]>([
    ["no state", null, ""],
    ["blocked in Task Manager", desktop({ startup_blocked: true, close_to_tray: true }), "Turned off in Task Manager's Startup apps. Turning it on here turns it back on."],
    ["to the tray", desktop({ close_to_tray: true }), "Opens the Manager when you sign in, out of the way: in the system tray. It can then keep your installed products up to date without being opened by hand."],
    ["to the taskbar", desktop(), "Opens the Manager when you sign in, out of the way: minimized on the taskbar. It can then keep your installed products up to date without being opened by hand."],
  ])("start row's meta line: %s", (_name, s, line) => {
    expect(startMeta(s)).toBe(line);
  });

  it.each([
    ["Start with Windows", "desktop_set_startup", "start_with_windows"],
    ["Close to the system tray", "desktop_set_tray", "close_to_tray"],
    ["Desktop shortcut", "desktop_set_shortcut", "desktop_shortcut"],
  ] as const)("the %s switch sends the opposite value and shows the whole answer", async (label, cmd, field) => {
    const answer = deferred<DesktopState>();
    const fake = installFakeChannel({ desktop_state: () => desktop(), [cmd]: () => answer.promise });
    render(<StartingClosingCard />);
    const switches = () => within(cardOf("Starting and closing")).getAllByRole("switch");
    expect(switches().every((s) => s.hasAttribute("disabled") && s.getAttribute("aria-checked") === "false")).toBe(true);
    await settle();
    expect(switches().some((s) => s.hasAttribute("disabled"))).toBe(false);

    fireEvent.click(switchOf(label));
    expect(fake.calls.at(-1)).toEqual({ cmd, args: { on: true } });
    expect(switches().every((s) => s.hasAttribute("disabled"))).toBe(true);
    // The answer also turns the tray on: the start row's meta line follows it.
    await act(async () => answer.resolve(desktop({ [field]: true, close_to_tray: true })));
    expect(switchOf(label).getAttribute("aria-checked")).toBe("true");
    expect(switchOf(label).textContent).toBe("On");
    expect(screen.getByText(/out of the way: in the system tray\./)).toBeTruthy();
  });

  it("keeps the switches disabled after a failed load, and snaps a switch back after a failed setter", async () => {
    installFakeChannel({ desktop_state: () => Promise.reject({ kind: "io", message: "registry is locked" }) });
    render(<StartingClosingCard />);
    await settle();
    expect(cardOf("Starting and closing").querySelector(".problem")?.textContent).toBe("Registry is locked");
    expect(within(cardOf("Starting and closing")).getAllByRole("switch").every((s) => s.hasAttribute("disabled"))).toBe(true);
    cleanup();

    installFakeChannel({
      desktop_state: () => desktop({ close_to_tray: true }),
      desktop_set_tray: () => Promise.reject("channel closed"),
    });
    render(<StartingClosingCard />);
    await settle();
    fireEvent.click(switchOf("Close to the system tray"));
    await settle();
    expect(switchOf("Close to the system tray").getAttribute("aria-checked")).toBe("true");
    expect(cardOf("Starting and closing").querySelector(".problem")?.textContent).toBe("Channel closed");
  });
});

// ---- reporting --------------------------------------------------------------------------------

const preview = (over: Partial<ReportPreview> = {}): ReportPreview => ({
  version: "0.2.41",
  os: { name: "Windows 11", build: "26100" },
  arch: "x86_64",
  sims: ["msfs2024", "xp12"],
  products: [
    { slug: "ridge-pa28", version: "3.1.0", kind: "zip" },
    { slug: "halvex", version: "1.2.0", kind: "app" },
  ],
  settings: { auto_update: true, close_to_tray: false, start_with_windows: true },
  install_id: "9f2c41aa",
  ...over,
});

const report = (over: Partial<ReportState> = {}): ReportState => ({
  enabled: true,
  allowed: true,
  last_sent_at: null,
  last_event: null,
  last_error: null,
  preview: preview(),
  ...over,
});

describe("reporting card", () => {
  it("writes the preview's values", () => {
    expect(previewRows(preview()).map((r) => [r.title, r.value])).toEqual([
      ["Manager version", "0.2.41"],
      ["Operating system", "Windows 11 (26100)"],
      ["Simulators found", "MSFS 2024, X-Plane 12"],
      ["Installed through the Manager", "ridge-pa28 3.1.0, halvex 1.2.0"],
      ["Settings", "Keep products up to date on, close to the tray off, start at login on"],
      ["Install id", "9f2c41aa"],
    ]);
    expect(
      previewRows(preview({ os: { name: "Windows 10", build: "" }, sims: [], products: [], install_id: "" })).map(
        (r) => r.value,
      ),
    ).toEqual([
      "0.2.41",
      "Windows 10",
      "None",
      "Nothing yet",
      "Keep products up to date on, close to the tray off, start at login on",
      "Made on the first report",
    ]);
  });

  it.each<[string, ReportState | null, string | null]>([
    ["no state", null, null],
    ["off, with an old error", report({ enabled: false, last_error: "timeout" }), null],
    ["an error", report({ last_error: "the shop answered 503", last_sent_at: 1 }), "The last report did not go: the shop answered 503. The next one tries again."],
    ["sent", report({ last_sent_at: NOW / 1000 - 3600 }), "Last sent an hour ago."],
    ["not sent yet", report(), "Not sent yet this session."],
  ])("foot line: %s", (_name, s, line) => {
    expect(reportFootLine(s, NOW)).toBe(line);
  });

  it("turns reporting off and opens the preview", async () => {
    const fake = installFakeChannel({
      report_state: () => report(),
      report_set_enabled: (a) => report({ enabled: a.on as boolean }),
    });
    render(<ReportingCard />);
    expect(switchOf("Send usage reports").getAttribute("aria-checked")).toBe("true");
    expect(switchOf("Send usage reports").hasAttribute("disabled")).toBe(true);
    expect(screen.getByRole("button", { name: "Show" }).hasAttribute("disabled")).toBe(true);
    await settle();
    expect(screen.getByText("Not sent yet this session.")).toBeTruthy();

    const show = screen.getByRole("button", { name: "Show" });
    expect(show.getAttribute("aria-controls")).toBe("report-values");
    expect(show.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(show);
    expect(show.getAttribute("aria-expanded")).toBe("true");
    expect(show.textContent).toBe("Hide");
    const list = document.getElementById("report-values")!;
    expect(list.hidden).toBe(false);
    expect(within(list).getByText("9f2c41aa").className).toContain("hash");

    fireEvent.click(switchOf("Send usage reports"));
    await settle();
    expect(fake.calls.at(-1)).toEqual({ cmd: "report_set_enabled", args: { on: false } });
    expect(switchOf("Send usage reports").getAttribute("aria-checked")).toBe("false");
    expect(screen.getByText("Nothing is sent, and this PC is not in Velmora’s counts of installed Managers.")).toBeTruthy();
    expect(screen.queryByText("Not sent yet this session.")).toBeNull();

    fireEvent.click(show);
    expect(list.hidden).toBe(true);
  });

  it("shows a failed load and keeps the switch disabled", async () => {
    installFakeChannel({ report_state: () => Promise.reject({ kind: "io", message: "report file unreadable" }) });
    render(<ReportingCard />);
    await settle();
    expect(switchOf("Send usage reports").hasAttribute("disabled")).toBe(true);
    expect(cardOf("Reporting").querySelector(".problem")?.textContent).toBe("Report file unreadable");
  });
});
