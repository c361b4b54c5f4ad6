import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Catalog, Library, SessionView, UpdateState } from "../api/types.ts";
import { SEASON_KEY } from "../design/season.ts";
import { deferred, type FakeChannel, installFakeChannel } from "../test/fakeChannel.ts";
import { migrationView, updateState } from "../test/records.ts";
import { CATALOG_REFRESH_MS, CURTAIN_GRACE_MS, LIBRARY_REFRESH_MS, ManagerShell } from "./ManagerShell.tsx";

const NOW = Date.UTC(2026, 9, 20, 12, 0, 0);

const product = (slug: string, title = slug) => ({
  slug,
  title,
  vendor: "Studio",
  vendor_slug: "studio",
  kind: "aircraft",
  sims: ["msfs2024"],
  price_usd_cents: 1999,
  compare_at_usd_cents: null,
  sale_ends_at: null,
  sale_event: null,
  summary: "",
  cover: null,
  version: "1.0",
});

const catalogOf = (slugs: string[], event: Catalog["event"] = null): Catalog => ({
  products: slugs.map((s) => product(s)),
  event,
  source: "live",
  fetched_at: NOW / 1000,
});

const libraryOf = (slugs: string[]): Library => ({
  items: slugs.map((s, i) => ({
    entitlement_id: i,
    purchased_at: 0,
    product: product(s),
    download: null,
    install: null,
  })),
  source: "live",
  fetched_at: NOW / 1000,
});

const signedOut: SessionView = { signed_in: false };
const signedIn: SessionView = { signed_in: true, email: "pilot@example.test", name: "Ada Pilot" };

function baseChannel(over: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  return installFakeChannel({
    app_info: () => ({
      version: "0.2.41",
      platform: "windows",
      shop_url: "https://velmora.shop",
      data_dir: "/data",
      log_file: "/data/manager.log",
      pc_name: "PC",
      first_run: false,
    }),
    session_state: () => signedOut,
    session_refresh: () => signedIn,
    catalog: () => catalogOf([]),
    installed_products: () => [],
    apps_state: () => ({ enabled: true, checked_at: null, busy: false, apps: [] }),
    update_state: () => updateState(),
    library: () => libraryOf([]),
    setup_done: () => null,
    search: () => [],
    ...over,
  });
}

// Lets answers, effects and timers run for `ms` of fake time.
async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

const railCount = (label: string) =>
  screen.getByRole("button", { name: new RegExp(`^${label}`) }).querySelector(".rail-count")
    ?.textContent ?? null;

const curtain = () => document.querySelector(".curtain");

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
  window.localStorage.clear();
  document.documentElement.removeAttribute("data-season");
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__VELMORA__;
});

describe("update curtain", () => {
  it("covers the window until holding ends, then waits for the catalogue at most 2.5 s", async () => {
    const fake = baseChannel({
      update_state: () => updateState({ holding: true, seq: 0 }),
      catalog: () => new Promise(() => {}), // never answers
    });
    render(<ManagerShell />);
    await settle();
    expect(curtain()?.textContent).toContain("Checking for updates");
    expect(document.querySelector(".masthead")?.classList.contains("is-hidden")).toBe(true);

    await settle(10_000); // holding: no grace timer runs
    expect(curtain()).not.toBeNull();

    act(() => fake.emit("update-state", updateState({ holding: false, seq: 1 })));
    await settle(CURTAIN_GRACE_MS - 1);
    expect(curtain()).not.toBeNull();
    await settle(1);
    expect(curtain()).toBeNull();
    expect(document.querySelector(".masthead")?.classList.contains("is-hidden")).toBe(false);
    expect(screen.getByText("Loading the catalog")).toBeTruthy();
  });

  it("asks update_state only once its listener stands, and keeps the higher seq", async () => {
    const answer = deferred<UpdateState>();
    let listeningWhenAsked = -1;
    const fake: FakeChannel = baseChannel({
      update_state: () => {
        listeningWhenAsked = fake.listeners.get("update-state")?.size ?? 0;
        return answer.promise;
      },
    });
    render(<ManagerShell />);
    await settle();
    expect(listeningWhenAsked).toBe(1);

    act(() =>
      fake.emit(
        "update-state",
        updateState({ status: "downloading", version: "0.3.0", received: 512, total: 1024, seq: 5 }),
      ),
    );
    await settle();
    expect(curtain()?.textContent).toContain("Downloading version 0.3.0");
    expect(curtain()?.textContent).toContain("Downloading, 512 B of 1 KB.");

    // A late answer with an older seq is dropped...
    answer.resolve(updateState({ status: "idle", seq: 4 }));
    await settle();
    expect(curtain()?.textContent).toContain("Downloading version 0.3.0");

    // ...one with the same seq replaces.
    act(() => fake.emit("update-state", updateState({ status: "up-to-date", seq: 5 })));
    await settle();
    expect(curtain()).toBeNull();
  });
});

