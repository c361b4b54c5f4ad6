// The Settings view in Chromium, end to end through velmora-bridge against the fake shop, with the
// keyboard alone: change every setting, see the answers, and see them all again after a reload of
// the page, with "settings.json" holding the ones it keeps; ask for the move from the old manager.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artifact, checkA11y, openAgainstShop, tabTo, until } from "./support.mjs";

let page;
let bridge;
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

// Starts or ends the bridge's system-tray host.
async function trayHost(present) {
  const answer = await fetch(`${bridge.origin}/__bridge/tray-host`, {
    method: "POST",
    body: JSON.stringify({ present }),
  });
  assert.equal(answer.status, 200);
}
const trayLines = () => bridge.lines.filter((l) => l.tray).map((l) => l.tray);

// Screenshots of the view from its top and of every card on its own.
async function screenshotCards(prefix) {
  await page.locator("main.view").evaluate((view) => view.scrollTo(0, 0));
  await page.screenshot({ path: artifact(`${prefix}.png`) });
  const cards = page.locator(".settings-view section.card");
  for (let i = 0; i < (await cards.count()); i++) {
    const c = cards.nth(i);
    const id = await c.getAttribute("aria-labelledby");
    await c.screenshot({ path: artifact(`${prefix}-${id.replace(/^card-/, "")}.png`) });
  }
}

// Moves the focus to `control` with Tab alone and presses `key` on it.
async function press(control, key = "Space") {
  await tabTo(page, control, { max: 80 });
  await page.keyboard.press(key);
}

before(async () => {
  ({ page, bridge, stop } = await openAgainstShop({ bridgeArgs: ["--pick-folder", xplane] }));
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
    // Without a system-tray host the switch shows the refusal and stays where the backend left it.
    await press(switchOf("Close to the system tray"));
    const trayProblem = card("Starting and closing").locator(".problem");
    await trayProblem.waitFor();
    assert.equal(await trayProblem.textContent(), "The tray icon could not be added: no system tray is available");
    assert.equal(await checked("Close to the system tray"), false);
    assert.match(await page.getByText(/^Opens the Manager when you sign in/).textContent(), /minimized on the taskbar\./);
    // Once a tray host runs, the icon is added and the start row's line follows at once.
    await trayHost(true);
    await press(switchOf("Close to the system tray"));
    await until("the tray switch to turn on", () => checked("Close to the system tray"));
    assert.equal(await trayProblem.count(), 0);
    assert.match(await page.getByText(/^Opens the Manager when you sign in/).textContent(), /in the system tray\./);
    assert.deepEqual(trayLines(), ["build"]);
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
    await screenshotCards("settings");

    const dataDir = (await card("Folders").locator(".path").first().textContent()).trim();
    const saved = JSON.parse(readFileSync(join(dataDir, "settings.json"), "utf8"));
    assert.equal(saved.auto_update, false);
    assert.equal(saved.close_to_tray, true);
    assert.equal(saved.reporting, false);
    assert.equal(saved.locations.xp12, xplane);

    await page.reload();
    await page.getByRole("navigation", { name: "Sections" }).waitFor();
    await openSettings();
    for (const name of flips) assert.equal(await checked(name), !before[name], `${name} after the reload`);
    assert.equal(await card("Simulator folders").locator(".srow").filter({ hasText: "X-Plane 12" }).locator(".srow-meta").textContent(), xplane);

    assert.equal(await checked("Close to the system tray"), true, "close to tray after the reload");
    assert.match(await page.getByText(/^Opens the Manager when you sign in/).textContent(), /in the system tray\./);

    // Back to the detected folder: none here.
    const again = card("Simulator folders").locator(".srow").filter({ hasText: "X-Plane 12" });
    await press(again.getByRole("button", { name: "Use detected" }), "Enter");
    await until("the detected folder", async () =>
      /^Not found on this PC\./.test(await again.locator(".srow-meta").textContent()),
    );
    assert.equal(await again.getByRole("button", { name: "Choose the X-Plane 12 folder" }).count(), 1);
    assert.equal(JSON.parse(readFileSync(join(dataDir, "settings.json"), "utf8")).locations.xp12, undefined);

    // Turning the tray off hides the icon and keeps the window shown.
    await press(switchOf("Close to the system tray"));
    await until("the tray switch to turn off", async () => !(await checked("Close to the system tray")));
    assert.deepEqual(trayLines(), ["build", "hide"]);
    assert.equal(JSON.parse(readFileSync(join(dataDir, "settings.json"), "utf8")).close_to_tray, false);
  });

  it("offers the move from the old manager and asks for it", async () => {
    const move = card("Move from the old Manager");
    await move.waitFor();
    assert.match(await move.textContent(), /Bring over your saved Halvex purchases and settings/);
    await checkA11y(page, "settings-move");
    await press(move.getByRole("button", { name: "Move my existing setup" }), "Enter");
    await until("the hand-off event", () => bridge.lines.some((l) => l.event === "migration-handoff"));
    assert.equal(await page.getByRole("alert").count(), 0);
  });
});
