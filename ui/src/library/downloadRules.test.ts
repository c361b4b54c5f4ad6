import { describe, expect, it } from "vitest";
import type { ProductLook } from "../api/types.ts";
import {
  installedRecord,
  keeperEntry,
  libraryItem,
  planOf,
  progressOf,
} from "../test/records.ts";
import {
  type DownloadRowFacts,
  type PathLine,
  choiceAside,
  noteLine,
  pathLine,
  planStep,
  removalDialog,
  rowMessages,
  sideColumn,
  statusChips,
  updateAvailable,
} from "./downloadRules.ts";

const NOW = Date.UTC(2026, 9, 20, 12, 0, 0);
const nowS = NOW / 1000;

const look = (over: Partial<ProductLook> = {}): ProductLook => ({
  slug: "ridge-pa28",
  app: "RidgeTool",
  running: false,
  exe: null,
  ...over,
});

function facts(over: Partial<DownloadRowFacts> = {}): DownloadRowFacts {
  return {
    title: "Ridge PA-28",
    productVersion: "3.1.0",
    download: { kind: "zip", size: 1_572_864, app: null },
    installed: null,
    progress: null,
    keeper: null,
    auto: true,
    updateAvailable: false,
    look: null,
    working: false,
    removing: false,
    error: null,
    sentence: null,
    now: NOW,
    ...over,
  };
}

const zipRecord = installedRecord();
const setupRecord = installedRecord({ kind: "installer", target: null, placed: [], path: "installed by its setup program" });
const withApp = { kind: "installer" as const, size: 1_572_864, app: "RidgeTool" };
const running = look({ running: true, exe: "C:\\Games\\Ridge\\RidgeTool.exe" });
const openableLook = look({ exe: "C:\\Games\\Ridge\\RidgeTool.exe" });
const CLOSE = "Close Ridge PA-28 first";

type B = [label: string, look: string, small: boolean, disabled: boolean, tooltip: string | null];
const b = (x: { label: string; look: string; small: boolean; disabled: boolean; tooltip: string | null } | null): B | null =>
  x ? [x.label, x.look, x.small, x.disabled, x.tooltip] : null;

describe("side column", () => {
  it.each<[string, Partial<DownloadRowFacts>, B, B | null, boolean, boolean]>([
    ["no record", {}, ["Install (1.5 MB)", "primary", false, false, null], null, false, false],
    ["no record, working", { working: true }, ["Working", "primary", false, true, null], null, false, false],
    ["update, placed", { installed: zipRecord, updateAvailable: true },
      ["Update to 3.1.0 (1.5 MB)", "primary", false, false, null], ["Open folder", "ghost", true, false, null], true, false],
    ["update, placed, program open", { installed: zipRecord, updateAvailable: true, download: withApp, look: running },
      ["Update to 3.1.0 (1.5 MB)", "primary", false, true, CLOSE], ["Open folder", "ghost", true, false, null], true, true],
    ["update, openable, program open", { installed: setupRecord, updateAvailable: true, download: withApp, look: running },
      ["Update to 3.1.0 (1.5 MB)", "primary", false, true, CLOSE], ["Open", "ghost", true, true, CLOSE], true, true],
    ["update, otherwise, working", { installed: setupRecord, updateAvailable: true, working: true },
      ["Working", "primary", false, true, null], ["Install again", "ghost", true, true, null], true, true],
    ["no update, placed", { installed: zipRecord },
      ["Open folder", "ghost", false, false, null], ["Install again", "ghost", true, false, null], true, false],
    ["no update, placed, working", { installed: zipRecord, working: true },
      ["Open folder", "ghost", false, false, null], ["Install again", "ghost", true, true, null], true, true],
    ["no update, openable", { installed: setupRecord, download: withApp, look: openableLook },
      ["Open", "primary", false, false, null], ["Install again", "ghost", true, false, null], true, false],
    ["no update, openable, program open", { installed: setupRecord, download: withApp, look: running },
      ["Open", "primary", false, true, CLOSE], ["Install again", "ghost", true, true, CLOSE], true, true],
    ["no update, otherwise", { installed: setupRecord },
      ["Install again", "ghost", false, false, null], null, true, false],
  ])("%s", (_name, over, primary, secondary, group, locked) => {
    const side = sideColumn(facts(over));
    expect(side.shown).toBe(true);
    expect(b(side.primary)).toEqual(primary);
    expect(b(side.secondary)).toEqual(secondary);
    expect(side.removeGroup).toBe(group);
    if (group) expect(side.removeLocked).toBe(locked);
  });

  it.each<[string, Partial<DownloadRowFacts>, boolean]>([
    ["downloading", { progress: progressOf("downloading") }, false],
    ["running a setup", { progress: progressOf("running") }, false],
    ["removing", { installed: zipRecord, removing: true }, false],
    ["after done", { progress: progressOf("done") }, true],
    ["after failed", { progress: progressOf("failed") }, true],
    ["after cancelled", { progress: progressOf("cancelled") }, true],
  ])("is hidden while an install or a removal runs: %s", (_name, over, shown) => {
    expect(sideColumn(facts(over)).shown).toBe(shown);
  });
});

