// The front end in Chromium against the program's real dispatcher, through velmora-bridge. The shop
// origin is a closed port on loopback, so every shop request fails at once and nothing leaves the
// machine.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { bridgeLog, checkA11y, launchBrowser, openWithBridgeChannel, startBridge, until } from "./support.mjs";

const CLOSED_SHOP = "https://127.0.0.1:9";

let bridge;
let browser;
before(async () => {
  bridge = await startBridge(["--shop-origin", CLOSED_SHOP]);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  assert.equal(await bridge.stop(), 0);
});

describe("the bridge", () => {
  it("answers app_info to the page from the program's own dispatcher", async () => {
    const { page } = await openWithBridgeChannel(browser.context, bridge.origin);
    const info = await page.evaluate(() => window.__VELMORA__.invoke("app_info", {}));
    assert.equal(info.version, "0.2.41");
    assert.equal(info.platform, "windows");
    assert.equal(info.shop_url, CLOSED_SHOP);
    assert.equal(info.data_dir, `${bridge.folders.local}/Velmora/Manager`);

    // Failures keep their two forms: a CommandError object, and the channel's own text.
    const failed = await page.evaluate(() =>
      window.__VELMORA__.invoke("open_folder", { which: "nope" }).catch((e) => e),
    );
    assert.deepEqual(failed, { kind: "invalid", message: "unknown folder" });
    const refused = await page.evaluate(() =>
      window.__VELMORA__.invoke("no_such_command", {}).catch((e) => e),
    );
    assert.equal(refused, "Command no_such_command not found");
  });

  it("runs the whole root against it: the start-up lets the window through, events arrive", async () => {
    const { page } = await openWithBridgeChannel(browser.context, bridge.origin);
    // The start-up task cleared `holding`; the root read it with update_state.
    await page.locator(".curtain").waitFor({ state: "detached", timeout: 15_000 });
    // A fresh data folder and nobody signed in: the first start; leaving it marks setup done.
    await page.getByRole("button", { name: "Skip this and browse the store" }).click();
    await page.getByText("Version 0.2.41").waitFor();
    // The file is there from the first start on (the install id), before the page's answer
    // writes `setup_done` into it: wait for the value, not for the file.
    const settingsFile = `${bridge.folders.local}/Velmora/Manager/settings.json`;
    await until(
      "setup_done in settings.json",
      () => existsSync(settingsFile) && JSON.parse(readFileSync(settingsFile, "utf8")).setup_done === true,
    );
    // The closed shop makes the catalogue fail as a network failure.
    await page.getByText("Offline").waitFor({ timeout: 15_000 });
    await checkA11y(page, "store-offline");

    const heard = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const stop = window.__VELMORA__.listen("migration-handoff", (payload) => {
            stop();
            resolve({ payload });
          });
          window.__VELMORA__.invoke("migration_request", {});
        }),
    );
    assert.deepEqual(heard, { payload: null });
    assert.ok(bridge.lines.some((l) => l.event === "update-state" && l.payload.holding === false));

    // The click ends before the window action reaches the bridge: wait for it there.
    await page.getByRole("button", { name: "Close", exact: true }).click();
    await until("the close action at the bridge", async () => (await bridgeLog(bridge)).window.includes("close"));
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
  });

  it("refuses calls from a page of another origin", async () => {
    const answer = await fetch(`${bridge.origin}/__invoke`, {
      method: "POST",
      headers: { Origin: "http://127.0.0.1:1", "Content-Type": "application/json" },
      body: JSON.stringify({ cmd: "app_info", args: {} }),
    });
    assert.equal(answer.status, 403);
  });
});
