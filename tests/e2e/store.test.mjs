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

// The store at the given size, with reduced motion unless `motion`; with `clock` the page's timers
// run on Playwright's clock, which the flow can then hold.
async function openStore(width, height, { motion = false, clock = false } = {}) {
  const reducedMotion = motion ? "no-preference" : "reduce";
  const browser = await launchBrowser({ width, height, reducedMotion, ignoreHTTPSErrors: true });
  if (clock) await browser.context.clock.install();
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

// The pictures of a fading stage (`stage`, a selector), named by their files: which is lit, the
// layer each paints at and its opacity, and which lie under the stage's centre, topmost first.
function stageLook(page, stage) {
  return page.locator(stage).evaluate(stageSnapshot);
}
function stageSnapshot(stage) {
  // "/assets/hero-river-window-2400-<hash>.webp" is "hero-river-window".
  const name = (img) => img.getAttribute("src").replace(/^.*\/(.*?)(-2400)?-[\w-]{8}\.webp$/, "$1");
  const box = stage.getBoundingClientRect();
  const pictures = Array.from(stage.querySelectorAll("img"));
  return {
    pictures: pictures.map((img) => ({
      name: name(img),
      lit: img.classList.contains("is-lit"),
      layer: getComputedStyle(img).zIndex,
      opacity: Number(getComputedStyle(img).opacity),
    })),
    topmost: document
      .elementsFromPoint(box.x + box.width / 2, box.y + box.height / 2)
      .filter((el) => pictures.includes(el))
      .map(name),
  };
}

// Lights the pictures of a stage in turn through `choose(n)` (a hover or a click): the first
// until it rests alone in full view, the second until its fade is two thirds through, then the
// third. The page's timers are held throughout and the fades at that two-thirds point, so the
// picture lit before the second still shows whole beneath it; answers the stage's look as the
// third is lit.
async function lightInTurn(page, stage, [first, second, third], choose) {
  const look = () => stageLook(page, stage);
  const at = (l, n) => l.pictures.find((p) => p.name === n);
  await choose(first);
  await until(`${first} at rest`, async () => {
    const l = await look();
    return l.pictures.every((p) => (p.name === first ? p.lit && p.opacity === 1 : p.opacity === 0)) && l;
  });
  await choose(second);
  await until(`${second} two thirds in`, async () => {
    const p = at(await look(), second);
    return p?.lit && p.opacity > 0.5 && p.opacity < 1;
  });
  // Held there: the second's fade in and the first's way out.
  await page.locator(stage).evaluate((el) => {
    for (const a of el.getAnimations({ subtree: true })) a.pause();
  });
  await page.evaluate(`window.__stageSnapshot = ${stageSnapshot}`);
  await page.locator(stage).evaluate((el, third) => {
    window.__stageLook = null;
    const watch = new MutationObserver(() => {
      const lit = el.querySelector("img.is-lit");
      if (!lit?.getAttribute("src").includes(`/${third}-`)) return;
      watch.disconnect();
      window.__stageLook = window.__stageSnapshot(el);
    });
    watch.observe(el, { subtree: true, childList: true, attributes: true });
  }, third);
  await choose(third);
  // Taken with the change itself, and kept until the flow reads it.
  return until(`${third} lit`, () => page.evaluate(() => window.__stageLook));
}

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

  it("keeps the picture lit last above the older ones while they fade out, in the hero and the doors", async () => {
    const { browser, page } = await openStore(1560, 960, { motion: true, clock: true });
    try {
      // The page's own timers stand still from here: no picture changes by itself, and none
      // leaves the page but at the end of its way out.
      // Held a moment ahead of the page's own time, and once more should that moment have passed
      // before the clock was reached (a busy machine).
      await until("the page's clock held", async () => {
        const at = (await page.evaluate(() => Date.now())) + 250;
        return page.clock.pauseAt(at).then(
          () => true,
          (e) => {
            if (/to the past/.test(e.message)) return false;
            throw e;
          },
        );
      });

      // The hero: photographs 5, 3 and 2 chosen in turn.
      const tab = (n) => page.getByRole("button", { name: new RegExp(`^Photograph ${n} of 5`) }).click();
      const tabs = { "hero-river-window": 5, "hero-aurora-wing": 3, "hero-cockpit-deck": 2 };
      const hero = await lightInTurn(page, ".hero-stage", Object.keys(tabs), (name) => tab(tabs[name]));
      const byName = (look) => Object.fromEntries(look.pictures.map((p) => [p.name, p]));
      // The river still shows whole and the aurora two thirds in: the aurora must paint over it.
      assert.equal(byName(hero)["hero-river-window"].opacity, 1, JSON.stringify(hero));
      assert.ok(byName(hero)["hero-aurora-wing"].opacity < 1, JSON.stringify(hero));
      assert.deepEqual(
        hero.topmost,
        ["hero-cockpit-deck", "hero-aurora-wing", "hero-river-window", "hero-cumulus-a321"],
        JSON.stringify(hero),
      );

      // The doors: resting on the third, a while on the second, then the first.
      const reasons = page.locator(".fly-reasons");
      await reasons.scrollIntoViewIfNeeded();
      const titles = {
        "fog-landing-lights": "More than a view.",
        "sunset-a350": "Your next great aircraft.",
        "lenticular-wing": "Somewhere you’ve never been.",
      };
      const door = (name) => reasons.getByRole("button", { name: new RegExp(`^${titles[name]}`) }).hover();
      const doors = await lightInTurn(page, ".fly-reasons-stage", Object.keys(titles), door);
      assert.equal(byName(doors)["fog-landing-lights"].opacity, 1, JSON.stringify(doors));
      assert.ok(byName(doors)["sunset-a350"].opacity < 1, JSON.stringify(doors));
      assert.deepEqual(doors.topmost, ["lenticular-wing", "sunset-a350", "fog-landing-lights"], JSON.stringify(doors));
      await reasons.screenshot({ path: artifact("store-reasons-changed-twice.png") });
    } finally {
      await browser.close();
    }
  });

  it("settles its pictures from their zoom to full size in steps that move no edge more than 4 px", async () => {
    // The largest the hero and the doors' art are drawn at is at the widest windows (the page
    // stops growing at 1600 px); the smallest window is 1120 px wide.
    for (const [width, height] of [
      [1120, 720],
      [1560, 960],
      [2560, 1440],
    ]) {
      const { browser, page } = await openStore(width, height, { motion: true });
      try {
        await page.locator(".fly-reasons").scrollIntoViewIfNeeded();
        await page.locator(".fly-reasons-art img.is-lit").waitFor();
        // Each lit picture's settling, sampled every 10 ms of its course: its scale at each step,
        // and the most an edge moves in one step (the change of scale times half the drawn width).
        const settles = await page.evaluate(() =>
          [".hero-slide.is-lit", ".fly-reasons-art img.is-lit"].map((selector) => {
            const img = document.querySelector(selector);
            const settle = img.getAnimations().find((a) => a.animationName?.endsWith("-settle"));
            settle.pause();
            const duration = settle.effect.getComputedTiming().duration;
            const scales = [];
            for (let t = 0; t <= duration; t += 10) {
              settle.currentTime = t;
              scales.push(new DOMMatrix(getComputedStyle(img).transform).a);
            }
            const steps = scales.slice(1).map((s, i) => Math.abs(s - scales[i])).filter((d) => d > 0);
            const half = img.getBoundingClientRect().width / scales.at(-1) / 2;
            return {
              selector,
              duration,
              from: scales[0],
              to: scales.at(-1),
              steps: steps.length,
              largest: Math.max(...steps) * half,
            };
          }),
        );
        for (const settle of settles) {
          const what = `${width} x ${height}: ${JSON.stringify(settle)}`;
          assert.ok(settle.largest <= 4, what);
          assert.deepEqual(
            [settle.from, settle.to],
            [settle.selector.startsWith(".hero") ? 1.08 : 1.06, 1],
            what,
          );
        }
      } finally {
        await browser.close();
      }
    }
  });
});
