import { afterEach, describe, expect, it } from "vitest";
import {
  discountPercent,
  formatPrice,
  formatSize,
  isOnSale,
  isShopLink,
  longDate,
  relativeTime,
  saleCountdown,
  setShopOrigin,
  shopHost,
  shopOrigin,
  shortDate,
  simList,
} from "./format.ts";

const NOW = Date.UTC(2026, 9, 31, 18, 0, 0); // ms
const ago = (seconds: number) => (NOW - seconds * 1000) / 1000;
const ahead = (seconds: number) => (NOW + seconds * 1000) / 1000;

describe("relativeTime", () => {
  it.each([
    [0, "a moment ago"],
    [89, "a moment ago"],
    [90, "2 minutes ago"],
    [59.4 * 60, "59 minutes ago"],
    [59.6 * 60, "an hour ago"],
    [35 * 3600, "35 hours ago"],
    [36 * 3600, "2 days ago"],
    [10 * 86400, "10 days ago"],
    [-3600, "a moment ago"], // in the future
  ])("%s s ago reads %j", (seconds, text) => {
    expect(relativeTime(ago(seconds), NOW)).toBe(text);
  });
});

describe("formatSize", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1024 * 1024 - 1, "1024 KB"],
    [1_572_864, "1.5 MB"],
    [1024 ** 3, "1.00 GB"],
    [5.5 * 1024 ** 3, "5.50 GB"],
  ])("%s bytes read %j", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe("prices and sales", () => {
  it.each([
    [0, "Free"],
    [1999, "US$19.99"],
    [5, "US$0.05"],
    [100000, "US$1000.00"],
  ])("%s cents read %j", (cents, text) => {
    expect(formatPrice(cents)).toBe(text);
  });

  it.each([
    [1500, 2000, true, 25],
    [1500, null, false, 0],
    [0, 2000, false, 100], // free is never on sale
    [2000, 2000, false, 0],
    [2500, 2000, false, -25],
  ])("price %s compare-at %s: on sale %s, %s%% off", (price, compare, sale, pct) => {
    const p = { price_usd_cents: price, compare_at_usd_cents: compare };
    expect(isOnSale(p)).toBe(sale);
    expect(discountPercent(p)).toBe(pct);
  });

  it.each([
    [30 * 60, "Ends within the hour"],
    [3600, "Ends in 1 hour"],
    [70 * 60, "Ends in 2 hours"],
    [23.5 * 3600, "Ends in 24 hours"],
    [30 * 3600, "Ends tomorrow"],
    [40 * 3600, "Ends in 2 days"],
    [0, null],
    [-60, null],
  ])("%s s left reads %j", (left, text) => {
    expect(saleCountdown(ahead(left), NOW)).toBe(text);
  });

  it("gives no countdown for an end that is not a number", () => {
    expect(saleCountdown(Number.NaN, NOW)).toBeNull();
  });
});

describe("dates", () => {
  it("writes sale dates in Denver's time zone", () => {
    // 03:00 UTC on Nov 1 is still Oct 31 in Denver.
    expect(shortDate(Date.UTC(2026, 10, 1, 3, 0, 0) / 1000)).toBe("Oct 31");
    expect(shortDate(Date.UTC(2026, 10, 1, 12, 0, 0) / 1000)).toBe("Nov 1");
  });

  it("writes nothing for a missing date and the year for a real one", () => {
    expect(longDate(0)).toBe("");
    expect(longDate(null)).toBe("");
    expect(longDate(Date.UTC(2026, 5, 15, 12) / 1000)).toMatch(/2026/);
  });
});

describe("simulators", () => {
  it("names known ids and passes unknown ones through, in order", () => {
    expect(simList(["msfs2024", "zz9"])).toBe("MSFS 2024, zz9");
    expect(simList(["xp12", "p3dv5", "fsx", "dcs"])).toBe("X-Plane 12, P3D v5, FSX, DCS");
    expect(simList([])).toBe("");
  });
});

describe("shop links", () => {
  afterEach(() => setShopOrigin("https://velmora.shop"));

  it.each([
    ["/p/some-slug", true],
    ["/", true],
    ["//evil.example/x", false],
    ["https://velmora.shop", true],
    ["https://velmora.shop/browse", true],
    ["https://velmora.shop.evil.example/x", false],
    ["https://velmora.shopping/x", false],
    ["https://other.example/p/x", false],
    ["p/relative", false],
  ])("%j is a shop link: %s", (address, expected) => {
    expect(isShopLink(address)).toBe(expected);
  });

  it("follows the origin the backend names, and ignores one that is not an origin", () => {
    setShopOrigin("https://127.0.0.1:8443");
    expect(shopOrigin).toBe("https://127.0.0.1:8443");
    expect(shopHost()).toBe("127.0.0.1:8443");
    expect(isShopLink("https://127.0.0.1:8443/p/x")).toBe(true);
    expect(isShopLink("https://velmora.shop/p/x")).toBe(false);
    setShopOrigin("https://example.test/path");
    setShopOrigin(undefined);
    expect(shopOrigin).toBe("https://127.0.0.1:8443");
  });
});
