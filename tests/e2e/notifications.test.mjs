// The notifications in Chromium: the keeper's and the manager's toasts, closed with the keyboard.
// The built front end is served as the program serves it, with a scripted command channel standing
// in for the backend.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  artifact,
  checkA11y,
  emptyShopAnswers,
  holdPhotographs,
  launchBrowser,
  openScripted,
  scriptedBridge,
  settleArt,
  tabTo,
  updateState,
} from "./support.mjs";

const bridge = scriptedBridge();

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
});
