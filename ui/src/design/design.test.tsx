import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { SaleEvent } from "../api/types.ts";
import { editorialImage, photos } from "./art.ts";
import { SeasonBanner, SeasonStrip } from "./SeasonParts.tsx";
import { activeEvent, applySeason, cacheEvent, readCachedEvent, SEASON_KEY } from "./season.ts";

const T = 1_790_000_000; // seconds
const event = (over: Partial<SaleEvent> = {}): SaleEvent => ({
  slug: "fall",
  name: "Fall Flight Sale",
  sale_name: "Fall Sale",
  tagline: "Up to 40% off",
  starts_at: T - 100,
  ends_at: T + 100,
  theme: "none",
  ...over,
});

beforeEach(() => {
  window.localStorage.clear();
  document.documentElement.removeAttribute("data-season");
});
afterEach(cleanup);

describe("editorialImage", () => {
  it.each([
    ["scenery", photos.lenticularWing],
    ["mission", photos.lenticularWing],
    ["weather", photos.heroOvercast],
    ["utility", photos.heroOvercast],
    ["sound", photos.heroOvercast],
    ["aircraft", photos.sunsetA350],
    ["livery", photos.sunsetA350],
    ["something-new", photos.sunsetA350],
  ])("%s shows %s", (kind, photo) => {
    expect(editorialImage(kind)).toBe(photo);
  });
});

describe("the season cache", () => {
  it("keeps an event as JSON, removes it for none, and reads bad JSON as none", () => {
    cacheEvent(event());
    expect(readCachedEvent()).toEqual(event());
    cacheEvent(null);
    expect(window.localStorage.getItem(SEASON_KEY)).toBeNull();
    expect(readCachedEvent()).toBeNull();
    window.localStorage.setItem(SEASON_KEY, "{not json");
    expect(readCachedEvent()).toBeNull();
    window.localStorage.setItem(SEASON_KEY, "42");
    expect(readCachedEvent()).toBeNull();
  });

  it.each([
    [T - 100, true], // starts now
    [T + 99, true],
    [T + 100, false], // ends now
    [T - 101, false], // not started
  ])("at %s the event is active: %s", (at, active) => {
    const e = event();
    expect(activeEvent(e, at * 1000)).toBe(active ? e : null);
  });

  it("marks the document only for a theme other than none", () => {
    applySeason(event({ theme: "spooky" }));
    expect(document.documentElement.getAttribute("data-season")).toBe("spooky");
    applySeason(event({ theme: "none" }));
    expect(document.documentElement.hasAttribute("data-season")).toBe(false);
    applySeason(event({ theme: "winter" }));
    expect(document.documentElement.getAttribute("data-season")).toBe("winter");
    applySeason(null);
    expect(document.documentElement.hasAttribute("data-season")).toBe(false);
  });

  it("paints no season from a cached event that has ended", () => {
    cacheEvent(event({ theme: "spooky", ends_at: T - 1 }));
    applySeason(activeEvent(readCachedEvent(), T * 1000));
    expect(document.documentElement.hasAttribute("data-season")).toBe(false);
  });
});

describe("strip and banner", () => {
  it("names the sale with its tagline, or with its end date without one", () => {
    const { rerender } = render(<SeasonStrip event={event()} onShop={() => {}} />);
    expect(screen.getByText("Fall Sale: Up to 40% off")).toBeTruthy();
    // Oct 31, 2026 20:00 in Denver is Nov 1 in UTC.
    const end = Date.UTC(2026, 10, 1, 2, 0, 0) / 1000;
    rerender(<SeasonStrip event={event({ tagline: undefined, ends_at: end })} onShop={() => {}} />);
    expect(screen.getByText("Fall Sale, until Oct 31.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Shop the sale" })).toBeTruthy();
  });

  it("shows the wide banner picture, or draws the name and date", () => {
    const { rerender } = render(<SeasonBanner event={event({ banner_wide: "https://velmora.shop/b.jpg" })} />);
    expect(screen.getByRole("img", { name: "Fall Sale: Up to 40% off" }).getAttribute("src")).toBe(
      "https://velmora.shop/b.jpg",
    );
    const end = Date.UTC(2026, 10, 1, 2, 0, 0) / 1000;
    rerender(<SeasonBanner event={event({ tagline: null, ends_at: end })} />);
    expect(screen.queryByRole("img")).toBeNull();
    expect(screen.getByRole("heading", { name: "Fall Flight Sale" })).toBeTruthy();
    expect(screen.getByText("Until Oct 31")).toBeTruthy();
  });

  it("draws the banner instead of a picture from anywhere but the shop", () => {
    for (const banner_wide of [
      "https://elsewhere.test/b.jpg",
      "http://velmora.shop/b.jpg",
      "https://user:pw@velmora.shop/b.jpg",
      "/b.jpg",
      "javascript:alert(1)",
    ]) {
      render(<SeasonBanner event={event({ banner_wide })} />);
      expect(screen.queryByRole("img"), banner_wide).toBeNull();
      expect(screen.getByRole("heading", { name: "Fall Flight Sale" })).toBeTruthy();
      cleanup();
    }
  });
});
