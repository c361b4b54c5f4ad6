import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { Catalog, Product, SaleEvent } from "../api/types.ts";
import { advance, useShopTestClock } from "../test/clock.ts";
import { installFakeChannel } from "../test/fakeChannel.ts";
import { product } from "../test/records.ts";
import { StoreView, type StoreViewProps } from "../views/StoreView.tsx";
import { currentEdit, editButtons, filterBySim, shelfOf } from "./rules.ts";
import { CYCLE_MS, DECODE_WAIT_MS, heroSlides, LEAVE_MS, ReasonDoors, StoreHero } from "./StoreHero.tsx";

const NOW = Date.UTC(2026, 3, 10, 12);

useShopTestClock(NOW);

const spring: SaleEvent = {
  slug: "spring",
  name: "Spring Skies",
  sale_name: "Spring Skies Sale",
  tagline: null,
  starts_at: NOW / 1000 - 86_400,
  ends_at: NOW / 1000 + 10 * 86_400,
  theme: "none",
};

const jet = product({ slug: "jet", title: "Alpha Jet", kind: "aircraft", sims: ["msfs2024", "msfs2020"] });
const bay = product({
  slug: "bay",
  title: "Kestrel Bay",
  kind: "scenery",
  sims: ["msfs2020", "dcs-world"],
  price_usd_cents: 1500,
  compare_at_usd_cents: 2000,
  sale_event: "spring",
  sale_ends_at: NOW / 1000 + 30 * 3600,
});
const livery = product({ slug: "livery", title: "Harbor Liveries", kind: "livery", sims: ["msfs2024"], price_usd_cents: 0 });
const pa28 = product({ slug: "pa28", title: "Ridge PA-28", kind: "aircraft", sims: ["xp12"] });
const all = [jet, bay, livery, pa28];

const catalogOf = (products: Product[], event: SaleEvent | null = null): Catalog => ({
  products,
  event,
  source: "live",
  fetched_at: 0,
});

describe("the shelf's rules", () => {
  it.each([
    ["an event with sale products leads with its edit", spring, all, ["sale", "all", "aircraft", "destinations", "immersion"]],
    ["an event no product matches offers no sale edit", spring, [jet, pa28], ["all", "aircraft", "destinations", "immersion"]],
    ["no event, the fixed edits", null, all, ["all", "aircraft", "destinations", "immersion"]],
  ] as const)("%s", (_name, event, products, ids) => {
    expect(shelfOf(products, event).edits.map((e) => e.id)).toEqual(ids);
  });

  it("offers the simulators some product lists, in the names' order, and no unknown ids", () => {
    expect(shelfOf(all, null).simOptions).toEqual(["msfs2024", "msfs2020", "xp12"]);
  });

  it("falls back to the full edit for an unknown or unoffered id", () => {
    const { edits } = shelfOf([jet], spring);
    expect(currentEdit(edits, "sale").id).toBe("all");
    expect(currentEdit(edits, "nonsense").id).toBe("all");
    expect(currentEdit(edits, "aircraft").id).toBe("aircraft");
  });

  it("keeps the catalogue's order and filters by simulator", () => {
    expect(filterBySim(all, "msfs2024").map((p) => p.slug)).toEqual(["jet", "livery"]);
    expect(filterBySim(all, "").map((p) => p.slug)).toEqual(["jet", "bay", "livery", "pa28"]);
  });

  it("shows an edit button only when the whole catalogue has something for it", () => {
    expect(editButtons(shelfOf([jet, pa28], null).edits, [jet, pa28]).map((e) => e.id)).toEqual(["all", "aircraft"]);
  });
});

function store(over: Partial<StoreViewProps> = {}) {
  const props: StoreViewProps = {
    catalog: catalogOf(all, spring),
    error: null,
    loading: false,
    owned: new Set(),
    event: spring,
    selected: null,
    onSelect: vi.fn(),
    listing: null,
    edit: "all",
    onEdit: vi.fn(),
    onOpenListing: vi.fn(),
    onCloseListing: vi.fn(),
    onRetry: vi.fn(),
    onLibrary: vi.fn(),
    ...over,
  };
  return { props, element: <StoreView {...props} /> };
}

