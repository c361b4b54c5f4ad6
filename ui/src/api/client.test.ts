import { afterEach, describe, expect, it } from "vitest";
import {
  api,
  appWindow,
  capitalizeFirst,
  errorText,
  invoke,
  isCommandError,
  NO_CHANNEL,
  onAppsState,
  onInstallProgress,
  onUpdateState,
} from "./index.ts";
import type { Api } from "./index.ts";

// A stand-in for the channel the window shell installs: records every call and answers with
// `answer`; keeps listeners so a test can emit events.
function installFakeChannel(answer: (cmd: string, args: object) => Promise<unknown> = async () => null) {
  const calls: { cmd: string; args: object }[] = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  window.__VELMORA__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args });
      return answer(cmd, args);
    },
    listen(event, cb) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(cb);
      return () => set.delete(cb);
    },
  };
  const emit = (event: string, payload: unknown) => {
    for (const cb of listeners.get(event) ?? []) cb(payload);
  };
  return { calls, emit, listeners };
}

afterEach(() => {
  delete window.__VELMORA__;
});

describe("api", () => {
  it("calls each command by its name with lowerCamelCase keys, absent values as null", async () => {
    const { calls } = installFakeChannel();
    const cases: [keyof Api, unknown[], string, object][] = [
      ["appInfo", [], "app_info", {}],
      ["setupDone", [], "setup_done", {}],
      ["catalog", [], "catalog", {}],
      ["search", ["a320"], "search", { q: "a320" }],
      ["listing", ["p-1"], "listing", { slug: "p-1" }],
      ["session", [], "session_state", {}],
      ["sessionRefresh", [], "session_refresh", {}],
      ["signInStart", [], "sign_in_start", { intent: null, via: null, email: null }],
      [
        "signInStart",
        ["migration", "join", "a@b.test"],
        "sign_in_start",
        { intent: "migration", via: "join", email: "a@b.test" },
      ],
      ["signInPoll", [], "sign_in_poll", {}],
      ["signInCancel", [], "sign_in_cancel", {}],
      ["signOut", [], "sign_out", {}],
      ["migrationAccount", ["a@b.test"], "migration_account", { email: "a@b.test", code: null }],
      [
        "migrationAccount",
        ["a@b.test", "123456"],
        "migration_account",
        { email: "a@b.test", code: "123456" },
      ],
      ["library", [], "library", {}],
      ["installed", [], "installed_products", {}],
      ["installPlan", ["p"], "install_plan", { slug: "p" }],
      ["installProduct", ["p"], "install_product", { slug: "p", sim: null }],
      ["installProduct", ["p", "xp12"], "install_product", { slug: "p", sim: "xp12" }],
      ["installProductAtLocation", ["p"], "install_product_at_location", { slug: "p" }],
      ["pickAppInstallLocation", ["p"], "pick_app_install_location", { slug: "p" }],
      ["installCancel", ["p"], "install_cancel", { slug: "p" }],
      ["uninstallProduct", ["p"], "uninstall_product", { slug: "p" }],
      ["openInstalled", ["p"], "open_installed", { slug: "p" }],
      ["installLocations", [], "install_locations", {}],
      ["pickInstallLocation", ["msfs2020"], "pick_install_location", { sim: "msfs2020" }],
      ["clearInstallLocation", ["msfs2024"], "clear_install_location", { sim: "msfs2024" }],
      ["appStatus", ["p"], "app_status", { slug: "p", askFeed: true }],
      ["appStatus", ["p", false], "app_status", { slug: "p", askFeed: false }],
      ["appLaunch", ["p"], "app_launch", { slug: "p" }],
      ["productLook", ["p"], "product_look", { slug: "p" }],
      ["productLaunch", ["p"], "product_launch", { slug: "p" }],
      ["appsState", [], "apps_state", {}],
      ["appsCheck", [true], "apps_check", { install: true }],
      ["appsSetAuto", [false], "apps_set_auto", { on: false }],
      ["desktopState", [], "desktop_state", {}],
      ["desktopSetStartup", [true], "desktop_set_startup", { on: true }],
      ["desktopSetTray", [false], "desktop_set_tray", { on: false }],
      ["desktopSetShortcut", [true], "desktop_set_shortcut", { on: true }],
      ["updateState", [], "update_state", {}],
      ["updateCheck", [], "update_check", {}],
      ["updateInstall", [], "update_install", {}],
      ["reportState", [], "report_state", {}],
      ["reportSetEnabled", [true], "report_set_enabled", { on: true }],
      ["openInBrowser", ["/account/library"], "open_in_browser", { path: "/account/library" }],
      ["openFolder", ["log"], "open_folder", { which: "log" }],
    ];
    for (const [member, params, cmd, args] of cases) {
      calls.length = 0;
      await (api[member] as (...p: unknown[]) => Promise<unknown>)(...params);
      expect(calls, member).toEqual([{ cmd, args }]);
    }
    // Every member of the table is covered above.
    const covered = new Set(cases.map(([member]) => member));
    expect([...covered].sort()).toEqual(Object.keys(api).sort());
  });

  it("answers the command's value and rejects with what the channel rejected with", async () => {
    const failure = { kind: "invalid", message: "unknown folder" };
    installFakeChannel(async (cmd) => {
      if (cmd === "app_info") return { version: "0.2.41" };
      if (cmd === "open_folder") throw failure;
      throw "Command nope not found";
    });
    await expect(api.appInfo()).resolves.toEqual({ version: "0.2.41" });
    await expect(api.openFolder("data")).rejects.toBe(failure);
    await expect(invoke("nope")).rejects.toBe("Command nope not found");
  });

  it("rejects with plain text outside the program", async () => {
    await expect(api.appInfo()).rejects.toBe(NO_CHANNEL);
    await expect(onUpdateState(() => {})).rejects.toBe(NO_CHANNEL);
  });
});

