import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Listing, ListingMedia, SaleEvent } from "../api/types.ts";
import { editorialImage } from "../design/art.ts";
import { setShopOrigin } from "../lib/format.ts";
import { deferred, installFakeChannel } from "../test/fakeChannel.ts";
import { product } from "../test/records.ts";
import { ListingGallery, ListingPage, StarRating } from "./ListingPage.tsx";

const SHOP = "https://shop.test";
const NOW = Date.UTC(2026, 3, 10, 12);

// Nothing here depends on the clock: the loads are awaited with findBy on real timers.
beforeEach(() => setShopOrigin(SHOP));
afterEach(() => {
  cleanup();
  setShopOrigin("https://velmora.shop");
  delete window.__VELMORA__;
});

const shot = (id: string, over: Partial<ListingMedia> = {}): ListingMedia => ({
  id,
  kind: "screenshot",
  src: `${SHOP}/images/${id}.png`,
  thumb: `${SHOP}/images/${id}-t.png`,
  clip: null,
  alt: `Shot ${id}`,
  ...over,
});

function listingOf(over: Partial<Listing> = {}): Listing {
  return {
    product: product({ slug: "bay", title: "Kestrel Bay", kind: "scenery", price_usd_cents: 1500, sale_event: "spring" }),
    version: { version: "2.0.1", changelog_md: "- Better water", released_at: 1_745_971_200 },
    reviews: [],
    hero: null,
    description_md: "",
    subtitle: null,
    sale_ends_at: null,
    rating_count: 0,
    rating_avg: 0,
    compare_at_usd_cents: null,
    requires_sims: null,
    sims: [],
    media: [],
    specs: [],
    total_bytes: 0,
    updated_at: 1_745_971_200,
    vendor: { slug: "tidewater", name: "Tidewater", support_url: null, support_email: null },
    ...over,
  };
}

const spring: SaleEvent = {
  slug: "spring",
  name: "Spring Skies",
  sale_name: "Spring Skies Sale",
  starts_at: 0,
  ends_at: NOW / 1000 + 86_400,
  theme: "none",
};

function page(over: Partial<Parameters<typeof ListingPage>[0]> = {}) {
  const props = {
    slug: "bay",
    card: null,
    owned: false,
    event: null,
    onBack: vi.fn(),
    onLibrary: vi.fn(),
    ...over,
  };
  return { props, element: <ListingPage {...props} /> };
}