describe("loads and refreshes", () => {
  it("spaces library reloads 10 s and catalogue reloads 5 min apart", async () => {
    const fake = baseChannel({
      session_state: () => signedIn,
      library: () => libraryOf(["a", "b"]),
      catalog: () => catalogOf(["a", "b", "c"]),
    });
    render(<ManagerShell />);
    await settle();
    expect(fake.count("library")).toBe(1);
    expect(fake.count("session_refresh")).toBe(1);
    expect(fake.count("catalog")).toBe(1);
    expect(railCount("Library")).toBe("2");
    expect(railCount("Store")).toBe("3");

    fireEvent.click(screen.getByRole("button", { name: /^Library/ }));
    fireEvent.click(screen.getByRole("button", { name: /^Store/ }));
    fireEvent.click(screen.getByRole("button", { name: /^Library/ }));
    await settle();
    expect(fake.count("library")).toBe(1);
    expect(fake.count("catalog")).toBe(1);

    await settle(LIBRARY_REFRESH_MS);
    fireEvent.focus(window);
    await settle();
    expect(fake.count("library")).toBe(2);
    expect(fake.count("catalog")).toBe(1);

    await settle(CATALOG_REFRESH_MS);
    Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
    fireEvent(document, new Event("visibilitychange"));
    await settle();
    expect(fake.count("library")).toBe(3);
    expect(fake.count("catalog")).toBe(2);
    // A successful library load re-reads the installed products after it.
    expect(fake.count("installed_products")).toBe(1 + 3);
  });

  it("drops a refresh while a load of the same kind runs, and retries at once after a failure", async () => {
    let fail = true;
    const first = deferred<Catalog>();
    const fake = baseChannel({
      catalog: () => (fake.count("catalog") === 1 ? first.promise : fail ? Promise.reject({ kind: "network", message: "offline" }) : catalogOf(["x"])),
      update_state: () => updateState(),
    });
    render(<ManagerShell />);
    await settle();
    fireEvent.focus(window); // the first load still runs
    await settle();
    expect(fake.count("catalog")).toBe(1);

    first.reject({ kind: "network", message: "could not reach the shop" });
    await settle();
    expect(screen.getByText("Offline")).toBeTruthy();
    fireEvent.focus(window);
    await settle();
    expect(fake.count("catalog")).toBe(2);
    fail = false;
    fireEvent.focus(window);
    await settle();
    expect(fake.count("catalog")).toBe(3);
    expect(railCount("Store")).toBe("1");
    expect(screen.queryByText("Offline")).toBeNull();
  });

  it("clears the library at once when the session turns out signed out", async () => {
    let session: SessionView = signedIn;
    let libraryFails = false;
    const fake = baseChannel({
      session_state: () => session,
      library: () =>
        libraryFails ? Promise.reject({ kind: "signed-out", message: "not signed in" }) : libraryOf(["a"]),
    });
    render(<ManagerShell />);
    await settle();
    expect(railCount("Library")).toBe("1");
    expect(screen.getByRole("button", { name: "Ada Pilot" })).toBeTruthy();

    session = signedOut;
    libraryFails = true;
    await settle(LIBRARY_REFRESH_MS);
    fireEvent.focus(window);
    await settle();
    expect(fake.count("session_state")).toBe(2);
    expect(railCount("Library")).toBeNull();
    expect(screen.getByRole("button", { name: "Sign in" })).toBeTruthy();
  });

  it("re-reads the installed products once per final install stage and per idle keeper state", async () => {
    const fake = baseChannel();
    render(<ManagerShell />);
    await settle();
    const before = fake.count("installed_products");
    const progress = (slug: string, stage: string) => ({ slug, stage, received: 1, total: 2, message: null });

    act(() => {
      fake.emit("install-progress", progress("a", "downloading"));
      fake.emit("install-progress", progress("a", "verifying"));
      fake.emit("install-progress", progress("a", "unpacking"));
    });
    await settle();
    expect(fake.count("installed_products")).toBe(before);

    for (const stage of ["done", "failed", "cancelled"]) {
      act(() => fake.emit("install-progress", progress("a", stage)));
      await settle();
    }
    expect(fake.count("installed_products")).toBe(before + 3);

    act(() => fake.emit("apps-state", { enabled: true, checked_at: null, busy: true, apps: [] }));
    await settle();
    expect(fake.count("installed_products")).toBe(before + 3);
    act(() => fake.emit("apps-state", { enabled: true, checked_at: 1, busy: false, apps: [] }));
    await settle();
    expect(fake.count("installed_products")).toBe(before + 4);
  });

  it("keeps a live catalogue's event for the next start, and forgets it when there is none", async () => {
    const event = {
      slug: "fall",
      name: "Fall Sale",
      sale_name: "Fall Sale",
      tagline: "Up to 40% off",
      starts_at: NOW / 1000 - 60,
      ends_at: NOW / 1000 + 86_400,
      theme: "spooky",
    };
    let withEvent = true;
    baseChannel({ catalog: () => catalogOf(["a"], withEvent ? event : null) });
    const view = render(<ManagerShell />);
    await settle();
    expect(JSON.parse(window.localStorage.getItem(SEASON_KEY) ?? "null")).toEqual(event);
    expect(document.documentElement.getAttribute("data-season")).toBe("spooky");
    expect(screen.getByText("Fall Sale: Up to 40% off")).toBeTruthy();
    expect(document.querySelector(".app")?.classList.contains("has-strip")).toBe(true);
    expect(document.querySelector(".season-webs")).not.toBeNull();
    view.unmount();

    withEvent = false;
    render(<ManagerShell />);
    // Before the catalogue answers, the cached event paints the season.
    expect(document.documentElement.getAttribute("data-season")).toBe("spooky");
    await settle();
    expect(window.localStorage.getItem(SEASON_KEY)).toBeNull();
    expect(document.documentElement.hasAttribute("data-season")).toBe(false);
    expect(document.querySelector(".season-strip")).toBeNull();
  });
});

