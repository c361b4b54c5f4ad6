// What a shop product row shows and offers, as pure functions of the row's state: its chips, path
// and note lines, its side buttons, its messages, the removal dialog's texts, the simulator choice
// and what an install plan leads to. The component only wires these to commands.
import { capitalizeFirst } from "../api/index.ts";
import type {
  AppEntry,
  DownloadRef,
  InstallOption,
  InstallPlan,
  InstallProgress,
  InstalledProduct,
  LibraryItem,
  ProductLook,
} from "../api/types.ts";
import { formatSize, relativeTime } from "../lib/format.ts";
import { parentFolder } from "./text.ts";

export const KEEPER_RECENT_S = 86_400;
const FINAL_STAGES = new Set(["done", "failed", "cancelled"]);

// Everything a download row's look depends on.
export interface DownloadRowFacts {
  title: string;
  productVersion: string | null;
  download: Pick<DownloadRef, "kind" | "size"> & { app?: string | null };
  installed: InstalledProduct | null;
  progress: InstallProgress | null;
  keeper: AppEntry | null;
  auto: boolean;
  updateAvailable: boolean;
  // undefined: not known yet; null: none (no app, or the look failed).
  look: ProductLook | null | undefined;
  working: boolean;
  removing: boolean;
  error: string | null;
  sentence: string | null;
  now: number; // milliseconds
}

export interface Derived {
  hasApp: boolean;
  running: boolean;
  busy: boolean;
  closeFirst: string | null;
  inProgress: boolean;
  placed: boolean;
  openable: boolean;
  hasUninstaller: boolean;
  sizeText: string;
  recentKeeper: AppEntry | null;
}

export function derive(f: DownloadRowFacts): Derived {
  const hasApp = typeof f.download.app === "string" && f.download.app !== "";
  const running = f.look?.running === true;
  const record = f.installed;
  const placed = record?.kind === "zip";
  const recentKeeper = hasApp ? recentKeeperEntry(f.keeper, f.now) : null;
  return {
    hasApp,
    running,
    busy: f.working || running,
    closeFirst: running ? `Close ${f.title} first` : null,
    inProgress: isInProgress(f.progress),
    placed,
    openable: record !== null && typeof f.look?.exe === "string" && f.look.exe !== "",
    hasUninstaller: record !== null && (placed || record.uninstall.length > 0),
    sizeText: formatSize(f.download.size),
    recentKeeper,
  };
}

// The keeper's word on a product, while it is less than a day old.
export function recentKeeperEntry(keeper: AppEntry | null, now: number): AppEntry | null {
  return keeper && now / 1000 - keeper.at < KEEPER_RECENT_S ? keeper : null;
}

export function isInProgress(p: { stage: string } | null | undefined): boolean {
  return !!p && !FINAL_STAGES.has(p.stage);
}

// A library item's update rule: a shop download is installed and its record's version differs, as
// text, from the shop's version (a record newer than the shop counts too).
export function updateAvailable(item: LibraryItem, installed: InstalledProduct | null): boolean {
  if (!item.download && item.install) return false;
  const version = item.product.version;
  return installed !== null && typeof version === "string" && version !== "" && installed.version !== version;
}

// ---- info column -----------------------------------------------------------------------------

export interface Chip {
  text: string;
  className: string;
}

export function statusChips(f: DownloadRowFacts, d: Derived = derive(f)): Chip[] {
  return rowChips({
    installedVersion: f.installed?.version ?? null,
    outVersion: f.updateAvailable ? (f.productVersion ?? "") : null,
    openName: d.running ? f.title : null,
    recentKeeper: d.recentKeeper,
    updateAvailable: f.updateAvailable,
    now: f.now,
  });
}