const cardTitles = () => Array.from(document.querySelectorAll(".hcard-title")).map((e) => e.textContent);
const editCount = (name: RegExp) =>
  within(screen.getByRole("button", { name })).getByText(/^\d+$/, { selector: ".edit-count" }).textContent;

async function chooseSim(label: string) {
  fireEvent.click(screen.getByRole("button", { name: /Make it work with your setup/ }));
  fireEvent.click(screen.getByRole("option", { name: label }));
  await advance();
}

// Role queries over a whole page are slow in jsdom; a slow machine gets room.
describe("the store view", { timeout: 30_000 }, () => {
  it("counts follow the simulator while the edit buttons stay; an empty edit offers a reset", async () => {
    installFakeChannel();
    const { props, element } = store({ edit: "destinations" });
    const { rerender } = render(element);
    expect(cardTitles()).toEqual(["Kestrel Bay"]);
    expect(editCount(/^The full edit/)).toBe("4");

    await chooseSim("X-Plane 12");
    expect(screen.getByRole("button", { name: /Make it work with your setup/ }).textContent).toContain("X-Plane 12");
    expect(editCount(/^Somewhere to go/)).toBe("0");
    expect(editCount(/^The full edit/)).toBe("1");
    screen.getByRole("heading", { name: "Nothing in this edit. Yet." });
    screen.getByText("There is nothing in this selection for X-Plane 12 right now.");

    fireEvent.click(screen.getByRole("button", { name: "Reset the edit" }));
    expect(props.onEdit).toHaveBeenCalledWith("all");
    rerender(store({ ...props, edit: "all" }).element);
    expect(cardTitles()).toEqual(["Alpha Jet", "Kestrel Bay", "Harbor Liveries", "Ridge PA-28"]);
    expect(screen.getByRole("button", { name: /Make it work with your setup/ }).textContent).toContain("All simulators");
  });

  it("a stored edit whose button is hidden shows the empty edit; a stored sale without sale products shows all", () => {
    render(store({ catalog: catalogOf([jet, pa28], spring), edit: "immersion" }).element);
    expect(screen.queryByRole("button", { name: /^Closer to real/ })).toBeNull();
    screen.getByRole("heading", { name: "Nothing in this edit. Yet." });
    screen.getByText("There is nothing in this selection right now.");
    cleanup();

    render(store({ catalog: catalogOf([jet, pa28], spring), edit: "sale" }).element);
    expect(cardTitles()).toEqual(["Alpha Jet", "Ridge PA-28"]);
    expect(screen.getByRole("button", { name: /^The full edit/ }).getAttribute("aria-pressed")).toBe("true");
  });

  it("the sale edit leads, shows its banner and only the event's products", () => {
    render(store({ edit: "sale" }).element);
    const edits = within(screen.getByRole("group", { name: "Find your kind of flight" })).getAllByRole("button");
    expect(edits[0]?.textContent).toContain("Spring Skies Sale");
    expect(edits[0]?.classList.contains("is-sale")).toBe(true);
    screen.getByText("Deals until Apr 20");
    expect(cardTitles()).toEqual(["Kestrel Bay"]);
    expect(document.querySelector(".season-banner")).not.toBeNull();
  });

  it.each([
    ["owned wins over the price", { owned: true, p: livery }, "In your library", "is-owned"],
    ["a free product is free, never discounted", { owned: false, p: { ...livery, compare_at_usd_cents: 900 } }, "Free", null],
    ["a sale shows its discount", { owned: false, p: bay }, "25% off", "is-sale"],
    ["a plain product has no flag", { owned: false, p: jet }, null, null],
  ] as const)("card flag: %s", (_name, { owned, p }, text, cls) => {
    render(store({ catalog: catalogOf([p]), event: null, owned: new Set(owned ? [p.slug] : []) }).element);
    const flag = document.querySelector(".hcard-flag");
    expect(flag?.textContent ?? null).toBe(text);
    if (cls) expect(flag?.classList.contains(cls)).toBe(true);
  });

  it("a card shows the struck price, the countdown and an unknown simulator unchanged", () => {
    render(store().element);
    const card = screen.getByRole("button", { name: /Kestrel Bay/ });
    expect(card.querySelector("s")?.textContent).toBe("US$20.00");
    expect(card.querySelector(".hcard-now")?.textContent).toBe("US$15.00");
    expect(card.querySelector(".hcard-ends")?.textContent).toBe("Ends tomorrow");
    expect(card.querySelector(".hcard-sims")?.textContent).toBe("MSFS 2020, dcs-world");
  });

  it("selecting a card opens its sheet; clicking it again or closing asks to deselect", async () => {
    const fake = installFakeChannel({ open_in_browser: () => null });
    const { props, element } = store();
    const { rerender } = render(element);
    fireEvent.click(screen.getByRole("button", { name: /Kestrel Bay/ }));
    expect(props.onSelect).toHaveBeenLastCalledWith("bay");

    rerender(store({ ...props, selected: "bay" }).element);
    const sheet = screen.getByRole("complementary", { name: "Kestrel Bay" });
    expect(sheet.querySelector(".sheet-terms")?.textContent).toBe("25% off, ends tomorrow. Download, version 3.1.0");
    within(sheet).getByText("Available for");
    fireEvent.click(within(sheet).getByRole("button", { name: "Buy on the shop" }));
    fireEvent.click(within(sheet).getByRole("button", { name: /^By Ridgeline Works/ }));
    fireEvent.click(within(sheet).getByRole("button", { name: "Open on shop.test" }));
    await advance();
    expect(fake.calls.map((c) => c.args.path)).toEqual(["/p/bay", "/dev/ridgeline", "/p/bay"]);

    fireEvent.click(within(sheet).getByRole("button", { name: "Part of the Spring Skies Sale" }));
    expect(props.onEdit).toHaveBeenLastCalledWith("sale");
    fireEvent.click(within(sheet).getByRole("button", { name: "Kestrel Bay" }));
    expect(props.onOpenListing).toHaveBeenLastCalledWith("bay");

    fireEvent.click(screen.getByRole("button", { name: /Kestrel Bay.*US\$15\.00/ }));
    expect(props.onSelect).toHaveBeenLastCalledWith(null);
    fireEvent.click(within(sheet).getByRole("button", { name: "Close" }));
    expect(props.onSelect).toHaveBeenLastCalledWith(null);
  });

  it("the sheet of an ended sale reads the discount alone; an owned product leads to the library", async () => {
    const ended = { ...bay, sale_ends_at: NOW / 1000 - 60 };
    const { props, element } = store({ catalog: catalogOf([ended], spring), selected: "bay", owned: new Set(["bay"]) });
    render(element);
    expect(document.querySelector(".sheet-terms")?.textContent).toBe("25% off. Download, version 3.1.0");
    expect(document.querySelector(".hcard-ends")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Open in Library" }));
    expect(props.onLibrary).toHaveBeenCalledTimes(1);
  });

  it("with a simulator chosen the sheet says so and marks that chip", async () => {
    render(store({ selected: "jet" }).element);
    await chooseSim("MSFS 2020");
    const sheet = screen.getByRole("complementary", { name: "Alpha Jet" });
    within(sheet).getByText("For your simulator");
    expect(within(sheet).getByText("MSFS 2020").classList.contains("is-your-sim")).toBe(true);
    expect(within(sheet).getByText("MSFS 2024").classList.contains("is-your-sim")).toBe(false);
  });

  it("the picker closes on Escape and on a press outside it", async () => {
    render(store().element);
    const button = screen.getByRole("button", { name: /Make it work with your setup/ });
    fireEvent.click(button);
    expect(button.getAttribute("aria-expanded")).toBe("true");
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.click(button);
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("the reason doors follow the filtered products", async () => {
    const { props } = store();
    render(store({ ...props }).element);
    const doors = () => Array.from(document.querySelectorAll(".fly-reason-title")).map((e) => e.textContent);
    expect(doors()).toEqual(["Somewhere you’ve never been.", "Your next great aircraft."]);
    await chooseSim("X-Plane 12");
    expect(doors()).toEqual(["Your next great aircraft."]);
    fireEvent.click(screen.getByRole("button", { name: /Your next great aircraft/ }));
    expect(props.onEdit).toHaveBeenLastCalledWith("aircraft");
  });

  it("shows the empty shop, the loading line and a failure with its buttons", async () => {
    const fake = installFakeChannel({ open_in_browser: () => null });
    render(store({ catalog: catalogOf([]) }).element);
    screen.getByRole("heading", { name: "Nothing listed yet" });
    cleanup();
    render(store({ catalog: null, loading: true }).element);
    screen.getByText("Loading the catalog");
    cleanup();
    const { props } = store();
    render(store({ ...props, error: { kind: "network", message: "the shop cannot be reached" } }).element);
    screen.getByText("Offline");
    fireEvent.click(screen.getByRole("button", { name: "Browse on shop.test" }));
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await advance();
    expect(fake.calls[0]?.args).toEqual({ path: "/browse" });
    expect(props.onRetry).toHaveBeenCalledTimes(1);
    // The catalogue shown before stays.
    expect(cardTitles().length).toBe(4);
  });
});

describe("the photographs cycle", () => {
  const lit = () => document.querySelector(".hero-slide.is-lit")?.getAttribute("style");
  const tabPressed = () =>
    screen.getAllByRole("button", { name: /^Photograph / }).findIndex((b) => b.getAttribute("aria-pressed") === "true");

  it("steps every 6.5 s and a hover keeps the time left", async () => {
    render(<StoreHero onExplore={() => {}} />);
    const hero = document.querySelector(".hero") as HTMLElement;
    expect(hero.classList.contains("is-cycling")).toBe(true);
    expect(tabPressed()).toBe(0);
    await advance(4_000);
    fireEvent.pointerEnter(hero, { pointerType: "mouse" });
    expect(hero.classList.contains("is-cycling")).toBe(false);
    await advance(3_000);
    expect(tabPressed()).toBe(0);
    fireEvent.pointerLeave(hero, { pointerType: "mouse" });
    await advance(2_499);
    expect(tabPressed()).toBe(0);
    await advance(1);
    expect(tabPressed()).toBe(1);
    expect(lit()).toContain("50% 42%");
  });

  it("a touch pointer does not hold it; the focus inside does", async () => {
    render(<StoreHero onExplore={() => {}} />);
    const hero = document.querySelector(".hero") as HTMLElement;
    fireEvent.pointerEnter(hero, { pointerType: "touch" });
    expect(hero.classList.contains("is-cycling")).toBe(true);
    fireEvent.focus(screen.getByRole("button", { name: /Explore the catalog/ }));
    expect(hero.classList.contains("is-cycling")).toBe(false);
    await advance(CYCLE_MS * 2);
    expect(tabPressed()).toBe(0);
  });

  it("choosing a slide by hand gives it the full time, and pause stops it", async () => {
    render(<StoreHero onExplore={() => {}} />);
    await advance(5_000);
    fireEvent.click(screen.getByRole("button", { name: "Photograph 3 of 5: Under the aurora" }));
    expect(tabPressed()).toBe(2);
    await advance(CYCLE_MS - 1);
    expect(tabPressed()).toBe(2);
    await advance(1);
    expect(tabPressed()).toBe(3);

    fireEvent.click(screen.getByRole("button", { name: "Pause the photographs" }));
    screen.getByRole("button", { name: "Play the photographs", pressed: true });
    await advance(CYCLE_MS * 3);
    expect(tabPressed()).toBe(3);
  });

  it("keeps the first and the lit photograph in the page, and the one before it until the lit one covers it", async () => {
    const slides = () =>
      Array.from(document.querySelectorAll(".hero-slide")).map((s) => [
        s.getAttribute("src"),
        s.classList.contains("is-lit"),
      ]);
    const slide = (i: number) => document.querySelector(`.hero-slide[src="${heroSlides[i]!.src}"]`)!;
    // A photograph joining the page has its unlit look resolved before it is lit, so it fades in.
    const resolved: string[] = [];
    const realStyle = window.getComputedStyle;
    const spy = vi.spyOn(window, "getComputedStyle").mockImplementation((element, pseudo) => {
      resolved.push(`${element.getAttribute("src")} ${element.className}`);
      return realStyle(element, pseudo);
    });
    try {
      render(<StoreHero onExplore={() => {}} />);
      expect(slides()).toEqual([[heroSlides[0]!.src, true]]);
      await advance(CYCLE_MS);
      expect(slides()).toEqual([
        [heroSlides[0]!.src, false],
        [heroSlides[1]!.src, true],
      ]);
      expect(resolved).toContain(`${heroSlides[1]!.src} hero-slide`);
      await advance(CYCLE_MS);
      expect(slides()).toEqual([
        [heroSlides[0]!.src, false],
        [heroSlides[1]!.src, false],
        [heroSlides[2]!.src, true],
      ]);
      // The one before leaves as soon as its way out ends; the end of another property's
      // transition, or of the lit one's, keeps everything in place.
      fireEvent.transitionEnd(slide(1), { propertyName: "transform" });
      fireEvent.transitionEnd(slide(2), { propertyName: "opacity" });
      expect(slides()).toHaveLength(3);
      fireEvent.transitionEnd(slide(1), { propertyName: "opacity" });
      expect(slides()).toEqual([
        [heroSlides[0]!.src, false],
        [heroSlides[2]!.src, true],
      ]);

      // One chosen by hand joins the same way, wherever it stands in the row. Without the end of
      // a transition the ones before stay past the fade, whose start the page may paint late, and
      // leave a while after.
      fireEvent.click(screen.getByRole("button", { name: "Photograph 5 of 5: A view from the window" }));
      fireEvent.click(screen.getByRole("button", { name: "Photograph 1 of 5: Above the clouds" }));
      expect(slides()).toEqual([
        [heroSlides[0]!.src, true],
        [heroSlides[2]!.src, false],
        [heroSlides[4]!.src, false],
      ]);
      await advance(1_400);
      expect(slides()).toHaveLength(3);
      await advance(LEAVE_MS - 1_401);
      expect(slides()).toHaveLength(3);
      await advance(1);
      expect(slides()).toEqual([[heroSlides[0]!.src, true]]);
    } finally {
      spy.mockRestore();
    }
  });

  it("lets a photograph join the page once it is decoded, and one that cannot be decoded too", async () => {
    const decodes: { src: string; done: (ok: boolean) => void }[] = [];
    const decode = vi.fn(function (this: HTMLImageElement) {
      return new Promise<void>((resolve, reject) =>
        decodes.push({ src: this.src, done: (ok) => (ok ? resolve() : reject(new Error("broken"))) }),
      );
    });
    const own = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, "decode");
    Object.defineProperty(HTMLImageElement.prototype, "decode", { value: decode, configurable: true });
    try {
      const srcs = () => Array.from(document.querySelectorAll(".hero-slide")).map((s) => s.getAttribute("src"));
      render(<StoreHero onExplore={() => {}} />);
      await advance(CYCLE_MS);
      // The tab moves at once; the photograph waits for its decoding.
      screen.getByRole("button", { name: /^Photograph 2 of 5/, pressed: true });
      expect(srcs()).toEqual([heroSlides[0]!.src]);
      expect(decodes.map((d) => d.src)).toEqual([expect.stringContaining(heroSlides[1]!.src)]);
      decodes[0]!.done(true);
      await advance(0);
      expect(srcs()).toEqual([heroSlides[0]!.src, heroSlides[1]!.src]);
      expect(document.querySelector(".hero-slide.is-lit")?.getAttribute("src")).toBe(heroSlides[1]!.src);

      // Chosen away before its decoding ended, a photograph never joins; one that cannot be
      // decoded joins all the same.
      fireEvent.click(screen.getByRole("button", { name: "Photograph 4 of 5: Over the cloud layer" }));
      fireEvent.click(screen.getByRole("button", { name: "Photograph 5 of 5: A view from the window" }));
      decodes[1]!.done(true);
      decodes[2]!.done(false);
      await advance(0);
      expect(srcs()).toEqual([heroSlides[0]!.src, heroSlides[1]!.src, heroSlides[4]!.src]);
      expect(document.querySelector(".hero-slide.is-lit")?.getAttribute("src")).toBe(heroSlides[4]!.src);
    } finally {
      if (own) Object.defineProperty(HTMLImageElement.prototype, "decode", own);
      else delete (HTMLImageElement.prototype as { decode?: unknown }).decode;
    }
  });

  it("decodes each photograph once however often the page changes meanwhile, and shows one whose decoding never ends", async () => {
    const calls = new Map<string, number>();
    const decodes: { src: string; done: () => void }[] = [];
    const decode = vi.fn(function (this: HTMLImageElement) {
      const src = new URL(this.src, location.href).pathname;
      calls.set(src, (calls.get(src) ?? 0) + 1);
      // The aurora never finishes decoding; the others when told to.
      return new Promise<void>((resolve) => {
        if (!src.endsWith(heroSlides[2]!.src)) decodes.push({ src, done: resolve });
      });
    });
    const own = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, "decode");
    Object.defineProperty(HTMLImageElement.prototype, "decode", { value: decode, configurable: true });
    try {
      const srcs = () => Array.from(document.querySelectorAll(".hero-slide")).map((s) => s.getAttribute("src"));
      const slide = (i: number) => document.querySelector(`.hero-slide[src="${heroSlides[i]!.src}"]`)!;
      const tab = (n: number) => screen.getByRole("button", { name: new RegExp(`^Photograph ${n} of 5`) });
      render(<StoreHero onExplore={() => {}} />);
      fireEvent.click(tab(2));
      decodes.shift()!.done();
      await advance(0);
      expect(srcs()).toEqual([heroSlides[0]!.src, heroSlides[1]!.src]);

      // While the fourth decodes, the page changes under it: the first lit again, the second
      // leaving at the end of its way out, the stack's own time running out.
      fireEvent.click(tab(4));
      fireEvent.click(tab(1));
      fireEvent.click(tab(4));
      fireEvent.transitionEnd(slide(1), { propertyName: "opacity" });
      await advance(LEAVE_MS);
      expect(srcs()).toEqual([heroSlides[0]!.src]);
      decodes.shift()!.done();
      await advance(0);
      expect(srcs()).toEqual([heroSlides[0]!.src, heroSlides[3]!.src]);
      expect(slide(3).classList.contains("is-lit")).toBe(true);
      expect(Object.fromEntries(calls)).toEqual({ [heroSlides[1]!.src]: 1, [heroSlides[3]!.src]: 1 });

      // A decoding that never ends is given up after a while and the photograph shows all the same.
      fireEvent.click(tab(3));
      await advance(DECODE_WAIT_MS - 1);
      expect(srcs()).not.toContain(heroSlides[2]!.src);
      await advance(1);
      expect(slide(2).classList.contains("is-lit")).toBe(true);
      expect(calls.get(heroSlides[2]!.src)).toBe(1);
    } finally {
      if (own) Object.defineProperty(HTMLImageElement.prototype, "decode", own);
      else delete (HTMLImageElement.prototype as { decode?: unknown }).decode;
    }
  });

  it("does not cycle when reduced motion is asked for", async () => {
    window.matchMedia = ((query: string) => ({
      matches: query.includes("reduce"),
      addEventListener: () => {},
      removeEventListener: () => {},
    })) as unknown as typeof window.matchMedia;
    try {
      render(<StoreHero onExplore={() => {}} />);
      expect(document.querySelector(".hero")?.classList.contains("is-cycling")).toBe(false);
      await advance(CYCLE_MS * 2);
      expect(tabPressed()).toBe(0);
    } finally {
      delete (window as { matchMedia?: unknown }).matchMedia;
    }
  });

  it("the lit door alone carries the line, and the line moves with it", async () => {
    const { container } = render(
      <ReasonDoors available={["destinations", "aircraft", "immersion"]} onExplore={() => {}} />,
    );
    const lined = () =>
      Array.from(container.querySelectorAll(".fly-reason-line")).map((l) => l.closest(".fly-reason")?.textContent);
    expect(lined()).toEqual([expect.stringContaining("Somewhere you’ve never been.")]);
    fireEvent.pointerEnter(screen.getByRole("button", { name: /More than a view/ }));
    expect(lined()).toEqual([expect.stringContaining("More than a view.")]);
    expect(container.querySelector(".fly-reason.is-lit")?.textContent).toContain("More than a view.");
  });

  it("one door is lit and never cycles; with none nothing is drawn", async () => {
    const { container, rerender } = render(<ReasonDoors available={["immersion"]} onExplore={() => {}} />);
    expect(container.querySelector(".fly-reasons")?.classList.contains("is-cycling")).toBe(false);
    expect(container.querySelector(".fly-reason.is-lit")?.textContent).toContain("More than a view.");
    rerender(<ReasonDoors available={[]} onExplore={() => {}} />);
    expect(container.innerHTML).toBe("");
  });
});
