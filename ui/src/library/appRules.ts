// What a companion app row shows and offers, as pure functions of the row's state and the app's
// status from the backend: its chips, path and note lines, side buttons, messages and the texts of
// its two dialogs. The component only wires these to commands.
import type { AppEntry, AppStatus, InstallProgress } from "../api/types.ts";
import { formatSize } from "../lib/format.ts";
import {
  type Chip,
  type NoteLine,
  type SideButton,
  isInProgress,
  recentKeeperEntry,
  rowChips,
  saidLines,
} from "./downloadRules.ts";

// Everything an app row's look depends on.
export interface AppRowFacts {
  slug: string;
  name: string;
  status: AppStatus | null;
  progress: InstallProgress | null;
  keeper: AppEntry | null;
  working: boolean;
  removing: boolean;
  error: string | null;
  statusError: string | null;
  sentence: string | null;
  chosenFolder: string | null;
  now: number; // milliseconds
}

export interface AppDerived {
  installed: { version: string; dir: string } | null;
  updateAvailable: boolean;
  running: boolean;
  locked: boolean;
  closeFirst: string | null;
  inProgress: boolean;
  recentKeeper: AppEntry | null;
}

export function deriveApp(f: AppRowFacts): AppDerived {
  const installed = f.status?.installed ?? null;
  const running = f.status?.running === true;
  return {
    installed,
    updateAvailable: f.status?.update_available === true && installed !== null,
    running,
    locked: f.working || running || f.status?.installing === true,
    closeFirst: running ? `Close ${f.name} first` : null,
    inProgress: isInProgress(f.progress),
    recentKeeper: recentKeeperEntry(f.keeper, f.now),
  };
}

// A label with the release's size after it, when the feed named one.
export function sizedLabel(label: string, status: AppStatus | null): string {
  return typeof status?.size === "number" ? `${label} (${formatSize(status.size)})` : label;
}

// The chips show only once a status is there.
export function appChips(f: AppRowFacts, d: AppDerived = deriveApp(f)): Chip[] {
  if (!f.status) return [];
  return rowChips({
    installedVersion: d.installed?.version ?? null,
    outVersion: d.updateAvailable && f.status.latest ? f.status.latest : null,
    openName: d.running ? f.name : null,
    recentKeeper: d.recentKeeper,
    updateAvailable: d.updateAvailable,
    now: f.now,
  });
}

// Where the app is, or where a new install goes, with the link that picks another folder.
export interface AppPathLine {
  text: string;
  folder: string;
  link: { label: "Move installation" | "Change"; disabled: boolean; tooltip: string | null } | null;
}

export function appPathLine(f: AppRowFacts, d: AppDerived = deriveApp(f)): AppPathLine | null {
  const status = f.status;
  if (!status) return null;
  const canChoose = status.can_choose_location;
  const disabled = d.locked || d.inProgress;
  if (d.installed) {
    return {
      text: "Installed in ",
      folder: d.installed.dir,
      link: canChoose ? { label: "Move installation", disabled, tooltip: d.closeFirst } : null,
    };
  }
  if (!canChoose) return null;
  return {
    text: "Install in ",
    folder: f.chosenFolder ?? status.install_target,
    link: { label: "Change", disabled, tooltip: null },
  };
}

// The note under the path; null when there is none to show.
export function appNote(f: AppRowFacts, d: AppDerived = deriveApp(f)): NoteLine | null {
  const status = f.status;
  if (!status) return null;
  const note = (text: string, settingsLink = false) => ({ text, settingsLink });
  if (d.installed) {
    if (!status.auto) return note("Auto-updates off.", true);
    if (d.updateAvailable && d.running) {
      return note(`Version ${status.latest ?? ""} installs on its own once ${f.name} is closed.`);
    }
    return note(`Kept up to date by Velmora Manager while ${f.name} is closed.`);
  }
  if (status.checked && !status.latest) {
    return note("Could not check for updates. Try Check now under Settings → Installed products.");
  }
  return note("Downloads and installs through Velmora Manager.");
}