// The chips of either row kind: installed or not, a newer version out, the program open, and the
// keeper's recent background update (only while no update is pending).
export function rowChips(c: {
  installedVersion: string | null;
  outVersion: string | null;
  openName: string | null;
  recentKeeper: AppEntry | null;
  updateAvailable: boolean;
  now: number;
}): Chip[] {
  const chips: Chip[] = [];
  if (c.installedVersion !== null) chips.push({ text: `Installed ${c.installedVersion}`, className: "chip chip-ok" });
  else chips.push({ text: "Not installed", className: "chip" });
  if (c.outVersion !== null) chips.push({ text: `Version ${c.outVersion} is out`, className: "chip chip-warn" });
  if (c.openName !== null) chips.push({ text: `${c.openName} is open`, className: "chip" });
  if (c.recentKeeper?.status === "updated" && !c.updateAvailable) {
    chips.push({
      text: `Updated in the background ${relativeTime(c.recentKeeper.at, c.now)}`,
      className: "chip chip-ok",
    });
  }
  return chips;
}

// Where an installed product is: a sentence, and the folder it names when it names one (the
// folder is set apart in the figures face; the sentence is body text).
export interface PathLine {
  text: string;
  folder: string | null;
}

export function pathLine(f: DownloadRowFacts, d: Derived = derive(f)): PathLine | null {
  const record = f.installed;
  if (!record) return null;
  const installedIn = (folder: string) => ({ text: "Installed in ", folder });
  if (d.placed && record.target) return installedIn(record.target);
  if (typeof f.look?.exe === "string" && f.look.exe !== "") return installedIn(parentFolder(f.look.exe));
  return { text: capitalizeFirst(record.path), folder: null };
}

export interface NoteLine {
  text: string;
  settingsLink: boolean; // followed by the link "Manage in Settings"
}

export function noteLine(f: DownloadRowFacts, d: Derived = derive(f)): NoteLine {
  const note = (text: string, settingsLink = false) => ({ text, settingsLink });
  if (f.installed) {
    if (d.hasApp && f.auto && f.updateAvailable && d.running) {
      return note(`Version ${f.productVersion ?? ""} installs on its own once ${f.title} is closed.`);
    }
    if (d.hasApp && f.auto) return note(`Kept up to date in the background while ${f.title} is closed.`);
    if (d.hasApp) return note("Auto-updates off.", true);
    if (d.placed) {
      return note("Placed in the simulator folder by the Manager; Remove deletes only what it placed.");
    }
    if (d.hasUninstaller) return note("Remove runs its own uninstaller and waits for it.");
    return note("Remove opens Apps and features, where its uninstaller is.");
  }
  if (f.download.kind === "zip") return note("Downloads from the shop and unpacks into the simulator folder.");
  if (d.hasApp) return note("Downloads from the shop and installs quietly; nothing else opens.");
  return note("Downloads from the shop and runs its setup program.");
}

// The row's messages, in the order they show.
export function rowMessages(f: DownloadRowFacts, d: Derived = derive(f)): string[] {
  return saidLines({ recentKeeper: d.recentKeeper, error: f.error, sentence: f.sentence, progress: f.progress });
}

// What either row kind has to say, in this order: the keeper's recent failure (unless the row has
// an error of its own), the row's error (or, failing that, `fallback`: a failed status read), the
// sentence of the last removal, and an install's failure reported by its progress.
export function saidLines(s: {
  recentKeeper: AppEntry | null;
  error: string | null;
  fallback?: string | null;
  sentence: string | null;
  progress: InstallProgress | null;
}): string[] {
  const out: string[] = [];
  const keeper = s.recentKeeper;
  if (keeper && (keeper.status === "failed" || keeper.status === "held") && keeper.message && !s.error) {
    out.push(`${capitalizeFirst(keeper.message)}.`);
  }
  const error = s.error ?? s.fallback ?? null;
  if (error) out.push(capitalizeFirst(error));
  if (s.sentence) out.push(s.sentence);
  if (!s.error && s.progress?.stage === "failed" && s.progress.message) {
    out.push(capitalizeFirst(s.progress.message));
  }
  return out;
}

export const CHOICE_QUESTION = "Which simulator is this install for?";

// Whether the in-progress display offers Cancel.
export function cancellable(p: InstallProgress | null): boolean {
  return p?.stage === "downloading" || p?.stage === "unpacking";
}

// ---- side column -----------------------------------------------------------------------------

export type RowAction = "install" | "open-folder" | "open";

export interface SideButton<A extends string = RowAction> {
  label: string;
  action: A;
  look: "primary" | "ghost";
  small: boolean;
  disabled: boolean;
  tooltip: string | null;
}