describe("navigation", () => {
  it("marks first-start setup done exactly once, when the welcome screen is left", async () => {
    const fake = baseChannel({
      app_info: () => ({ version: "0.2.41", shop_url: "https://velmora.shop", first_run: true }),
    });
    render(<ManagerShell />);
    await settle();
    expect(screen.getByRole("heading", { name: "Welcome. First, your account." })).toBeTruthy();
    expect(screen.queryByRole("navigation", { name: "Sections" })).toBeNull();
    expect(screen.queryByRole("searchbox")).toBeNull(); // the masthead is bare
    expect(fake.count("setup_done")).toBe(0);

    fireEvent.click(screen.getByRole("button", { name: "Skip this and browse the store" }));
    await settle();
    expect(fake.count("setup_done")).toBe(1);
    expect(screen.getByRole("navigation", { name: "Sections" })).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: /^Settings/ }));
    fireEvent.click(screen.getByRole("button", { name: /^Store/ }));
    await settle();
    expect(fake.count("setup_done")).toBe(0 + 1);
  });

  it("lets a requested move cover a first start, and leaves it for the library with the first start ended", async () => {
    const fake = baseChannel({
      app_info: () => ({ version: "0.2.41", shop_url: "https://velmora.shop", first_run: true }),
      migration_view: () => migrationView({}, { requested: true }),
      migration_handoff_ready: () => null,
    });
    render(<ManagerShell />);
    await settle();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Bring your Halvex setup with you");
    expect(screen.queryByRole("heading", { name: "Welcome. First, your account." })).toBeNull();
    expect(screen.queryByRole("navigation", { name: "Sections" })).toBeNull();
    expect(screen.queryByRole("searchbox")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Do this later" }));
    await settle();
    expect(screen.getByRole("heading", { name: "Library", level: 1 })).toBeTruthy();
    expect(fake.count("setup_done")).toBe(1);
    expect(screen.getByRole("searchbox")).toBeTruthy();
  });

  it("brings the move up over the view on a hand-off, with the focus moved from the rail into it", async () => {
    let requested = false;
    const fake = baseChannel({
      migration_view: () => migrationView({}, { requested }),
      migration_handoff_ready: () => null,
    });
    render(<ManagerShell />);
    await settle();
    const store = within(screen.getByRole("navigation", { name: "Sections" })).getByRole("button", { name: /^Store/ });
    store.focus();

    requested = true;
    await act(async () => fake.emit("migration-handoff", null));
    await settle();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Bring your Halvex setup with you");
    expect(screen.queryByRole("navigation", { name: "Sections" })).toBeNull();
    expect(document.activeElement).toBe(screen.getByLabelText("Email address"));
  });

  it("opens a product from the search on any view, and the rail's Store closes it again", async () => {
    baseChannel({
      catalog: () => catalogOf(["fast-jet"]),
      search: () => [{ slug: "fast-jet", title: "Fast Jet", vendor: "Studio", kind: "aircraft" }],
    });
    render(<ManagerShell />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: /^Settings/ }));
    fireEvent.change(screen.getByRole("searchbox", { name: "Search the shop" }), {
      target: { value: "fast" },
    });
    await settle(180);
    fireEvent.click(screen.getByRole("option", { name: /Fast Jet/ }));
    await settle();
    expect(screen.getByRole("navigation", { name: "Where this is" }).textContent).toContain("fast-jet");
    expect(within(screen.getByRole("navigation", { name: "Sections" })).getByRole("button", { name: /^Store/ }).getAttribute("aria-current")).toBe("page");

    fireEvent.click(within(screen.getByRole("navigation", { name: "Sections" })).getByRole("button", { name: /^Store/ }));
    await settle();
    expect(screen.queryByRole("navigation", { name: "Where this is" })).toBeNull();
    expect(document.querySelector(".shelf-head")).not.toBeNull();
  });
});

describe("listeners", () => {
  it("leaves no listener behind, also when unmounted before registration finished", async () => {
    const fake = baseChannel();
    const early = render(<ManagerShell />);
    early.unmount();
    await settle();
    expect(fake.listenerCount()).toBe(0);

    const view = render(<ManagerShell />);
    await settle();
    // The root's three, and the migration screen's hand-off and install progress.
    expect(fake.listenerCount()).toBe(5);
    view.unmount();
    expect(fake.listenerCount()).toBe(0);
  });
});