export function appMessages(f: AppRowFacts, d: AppDerived = deriveApp(f)): string[] {
  return saidLines({
    recentKeeper: d.recentKeeper,
    error: f.error,
    fallback: f.statusError,
    sentence: f.sentence,
    progress: f.progress,
  });
}

// Only a download can be stopped; the setup run cannot.
export function appCancellable(p: InstallProgress | null): boolean {
  return p?.stage === "downloading";
}

// ---- side column -----------------------------------------------------------------------------

// "install" installs at the chosen folder when there is one; "reinstall" (the update button and
// "Install again") installs where the app is.
export type AppAction = "install" | "reinstall" | "open";

export interface AppSideColumn {
  shown: boolean;
  // null until a status is there.
  primary: SideButton<AppAction> | null;
  secondary: SideButton<AppAction> | null;
  removeGroup: boolean;
  removeLocked: boolean;
}

export function appSideColumn(f: AppRowFacts, d: AppDerived = deriveApp(f)): AppSideColumn {
  const shown = !f.removing && !d.inProgress;
  const status = f.status;
  const none = { shown, primary: null, secondary: null, removeGroup: false, removeLocked: d.locked };
  if (!status) return none;
  const button = (
    label: string,
    action: AppAction,
    look: "primary" | "ghost",
    small: boolean,
    disabled: boolean,
    tooltip: string | null = null,
  ): SideButton<AppAction> => ({ label, action, look, small, disabled, tooltip });
  const installing = f.working || status.installing;
  const tip = d.closeFirst;

  if (!d.installed) {
    return {
      ...none,
      primary: button(installing ? "Working" : sizedLabel("Install", status), "install", "primary", false, installing),
    };
  }
  if (d.updateAvailable) {
    return {
      ...none,
      primary: button(
        installing ? "Working" : sizedLabel(`Update to ${status.latest ?? ""}`, status),
        "reinstall",
        "primary",
        false,
        d.locked,
        tip,
      ),
      secondary: button("Open", "open", "ghost", true, d.locked, tip),
      removeGroup: true,
    };
  }
  return {
    ...none,
    primary: button("Open", "open", "primary", false, d.locked, tip),
    secondary: button("Install again", "reinstall", "ghost", true, d.locked, tip),
    removeGroup: true,
  };
}

// Whether Install goes to a folder chosen for this app, in this row or earlier.
export function installsAtChosenFolder(f: AppRowFacts): boolean {
  return f.chosenFolder !== null || f.status?.location_chosen === true;
}

// ---- dialogs ---------------------------------------------------------------------------------

export interface MoveDialogText {
  title: string;
  action: string;
  from: string;
  to: string;
  paragraphs: string[];
}

export function moveDialog(f: AppRowFacts, d: AppDerived = deriveApp(f)): MoveDialogText | null {
  if (!d.installed || f.chosenFolder === null) return null;
  return {
    title: `Move ${f.name}?`,
    action: "Move installation",
    from: d.installed.dir,
    to: f.chosenFolder,
    paragraphs: [
      "The latest version will be downloaded and installed in this folder. " +
        `Your ${f.name} settings and simulator folders stay where they are. ` +
        "Future updates use the new location.",
      "The previous copy is kept until the replacement is verified. Temporary downloads still use your Windows profile drive.",
    ],
  };
}

// The simulator editions, whose removal leaves the other editions alone.
const EDITION_SLUGS = new Set(["halvex-msfs-2024", "halvex-msfs-2020"]);

export interface AppRemovalText {
  title: string;
  action: string;
  paragraphs: string[];
}

export function appRemovalDialog(f: AppRowFacts, d: AppDerived = deriveApp(f)): AppRemovalText | null {
  if (!d.installed) return null;
  const paragraphs: string[] = [];
  if (EDITION_SLUGS.has(f.slug)) {
    paragraphs.push("Removing this edition leaves your other simulator apps and purchases in place.");
  }
  paragraphs.push("The Manager runs its uninstaller quietly and waits for it.");
  paragraphs.push(`Your ${f.name} settings stay on this PC.`);
  return { title: `Remove ${f.name}?`, action: `Remove ${f.name}`, paragraphs };
}