export interface SideColumn {
  shown: boolean;
  primary: SideButton;
  // The secondary button inside the remove group; the group itself is there with a record.
  secondary: SideButton | null;
  removeGroup: boolean;
  removeLocked: boolean;
}

export function sideColumn(f: DownloadRowFacts, d: Derived = derive(f)): SideColumn {
  const button = (
    label: string,
    action: RowAction,
    look: "primary" | "ghost",
    small: boolean,
    disabled: boolean,
    tooltip: string | null = null,
  ): SideButton => ({ label, action, look, small, disabled, tooltip });
  const busyTip = d.closeFirst;
  const shown = !f.removing && !d.inProgress;

  if (!f.installed) {
    return {
      shown,
      primary: button(f.working ? "Working" : `Install (${d.sizeText})`, "install", "primary", false, f.working),
      secondary: null,
      removeGroup: false,
      removeLocked: d.busy,
    };
  }

  let primary: SideButton;
  let secondary: SideButton | null;
  if (f.updateAvailable) {
    primary = button(
      f.working ? "Working" : `Update to ${f.productVersion ?? ""} (${d.sizeText})`,
      "install",
      "primary",
      false,
      d.busy,
      busyTip,
    );
    if (d.placed) secondary = button("Open folder", "open-folder", "ghost", true, false);
    else if (d.openable) secondary = button("Open", "open", "ghost", true, d.busy, busyTip);
    else secondary = button("Install again", "install", "ghost", true, f.working);
  } else if (d.placed) {
    primary = button("Open folder", "open-folder", "ghost", false, false);
    secondary = button("Install again", "install", "ghost", true, f.working);
  } else if (d.openable) {
    primary = button("Open", "open", "primary", false, d.busy, busyTip);
    secondary = button("Install again", "install", "ghost", true, d.busy, busyTip);
  } else {
    primary = button("Install again", "install", "ghost", false, f.working);
    secondary = null;
  }
  return { shown, primary, secondary, removeGroup: true, removeLocked: d.busy };
}

// ---- removal dialog --------------------------------------------------------------------------

export interface RemovalDialogText {
  title: string;
  action: string;
  body: string;
}

export function removalDialog(f: DownloadRowFacts, d: Derived = derive(f)): RemovalDialogText | null {
  const record = f.installed;
  if (!record) return null;
  let body: string;
  if (d.placed) body = "Only what the Manager placed in the simulator folder is deleted.";
  else if (record.uninstall.length > 0) {
    body = `The Manager runs its own uninstaller${d.hasApp ? " quietly" : ""} and waits for it to finish.`;
  } else {
    body =
      "It has its own uninstaller, which the Manager does not know. Apps and features opens so you can remove it there.";
  }
  return {
    title: `Remove ${f.title}?`,
    action: d.hasUninstaller ? `Remove ${f.title}` : "Open Apps and features",
    body,
  };
}

// ---- install plan and the simulator choice ---------------------------------------------------

export type PlanStep = { kind: "install"; sim: string | null } | { kind: "choose" };

export function optionReady(o: InstallOption): boolean {
  return o.supported && typeof o.folder === "string" && o.folder !== "";
}

// A setup program installs at once; a plan with exactly one ready option installs for it; anything
// else asks which simulator.
export function planStep(plan: InstallPlan): PlanStep {
  if (plan.kind === "installer") return { kind: "install", sim: null };
  const options = plan.options ?? [];
  const only = options.length === 1 ? options[0] : undefined;
  if (only && optionReady(only)) return { kind: "install", sim: only.sim };
  return { kind: "choose" };
}

export type ChoiceAside =
  | { kind: "folder"; text: string }
  | { kind: "no-folder"; text: string } // followed by the link "Choose one in Settings"
  | { kind: "unsupported"; text: string };

export function choiceAside(o: InstallOption): ChoiceAside {
  if (typeof o.folder === "string" && o.folder !== "") return { kind: "folder", text: o.folder };
  if (o.supported) return { kind: "no-folder", text: `No ${o.label} folder is known on this PC.` };
  return { kind: "unsupported", text: `The Manager cannot install for ${o.label} yet; download it from the shop.` };
}
