// The layer that covers the window while the manager checks for its own update at start, and
// while it downloads or installs one. When it shows is the root's decision.
import type { UpdateState } from "../api/types.ts";
import { dragRegion } from "../chrome/dragRegion.ts";
import { logos } from "../design/art.ts";
import { formatSize } from "../lib/format.ts";

export interface CurtainText {
  heading: string;
  text: string;
  // Percent filled, or null for the sliding indeterminate bar.
  fill: number | null;
}

export function curtainText(update: UpdateState | null | undefined): CurtainText {
  const version = update?.version ?? "";
  if (update?.status === "installing") {
    return {
      heading: `Installing version ${version}`,
      text: "The Manager closes, installs the update and reopens by itself.",
      fill: null,
    };
  }
  if (update?.status === "downloading") {
    const total = update.total ?? 0;
    if (total > 0) {
      return {
        heading: `Downloading version ${version}`,
        text: `Downloading, ${formatSize(update.received)} of ${formatSize(total)}.`,
        fill: Math.min(100, (update.received / total) * 100),
      };
    }
    return { heading: `Downloading version ${version}`, text: "Downloading the update.", fill: null };
  }
  return {
    heading: "Checking for updates",
    text: "Making sure this is the newest version before anything starts.",
    fill: null,
  };
}

export function UpdateCurtain({ update }: { update: UpdateState | null }) {
  const { heading, text, fill } = curtainText(update);
  return (
    <div className="curtain" role="status" aria-live="polite" {...dragRegion}>
      <div className="curtain-card">
        <img
          className="curtain-logo"
          src={logos.lockup}
          width={5917}
          height={823}
          alt="Velmora Manager"
          draggable={false}
        />
        <h2 className="curtain-heading">{heading}</h2>
        <p className="curtain-text">{text}</p>
        <div className={`bar${fill === null ? " indeterminate" : ""}`}>
          {fill !== null && <span className="bar-fill" style={{ width: `${fill}%` }} />}
        </div>
      </div>
    </div>
  );
}
