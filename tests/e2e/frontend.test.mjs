// The built front end in Chromium, served as the program serves it (the embedded files with the
// program's own content security policy), with a scripted command channel standing in for the
// backend.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  artifact,
  checkA11y,
  emptyShopAnswers,
  launchBrowser,
  openScripted,
  settleArt,
  settleMotion,
  startBridge,
  tabTo,
  updateState,
} from "./support.mjs";

let bridge;
before(async () => {
  bridge = await startBridge(["--no-channel"]);
});
after(async () => {
  assert.equal(await bridge.stop(), 0);
});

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

// A signed-in account that owns three products, one of them placed into a simulator folder, with a
// studio name long enough to wrap a row's meta line at the smallest window.
function ownedAnswers(over = {}) {
  const product = (slug, title, vendor, sims) => ({
    slug,
    title,
    vendor,
    vendor_slug: slug,
    kind: "aircraft",
    sims,
    price_usd_cents: 2999,
    compare_at_usd_cents: null,
    sale_ends_at: null,
    sale_event: null,
    summary: "",
    cover: null,
    version: "3.1.0",
  });
  const item = (id, p) => ({
    entitlement_id: id,
    purchased_at: 1_730_419_200,
    product: p,
    download: { kind: "zip", size: 1_572_864, app: null },
    install: null,
  });
  return emptyShopAnswers({
    session_state: { value: { signed_in: true, email: "mara@example.test", name: "Mara Ellison", avatar: null, since: 1_760_000_000 } },
    session_refresh: { value: { signed_in: true, email: "mara@example.test", name: "Mara Ellison", avatar: null, since: 1_760_000_000 } },
    library: {
      value: {
        items: [
          item("e1", product("ridge-pa28", "Ridgeline PA-28 Cherokee", "Ridgeline Works Historic Aviation Studio", ["msfs2020", "msfs2024", "xp12"])),
          item("e2", product("kestrel-bay", "Kestrel Bay Airports", "Kestrel Bay Studio", ["msfs2024"])),
          item("e3", product("aurora-c172", "Aurora C172 Skyhawk", "Aurora Simulations and Sceneries", ["msfs2020", "msfs2024"])),
        ],
        source: "live",
        fetched_at: 1_790_000_000,
      },
    },
    installed_products: {
      value: [
        {
          slug: "ridge-pa28",
          version: "3.1.0",
          kind: "zip",
          sim: "xp12",
          target: "C:\\X-Plane 12\\Aircraft",
          placed: ["Ridgeline PA-28"],
          uninstall: [],
          path: "placed into X-Plane 12",
          installed_at: 1_760_000_000,
        },
      ],
    },
    ...over,
  });
}

