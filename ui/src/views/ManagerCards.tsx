// The side column of the Settings view: this build and its own update, and the shop's pages.
// Neither card keeps a record: the update state comes from the root, which follows "update-state".
import { api, capitalizeFirst } from "../api/index.ts";
import type { AppInfo, UpdateState } from "../api/types.ts";
import { formatSize, relativeTime, shopHost, shopOrigin } from "../lib/format.ts";
import { Problem, useCardCommand } from "./cardParts.tsx";

const ignore = () => {};

export const SHOP_SIDE_LINKS: readonly { label: string | null; path: string }[] = [
  { label: null, path: "/" },
  { label: "Your library on the shop", path: "/account/library" },
  { label: "Terms", path: "/legal/terms" },
  { label: "Privacy", path: "/legal/privacy" },
  { label: "About Velmora", path: "/about" },
];

// The status line of the update card.
export function updateLine(u: UpdateState | null, now: number = Date.now()): string {
  const version = u?.version ?? "";
  switch (u?.status) {
    case "checking":
      return "Checking for an update";
    case "up-to-date":
      return `The newest build. ${u.checked_at ? `Checked ${relativeTime(u.checked_at, now)}. ` : ""}The Manager checks when it opens and every few hours while it stays open.`;
    case "available":
      return `Version ${version} is ready. It installs when the Manager next opens, or now: the Manager closes, updates and reopens.`;
    case "downloading":
      return u.total
        ? `Downloading version ${version}, ${formatSize(u.received)} of ${formatSize(u.total)}`
        : `Downloading version ${version}`;
    case "installing":
      return `Installing version ${version}`;
    case "error":
      return u.message ? capitalizeFirst(u.message) : "The update check failed.";
    default:
      return "The Manager checks when it opens and installs what it finds.";
  }
}

// Width of the download bar in percent, or none for an indeterminate bar.
export function downloadPercent(u: UpdateState): number | null {
  if (!u.total) return null;
  return Math.min(100, (u.received / u.total) * 100);
}

export function ThisManagerCard({ info, update }: { info: AppInfo | null; update: UpdateState | null }) {
  const { busy, problem, run } = useCardCommand();
  const status = update?.status ?? "idle";
  const percent = update && status === "downloading" ? downloadPercent(update) : null;
  return (
    <section className="card" aria-labelledby="card-this-manager">
      <h2 className="readout" id="card-this-manager">
        This Manager
      </h2>
      <p className="side-figure num sel">{info?.version ?? ""}</p>
      <p className={status === "checking" || status === "installing" ? "side-text pulse" : "side-text"} role="status">
        {updateLine(update)}
      </p>
      {status === "available" && update?.notes ? <p className="quiet side-notes">{update.notes}</p> : null}
      {status === "downloading" && (
        <div className="progress">
          <div
            className={percent === null ? "bar indeterminate" : "bar"}
            role="progressbar"
            aria-label="Update download"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent === null ? undefined : Math.round(percent)}
          >
            {percent !== null && <div className="bar-fill" style={{ width: `${percent}%` }} />}
          </div>
        </div>
      )}
      <div className="btn-row side-action">
        {status === "available" ? (
          <button
            type="button"
            className="btn btn-primary btn-sm"
            disabled={busy}
            onClick={() => void run(api.updateInstall, ignore)}
          >
            Install and restart
          </button>
        ) : (
          <button
            type="button"
            className="btn btn-ghost btn-sm"
            disabled={busy || status === "checking" || status === "downloading" || status === "installing"}
            onClick={() => void run(api.updateCheck, ignore)}
          >
            Check for updates
          </button>
        )}
      </div>
      <Problem text={problem} />
    </section>
  );
}

// The host of the shop the build talks to; the built-in shop's host when the address does not parse.
export function sideShopHost(info: AppInfo | null): string {
  if (info) {
    try {
      const host = new URL(info.shop_url).host;
      if (host) return host;
    } catch {
      // not an address: the built-in shop below
    }
  }
  return shopHost(shopOrigin);
}

export function ShopSideCard({ info }: { info: AppInfo | null }) {
  const host = sideShopHost(info);
  return (
    <section className="card" aria-labelledby="card-shop-side">
      <h2 className="readout" id="card-shop-side">
        Velmora
      </h2>
      <p className="side-text">Buying, receipts and your account stay on the shop; the Manager installs what you bought there.</p>
      <div className="side-links">
        {SHOP_SIDE_LINKS.map(({ label, path }) => (
          <button key={path} type="button" className="link" onClick={() => api.openInBrowser(path).catch(ignore)}>
            {label ?? `Open ${host}`}
          </button>
        ))}
      </div>
    </section>
  );
}
