import { describe, expect, it } from "vitest";
import type { AppStatus, InstallProgress } from "../api/types.ts";
import { appStatusOf, keeperEntry, progressOf } from "../test/records.ts";
import {
  type AppRowFacts,
  appCancellable,
  appChips,
  appMessages,
  appNote,
  appPathLine,
  appRemovalDialog,
  appSideColumn,
  installsAtChosenFolder,
  moveDialog,
} from "./appRules.ts";

const NOW = Date.UTC(2026, 9, 20, 12, 0, 0);
const nowS = NOW / 1000;
const DIR = "C:\\Users\\Mara\\AppData\\Local\\Halvex";
const installedAt = { installed: { version: "1.2.0", dir: DIR } };
const withUpdate = { ...installedAt, latest: "1.3.0", update_available: true };

function facts(status: Partial<AppStatus> | null, over: Partial<AppRowFacts> = {}): AppRowFacts {
  return {
    slug: "halvex",
    name: "Halvex",
    status: status === null ? null : appStatusOf(status),
    progress: null,
    keeper: null,
    working: false,
    removing: false,
    error: null,
    statusError: null,
    sentence: null,
    chosenFolder: null,
    now: NOW,
    ...over,
  };
}

const chipTexts = (f: AppRowFacts) => appChips(f).map((c) => `${c.text} [${c.className}]`);

describe("status chips", () => {
  it.each<[string, AppRowFacts, string[]]>([
    ["no status yet", facts(null), []],
    ["not installed", facts({}), ["Not installed [chip]"]],
    ["installed", facts(installedAt), ["Installed 1.2.0 [chip chip-ok]"]],
    [
      "an update out, the app open",
      facts({ ...withUpdate, running: true }),
      ["Installed 1.2.0 [chip chip-ok]", "Version 1.3.0 is out [chip chip-warn]", "Halvex is open [chip]"],
    ],
    // The backend's word alone is not enough: an app that is not installed has no update.
    ["update flag without an install", facts({ latest: "1.3.0", update_available: true }), ["Not installed [chip]"]],
    ["update without a known latest", facts({ ...installedAt, latest: null, update_available: true }), ["Installed 1.2.0 [chip chip-ok]"]],
    [
      "updated in the background an hour ago",
      facts(installedAt, { keeper: keeperEntry({ slug: "halvex", status: "updated", at: nowS - 3600 }) }),
      ["Installed 1.2.0 [chip chip-ok]", "Updated in the background an hour ago [chip chip-ok]"],
    ],
    [
      "a background update older than a day",
      facts(installedAt, { keeper: keeperEntry({ slug: "halvex", status: "updated", at: nowS - 86_400 }) }),
      ["Installed 1.2.0 [chip chip-ok]"],
    ],
    [
      "a background update while another is out",
      facts(withUpdate, { keeper: keeperEntry({ slug: "halvex", status: "updated", at: nowS - 60 }) }),
      ["Installed 1.2.0 [chip chip-ok]", "Version 1.3.0 is out [chip chip-warn]"],
    ],
  ])("%s", (_, f, expected) => {
    expect(chipTexts(f)).toEqual(expected);
  });
});

describe("path line", () => {
  const line = (f: AppRowFacts) => {
    const p = appPathLine(f);
    return p && { text: p.text + p.folder, link: p.link };
  };
  type Label = "Move installation" | "Change";
  const enabled = (label: Label, tooltip: string | null = null) => ({ label, disabled: false, tooltip });
  const disabled = (label: Label, tooltip: string | null = null) => ({ label, disabled: true, tooltip });

  it.each<[string, AppRowFacts, ReturnType<typeof line>]>([
    ["no status", facts(null), null],
    ["installed, movable", facts(installedAt), { text: `Installed in ${DIR}`, link: enabled("Move installation") }],
    ["installed, fixed folder", facts({ ...installedAt, can_choose_location: false }), { text: `Installed in ${DIR}`, link: null }],
    [
      "installed and open",
      facts({ ...installedAt, running: true }),
      { text: `Installed in ${DIR}`, link: disabled("Move installation", "Close Halvex first") },
    ],
    ["installed while working", facts(installedAt, { working: true }), { text: `Installed in ${DIR}`, link: disabled("Move installation") }],
    ["not installed", facts({}), { text: `Install in ${DIR}`, link: enabled("Change") }],
    ["not installed, fixed folder", facts({ can_choose_location: false }), null],
    [
      "a folder chosen in this row",
      facts({}, { chosenFolder: "D:\\Apps\\Halvex" }),
      { text: "Install in D:\\Apps\\Halvex", link: enabled("Change") },
    ],
    [
      "a folder chosen earlier",
      facts({ install_target: "D:\\Apps\\Halvex", location_chosen: true }),
      { text: "Install in D:\\Apps\\Halvex", link: enabled("Change") },
    ],
    ["an install under way elsewhere", facts({ installing: true }), { text: `Install in ${DIR}`, link: disabled("Change") }],
    [
      "in progress",
      facts({}, { progress: progressOf("downloading", { slug: "halvex" }) }),
      { text: `Install in ${DIR}`, link: disabled("Change") },
    ],
  ])("%s", (_, f, expected) => {
    expect(line(f)).toEqual(expected);
  });
});

