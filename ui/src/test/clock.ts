// The fake clock and shop origin that the view tests share: each test runs on fake timers from
// `now` with "https://shop.test" as the shop, and leaves the page, the clock, the origin and the
// command channel as it found them.
import { act, cleanup } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { setShopOrigin } from "../lib/format.ts";

export function useShopTestClock(now: number): void {
  beforeEach(() => {
    vi.useFakeTimers({ now });
    setShopOrigin("https://shop.test");
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    setShopOrigin("https://velmora.shop");
    delete window.__VELMORA__;
  });
}

// Lets `ms` of fake time pass, with React's updates flushed inside act().
export const advance = (ms = 0) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
