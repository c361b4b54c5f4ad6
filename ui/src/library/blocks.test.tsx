import { act, cleanup, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { useEffect } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setShopOrigin } from "../lib/format.ts";
import { product } from "../test/records.ts";
import {
  ConfirmDialog,
  ProductArt,
  ProgressBlock,
  SkeletonSwap,
  type SkeletonPhase,
  useSkeletonSwap,
} from "./blocks.tsx";

beforeEach(() => {
  vi.useFakeTimers({ now: Date.UTC(2026, 9, 20) });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

describe("skeleton swap", () => {
  it("holds the skeleton 450 ms from mount, then crossfades for 320 ms", async () => {
    const { result, rerender } = renderHook(({ ready }) => useSkeletonSwap(ready, false), {
      initialProps: { ready: false },
    });
    expect(result.current).toBe("wait");
    await advance(100);
    rerender({ ready: true });
    expect(result.current).toBe("wait");
    await advance(349);
    expect(result.current).toBe("wait");
    await advance(1);
    expect(result.current).toBe("cross");
    await advance(319);
    expect(result.current).toBe("cross");
    await advance(1);
    expect(result.current).toBe("done");
  });

  it("crossfades at once for data that come late, and starts over when they go away", async () => {
    const { result, rerender } = renderHook(({ ready }) => useSkeletonSwap(ready, false), {
      initialProps: { ready: false },
    });
    await advance(2000);
    rerender({ ready: true });
    await advance(0);
    expect(result.current).toBe("cross");
    await advance(320);
    expect(result.current).toBe("done");

    rerender({ ready: false });
    expect(result.current).toBe("wait");
    await advance(200);
    rerender({ ready: true });
    await advance(249);
    expect(result.current).toBe("wait");
    await advance(1);
    expect(result.current).toBe("cross");
  });

  it("shows data that are there at mount at once, and passes through cross with reduced motion", async () => {
    const ready = renderHook(() => useSkeletonSwap(true, false));
    expect(ready.result.current).toBe("done");

    const phases: SkeletonPhase[] = [];
    const { rerender } = renderHook(
      ({ ready: r }) => {
        const phase = useSkeletonSwap(r, true);
        phases.push(phase);
        return phase;
      },
      { initialProps: { ready: false } },
    );
    rerender({ ready: true });
    await advance(0);
    await advance(0);
    expect(phases).toContain("cross");
    expect(phases.at(-1)).toBe("done");
  });

  it("announces a labelled skeleton and keeps is-in on content that crossed", async () => {
    const view = (phase: SkeletonPhase) => (
      <SkeletonSwap phase={phase} className="rows" label="Loading your library" skeleton={<i>bones</i>}>
        <p>rows</p>
      </SkeletonSwap>
    );
    const { rerender, container } = render(view("wait"));
    expect(screen.getByRole("status", { name: "Loading your library" }).textContent).toBe("bones");
    expect(screen.queryByText("rows")).toBeNull();

    rerender(view("cross"));
    expect(container.querySelector(".swap-out.is-out")?.getAttribute("aria-hidden")).toBe("true");
    expect(container.querySelector(".swap-in.is-in")?.textContent).toBe("rows");

    rerender(view("done"));
    expect(container.querySelector(".swap-out")).toBeNull();
    expect(container.querySelector(".swap-in")?.className).toBe("swap-in is-in");

    cleanup();
    const fresh = render(view("done"));
    expect(fresh.container.querySelector(".swap-in")?.className).toBe("swap-in");
  });

  it("keeps the content's own state from the crossfade to the end", () => {
    let mounts = 0;
    function Counted() {
      useEffect(() => {
        mounts += 1;
      }, []);
      return <p>rows</p>;
    }
    const view = (phase: SkeletonPhase) => (
      <SkeletonSwap phase={phase} className="rows" skeleton={<i />}>
        <Counted />
      </SkeletonSwap>
    );
    const { rerender } = render(view("cross"));
    rerender(view("done"));
    expect(mounts).toBe(1);
  });
});

describe("confirmation dialog", () => {
  it("opens with the cancel button focused; only the backdrop, cancel and close events dismiss it", () => {
    const onClose = vi.fn();
    const onConfirm = vi.fn();
    render(
      <ConfirmDialog title="Remove Ridge?" action="Remove Ridge" onConfirm={onConfirm} onClose={onClose}>
        <p>Only what the Manager placed is deleted.</p>
      </ConfirmDialog>,
    );
    const dialog = screen.getByRole("dialog", { name: "Remove Ridge?" });
    expect(dialog.hasAttribute("open")).toBe(true);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Keep it" }));

    fireEvent.click(screen.getByText("Only what the Manager placed is deleted."));
    fireEvent.click(dialog.querySelector(".dialog-inner")!);
    expect(onClose).not.toHaveBeenCalled();

    fireEvent.click(screen.getByRole("button", { name: "Remove Ridge" }));
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(onClose).not.toHaveBeenCalled();

    fireEvent.click(dialog);
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent(dialog, new Event("close"));
    expect(onClose).toHaveBeenCalledTimes(2);
    fireEvent.click(screen.getByRole("button", { name: "Keep it" }));
    expect(onClose).toHaveBeenCalledTimes(3);
  });
});

describe("progress block", () => {
  it("draws a bar with the percent, or an indeterminate one without a total", () => {
    const { rerender } = render(
      <ProgressBlock p={{ slug: "s", stage: "downloading", received: 786_432, total: 1_572_864, message: null }} />,
    );
    const bar = screen.getByRole("progressbar");
    expect(bar.getAttribute("aria-valuenow")).toBe("50");
    expect((bar.firstElementChild as HTMLElement).style.width).toBe("50%");
    expect(screen.getByText("768 KB of 1.5 MB")).toBeTruthy();

    rerender(<ProgressBlock p={{ slug: "s", stage: "running", received: 0, total: null, message: null }} name="Kestrel" />);
    const open = screen.getByRole("progressbar");
    expect(open.classList.contains("indeterminate")).toBe(true);
    expect(open.hasAttribute("aria-valuenow")).toBe(false);
    expect(screen.getByText("Running the Kestrel setup").classList.contains("pulse")).toBe(true);
  });
});

describe("product picture", () => {
  beforeEach(() => setShopOrigin("https://shop.test"));
  afterEach(() => setShopOrigin("https://velmora.shop"));

  it.each([
    ["the shop's cover", "https://shop.test/images/ridge.png", "https://shop.test/images/ridge.png", false],
    ["a cover off the shop", "https://elsewhere.test/ridge.png", null, true],
    ["a cover on the shop's host over plain http", "http://shop.test/ridge.png", null, true],
    ["no cover", null, null, true],
  ])("%s", (_name, cover, shown, editorial) => {
    const { container } = render(<ProductArt product={product({ cover, kind: "scenery" })} className="row-art" />);
    const img = container.querySelector("img")!;
    expect(container.firstElementChild?.className).toBe("art row-art");
    if (shown) expect(img.getAttribute("src")).toBe(shown);
    else expect(img.getAttribute("src")).toMatch(/lenticular-wing/);
    expect(img.getAttribute("alt")).toBe("");
    expect(img.getAttribute("loading")).toBe("lazy");
    const label = screen.queryByText("Editorial photo");
    expect(label !== null).toBe(editorial);
    if (label) expect(label.getAttribute("title")).toBe("General flight sim photo, not a screenshot of this product");
  });

  it("falls back to the editorial photo when the cover does not load", () => {
    const { container } = render(<ProductArt product={product({ cover: "https://shop.test/images/gone.png" })} />);
    fireEvent.error(container.querySelector("img")!);
    expect(container.querySelector("img")?.getAttribute("src")).toMatch(/sunset-a350/);
    expect(screen.getByText("Editorial photo")).toBeTruthy();
  });
});
