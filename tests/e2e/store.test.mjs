// The store in Chromium, end to end: the front end through velmora-bridge to the program's own
// dispatcher, against the fake shop on loopback. Browse the shelf, filter by simulator, open a
// product page, page through its gallery, open a shop link and see an outside link as text; with
// screenshots at the window's size and at its minimum size.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  artifact,
  bridgeLog,
  checkA11y,
  launchBrowser,
  openWithBridgeChannel,
  startBridge,
  startFakeShop,
  until,
} from "./support.mjs";

const AURORA = "Aurora C172 Skyhawk";

let shop;
let bridge;
let host;

// Every picture in view has loaded (lazy ones below the fold are left alone), and the faces too.
async function settleView(page) {
  await page.evaluate(() => document.fonts.ready);
  await until("the pictures in view", () =>
    page.evaluate(() =>
      Array.from(document.images)
        .filter((img) => {
          const r = img.getBoundingClientRect();
          return r.width > 0 && r.bottom > 0 && r.top < innerHeight && getComputedStyle(img).opacity !== "0";
        })
        .every((img) => img.complete && img.naturalWidth > 0),
    ),
  );
}

const cardTitles = (page) => page.locator(".grid .hcard-title").allTextContents();

// Every picture the page asked for came from the bridge itself or the shop.
async function picturesFromHome(page) {
  const sources = await page.evaluate(() =>
    Array.from(document.querySelectorAll("img, video")).map((e) => e.currentSrc || e.getAttribute("src") || ""),
  );
  for (const src of sources) {
    assert.ok(src.startsWith(bridge.origin) || src.startsWith(`${shop.origin}/`), src);
  }
}

async function openStore(width, height) {
  const browser = await launchBrowser({ width, height, reducedMotion: "reduce", ignoreHTTPSErrors: true });
  const { page } = await openWithBridgeChannel(browser.context, bridge.origin);
  await page.locator(".curtain").waitFor({ state: "detached", timeout: 15_000 });
  // The first start opens on the welcome screen, which offers the store to someone just looking.
  const skip = page.getByRole("button", { name: "Skip this and browse the store" });
  const card = page.locator(".grid .hcard").first();
  await skip.or(card).first().waitFor({ timeout: 15_000 });
  if (await skip.isVisible()) await skip.click();
  await card.waitFor({ timeout: 15_000 });
  return { browser, page };
}

