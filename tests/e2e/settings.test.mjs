// The Settings view in Chromium, end to end through velmora-bridge against the fake shop, with the
// keyboard alone: change every setting, see the answers, and see them all again after a reload of
// the page, with "settings.json" holding the ones it keeps.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artifact, checkA11y, openAgainstShop, tabTo, until } from "./support.mjs";

let page;
let stop;
// An X-Plane 12 folder the scripted folder dialog answers.
const xplane = mkdtempSync(join(tmpdir(), "velmora-xp12-"));
writeFileSync(join(xplane, "X-Plane.exe"), "");

const card = (title) => page.getByRole("region", { name: title, exact: true });
const switchOf = (name) => page.getByRole("switch", { name, exact: true });
const checked = async (name) => (await switchOf(name).getAttribute("aria-checked")) === "true";

async function openSettings() {
  const rail = page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name: /^Settings/ });
  await tabTo(page, rail, { max: 60 });
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Settings", exact: true, level: 1 }).waitFor();
  // Every card has loaded what it shows.
  await until("the cards to load", async () =>
    (await page.getByText("Scanning for simulator folders…").count()) === 0 &&
    !(await switchOf("Start with Windows").isDisabled()) &&
    !(await switchOf("Send usage reports").isDisabled()),
  );
}

// Moves the focus to `control` with Tab alone and presses `key` on it.
async function press(control, key = "Space") {
  await tabTo(page, control, { max: 80 });
  await page.keyboard.press(key);
}

before(async () => {
  ({ page, stop } = await openAgainstShop({ bridgeArgs: ["--pick-folder", xplane] }));
  await page.locator(".curtain").waitFor({ state: "detached", timeout: 15_000 });
  const skip = page.getByRole("button", { name: "Skip this and browse the store" });
  await skip.waitFor();
  await tabTo(page, skip);
  await page.keyboard.press("Enter");
  await page.getByRole("navigation", { name: "Sections" }).waitFor();
});

after(async () => {
  await stop?.();
  rmSync(xplane, { recursive: true, force: true });
});

describe("the settings view", () => {
  it("changes every setting with the keyboard and keeps them across a reload", async () => {
    await openSettings();
    await checkA11y(page, "settings");

    // The defaults of a fresh install.
    assert.equal(await checked("Keep installed products up to date"), true);
    assert.equal(await checked("Close to the system tray"), false);
    assert.equal(await checked("Send usage reports"), true);
    const xpRow = card("Simulator folders").locator(".srow").filter({ hasText: "X-Plane 12" });
    assert.match(await xpRow.locator(".srow-meta").textContent(), /^Not found on this PC\./);

    const flips = [
      "Keep installed products up to date",
      "Start with Windows",
      "Desktop shortcut",
      "Send usage reports",
    ];
    const before = {};
    for (const name of flips) before[name] = await checked(name);
    for (const name of flips) {
      await press(switchOf(name));
      await until(`${name} to change`, async () => {
        const problems = await page.locator(".problem").allTextContents();
        assert.deepEqual(problems, [], `${name} failed`);
        return (await checked(name)) !== before[name];
      });
    }
    // The bridge's window shell has no tray: the switch shows the refusal and stays where the
    // backend left it.
    await press(switchOf("Close to the system tray"));
    const trayProblem = card("Starting and closing").locator(".problem");
    await trayProblem.waitFor();
    assert.equal(await trayProblem.textContent(), "The tray icon could not be added: this window shell has no system tray");
    assert.equal(await checked("Close to the system tray"), false);
    assert.match(await page.getByText(/^Opens the Manager when you sign in/).textContent(), /minimized on the taskbar\./);
    assert.ok(await page.getByText("Nothing is sent, and this PC is not in Velmora’s counts of installed Managers.").isVisible());

    await press(xpRow.getByRole("button", { name: "Choose the X-Plane 12 folder" }), "Enter");
    await until("the chosen folder", async () => (await xpRow.locator(".srow-meta").textContent()) === xplane);
    assert.match(await xpRow.locator(".srow-title").textContent(), /Chosen by you/);
    assert.equal(await card("Simulator folders").locator(".problem").count(), 0);

    await press(page.getByRole("button", { name: "Show", exact: true }), "Enter");
    const values = page.locator("#report-values");
    await values.waitFor();
    assert.match(await values.textContent(), /Keep products up to date off, close to the tray off, start at login on/);
    await checkA11y(page, "settings-changed");
    await page.screenshot({ path: artifact("settings-report-values.png") });
    await page.locator("main.view").evaluate((view) => view.scrollTo(0, 0));
    await page.screenshot({ path: artifact("settings.png") });

    const dataDir = (await card("Folders").locator(".path").first().textContent()).trim();
    const saved = JSON.parse(readFileSync(join(dataDir, "settings.json"), "utf8"));
    assert.equal(saved.auto_update, false);
    assert.notEqual(saved.close_to_tray, true);
    assert.equal(saved.reporting, false);
    assert.equal(saved.locations.xp12, xplane);

    await page.reload();
    await page.getByRole("navigation", { name: "Sections" }).waitFor();
    await openSettings();
    for (const name of flips) assert.equal(await checked(name), !before[name], `${name} after the reload`);
    assert.equal(await card("Simulator folders").locator(".srow").filter({ hasText: "X-Plane 12" }).locator(".srow-meta").textContent(), xplane);

    // Back to the detected folder: none here.
    const again = card("Simulator folders").locator(".srow").filter({ hasText: "X-Plane 12" });
    await press(again.getByRole("button", { name: "Use detected" }), "Enter");
    await until("the detected folder", async () =>
      /^Not found on this PC\./.test(await again.locator(".srow-meta").textContent()),
    );
    assert.equal(await again.getByRole("button", { name: "Choose the X-Plane 12 folder" }).count(), 1);
    assert.equal(JSON.parse(readFileSync(join(dataDir, "settings.json"), "utf8")).locations.xp12, undefined);
  });
});