describe("the product page", { timeout: 30_000 }, () => {
  it("shows the catalogue's card while loading, then the record", async () => {
    const answer = deferred<Listing>();
    const fake = installFakeChannel({ listing: () => answer.promise });
    const card = product({ slug: "bay", title: "Kestrel Bay", kind: "scenery", summary: "Three airfields." });
    render(page({ card }).element);
    const crumbs = screen.getByRole("navigation", { name: "Where this is" });
    expect(crumbs.textContent).toBe("Store/Scenery/Kestrel Bay");
    screen.getByRole("heading", { name: "Kestrel Bay", level: 1 });
    screen.getByText("Three airfields.");
    screen.getByText("Loading the listing");
    expect(fake.calls).toEqual([{ cmd: "listing", args: { slug: "bay" } }]);

    await act(async () => answer.resolve(listingOf({ subtitle: "Coastal airfields" })));
    screen.getByText("Coastal airfields");
    expect(screen.queryByText("Loading the listing")).toBeNull();
  });

  it("without a card the crumb shows the slug; a failure offers the shop, a retry and the way back", async () => {
    let fail = true;
    const fake = installFakeChannel({
      listing: () => (fail ? Promise.reject({ kind: "shop", message: "not a listing address" }) : listingOf()),
      open_in_browser: () => null,
    });
    const { props, element } = page({ slug: "no-such" });
    render(element);
    expect(screen.getByRole("navigation", { name: "Where this is" }).textContent).toBe("Store/no-such");
    await screen.findByText("Not a listing address");
    fireEvent.click(screen.getByRole("button", { name: "Open the listing on shop.test" }));
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await screen.findByRole("heading", { name: "Kestrel Bay", level: 1 });
    expect(fake.calls.filter((c) => c.cmd === "open_in_browser").map((c) => c.args)).toEqual([{ path: "/p/no-such" }]);
    expect(fake.count("listing")).toBe(2);
    fireEvent.click(screen.getByRole("button", { name: "Store" }));
    expect(props.onBack).toHaveBeenCalledTimes(1);
  });

  it("a sale in the active season: struck price, the sale note and the lowest-price line", async () => {
    installFakeChannel({
      listing: () => listingOf({ compare_at_usd_cents: 2000, sale_ends_at: null }),
    });
    render(page({ event: spring }).element);
    const note = await screen.findByText(/^Part of the Spring Skies Sale/);
    expect(note.textContent).toBe(
      "Part of the Spring Skies Sale: US$5.00 off the usual US$20.00. US$20.00 is the lowest price in the 30 days before the sale.",
    );
    screen.getByText("In US dollars. The shop shows your currency and any tax at checkout.");
  });

  it("a compare-at price not above the price is no sale; a free product has no dollars line", async () => {
    installFakeChannel({
      listing: () => listingOf({ compare_at_usd_cents: 1500, product: product({ price_usd_cents: 0, title: "Free Thing" }) }),
    });
    render(page().element);
    await screen.findByRole("heading", { name: "Free Thing", level: 1 });
    expect(document.querySelector(".buy s")).toBeNull();
    expect(document.querySelector(".note-ok")).toBeNull();
    expect(screen.queryByText(/^In US dollars/)).toBeNull();
    screen.getByRole("button", { name: "Get it on the shop" });
  });

  it("draws glance tiles, the features description, reviews with replies and the support line", async () => {
    installFakeChannel({
      listing: () =>
        listingOf({
          sims: [
            { sim: "msfs2024", note: null },
            { sim: "msfs2020", note: "No tablet" },
          ],
          description_md: "Intro.\n\n## Water\nWaves.\n\n## Towns\nHouses.",
          rating_count: 8,
          rating_avg: 4.25,
          reviews: [
            {
              id: 1,
              rating: 5,
              title: "Lovely",
              body_md: "Great **harbour**.",
              created_at: 1_720_000_000,
              reviewer: "Jonas",
              verified: true,
              free_copy: false,
              vendor_reply_md: "Thank you!",
            },
            {
              id: 2,
              rating: 4,
              title: null,
              body_md: "Sent to me.",
              created_at: 1_720_000_000,
              reviewer: "Reviewer",
              verified: false,
              free_copy: true,
              vendor_reply_md: null,
            },
          ],
          vendor: { slug: "tidewater", name: "Tidewater", support_url: "https://help.test", support_email: "a@b.test" },
        }),
    });
    render(page({ owned: true }).element);
    const glance = await screen.findByRole("region", { name: "At a glance" });
    const tiles = within(glance).getAllByText(/./, { selector: ".glance-value" }).map((e) => e.textContent);
    expect(tiles).toEqual(["MSFS 2024, MSFS 2020", "A download", "Scenery", "2.0.1"]);
    within(glance).getByText("MSFS 2020: No tablet");
    expect(document.querySelectorAll(".md-feature").length).toBe(2);
    expect(document.querySelector(".md-lead")?.textContent).toBe("Intro.");
    screen.getByText("Tidewater replied");
    screen.getByText("Got a free copy from Tidewater");
    screen.getByText("Reviews from free copies the developer sent are shown, and not counted in the rating.");
    screen.getByRole("button", { name: "Write yours on shop.test" });
    expect(document.querySelector(".support")?.textContent).toBe(
      "Support for this product is provided by Tidewater at https://help.test. Billing and refunds are handled by Velmora.",
    );
    screen.getByRole("button", { name: "Open in Library" });
  });
});

describe("the reviews' heading", { timeout: 30_000 }, () => {
  const review = (id: number, free_copy = false) => ({
    id,
    rating: 4,
    title: null,
    body_md: `Review ${id}.`,
    created_at: 1_720_000_000,
    reviewer: `Pilot ${id}`,
    verified: !free_copy,
    free_copy,
    vendor_reply_md: null,
  });

  // The count is the shop's count of ratings, whatever part of the reviews the page lists: free
  // copies are listed but not counted, and a page lists only some of many.
  it.each<[string, Partial<Listing>, string, number]>([
    ["two counted of three listed", { rating_count: 2, reviews: [review(1), review(2, true), review(3)] }, "Reviews. 2", 3],
    ["a few listed of many", { rating_count: 212, reviews: [review(1), review(2)] }, "Reviews. 212", 2],
    ["only a free copy", { rating_count: 0, reviews: [review(1, true)] }, "Reviews.", 1],
    ["none", { rating_count: 0, reviews: [] }, "Reviews.", 0],
  ])("%s", async (_name, over, heading, listed) => {
    installFakeChannel({ listing: () => listingOf(over) });
    render(page().element);
    const title = await screen.findByRole("heading", { name: /^Reviews\./, level: 2 });
    expect(title.textContent).toBe(heading);
    expect(document.querySelectorAll(".reviews .review").length).toBe(listed);
    expect(screen.queryByText("No reviews yet.") !== null).toBe(listed === 0);
  });
});