describe("note line", () => {
  it.each<[string, Partial<DownloadRowFacts>, string, boolean]>([
    ["app, auto, update, open", { installed: setupRecord, download: withApp, updateAvailable: true, look: running },
      "Version 3.1.0 installs on its own once Ridge PA-28 is closed.", false],
    ["app, auto, update, closed", { installed: setupRecord, download: withApp, updateAvailable: true },
      "Kept up to date in the background while Ridge PA-28 is closed.", false],
    ["app, auto", { installed: setupRecord, download: withApp },
      "Kept up to date in the background while Ridge PA-28 is closed.", false],
    ["app, auto off, even when open with an update", { installed: setupRecord, download: withApp, auto: false, updateAvailable: true, look: running },
      "Auto-updates off.", true],
    ["placed", { installed: zipRecord },
      "Placed in the simulator folder by the Manager; Remove deletes only what it placed.", false],
    ["uninstall entries", { installed: { ...setupRecord, uninstall: ["HKCU\\Software\\X"] } },
      "Remove runs its own uninstaller and waits for it.", false],
    ["no uninstaller known", { installed: setupRecord },
      "Remove opens Apps and features, where its uninstaller is.", false],
    ["not installed, zip", {}, "Downloads from the shop and unpacks into the simulator folder.", false],
    ["not installed, setup with an app", { download: withApp },
      "Downloads from the shop and installs quietly; nothing else opens.", false],
    ["not installed, setup", { download: { kind: "installer", size: 10 } },
      "Downloads from the shop and runs its setup program.", false],
  ])("%s", (_name, over, text, link) => {
    expect(noteLine(facts(over))).toEqual({ text, settingsLink: link });
  });
});

describe("chips, path and messages", () => {
  const chipTexts = (over: Partial<DownloadRowFacts>) => statusChips(facts(over)).map((c) => `${c.className}|${c.text}`);

  it.each<[string, Partial<DownloadRowFacts>, string[]]>([
    ["not installed", {}, ["chip|Not installed"]],
    ["installed", { installed: zipRecord }, ["chip chip-ok|Installed 3.1.0"]],
    ["update out, program open", { installed: { ...setupRecord, version: "3.0.0" }, updateAvailable: true, download: withApp, look: running },
      ["chip chip-ok|Installed 3.0.0", "chip chip-warn|Version 3.1.0 is out", "chip|Ridge PA-28 is open"]],
    ["updated by the keeper two hours ago", { installed: setupRecord, download: withApp, keeper: keeperEntry({ at: nowS - 7200 }) },
      ["chip chip-ok|Installed 3.1.0", "chip chip-ok|Updated in the background 2 hours ago"]],
    ["keeper word with an update still out", { installed: setupRecord, download: withApp, updateAvailable: true, keeper: keeperEntry({ at: nowS - 60 }) },
      ["chip chip-ok|Installed 3.1.0", "chip chip-warn|Version 3.1.0 is out"]],
    ["keeper word older than a day", { installed: setupRecord, download: withApp, keeper: keeperEntry({ at: nowS - 86_400 }) },
      ["chip chip-ok|Installed 3.1.0"]],
    ["keeper word for a product without an app", { installed: zipRecord, keeper: keeperEntry({ at: nowS - 60 }) },
      ["chip chip-ok|Installed 3.1.0"]],
  ])("chips: %s", (_name, over, expected) => {
    expect(chipTexts(over)).toEqual(expected);
  });

  it.each<[string, Partial<DownloadRowFacts>, PathLine | null]>([
    ["no record", {}, null],
    ["placed with a target", { installed: zipRecord },
      { text: "Installed in ", folder: "/games/X-Plane 12/Aircraft" }],
    ["the program's folder", { installed: setupRecord, look: openableLook },
      { text: "Installed in ", folder: "C:\\Games\\Ridge" }],
    ["the record's own words", { installed: setupRecord }, { text: "Installed by its setup program", folder: null }],
  ])("path: %s", (_name, over, expected) => {
    expect(pathLine(facts(over))).toEqual(expected);
  });

  it.each<[string, Partial<DownloadRowFacts>, string[]]>([
    ["nothing", {}, []],
    ["keeper failure", { download: withApp, keeper: keeperEntry({ status: "failed", message: "the feed did not answer", at: nowS - 60 }) },
      ["The feed did not answer."]],
    ["keeper held", { download: withApp, keeper: keeperEntry({ status: "held", message: "waiting for the app to close", at: nowS - 60 }) },
      ["Waiting for the app to close."]],
    ["an error hides the keeper's word and a failed stage", {
      download: withApp,
      error: "that product is already being installed",
      keeper: keeperEntry({ status: "failed", message: "feed down", at: nowS - 60 }),
      progress: progressOf("failed", { message: "disk full" }),
    }, ["That product is already being installed"]],
    ["error, then the removal sentence", { error: "no", sentence: "Ridge PA-28 was removed from this PC." },
      ["No", "Ridge PA-28 was removed from this PC."]],
    ["a failed stage", { progress: progressOf("failed", { message: "the download's checksum does not match" }) },
      ["The download's checksum does not match"]],
    ["an old keeper failure", { download: withApp, keeper: keeperEntry({ status: "failed", message: "x", at: nowS - 90_000 }) }, []],
  ])("messages: %s", (_name, over, expected) => {
    expect(rowMessages(facts(over))).toEqual(expected);
  });
});

