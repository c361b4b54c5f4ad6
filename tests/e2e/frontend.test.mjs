// The built front end in Chromium, served as the program serves it (the embedded files with the
// program's own content security policy), with a scripted command channel standing in for the
// backend: the look, the window's own frame, reduced motion and the flows' waits for the page to
// rest. The library rows, the account and the welcome screen are in details.test.mjs, the
// notifications in notifications.test.mjs.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  artifact,
  checkA11y,
  emptyShopAnswers,
  holdPhotographs,
  launchBrowser,
  openScripted,
  saleShopAnswers,
  scriptedBridge,
  settleArt,
  settleMotion,
  tabTo,
  updateState,
} from "./support.mjs";

const bridge = scriptedBridge();

const windowCalls = (page) =>
  page.evaluate(() => window.__calls.filter((c) => c.cmd === "__window").map((c) => c.args.action));

describe("the look", () => {
  for (const [width, height] of [
    [1560, 960],
    [1120, 720],
  ]) {
    it(`shows chrome, rail and the empty store at ${width}x${height} without a policy violation`, async () => {
      const browser = await launchBrowser({ width, height });
      try {
        const { page, logs } = await openScripted(browser.context, bridge.origin, emptyShopAnswers());
        await page.getByText("Nothing listed yet").waitFor();
        await page.getByText("Version 0.2.41").waitFor();
        await holdPhotographs(page);
        await settleArt(page);
        assert.equal(await page.locator(".curtain").count(), 0);
        await page.screenshot({ path: artifact(`frontend-${width}x${height}.png`) });
        await checkA11y(page, `store-empty-${width}x${height}`);

        // Our own faces and pictures are in use.
        const look = await page.evaluate(() => ({
          display: document.fonts.check('700 40px "Barlow Condensed"'),
          body: document.fonts.check('400 14px "Geist"'),
          bodyFamily: getComputedStyle(document.body).fontFamily,
          headingFamily: getComputedStyle(document.querySelector(".shelf-title")).fontFamily,
          images: Array.from(document.images).map((i) => ({ src: i.src, w: i.naturalWidth })),
          background: getComputedStyle(document.body).backgroundColor,
        }));
        assert.ok(look.display && look.body, JSON.stringify(look));
        assert.match(look.bodyFamily, /^Geist/);
        assert.match(look.headingFamily, /^"Barlow Condensed"/);
        assert.equal(look.background, "rgb(10, 9, 17)");
        for (const img of look.images) {
          assert.ok(img.w > 0, `${img.src} did not load`);
          assert.ok(img.src.startsWith(`${bridge.origin}/assets/`), img.src);
        }
        assert.ok(look.images.some((i) => /logo-lockup-dark-.*\.svg$/.test(i.src)));
        assert.ok(look.images.some((i) => /logo-footer-lockup-dark-.*\.svg$/.test(i.src)));
        assert.ok(look.images.some((i) => /hero-cumulus-a321-2400-.*\.webp$/.test(i.src)));

        // The rail keeps its width and the window controls their place at the smallest size.
        const rail = await page.locator(".rail").boundingBox();
        assert.equal(rail.width, 232);
        const close = await page.getByRole("button", { name: "Close" }).boundingBox();
        assert.equal(Math.round(close.x + close.width), width);

        assert.deepEqual(await page.evaluate(() => window.__violations), []);
        assert.deepEqual(logs.filter((t) => /Content Security Policy|Refused to/i.test(t)), []);
      } finally {
        await browser.close();
      }
    });
  }

  it("blocks what the policy forbids, so the check above can see a violation", async () => {
    const browser = await launchBrowser();
    try {
      const { page } = await openScripted(browser.context, bridge.origin, emptyShopAnswers());
      await page.getByText("Nothing listed yet").waitFor();
      const fetched = await page.evaluate(() =>
        fetch("https://127.0.0.1:9/x").then(
          () => "reached",
          () => "blocked",
        ),
      );
      assert.equal(fetched, "blocked");
      await page.waitForFunction(() => window.__violations.length > 0);
      const violations = await page.evaluate(() => window.__violations);
      assert.equal(violations[0].directive, "connect-src");
    } finally {
      await browser.close();
    }
  });
});