describe("the details at both sizes", () => {
  for (const [width, height] of [
    [1560, 960],
    [1120, 720],
  ]) {
    it(`keeps a wrapped meta line free of a leading separator and sets paths apart at ${width}x${height}`, async () => {
      const browser = await launchBrowser({ width, height });
      try {
        const { page } = await openScripted(browser.context, bridge.origin, ownedAnswers());
        await page.getByRole("button", { name: /^Library/ }).click();
        await page.locator(".row-path").waitFor();
        await page.waitForFunction(() => document.querySelectorAll(".swap-out").length === 0);
        await settleArt(page);
        await settleMotion(page);
        await page.screenshot({ path: artifact(`library-rows-${width}x${height}.png`) });
        await checkA11y(page, `library-rows-${width}x${height}`);

        // Each visual line of a meta list: where it starts, and what is drawn first on it.
        const lines = await page.evaluate(() =>
          Array.from(document.querySelectorAll(".row-meta")).map((meta) => {
            const parts = Array.from(meta.children);
            const rows = [];
            for (const part of parts) {
              const box = part.getBoundingClientRect();
              const text = document.createRange();
              text.selectNodeContents(part);
              // The first glyph of the part's own words; anything drawn before it (a separator
              // belonging to this part) pushes it to the right of the part's own edge.
              const firstGlyph = text.getClientRects()[0];
              const last = rows[rows.length - 1];
              if (!last || box.top >= last.bottom - 1) {
                rows.push({ top: box.top, bottom: box.bottom, lead: firstGlyph.left - box.left });
              } else {
                last.bottom = Math.max(last.bottom, box.bottom);
              }
            }
            return rows;
          }),
        );
        for (const rows of lines) {
          for (const row of rows) assert.ok(row.lead < 1, `a line starts with a separator: ${JSON.stringify(rows)}`);
        }
        if (width === 1120) {
          assert.ok(lines.some((rows) => rows.length > 1), `no meta line wraps here: ${JSON.stringify(lines)}`);
        }

        // The path sentence is body text; only the folder is set in the figures face.
        const faces = await page.evaluate(() => ({
          sentence: getComputedStyle(document.querySelector(".row-path")).fontFamily,
          folder: getComputedStyle(document.querySelector(".row-path-folder")).fontFamily,
          text: document.querySelector(".row-path").textContent,
        }));
        assert.match(faces.sentence, /^Geist/);
        assert.match(faces.folder, /^"JetBrains Mono"/);
        assert.equal(faces.text, "Installed in C:\\X-Plane 12\\Aircraft");
      } finally {
        await browser.close();
      }
    });

    it(`draws the account's initial to the scale of its circle at ${width}x${height}`, async () => {
      const browser = await launchBrowser({ width, height });
      try {
        const { page } = await openScripted(browser.context, bridge.origin, ownedAnswers());
        await page.getByRole("button", { name: /^Account/ }).click();
        await page.locator(".id .avatar-initial").waitFor();
        await settleArt(page);
        await settleMotion(page);
        await page.screenshot({ path: artifact(`account-avatar-${width}x${height}.png`) });
        await checkA11y(page, `account-${width}x${height}`);

        // The letter's height against its circle's, in the masthead (28 px) and the account (46 px).
        const share = await page.evaluate(() =>
          [".masthead .avatar-initial", ".id .avatar-initial"].map((sel) => {
            const circle = document.querySelector(sel);
            const glyph = document.createRange();
            glyph.selectNodeContents(circle);
            return glyph.getBoundingClientRect().height / circle.getBoundingClientRect().height;
          }),
        );
        assert.ok(Math.abs(share[0] - share[1]) < 0.06, `letter shares ${share}`);
      } finally {
        await browser.close();
      }
    });

    it(`fills the welcome screen's sign-in card and shows no half-drawn frame first at ${width}x${height}`, async () => {
      const browser = await launchBrowser({ width, height });
      try {
        const context = browser.context;
        // Every frame from the very first: what it draws, and whether its faces and logo were there.
        await context.addInitScript(() => {
          window.__frames = [];
          const look = () => {
            const root = document.getElementById("root");
            const logo = document.querySelector(".masthead:not(.is-hidden) .brand-logo, .curtain-logo");
            window.__frames.push({
              drawn: !!root && root.childElementCount > 0,
              curtain: !!document.querySelector(".curtain"),
              masthead: !!document.querySelector(".masthead:not(.is-hidden)"),
              rail: !!document.querySelector(".rail"),
              welcome: !!document.querySelector(".welcome"),
              faces: document.fonts.check('400 14px "Geist"') && document.fonts.check('600 34px "Barlow Condensed"'),
              logo: !logo || (logo.complete && logo.naturalWidth > 0),
            });
            if (!window.__frames.some((f) => f.welcome)) requestAnimationFrame(look);
          };
          requestAnimationFrame(look);
        });
        const answers = emptyShopAnswers({
          app_info: { value: { ...emptyShopAnswers().app_info.value, first_run: true } },
          sign_in_start: { value: { user_code: "KXQF-2T7M", verify_url: "https://velmora.shop/device?code=KXQF-2T7M", expires_at: 1_790_000_600 } },
          sign_in_poll: { value: { status: "pending", retry_in: 600 } },
          open_in_browser: { value: null },
        });
        const { page } = await openScripted(context, bridge.origin, answers);
        await page.getByRole("heading", { name: "Welcome. First, your account." }).waitFor();
        await page.waitForFunction(() => window.__frames.some((f) => f.welcome));
        const drawn = (await page.evaluate(() => window.__frames)).filter((f) => f.drawn);
        assert.ok(drawn.length > 0);
        const seen = JSON.stringify(drawn);
        for (const f of drawn) {
          assert.ok(!f.rail, `the rail showed before the welcome screen: ${seen}`);
          assert.ok(f.curtain || f.masthead, `a frame without masthead or curtain: ${seen}`);
          assert.ok(f.faces && f.logo, `a frame before the faces or the logo: ${seen}`);
        }
        await settleArt(page);
        await settleMotion(page);
        await page.screenshot({ path: artifact(`welcome-${width}x${height}.png`) });
        await checkA11y(page, `welcome-${width}x${height}`);

        await page.getByRole("button", { name: "Sign in on velmora.shop" }).click();
        await page.locator(".code").waitFor();
        await settleMotion(page);
        await page.screenshot({ path: artifact(`welcome-sign-in-card-${width}x${height}.png`) });
        await checkA11y(page, `welcome-sign-in-card-${width}x${height}`);
        // What the card draws reaches across it: no more than a quarter of its inner width is left
        // empty at its right.
        const fill = await page.evaluate(() => {
          const card = document.querySelector(".welcome-step .signin-card");
          const style = getComputedStyle(card);
          const box = card.getBoundingClientRect();
          const inner = box.width - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
          let right = box.left;
          for (const el of card.querySelectorAll("h3, p, button")) {
            const text = document.createRange();
            text.selectNodeContents(el);
            for (const r of text.getClientRects()) right = Math.max(right, r.right);
          }
          return { empty: box.right - parseFloat(style.paddingRight) - right, inner };
        });
        assert.ok(fill.empty < fill.inner / 4, `the card leaves ${fill.empty} of ${fill.inner} px empty`);
      } finally {
        await browser.close();
      }
    });
  }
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

describe("notifications", () => {
  it("shows the keeper's and the update's toasts, and closes one with the keyboard", async () => {
    const browser = await launchBrowser();
    try {
      const { page } = await openScripted(browser.context, bridge.origin, emptyShopAnswers());
      await page.locator(".masthead").waitFor();
      const now = Math.floor(Date.now() / 1000);
      const halvex = { slug: "halvex", name: "Halvex", installed: "1.2.0", latest: "1.3.0", size: null, message: null };
      await page.evaluate(
        ([apps, update]) => {
          window.__emit("apps-state", apps);
          window.__emit("update-state", update);
        },
        [
          { enabled: true, checked_at: now, busy: false, apps: [{ ...halvex, status: "waiting", at: now }] },
          updateState({ status: "available", version: "0.2.42", seq: 2 }),
        ],
      );
      const stack = page.getByRole("region", { name: "Notifications" });
      await stack.getByText("Halvex update waiting").waitFor();
      await stack.getByText("Manager 0.2.42 is ready").waitFor();
      await settleArt(page);
      await page.screenshot({ path: artifact("frontend-notifications-1560x960.png") });
      await checkA11y(page, "notifications");

      const close = page.getByRole("button", { name: "Close: Halvex update waiting" });
      await tabTo(page, close, { max: 60 });
      await page.keyboard.press("Enter");
      await stack.getByText("Halvex update waiting").waitFor({ state: "detached" });
      assert.equal(await stack.getByText("Manager 0.2.42 is ready").isVisible(), true);

      // The app starts updating: its toast is back, with its progress.
      await page.evaluate(
        (apps) => window.__emit("apps-state", apps),
        { enabled: true, checked_at: now, busy: true, apps: [{ ...halvex, status: "updating", at: now }] },
      );
      await stack.getByText("Updating Halvex").waitFor();
      await checkA11y(page, "notifications-updating");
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