describe("the gallery", { timeout: 30_000 }, () => {
  const gallery = (items: ListingMedia[], over: Partial<Parameters<typeof ListingGallery>[0]> = {}) => (
    <ListingGallery
      items={items}
      fallback={editorialImage("scenery")}
      fallbackIsEditorial
      title="Kestrel Bay"
      onWatchOnShop={vi.fn()}
      {...over}
    />
  );

  it("without items shows the editorial fallback with its tag", () => {
    render(gallery([shot("a", { src: null })]));
    expect(document.querySelector(".gal-frame img")?.getAttribute("src")).toBe(editorialImage("scenery"));
    screen.getByText("Editorial photo");
  });

  it("arrows wrap around and the keys work only while the lightbox is open", async () => {
    render(gallery([shot("a"), shot("b", { src: null }), { ...shot("v"), kind: "video", src: null }, shot("c")]));
    const count = () => document.querySelector(".gal-count")?.textContent;
    expect(count()).toBe("1 / 3");
    fireEvent.click(screen.getByRole("button", { name: "Previous" }));
    expect(count()).toBe("3 / 3");
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    screen.getByRole("button", { name: "Watch on shop.test: Shot v" });
    fireEvent.keyDown(document, { key: "ArrowRight" });
    expect(count()).toBe("2 / 3");

    fireEvent.click(screen.getByRole("button", { name: "Screenshot 1" }));
    fireEvent.click(screen.getByRole("button", { name: "Open the screenshot full size" }));
    const box = screen.getByRole("dialog", { name: "Kestrel Bay screenshot, full size" });
    fireEvent.click(within(box).getByRole("img", { name: "Shot a" }));
    screen.getByRole("dialog");
    fireEvent.keyDown(document, { key: "ArrowLeft" });
    expect(within(box).getByRole("img").getAttribute("alt")).toBe("Shot c");
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each<[string, () => void]>([
    ["Escape", () => fireEvent.keyDown(document, { key: "Escape" })],
    ["the close button", () => fireEvent.click(screen.getByRole("button", { name: "Close" }))],
    ["a press beside the picture", () => fireEvent.click(screen.getByRole("dialog"))],
  ])("gives the focus back to the picture that opened the lightbox after %s", (_name, dismiss) => {
    render(gallery([shot("a"), shot("b")]));
    const zoom = screen.getByRole("button", { name: "Open the screenshot full size" });
    zoom.focus();
    fireEvent.click(zoom);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Close" }));
    fireEvent.keyDown(document, { key: "ArrowRight" });
    dismiss();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(zoom);
  });

  it("only the shop's pictures and clips reach the page", () => {
    render(
      gallery([
        shot("a", { src: "https://evil.example/a.png", thumb: "https://evil.example/t.png" }),
        shot("clip", { kind: "clip", clip: "https://evil.example/c.webm" }),
        shot("clip2", { kind: "clip", clip: `${SHOP}/media/c.webm` }),
      ]),
    );
    const srcs = () =>
      Array.from(document.querySelectorAll("img, video")).map((e) => e.getAttribute("src") ?? "");
    expect(srcs().filter((s) => s.includes("evil"))).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    // A clip from elsewhere is shown as its screenshot.
    screen.getByRole("button", { name: "Open the screenshot full size" });
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    const video = document.querySelector("video");
    expect(video?.getAttribute("src")).toBe(`${SHOP}/media/c.webm`);
    expect(video?.getAttribute("aria-label")).toBe("Shot clip2");
    expect(srcs().filter((s) => s.includes("evil"))).toEqual([]);
  });

  it("a screenshot that fails to load gives way to the fallback", () => {
    render(gallery([shot("a")]));
    const img = document.querySelector(".gal-zoom img") as HTMLImageElement;
    expect(img.getAttribute("src")).toBe(`${SHOP}/images/a.png`);
    fireEvent.error(img);
    expect((document.querySelector(".gal-zoom img") as HTMLImageElement).getAttribute("src")).toBe(
      editorialImage("scenery"),
    );
  });
});

describe("the star rating", () => {
  it("fills by the value and names it", () => {
    render(<StarRating value={4.25} count={8} />);
    const stars = document.querySelector(".stars") as HTMLElement;
    expect(stars.getAttribute("title")).toBe("4.3 out of 5");
    expect((stars.querySelector(".stars-fill") as HTMLElement).style.width).toBe("85%");
    expect(stars.querySelector(".stars-val")?.textContent).toBe("4.3");
    expect(stars.querySelector(".stars-n")?.textContent).toBe("(8)");
    screen.getByText("4.3 out of 5 from 8 reviews");
  });
});