describe("note line", () => {
  it.each<[string, AppRowFacts, string | null, boolean]>([
    ["no status", facts(null), null, false],
    ["installed, auto-updates off", facts({ ...withUpdate, running: true, auto: false }), "Auto-updates off.", true],
    [
      "installed, update out, open",
      facts({ ...withUpdate, running: true }),
      "Version 1.3.0 installs on its own once Halvex is closed.",
      false,
    ],
    ["installed, update out, closed", facts(withUpdate), "Kept up to date by Velmora Manager while Halvex is closed.", false],
    ["installed", facts(installedAt), "Kept up to date by Velmora Manager while Halvex is closed.", false],
    [
      "feed asked, no answer",
      facts({ latest: null, size: null }),
      "Could not check for updates. Try Check now under Settings → Installed products.",
      false,
    ],
    ["feed not asked yet", facts({ latest: null, size: null, checked: false }), "Downloads and installs through Velmora Manager.", false],
    ["not installed", facts({}), "Downloads and installs through Velmora Manager.", false],
    // Auto-updates off says nothing about an app that is not there.
    ["not installed, auto-updates off", facts({ auto: false }), "Downloads and installs through Velmora Manager.", false],
  ])("%s", (_, f, text, link) => {
    const note = appNote(f);
    expect(note?.text ?? null).toBe(text);
    expect(note?.settingsLink ?? false).toBe(link);
  });
});

describe("side column", () => {
  const describeSide = (f: AppRowFacts) => {
    const s = appSideColumn(f);
    const b = (x: typeof s.primary) =>
      x && `${x.label} ${x.look}${x.small ? " small" : ""} ${x.action}${x.disabled ? " disabled" : ""}${x.tooltip ? ` (${x.tooltip})` : ""}`;
    return {
      shown: s.shown,
      primary: b(s.primary),
      secondary: b(s.secondary),
      remove: s.removeGroup ? (s.removeLocked ? "locked" : "free") : "none",
    };
  };
  const CLOSE = "Close Halvex first";

  it.each<[string, AppRowFacts, ReturnType<typeof describeSide>]>([
    ["no status", facts(null), { shown: true, primary: null, secondary: null, remove: "none" }],
    ["not installed", facts({}), { shown: true, primary: "Install (1.2 MB) primary install", secondary: null, remove: "none" }],
    ["not installed, size unknown", facts({ size: null }), { shown: true, primary: "Install primary install", secondary: null, remove: "none" }],
    ["not installed, working", facts({}, { working: true }), { shown: true, primary: "Working primary install disabled", secondary: null, remove: "none" }],
    [
      "not installed, the backend installs it",
      facts({ installing: true }),
      { shown: true, primary: "Working primary install disabled", secondary: null, remove: "none" },
    ],
    [
      "update out",
      facts(withUpdate),
      { shown: true, primary: "Update to 1.3.0 (1.2 MB) primary reinstall", secondary: "Open ghost small open", remove: "free" },
    ],
    [
      "update out, app open",
      facts({ ...withUpdate, running: true }),
      {
        shown: true,
        primary: `Update to 1.3.0 (1.2 MB) primary reinstall disabled (${CLOSE})`,
        secondary: `Open ghost small open disabled (${CLOSE})`,
        remove: "locked",
      },
    ],
    [
      "update out, the backend installs it",
      facts({ ...withUpdate, installing: true }),
      { shown: true, primary: "Working primary reinstall disabled", secondary: "Open ghost small open disabled", remove: "locked" },
    ],
    [
      "installed",
      facts(installedAt),
      { shown: true, primary: "Open primary open", secondary: "Install again ghost small reinstall", remove: "free" },
    ],
    [
      "installed, app open",
      facts({ ...installedAt, running: true }),
      {
        shown: true,
        primary: `Open primary open disabled (${CLOSE})`,
        secondary: `Install again ghost small reinstall disabled (${CLOSE})`,
        remove: "locked",
      },
    ],
    [
      "installed, a folder choice in flight",
      facts(installedAt, { working: true }),
      { shown: true, primary: "Open primary open disabled", secondary: "Install again ghost small reinstall disabled", remove: "locked" },
    ],
    [
      "removing",
      facts(installedAt, { removing: true }),
      { shown: false, primary: "Open primary open", secondary: "Install again ghost small reinstall", remove: "free" },
    ],
    [
      "downloading",
      facts({}, { progress: progressOf("downloading", { slug: "halvex" }) }),
      { shown: false, primary: "Install (1.2 MB) primary install", secondary: null, remove: "none" },
    ],
    [
      "after a finished install",
      facts({}, { progress: progressOf("done", { slug: "halvex" }) }),
      { shown: true, primary: "Install (1.2 MB) primary install", secondary: null, remove: "none" },
    ],
  ])("%s", (_, f, expected) => {
    expect(describeSide(f)).toEqual(expected);
  });

  it.each<[string, AppRowFacts, boolean]>([
    ["no folder chosen", facts({}), false],
    ["chosen in this row", facts({}, { chosenFolder: "D:\\Apps\\Halvex" }), true],
    ["chosen earlier, as the backend says", facts({ location_chosen: true }), true],
  ])("Install goes to the chosen folder: %s", (_, f, expected) => {
    expect(installsAtChosenFolder(f)).toBe(expected);
  });

  it.each<[InstallProgress["stage"], boolean]>([
    ["downloading", true],
    ["verifying", false],
    ["running", false],
    ["done", false],
  ])("Cancel during %s: %s", (stage, expected) => {
    expect(appCancellable(progressOf(stage, { slug: "halvex" }))).toBe(expected);
  });
});

