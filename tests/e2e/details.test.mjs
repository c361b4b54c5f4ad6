// The library rows, the account and the welcome screen at the window's usual size and at its
// smallest, in Chromium: the built front end served as the program serves it, with a scripted
// command channel standing in for the backend.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  artifact,
  checkA11y,
  emptyShopAnswers,
  launchBrowser,
  openScripted,
  scriptedBridge,
  settleArt,
  settleMotion,
} from "./support.mjs";

const bridge = scriptedBridge();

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