describe("the window's own frame", () => {
  it("sends drag presses and the window buttons to the shell, and nothing from controls", async () => {
    const browser = await launchBrowser();
    try {
      const { page } = await openScripted(browser.context, bridge.origin, emptyShopAnswers());
      await page.getByText("Nothing listed yet").waitFor();
      const masthead = await page.locator(".masthead").boundingBox();
      const search = await page.locator(".search").boundingBox();
      // Empty masthead space between the search field and the account button.
      const x = search.x + search.width + 40;
      const y = masthead.y + masthead.height / 2;
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.up();
      assert.deepEqual(await windowCalls(page), ["start_dragging"]);
      await page.mouse.dblclick(x, y);
      assert.deepEqual((await windowCalls(page)).slice(-1), ["toggle_maximize"]);

      const before = (await windowCalls(page)).length;
      await page.getByRole("searchbox", { name: "Search the shop" }).click();
      await page.getByRole("button", { name: "Sign in" }).click({ trial: false });
      await page.locator(".rail").click({ position: { x: 100, y: 300 } });
      assert.equal((await windowCalls(page)).length, before);

      for (const name of ["Minimize", "Maximize", "Close"]) {
        await page.getByRole("button", { name, exact: true }).click();
      }
      assert.deepEqual((await windowCalls(page)).slice(before), ["minimize", "toggle_maximize", "close"]);

      // From the keyboard, each window button's focus ring lies inside the window, Close's too,
      // which meets the window's top and right edges.
      for (const name of ["Minimize", "Maximize", "Close"]) {
        const button = page.getByRole("button", { name, exact: true });
        await tabTo(page, button);
        const ring = await button.evaluate((el) => {
          const style = getComputedStyle(el);
          const reach = parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth);
          const box = el.getBoundingClientRect();
          return { top: box.top - reach, right: box.right + reach, width: innerWidth, style: style.outlineStyle };
        });
        assert.equal(ring.style, "solid", name);
        assert.ok(ring.top >= 0 && ring.right <= ring.width, `${name}: ${JSON.stringify(ring)}`);
      }
      // The rail says each section and its count as two words.
      await page.getByRole("button", { name: /^Store ?, 0$/ }).waitFor();
    } finally {
      await browser.close();
    }
  });

  it("covers the window with a draggable curtain while the update state holds", async () => {
    const browser = await launchBrowser();
    try {
      const answers = emptyShopAnswers({ update_state: { value: updateState({ holding: true, seq: 0 }) } });
      const { page } = await openScripted(browser.context, bridge.origin, answers);
      const curtain = page.locator(".curtain");
      await curtain.getByText("Checking for updates").waitFor();
      await settleArt(page);
      await page.screenshot({ path: artifact("frontend-curtain-1560x960.png") });
      await checkA11y(page, "update-curtain");
      // Nothing under the curtain takes the focus: Tab finds no control at all.
      await page.locator(".rail-item").first().waitFor({ state: "attached" });
      for (let i = 0; i < 4; i++) {
        await page.keyboard.press("Tab");
        assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
      }
      assert.equal(await page.locator(".masthead").isVisible(), false);

      // A press anywhere on the curtain, its card included, moves the window.
      await page.mouse.click(780, 480);
      await page.mouse.click(40, 40);
      assert.deepEqual(await windowCalls(page), ["start_dragging", "start_dragging"]);

      await page.evaluate((s) => window.__emit("update-state", s), updateState({ seq: 1 }));
      await curtain.waitFor({ state: "detached" });
      assert.equal(await page.locator(".masthead").isVisible(), true);
    } finally {
      await browser.close();
    }
  });
});

describe("reduced motion", () => {
  it("stops endless loops instead of repeating them every 0.01 ms", async () => {
    for (const reducedMotion of ["no-preference", "reduce"]) {
      const browser = await launchBrowser({ reducedMotion });
      try {
        const answers = emptyShopAnswers({ update_state: { value: updateState({ holding: true, seq: 0 }) } });
        const { page } = await openScripted(browser.context, bridge.origin, answers);
        await page.locator(".curtain .bar.indeterminate").waitFor();
        const motion = await page.evaluate(() => {
          const bar = getComputedStyle(document.querySelector(".bar.indeterminate"), "::after");
          const running = document.getAnimations().filter((a) => a.playState === "running");
          return {
            barAnimation: bar.animationName,
            endless: running.filter((a) => a.effect?.getComputedTiming().iterations === Infinity).length,
          };
        });
        if (reducedMotion === "reduce") {
          assert.equal(motion.barAnimation, "none");
          assert.equal(motion.endless, 0);
        } else {
          assert.equal(motion.barAnimation, "bar-slide");
          assert.ok(motion.endless > 0);
        }
      } finally {
        await browser.close();
      }
    }
  });
});

describe("waiting for the page to rest", () => {
  it("ends the wait for an animation paused before its end", { timeout: 120_000 }, async () => {
    const browser = await launchBrowser();
    try {
      const page = await browser.context.newPage();
      await page.setContent(`<style>@keyframes grow { from { transform: scaleX(0) } }</style>
        <div id="line" style="width: 200px; height: 4px; background: red; animation: grow 60s linear"></div>
        <div id="entry" style="width: 200px; height: 4px; background: blue; animation: grow 0.3s"></div>`);
      // The wait takes in both, then the long one is held still, as a cycle that stops does.
      const settled = settleMotion(page, 30_000);
      await page.evaluate(() => (document.getElementById("line").style.animationPlayState = "paused"));
      await settled;
      // The entry has ended (an ended animation leaves the list) and the line rests.
      const states = await page.evaluate(() => document.getAnimations().map((a) => [a.effect.target.id, a.playState]));
      assert.deepEqual(states, [["line", "paused"]]);

      // What keeps running past the wait's time is named.
      await page.evaluate(() => (document.getElementById("line").style.animationPlayState = "running"));
      await assert.rejects(settleMotion(page, 300), /still running: grow on <div/);
    } finally {
      await browser.close();
    }
  });

  it("holds the store's photographs still from the moment it comes back", async () => {
    const browser = await launchBrowser({ width: 1120, height: 720 });
    try {
      const { page } = await openScripted(browser.context, bridge.origin, saleShopAnswers());
      await page.locator(".hero.is-cycling").waitFor();
      await holdPhotographs(page);
      const still = await page.evaluate(() => ({
        cycling: document.querySelectorAll(".is-cycling").length,
        fills: document
          .getAnimations()
          .filter((a) => a.animationName === "cycle-fill" && a.playState === "running").length,
      }));
      assert.deepEqual(still, { cycling: 0, fills: 0 });
      await settleMotion(page);
    } finally {
      await browser.close();
    }
  });
});