describe("messages", () => {
  const failedKeeper = keeperEntry({ slug: "halvex", status: "failed", message: "the setup program ended with code 2", at: nowS - 60 });
  it.each<[string, AppRowFacts, string[]]>([
    ["nothing to say", facts(installedAt), []],
    ["the keeper's failure", facts(installedAt, { keeper: failedKeeper }), ["The setup program ended with code 2."]],
    [
      "held by the keeper",
      facts(installedAt, { keeper: { ...failedKeeper, status: "held", message: "version 1.3.0 did not install after three tries" } }),
      ["Version 1.3.0 did not install after three tries."],
    ],
    ["a keeper failure older than a day", facts(installedAt, { keeper: { ...failedKeeper, at: nowS - 90_000 } }), []],
    ["the row's error hides the keeper's", facts(installedAt, { keeper: failedKeeper, error: "halvex could not be opened" }), ["Halvex could not be opened"]],
    ["a failed status read", facts(installedAt, { statusError: "that product is not in your library" }), ["That product is not in your library"]],
    [
      "the row's error before a failed status read",
      facts(installedAt, { error: "wait for this program's installation to finish", statusError: "x" }),
      ["Wait for this program's installation to finish"],
    ],
    [
      "a failed status read keeps the keeper's word",
      facts(installedAt, { keeper: failedKeeper, statusError: "the release feed refused" }),
      ["The setup program ended with code 2.", "The release feed refused"],
    ],
    [
      "the removal sentence and a failed install",
      facts({}, { sentence: "Halvex was removed from this PC.", progress: progressOf("failed", { slug: "halvex", message: "the download was cut" }) }),
      ["Halvex was removed from this PC.", "The download was cut"],
    ],
    [
      "a failed install under the row's own error",
      facts({}, { error: "boom", progress: progressOf("failed", { slug: "halvex", message: "the download was cut" }) }),
      ["Boom"],
    ],
  ])("%s", (_, f, expected) => {
    expect(appMessages(f)).toEqual(expected);
  });
});

describe("dialogs", () => {
  it("moves from the installed folder to the chosen one, only for an installed app with a choice", () => {
    expect(moveDialog(facts(installedAt, { chosenFolder: "D:\\Apps\\Halvex" }))).toEqual({
      title: "Move Halvex?",
      action: "Move installation",
      from: DIR,
      to: "D:\\Apps\\Halvex",
      paragraphs: [
        "The latest version will be downloaded and installed in this folder. Your Halvex settings and simulator folders stay where they are. Future updates use the new location.",
        "The previous copy is kept until the replacement is verified. Temporary downloads still use your Windows profile drive.",
      ],
    });
    expect(moveDialog(facts(installedAt))).toBeNull();
    expect(moveDialog(facts({}, { chosenFolder: "D:\\Apps\\Halvex" }))).toBeNull();
  });

  it.each([
    ["halvex-msfs-2024", "Halvex 2024", true],
    ["halvex-msfs-2020", "Halvex 2020", true],
    ["halvex-xp", "Halvex XP", false],
    ["halvex", "Halvex", false],
  ])("the removal of %s", (slug, name, editionLine) => {
    const dialog = appRemovalDialog(facts(installedAt, { slug, name }));
    expect(dialog).toEqual({
      title: `Remove ${name}?`,
      action: `Remove ${name}`,
      paragraphs: [
        ...(editionLine ? ["Removing this edition leaves your other simulator apps and purchases in place."] : []),
        "The Manager runs its uninstaller quietly and waits for it.",
        `Your ${name} settings stay on this PC.`,
      ],
    });
  });

  it("offers no removal for an app that is not installed", () => {
    expect(appRemovalDialog(facts({}))).toBeNull();
  });
});
