import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { Library, SessionView } from "../api/types.ts";
import { advance, useShopTestClock } from "../test/clock.ts";
import { installFakeChannel } from "../test/fakeChannel.ts";
import { appStatusOf, download, installedRecord, libraryItem, progressOf } from "../test/records.ts";
import { LibraryView, type LibraryViewProps } from "./LibraryView.tsx";

useShopTestClock(Date.UTC(2026, 9, 20));

const signedIn: SessionView = { signed_in: true, email: "mara@example.test" };

const libraryOf = (...items: Library["items"]): Library => ({ items, source: "live", fetched_at: 0 });

const items = [
  libraryItem({ entitlement_id: "e1" }, { slug: "zulu", title: "Zulu Scenery", kind: "scenery" }),
  libraryItem({ entitlement_id: "e2" }, { slug: "alpha", title: "Alpha Jet" }),
  libraryItem({ entitlement_id: "e3", download: null }, { slug: "storm", title: "Storm Weather" }),
  libraryItem(
    { entitlement_id: "e4", download: null, install: { kind: "feed", app: "Halvex", name: "Halvex", manifest: "https://x/m" } },
    { slug: "halvex", title: "Halvex" },
  ),
];

function view(over: Partial<LibraryViewProps> = {}) {
  const props: LibraryViewProps = {
    session: signedIn,
    library: null,
    error: null,
    loading: false,
    installed: null,
    installs: {},
    apps: null,
    onRetry: vi.fn(),
    onAccount: vi.fn(),
    onSettings: vi.fn(),
    onInstalledChange: vi.fn(),
    onOpenListing: vi.fn(),
    ...over,
  };
  return <LibraryView {...props} />;
}

describe("library view", () => {
  it("shows two skeleton rows before the first answer, then the rows in the backend's order", async () => {
    installFakeChannel({ app_status: () => appStatusOf() });
    const { rerender } = render(view({ loading: true }));
    const status = screen.getByRole("status", { name: "Loading your library" });
    expect(status.querySelectorAll("article.row")).toHaveLength(2);
    expect(document.querySelector(".page-side")).toBeNull();

    const installed = [installedRecord({ slug: "alpha", version: "1.2.0" })];
    rerender(
      view({
        library: libraryOf(...items.map((i) => ({ ...i, product: { ...i.product, version: i.product.slug === "alpha" ? "1.10.0" : "1.0.0" } }))),
        installed,
        installs: { zulu: progressOf("downloading", { slug: "zulu", received: 10, total: 100 }) },
      }),
    );
    await advance(800);
    // The companion app's row has its own skeleton, from when the rows were drawn.
    await advance(500);
    await advance(400);
    const titles = Array.from(document.querySelectorAll(".row-title-link")).map((b) => b.textContent);
    expect(titles).toEqual(["Zulu Scenery", "Alpha Jet", "Storm Weather", "Halvex"]);
    expect(screen.getByText("4 products")).toBeTruthy();
    expect(document.querySelector(".page-side")?.classList.contains("is-shown")).toBe(true);
    // The update rule compares versions as text.
    expect(screen.getByText("Version 1.10.0 is out")).toBeTruthy();
    expect(screen.getByText("Downloading")).toBeTruthy();
    expect(screen.getByText("No compatible download is available for this operating system.")).toBeTruthy();
    // The companion app's row reads the app's own status.
    expect(screen.getByText("Downloads and installs through Velmora Manager.")).toBeTruthy();
  });

  it.each([
    [[libraryItem()], "1 product", false],
    [[], "0 products", true],
  ])("counts %j", async (list, count, empty) => {
    render(view({ library: libraryOf(...list), installed: [] }));
    expect(screen.getByText(count)).toBeTruthy();
    expect(screen.queryByText("Nothing here yet") !== null).toBe(empty);
    if (empty) expect(screen.getByText("Products you buy on shop.test appear here.")).toBeTruthy();
  });

  it("disables Refresh while a load runs", () => {
    const onRetry = vi.fn();
    const { rerender } = render(view({ library: libraryOf(), installed: [], onRetry }));
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    expect(onRetry).toHaveBeenCalledTimes(1);
    rerender(view({ library: libraryOf(), installed: [], loading: true, onRetry }));
    const button = screen.getByRole("button", { name: "Refreshing" });
    expect(button).toHaveProperty("disabled", true);
    expect(button.getAttribute("title")).toBe("Ask the shop again for what you own");
  });

  it("shows a failed first load as the note alone, and a failed refresh above the rows", async () => {
    const fake = installFakeChannel({ open_in_browser: () => null });
    const onRetry = vi.fn();
    const error = { kind: "network", message: "could not reach the shop" };
    const { rerender } = render(view({ error, onRetry }));
    expect(screen.getByText("Offline")).toBeTruthy();
    expect(document.querySelector(".rows")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Open your library on shop.test" }));
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(fake.calls).toEqual([{ cmd: "open_in_browser", args: { path: "/account/library" } }]);
    expect(onRetry).toHaveBeenCalledTimes(1);

    rerender(view({ error, library: libraryOf(libraryItem()), installed: [] }));
    await advance(450);
    await advance(320);
    expect(screen.getByText("Offline")).toBeTruthy();
    expect(document.querySelectorAll("article.row")).toHaveLength(1);
  });

  it("replaces everything with the sign-in story when signed out", () => {
    const onAccount = vi.fn();
    const { rerender } = render(view({ library: libraryOf(libraryItem()), installed: [] }));
    expect(document.querySelectorAll("article.row")).toHaveLength(1);
    rerender(view({ session: { signed_in: false }, library: libraryOf(libraryItem()), onAccount }));
    expect(document.querySelectorAll("article.row")).toHaveLength(0);
    expect(screen.getByRole("heading", { name: "Sign in to see what you own." })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Sign in on shop.test" }));
    expect(onAccount).toHaveBeenCalledTimes(1);
  });

  it("hands each row its record, progress, keeper entry and the keeper's switch", async () => {
    installFakeChannel({ product_look: () => ({ slug: "alpha", app: "AlphaTool", running: false, exe: null }) });
    const appItem = libraryItem({ download: download({ kind: "installer", app: "AlphaTool" }) }, { slug: "alpha", title: "Alpha Jet" });
    const record = installedRecord({ slug: "alpha", kind: "installer", target: null, placed: [], path: "installed by its setup program" });
    render(
      view({
        library: libraryOf(appItem),
        installed: [record],
        apps: { enabled: false, checked_at: null, busy: false, apps: [] },
      }),
    );
    await advance();
    await advance(800);
    expect(screen.getByText("Installed 3.1.0")).toBeTruthy();
    expect(screen.getByText("Auto-updates off.")).toBeTruthy();
  });
});

describe("rows crossing from the skeleton", () => {
  it("settle once their look answers, also when the library came after the skeleton", async () => {
    const fake = installFakeChannel({ product_look: () => Promise.reject("Command product_look not found") });
    const appItem = libraryItem({ download: download({ kind: "installer", app: "KestrelTool" }) }, { slug: "kestrel", title: "Kestrel Bay" });
    const { rerender } = render(view({ installed: [] }));
    await advance(100);
    rerender(view({ library: libraryOf(appItem), installed: [] }));
    for (let i = 0; i < 20; i++) await advance(100);
    expect(screen.queryByRole("status", { name: "Checking this PC for Kestrel Bay" })).toBeNull();
    expect(screen.getByText("Downloads from the shop and installs quietly; nothing else opens.")).toBeTruthy();
    expect(fake.count("product_look")).toBe(1);
  });
});
