// The window at its smallest size (1120 x 720), with the scroll bars it shows, in Chromium: the
// built front end served as the program serves it, with a scripted command channel standing in
// for the backend. Long failures stay inside their boxes, and each view opens at its top.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  artifact,
  checkA11y,
  emptyShopAnswers,
  launchBrowser,
  messageSpill,
  openScripted,
  scriptedBridge,
  settleArt,
  settleMotion,
  updateState,
} from "./support.mjs";

const WIDTH = 1120;
const HEIGHT = 720;

const bridge = scriptedBridge();

// Failures whose text holds one long word each: an address, a path.
const longAddress =
  "https://downloads.velmora.shop/shop_manager/releases/0.2.42/velmora_manager_0.2.42_x86_64_setup.exe.minisig?expires=1790000000&signature=RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
const longPath =
  "C:\\Users\\pilot\\AppData\\Roaming\\Microsoft\\Windows\\Start_Menu\\Programs\\Startup\\Velmora_Manager_(autostart_entry_of_this_user).lnk";
const failure = (message) => ({ error: { kind: "io", message } });

describe("the window at its smallest size", () => {
  it("keeps long failures inside their boxes: the store's note, the settings cards, the manager's status", async () => {
    const browser = await launchBrowser({ width: WIDTH, height: HEIGHT });
    try {
      const answers = emptyShopAnswers({
        catalog: { error: { kind: "shop", message: `the catalog did not load from ${longAddress}` } },
        update_state: { value: updateState({ status: "error", message: `the update feed at ${longAddress} did not answer` }) },
        update_check: failure(`could not reach ${longAddress}`),
        desktop_state: failure(`could not read ${longPath}`),
        report_state: failure(`could not reach ${longAddress}`),
        install_locations: { value: [{ sim: "msfs2024", label: "Microsoft Flight Simulator 2024", folder: null, source: "none" }] },
      });
      const { page } = await openScripted(browser.context, bridge.origin, answers);

      // The store's note about the failed catalogue load.
      await page.locator(".note").getByText(/^The catalog did not load/).waitFor();
      const notes = await messageSpill(page, ".note");
      assert.equal(notes.length, 1);

      await page.getByRole("button", { name: /^Settings/ }).click();
      const side = page.getByRole("complementary", { name: "This Manager and the shop" });
      await side.getByText(/^The update feed at/).waitFor();
      await side.getByRole("button", { name: "Check for updates" }).click();
      await side.locator(".problem").waitFor();
      await page.locator(".settings-main .problem").nth(1).waitFor();
      await settleArt(page);
      await settleMotion(page);
      await page.screenshot({ path: artifact(`settings-${WIDTH}x${HEIGHT}.png`) });
      await side.screenshot({ path: artifact(`settings-this-manager-${WIDTH}x${HEIGHT}.png`) });
      await checkA11y(page, `settings-long-failures-${WIDTH}x${HEIGHT}`);

      const boxes = [
        ...(await messageSpill(page, ".settings-side .side-text")),
        ...(await messageSpill(page, ".settings .problem")),
      ];
      assert.equal(boxes.length, 5, JSON.stringify(boxes));
      const spilling = [...notes, ...boxes].filter((box) => box.own > 0 || box.card > 0.5);
      assert.deepEqual(spilling, [], "messages run out of their boxes");
    } finally {
      await browser.close();
    }
  });

  it("opens each view at its top", async () => {
    const browser = await launchBrowser({ width: WIDTH, height: HEIGHT });
    try {
      const { page } = await openScripted(browser.context, bridge.origin, emptyShopAnswers());
      await page.getByText("Nothing listed yet").waitFor();
      const view = page.locator("main.view");
      const scrolled = () => view.evaluate((el) => el.scrollTop);
      const rail = (name) => page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name });

      await view.evaluate((el) => el.scrollTo(0, el.scrollHeight));
      assert.ok((await scrolled()) > 0, "the store does not scroll at this size");
      await rail(/^Settings/).click();
      await page.getByRole("heading", { name: "Settings", exact: true, level: 1 }).waitFor();
      assert.equal(await scrolled(), 0);

      await view.evaluate((el) => el.scrollTo(0, 400));
      assert.ok((await scrolled()) > 0, "the settings do not scroll at this size");
      await rail(/^Account/).click();
      assert.equal(await scrolled(), 0);
      await rail(/^Store/).click();
      await page.getByText("Nothing listed yet").waitFor();
      assert.equal(await scrolled(), 0);
    } finally {
      await browser.close();
    }
  });
});
