// The sale event as a season: the one stored value of the front end ("manager.event", the last
// event a live catalogue announced), whether an event runs now, and the document's season mark.
import type { SaleEvent } from "../api/types.ts";

export const SEASON_KEY = "manager.event";

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// The cached event, or null when there is none, storage is unavailable or the text is not JSON.
export function readCachedEvent(): SaleEvent | null {
  try {
    const text = storage()?.getItem(SEASON_KEY);
    if (text === null || text === undefined) return null;
    const value: unknown = JSON.parse(text);
    return typeof value === "object" && value !== null ? (value as SaleEvent) : null;
  } catch {
    return null;
  }
}

// Keeps the event (or removes the key for none). Storage errors are ignored.
export function cacheEvent(event: SaleEvent | null | undefined): void {
  try {
    const s = storage();
    if (!s) return;
    if (event) s.setItem(SEASON_KEY, JSON.stringify(event));
    else s.removeItem(SEASON_KEY);
  } catch {
    // A full or locked storage only costs the next start its early season.
  }
}

// The event while it runs: started at or before now, and now before its end (in seconds).
export function activeEvent(
  event: SaleEvent | null | undefined,
  now: number = Date.now(),
): SaleEvent | null {
  if (!event) return null;
  const seconds = now / 1000;
  return event.starts_at <= seconds && seconds < event.ends_at ? event : null;
}

// Marks the document with the running event's theme, or clears the mark.
export function applySeason(event: SaleEvent | null | undefined): void {
  const root = document.documentElement;
  const theme = event?.theme;
  if (typeof theme === "string" && theme !== "" && theme !== "none") {
    root.setAttribute("data-season", theme);
  } else {
    root.removeAttribute("data-season");
  }
}