describe("event helpers", () => {
  it("hand each event's payload alone to the callback until unlistened", async () => {
    const { emit, listeners } = installFakeChannel();
    const seen: unknown[] = [];
    const unlisten = await onInstallProgress((p) => seen.push(p));
    await onAppsState(() => seen.push("apps"));
    const progress = { slug: "p", stage: "downloading", received: 1, total: 2, message: null };
    emit("install-progress", progress);
    emit("update-state", { seq: 1 });
    expect(seen).toEqual([progress]);

    unlisten();
    emit("install-progress", progress);
    expect(seen).toEqual([progress]);
    expect(listeners.get("apps-state")?.size).toBe(1);
  });
});

describe("error helpers", () => {
  it("tell command errors from everything else", () => {
    const cases: [unknown, boolean][] = [
      [{ kind: "io", message: "disk full" }, true],
      [{ kind: "cancelled", message: "cancelled", extra: 1 }, true],
      [{ message: "no kind" }, false],
      [{ kind: "io" }, false],
      [null, false],
      [undefined, false],
      ["Command x not found", false],
      [new Error("boom"), false],
    ];
    for (const [value, expected] of cases) expect(isCommandError(value), String(value)).toBe(expected);
  });

  it("turn any failure into the text to show", () => {
    const cases: [unknown, string][] = [
      [{ kind: "shop", message: "the shop said no" }, "the shop said no"],
      [new Error("request failed"), "request failed"],
      ["invalid args `on` for command `desktop_set_tray`: bad", "invalid args `on` for command `desktop_set_tray`: bad"],
      [42, "42"],
      [null, "null"],
    ];
    for (const [value, expected] of cases) expect(errorText(value)).toBe(expected);
  });

  it("upper-case only the first character", () => {
    const cases: [string, string][] = [
      ["could not open the browser", "Could not open the browser"],
      ["", ""],
      ["x", "X"],
      ["Already", "Already"],
      ["élan vital", "Élan vital"],
      ["😀 smile", "😀 smile"],
    ];
    for (const [text, expected] of cases) expect(capitalizeFirst(text)).toBe(expected);
  });
});

describe("window actions", () => {
  it("go to the shell under its reserved name, never as a command", async () => {
    const { calls } = installFakeChannel();
    await appWindow.minimize();
    await appWindow.toggleMaximize();
    await appWindow.startDragging();
    await appWindow.close();
    expect(calls).toEqual([
      { cmd: "__window", args: { action: "minimize" } },
      { cmd: "__window", args: { action: "toggle_maximize" } },
      { cmd: "__window", args: { action: "start_dragging" } },
      { cmd: "__window", args: { action: "close" } },
    ]);
  });
});
