// The small texts the library rows share: progress labels, the sentence after a removal, the folder
// part of a path and the product kind labels. Pure functions of their inputs.
import { capitalizeFirst } from "../api/index.ts";
import type { UninstallOutcome } from "../api/types.ts";
import { formatSize } from "../lib/format.ts";

// An install's progress as the rows draw it; a removal uses the stage "removing".
export interface ProgressLike {
  slug: string;
  stage: string;
  received: number;
  total: number | null;
  message: string | null;
}

export function removingProgress(slug: string): ProgressLike {
  return { slug, stage: "removing", received: 0, total: null, message: null };
}

// Percent done, unrounded and at most 100, when the total is a number above 0.
export function progressPercent(p: ProgressLike): number | null {
  if (typeof p.total !== "number" || !(p.total > 0)) return null;
  return Math.min(100, (p.received / p.total) * 100);
}

export function progressLabel(p: ProgressLike, name?: string | null): string {
  switch (p.stage) {
    case "downloading":
      return "Downloading";
    case "verifying":
      return "Checking the file against what the shop published";
    case "unpacking":
      return "Unpacking into the simulator folder";
    case "running":
      if (p.message) return `Running ${p.message}`;
      if (name) return `Running the ${name} setup`;
      return "Running the setup program";
    case "removing":
      return name ? `Removing ${name}` : "Removing";
    default:
      return capitalizeFirst(p.stage);
  }
}

export function progressDetail(p: ProgressLike): string {
  const total = typeof p.total === "number" ? p.total : 0;
  if (p.stage === "downloading" && total !== 0) {
    return `${formatSize(p.received)} of ${formatSize(total)}`;
  }
  if (p.stage === "unpacking" && total !== 0) return `${p.received} of ${total} files`;
  return "";
}

// The stages whose label pulses: the ones that wait on something without a count.
export function progressPulses(stage: string): boolean {
  return stage === "running" || stage === "verifying" || stage === "removing";
}

// What a removal did, in one sentence.
export function uninstallSentence(name: string, outcome: UninstallOutcome): string {
  if (outcome.removed) {
    const note = outcome.note ? ` ${capitalizeFirst(outcome.note)}.` : "";
    if (outcome.kind === "zip") return `${name} was removed from the simulator folder.${note}`;
    return `${name} was removed from this PC.${note}`;
  }
  if (outcome.kind === "zip") {
    return `${name} was no longer in its folder, so there was nothing to remove; the Manager forgot it.`;
  }
  if (outcome.opened_windows) {
    return `${name} has its own uninstaller, which the Manager does not know. Apps and features was opened for it.`;
  }
  return `${name} has its own uninstaller; remove it from Apps and features.`;
}

// The text before the last "\" or "/"; the whole path when there is none or it is the first
// character.
export function parentFolder(path: string): string {
  const at = Math.max(path.lastIndexOf("\\"), path.lastIndexOf("/"));
  return at <= 0 ? path : path.slice(0, at);
}

export const kindLabels: Readonly<Record<string, string>> = {
  aircraft: "Aircraft",
  scenery: "Scenery",
  utility: "Utility",
  livery: "Livery",
  weather: "Weather",
  sound: "Sound",
  mission: "Mission",
};

export function kindLabel(kind: string): string {
  return kindLabels[kind] ?? kind;
}