before(async () => {
  shop = await startFakeShop();
  host = shop.origin.replace(/^https:\/\//, "");
  bridge = await startBridge(["--shop-origin", shop.origin, "--ca-file", shop.caFile]);
});

after(async () => {
  if (bridge) assert.equal(await bridge.stop(), 0);
  await shop?.stop();
});

describe("the store against the shop", () => {
  it("browses the shelf, filters by simulator and opens a product page with its gallery and links", async () => {
    const { browser, page } = await openStore(1560, 960);
    try {
      assert.equal((await cardTitles(page)).length, 9);
      await settleView(page);
      await page.screenshot({ path: artifact("store-1560x960.png") });
      await checkA11y(page, "store-1560x960");

      // The shelf: the sale leads the edits; the sale edit shows its banner and products.
      const edits = page.getByRole("group", { name: "Find your kind of flight" });
      assert.deepEqual(await edits.locator(".edit-label").allTextContents(), [
        "Spring Skies Sale",
        "The full edit",
        "Something to fly",
        "Somewhere to go",
        "Closer to real",
      ]);
      await page.locator(".shelf-head").scrollIntoViewIfNeeded();
      await edits.getByRole("button", { name: /^Spring Skies Sale/ }).click();
      assert.deepEqual(await cardTitles(page), [
        "Kestrel Bay Airports",
        "Stormfront Weather Engine",
        "Polar Night Missions",
      ]);
      await page.locator(".season-banner img").waitFor();
      await checkA11y(page, "store-sale-edit");
      await edits.getByRole("button", { name: /^The full edit/ }).click();

      // Filter by simulator: the counts follow, the order stays the shop's.
      await page.getByRole("button", { name: /Make it work with your setup/ }).click();
      await page.getByRole("option", { name: "X-Plane 12" }).click();
      assert.deepEqual(await cardTitles(page), [
        "Ridgeline PA-28 Cherokee",
        "Halvex",
        "Cabin Sound Pack",
        "Alpine Approach LSZS",
      ]);
      assert.equal(await edits.getByRole("button", { name: /^Something to fly/ }).locator(".edit-count").textContent(), "1");

      // A card opens its sheet beside the grid.
      await page.getByRole("button", { name: /Alpine Approach LSZS/ }).click();
      const sheet = page.getByRole("complementary", { name: "Alpine Approach LSZS" });
      await sheet.getByText("For your simulator").waitFor();
      await page.locator(".shelf-head").evaluate((e) => e.scrollIntoView({ block: "start" }));
      await settleView(page);
      await page.screenshot({ path: artifact("store-shelf-1560x960.png") });
      await checkA11y(page, "store-side-sheet");

      await page.getByRole("button", { name: /Make it work with your setup/ }).click();
      await page.getByRole("option", { name: "All simulators" }).click();
      await page.getByRole("button", { name: new RegExp(AURORA) }).click();
      await page.getByRole("complementary", { name: AURORA }).getByRole("button", { name: "View the listing" }).click();

      // The product page.
      await page.getByRole("heading", { name: AURORA, level: 1 }).waitFor();
      await page.getByRole("navigation", { name: "Where this is" }).getByText("Aircraft").waitFor();
      const count = page.locator(".gal-frame .gal-count");
      assert.equal(await count.textContent(), "1 / 4");
      await page.locator(".gal-frame").getByRole("button", { name: "Next" }).click();
      assert.equal(await count.textContent(), "2 / 4");
      await page.getByRole("button", { name: "Video: First flight: a full circuit" }).click();
      await page.getByRole("button", { name: `Watch on ${host}: First flight: a full circuit` }).waitFor();
      await page.locator(".gal-frame").getByRole("button", { name: "Next" }).click();
      await page.locator(".gal-frame").getByRole("button", { name: "Next" }).click();
      assert.equal(await count.textContent(), "1 / 4");
      await page.getByRole("button", { name: "Open the screenshot full size" }).click();
      const box = page.getByRole("dialog", { name: `${AURORA} screenshot, full size` });
      await box.waitFor();
      await page.keyboard.press("ArrowRight");
      assert.equal(await box.locator(".lightbox-count").textContent(), "2 / 4");
      await settleView(page);
      await page.screenshot({ path: artifact("listing-lightbox-1560x960.png") });
      await checkA11y(page, "listing-lightbox");
      await page.keyboard.press("Escape");
      await box.waitFor({ state: "detached" });
      await page.evaluate(() => document.querySelector(".view").scrollTo(0, 0));
      await settleView(page);
      await page.screenshot({ path: artifact("listing-1560x960.png") });
      await checkA11y(page, "listing-1560x960");

      // The description: a shop link opens in the browser through the backend; an outside link
      // is only its text and host.
      const about = page.locator(".pp-section").filter({ hasText: "About this" });
      await about.locator(".md-feature").first().waitFor();
      assert.equal(await about.locator(".md-feature").count(), 4);
      await about.getByRole("button", { name: "our flight school page" }).click();
      await until("the opened shop page", async () =>
        (await bridgeLog(bridge)).opened.includes(`${shop.origin}/p/aurora-c172#school`),
      );
      const outside = about.locator(".md-ext");
      assert.equal(await outside.textContent(), "the Northwind forum (forum.northwind.example)");
      assert.equal(await about.locator("a").count(), 0);
      await about.scrollIntoViewIfNeeded();
      await settleView(page);
      await page.screenshot({ path: artifact("listing-about-1560x960.png") });

      // Reviews with the studio's reply.
      const reviews = page.locator(".reviews .review");
      assert.equal(await reviews.count(), 4);
      await page.getByText("Northwind Simworks replied").first().waitFor();

      await picturesFromHome(page);
      assert.deepEqual(await page.evaluate(() => window.__violations), []);
    } finally {
      await browser.close();
    }
  });

  it("keeps its layout at the minimum window size", async () => {
    const { browser, page } = await openStore(1120, 720);
    try {
      await settleView(page);
      await page.screenshot({ path: artifact("store-1120x720.png") });
      await page.getByRole("button", { name: /Kestrel Bay Airports/ }).click();
      await page.getByRole("complementary", { name: "Kestrel Bay Airports" }).waitFor();
      await page.locator(".shelf-head").evaluate((e) => e.scrollIntoView({ block: "start" }));
      await settleView(page);
      await page.screenshot({ path: artifact("store-shelf-1120x720.png") });
      await checkA11y(page, "store-side-sheet-1120x720");

      // Nothing spills sideways out of the view.
      const overflow = await page.evaluate(() => {
        const view = document.querySelector(".view");
        return view.scrollWidth - view.clientWidth;
      });
      assert.equal(overflow, 0);
      // Beside the sheet the cards keep two columns, with the view's scroll bar taking its room.
      const shelf = await page.evaluate(() => {
        const view = document.querySelector(".view");
        const cards = Array.from(document.querySelectorAll(".grid .hcard")).map((c) => c.getBoundingClientRect());
        return {
          scrollBar: view.offsetWidth - view.clientWidth,
          columns: new Set(cards.map((c) => Math.round(c.left))).size,
          narrowest: Math.min(...cards.map((c) => c.width)),
        };
      });
      assert.deepEqual({ scrollBar: shelf.scrollBar, columns: shelf.columns }, { scrollBar: 10, columns: 2 }, JSON.stringify(shelf));
      assert.ok(shelf.narrowest >= 228, JSON.stringify(shelf));

      // The reasons to fly: the art is as high as its block, copy and all, and never below 450 px.
      const reasons = page.locator(".fly-reasons");
      await reasons.scrollIntoViewIfNeeded();
      await settleView(page);
      await reasons.screenshot({ path: artifact("store-reasons-1120x720.png") });
      const doors = await reasons.evaluate((block) => {
        const inner = block.getBoundingClientRect();
        const art = block.querySelector(".fly-reasons-art").getBoundingClientRect();
        const copy = block.querySelector(".fly-reasons-copy").getBoundingClientRect();
        return { block: inner.height, art: art.height, copy: copy.height, top: art.top - inner.top };
      });
      assert.ok(doors.art >= 450, JSON.stringify(doors));
      assert.ok(Math.abs(doors.art - doors.copy) < 1 && doors.block - doors.art <= 2, JSON.stringify(doors));

      await page
        .getByRole("complementary", { name: "Kestrel Bay Airports" })
        .getByRole("button", { name: "View the listing" })
        .click();
      await page.getByRole("heading", { name: "Kestrel Bay Airports", level: 1 }).waitFor();
      await page.locator(".note-ok").getByText(/^Part of the Spring Skies Sale: US\$10\.50 off the usual US\$29\.99\./).waitFor();
      await settleView(page);
      await page.screenshot({ path: artifact("listing-1120x720.png") });
      await checkA11y(page, "listing-1120x720");
      assert.equal(
        await page.evaluate(() => {
          const view = document.querySelector(".view");
          return view.scrollWidth - view.clientWidth;
        }),
        0,
      );
      await picturesFromHome(page);
      assert.deepEqual(await page.evaluate(() => window.__violations), []);
    } finally {
      await browser.close();
    }
  });
});
