// The front end's one way of writing times, sizes, prices, dates and simulator names. Every
// helper is pure: plain values in, text (or a truth value) out. Times are Unix seconds; "now" is
// milliseconds and defaults to the clock.
import type { Product } from "../api/types.ts";

export const simNames: Readonly<Record<string, string>> = {
  msfs2024: "MSFS 2024",
  msfs2020: "MSFS 2020",
  xp12: "X-Plane 12",
  xp11: "X-Plane 11",
  p3dv5: "P3D v5",
  p3dv4: "P3D v4",
  p3d: "Prepar3D",
  fsx: "FSX",
  dcs: "DCS",
};

// The shop's origin, the one the backend uses. It starts as the shipped shop and follows the
// backend's `app_info` once that has answered (a demo build talks to another shop).
const DEFAULT_SHOP_ORIGIN = "https://velmora.shop";
export let shopOrigin = DEFAULT_SHOP_ORIGIN;

export function setShopOrigin(origin: string | null | undefined): void {
  if (typeof origin !== "string" || !/^https?:\/\/[^/?#\s]+$/.test(origin)) return;
  shopOrigin = origin;
}

// The shop's host as the texts name it ("Browse on <host>").
export function shopHost(origin: string = shopOrigin): string {
  return origin.replace(/^[a-z]+:\/\//, "");
}

export function relativeTime(at: number, now: number = Date.now()): string {
  const s = Math.max(0, Math.round((now - at * 1000) / 1000));
  if (s < 90) return "a moment ago";
  const m = Math.round(s / 60);
  if (m < 60) return `${m} minutes ago`;
  const h = Math.round(m / 60);
  if (h < 36) return h === 1 ? "an hour ago" : `${h} hours ago`;
  return `${Math.round(h / 24)} days ago`;
}

const KB = 1024;
const MB = KB * 1024;
const GB = MB * 1024;

export function formatSize(bytes: number): string {
  if (bytes < KB) return `${bytes} B`;
  if (bytes < MB) return `${(bytes / KB).toFixed(0)} KB`;
  if (bytes < GB) return `${(bytes / MB).toFixed(1)} MB`;
  return `${(bytes / GB).toFixed(2)} GB`;
}

export function simList(sims: readonly string[]): string {
  return sims.map((id) => simNames[id] ?? id).join(", ");
}

export function formatPrice(cents: number): string {
  if (cents === 0) return "Free";
  return `US$${(cents / 100).toFixed(2)}`;
}

type Priced = Pick<Product, "price_usd_cents" | "compare_at_usd_cents">;

export function isOnSale(p: Priced): boolean {
  return (
    p.price_usd_cents > 0 &&
    p.compare_at_usd_cents !== null &&
    p.compare_at_usd_cents !== undefined &&
    p.compare_at_usd_cents > p.price_usd_cents
  );
}

export function discountPercent(p: Priced): number {
  if (p.compare_at_usd_cents === null || p.compare_at_usd_cents === undefined) return 0;
  return Math.round((1 - p.price_usd_cents / p.compare_at_usd_cents) * 100);
}

export function saleCountdown(end: number, now: number = Date.now()): string | null {
  const left = end * 1000 - now;
  if (!Number.isFinite(left) || left <= 0) return null;
  const h = left / 3_600_000;
  if (h < 24) {
    if (h < 1) return "Ends within the hour";
    const hours = Math.ceil(h);
    return hours === 1 ? "Ends in 1 hour" : `Ends in ${hours} hours`;
  }
  const d = Math.max(1, Math.round(h / 24));
  return d === 1 ? "Ends tomorrow" : `Ends in ${d} days`;
}

const shortDateFormat = new Intl.DateTimeFormat("en-US", {
  month: "short",
  day: "numeric",
  timeZone: "America/Denver",
});

export function shortDate(at: number): string {
  return shortDateFormat.format(new Date(at * 1000));
}

export function longDate(at: number | null | undefined): string {
  if (!at) return "";
  return new Date(at * 1000).toLocaleDateString(undefined, {
    year: "numeric",
    month: "long",
    day: "numeric",
  });
}

export function isShopLink(address: string): boolean {
  if (address.startsWith("/")) return !address.startsWith("//");
  return address === shopOrigin || address.startsWith(`${shopOrigin}/`);
}
