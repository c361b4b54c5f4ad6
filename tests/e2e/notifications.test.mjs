// The notifications in Chromium: the keeper's and the manager's toasts, closed with the keyboard,
// and five of them at the window's smallest size (1120 x 720), which stay below the title bar. The
// built front end is served as the program serves it, with a scripted command channel standing in
// for the backend.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  artifact,
  checkA11y,
  emptyShopAnswers,
  holdPhotographs,
  launchBrowser,
  messageSpill,
  openScripted,
  saleShopAnswers,
  scriptedBridge,
  settleArt,
  settleMotion,
  tabTo,
  until,
  updateState,
} from "./support.mjs";

const bridge = scriptedBridge();

// A failure's text with one long word in it: the address of the update that did not come.
const feedAddress =
  "https://downloads.velmora.shop/shop_manager/velmora_manager_0.2.42_x86_64_setup.exe?expires=1790000000&signature=RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";

// A companion app of the keeper's state, a minute after its last change (`now`, in seconds).
function appEntry(now, slug, name, status, message = null) {
  return { slug, name, status, installed: "1.2.0", latest: "1.3.0", at: now - 60, size: null, message };
}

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
      await holdPhotographs(page);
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

  it("keeps five notifications below the title bar and shows a failed install's text in the problem colour", async () => {
    const browser = await launchBrowser({ width: 1120, height: 720 });
    try {
      const { page } = await openScripted(browser.context, bridge.origin, {
        ...emptyShopAnswers(),
        update_install: { error: { kind: "io", message: `the update could not be fetched from ${feedAddress}` } },
      });
      await page.locator(".masthead").waitFor();
      await holdPhotographs(page);
      // Three editions and the shared app, failing or updating, and a manager update.
      const now = Math.floor(Date.now() / 1000);
      const entry = (slug, name, status, message = null) => appEntry(now, slug, name, status, message);
      await page.evaluate(
        ([apps, update]) => {
          window.__emit("apps-state", apps);
          window.__emit("update-state", update);
          const MiB = 1024 * 1024;
          window.__emit("install-progress", { slug: "halvex-2024", stage: "downloading", received: 12 * MiB, total: 48 * MiB, message: null });
          window.__emit("install-progress", { slug: "halvex-xp12", stage: "running", received: 0, total: null, message: null });
        },
        [
          {
            enabled: true,
            checked_at: now,
            busy: true,
            apps: [
              entry("halvex", "Halvex", "failed", "the setup program of version 1.3.0 exited with code 1603, a fatal error during the installation, after it had removed version 1.2.0"),
              entry("halvex-2024", "Halvex for Microsoft Flight Simulator 2024", "updating"),
              entry("halvex-2020", "Halvex for Microsoft Flight Simulator 2020", "failed", "the release feed refused the download of version 1.3.0 with the status 403, and the version before it is not offered any more"),
              entry("halvex-xp12", "Halvex for X-Plane 12", "updating"),
            ],
          },
          updateState({ status: "available", version: "0.2.42", seq: 2 }),
        ],
      );
      const stack = page.getByRole("region", { name: "Notifications" });
      await stack.getByText("Manager 0.2.42 is ready").waitFor();
      assert.equal(await stack.locator(".toast").count(), 5);
      await settleArt(page);
      await settleMotion(page);

      // What is under the window buttons is the window buttons; the stack starts below the masthead.
      for (const name of ["Minimize", "Maximize", "Close"]) {
        const hit = await page.getByRole("button", { name, exact: true }).evaluate((button) => {
          const box = button.getBoundingClientRect();
          return button.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2));
        });
        assert.ok(hit, `a notification covers ${name}`);
      }
      const masthead = await page.locator(".masthead").boundingBox();
      const visible = await stack.evaluate((el) => el.getBoundingClientRect().toJSON());
      assert.ok(visible.top >= masthead.y + masthead.height, `the stack starts at ${visible.top}`);
      // The stack scrolls, its last toast in view and the earlier ones going out at the top.
      const scroller = await stack.evaluate((el) => ({ scrollTop: el.scrollTop, room: el.scrollHeight - el.clientHeight }));
      assert.ok(scroller.room > 0 && scroller.scrollTop === scroller.room, JSON.stringify(scroller));
      const last = await stack.locator(".toast").last().boundingBox();
      assert.ok(last.y >= visible.top && last.y + last.height <= visible.bottom, JSON.stringify(last));
      await page.screenshot({ path: artifact(`notifications-1120x720.png`) });

      // The failed install's text, in the problem colour and inside its toast.
      await stack.getByRole("button", { name: "Install and restart" }).click();
      const problem = stack.locator(".toast-line.problem");
      await problem.waitFor();
      assert.equal(await problem.evaluate((el) => getComputedStyle(el).color), "rgb(255, 77, 94)");
      const lines = await messageSpill(page, ".toast-line");
      assert.ok(lines.every((l) => l.own <= 0 && l.card <= 0.5), JSON.stringify(lines));

      await settleArt(page);
      await settleMotion(page);
      await page.screenshot({ path: artifact(`notifications-failed-install-1120x720.png`) });
      await checkA11y(page, `notifications-five-1120x720`);

      // Each toast is reached from the keyboard, the stack scrolling it into view.
      for (const name of ["Halvex did not update", "Updating Halvex for X-Plane 12", "Manager 0.2.42 is ready"]) {
        const close = stack.getByRole("button", { name: `Close: ${name}` });
        await tabTo(page, close, { max: 60 });
        const box = await close.boundingBox();
        assert.ok(box.y >= visible.top && box.y + box.height <= visible.bottom, `${name}: ${JSON.stringify(box)}`);
      }
    } finally {
      await browser.close();
    }
  });

  it("keeps the toasts in place whether the stack scrolls or not, and scrolls it by its own bar and the wheel over it", async () => {
    const WIDTH = 1120;
    const browser = await launchBrowser({ width: WIDTH, height: 720 });
    try {
      const now = Math.floor(Date.now() / 1000);
      const { page } = await openScripted(browser.context, bridge.origin, saleShopAnswers(now));
      await page.locator(".season-strip").waitFor();
      await holdPhotographs(page);
      const entry = (slug, name, status) =>
        appEntry(now, slug, name, status, "the setup program of version 1.3.0 exited with code 1603");
      const names = ["Halvex", "Halvex 2024", "Halvex 2020", "Halvex XP12", "Halvex XP11", "Halvex Lite"];
      const show = (count) =>
        page.evaluate(
          (apps) => window.__emit("apps-state", { enabled: true, checked_at: null, busy: false, apps }),
          names.slice(0, count).map((name, i) => entry(`app-${i}`, name, i % 2 ? "waiting" : "failed")),
        );
      const stack = page.getByRole("region", { name: "Notifications" });
      // The stack's box, the scroll it has, and each toast's width and distance from the window's
      // right edge.
      const measure = () =>
        stack.evaluate((el) => ({
          box: el.getBoundingClientRect().toJSON(),
          room: el.scrollHeight - el.clientHeight,
          toasts: Array.from(el.querySelectorAll(".toast")).map((t) => {
            const r = t.getBoundingClientRect();
            return { width: r.width, right: innerWidth - r.right, top: r.top, bottom: r.bottom, left: r.left };
          }),
        }));
      const inPlace = (look) => look.toasts.every((t) => t.width === 356 && t.right === 20);

      // One toast: the stack is no larger than it and its room.
      await show(1);
      await stack.locator(".toast").first().waitFor();
      await settleMotion(page);
      const one = await measure();
      assert.ok(one.room === 0 && inPlace(one), JSON.stringify(one));
      assert.ok(Math.abs(one.box.height - (one.toasts[0].bottom - one.toasts[0].top + 28)) < 1, JSON.stringify(one));
      // Beside it and above it the page takes the presses.
      const hit = (x, y) => stack.evaluate((el, [x, y]) => el.contains(document.elementFromPoint(x, y)), [x, y]);
      assert.equal(await hit(one.box.left - 4, one.box.bottom - 30), false);
      assert.equal(await hit(one.box.right - 60, one.box.top - 4), false);
      await page.screenshot({ path: artifact("notifications-one-1120x720.png") });

      // Six toasts: the stack scrolls, under the sale strip, and the toasts have not moved.
      await show(6);
      await until("six toasts", async () => (await stack.locator(".toast").count()) === 6);
      await settleMotion(page);
      const six = await measure();
      assert.ok(six.room > 0 && inPlace(six), JSON.stringify(six));
      const strip = await page.locator(".season-strip").boundingBox();
      assert.ok(six.box.top >= strip.y + strip.height, `the stack starts at ${six.box.top}, the strip ends at ${strip.y + strip.height}`);
      await page.screenshot({ path: artifact("notifications-scrolling-1120x720.png") });

      // The stack's scroll bar is the stack's: dragging its thumb scrolls it.
      const bar = await stack.evaluate((el) => {
        const r = el.getBoundingClientRect();
        const thumb = (el.clientHeight * el.clientHeight) / el.scrollHeight;
        const top = r.top + (el.scrollTop / el.scrollHeight) * el.clientHeight;
        return { x: r.right - (el.offsetWidth - el.clientWidth) / 2, y: top + thumb / 2, scrollTop: el.scrollTop };
      });
      assert.equal(await hit(bar.x, bar.y), true, "the stack's scroll bar belongs to the page below it");
      await page.mouse.move(bar.x, bar.y);
      await page.mouse.down();
      await page.mouse.move(bar.x, bar.y - 60, { steps: 6 });
      await page.mouse.up();
      await until("the stack scrolled by its bar", async () => (await stack.evaluate((el) => el.scrollTop)) < bar.scrollTop);

      // The wheel over the gap between two toasts scrolls the stack, and not the view behind it.
      await stack.evaluate((el) => (el.scrollTop = el.scrollHeight));
      const view = page.locator("main.view");
      await view.evaluate((el) => (el.scrollTop = 120));
      const before = await view.evaluate((el) => el.scrollTop);
      assert.ok(before > 0, "the view does not scroll at this size");
      const after = await measure();
      const [upper, lower] = after.toasts.slice(-2);
      const gap = { x: (lower.left + WIDTH - 20) / 2, y: (upper.bottom + lower.top) / 2 };
      assert.equal(await hit(gap.x, gap.y), true, "the gap between two toasts belongs to the page below");
      const scrolled = await stack.evaluate((el) => el.scrollTop);
      await page.mouse.move(gap.x, gap.y);
      await page.mouse.wheel(0, -150);
      await until("the stack scrolled by the wheel", async () => (await stack.evaluate((el) => el.scrollTop)) < scrolled);
      // Once the scrolling has come to rest.
      let last = null;
      await until("the stack at rest", async () => {
        const top = await stack.evaluate((el) => el.scrollTop);
        const rest = top === last;
        last = top;
        return rest;
      });
      assert.equal(await view.evaluate((el) => el.scrollTop), before, "the wheel scrolled the view as well");

      await checkA11y(page, "notifications-scrolling-1120x720");
      // The keyboard still reaches and closes the toasts, the stack scrolling each into view.
      const close = stack.getByRole("button", { name: "Close: Halvex did not update", exact: true });
      await tabTo(page, close, { max: 60 });
      await page.keyboard.press("Enter");
      await until("five toasts", async () => (await stack.locator(".toast").count()) === 5);
      assert.ok(inPlace(await measure()));
    } finally {
      await browser.close();
    }
  });
});