describe("removal dialog", () => {
  it.each<[string, Partial<DownloadRowFacts>, string, string]>([
    ["placed", { installed: zipRecord }, "Remove Ridge PA-28",
      "Only what the Manager placed in the simulator folder is deleted."],
    ["its own uninstaller, with an app", { installed: { ...setupRecord, uninstall: ["HKCU\\X"] }, download: withApp },
      "Remove Ridge PA-28", "The Manager runs its own uninstaller quietly and waits for it to finish."],
    ["its own uninstaller", { installed: { ...setupRecord, uninstall: ["HKCU\\X"] } },
      "Remove Ridge PA-28", "The Manager runs its own uninstaller and waits for it to finish."],
    ["no uninstaller known", { installed: setupRecord }, "Open Apps and features",
      "It has its own uninstaller, which the Manager does not know. Apps and features opens so you can remove it there."],
  ])("%s", (_name, over, action, body) => {
    expect(removalDialog(facts(over))).toEqual({ title: "Remove Ridge PA-28?", action, body });
  });

  it("has nothing to remove without a record", () => {
    expect(removalDialog(facts())).toBeNull();
  });
});

describe("install plan", () => {
  const xp = { sim: "xp12", label: "X-Plane 12", folder: "/games/X-Plane 12", what: null, supported: true };
  const msfs = { sim: "msfs2024", label: "Microsoft Flight Simulator 2024", folder: null, what: null, supported: true };
  const p3d = { sim: "p3d", label: "p3d", folder: "/games/p3d", what: null, supported: false };

  it.each([
    ["a setup program installs at once, without a simulator", planOf({ kind: "installer", options: [xp, msfs] }), { kind: "install", sim: null }],
    ["one ready option installs for it", planOf({ options: [xp] }), { kind: "install", sim: "xp12" }],
    ["one option without a folder asks", planOf({ options: [msfs] }), { kind: "choose" }],
    ["one unsupported option asks", planOf({ options: [p3d] }), { kind: "choose" }],
    ["two options ask", planOf({ options: [xp, { ...msfs, folder: "/c" }] }), { kind: "choose" }],
    ["another kind asks, with no options", planOf({ kind: "app", options: [] }), { kind: "choose" }],
  ])("%s", (_name, plan, step) => {
    expect(planStep(plan)).toEqual(step);
  });

  it.each([
    [xp, { kind: "folder", text: "/games/X-Plane 12" }],
    [msfs, { kind: "no-folder", text: "No Microsoft Flight Simulator 2024 folder is known on this PC." }],
    [{ ...p3d, folder: null }, { kind: "unsupported", text: "The Manager cannot install for p3d yet; download it from the shop." }],
  ])("choice beside %j", (option, aside) => {
    expect(choiceAside(option)).toEqual(aside);
  });
});

describe("update available", () => {
  it.each<[string, string | null, string | null, boolean]>([
    ["an older record, compared as text", "1.2.0", "1.10.0", true],
    ["a record newer than the shop", "2.0.0", "1.0.0", true],
    ["the same version", "1.0.0", "1.0.0", false],
    ["no shop version", "1.0.0", null, false],
    ["not installed", null, "1.0.0", false],
  ])("%s", (_name, recorded, shop, expected) => {
    const item = libraryItem({}, { version: shop });
    const record = recorded === null ? null : installedRecord({ version: recorded });
    expect(updateAvailable(item, record)).toBe(expected);
  });

  it("never for a release-feed item", () => {
    const item = libraryItem(
      { download: null, install: { kind: "feed", app: "Halvex", name: "Halvex", manifest: "https://x/m.json" } },
      { version: "5.0.0" },
    );
    expect(updateAvailable(item, installedRecord({ version: "4.0.0", kind: "app" }))).toBe(false);
  });
});
