// The companion app's library row in Chromium, end to end: the front end through velmora-bridge to
// the program's own dispatcher, against the fake shop and its release feed, with the keyboard
// alone. Steps run in order on one program: sign in, choose a folder and install Halvex with live
// progress, open it, see an update the keeper found, let the keeper install it (its notification
// shows), look at a move and remove the app. The keeper's clock stands still, so its passes run
// only when a step asks for one (`apps_check`).
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  artifact,
  checkA11y,
  openAgainstShop,
  recordTexts,
  settleArt,
  settleMotion,
  tabTo,
  until,
  untilFocused,
  untilShown,
} from "./support.mjs";

// The parent folders the scripted folder dialog answers: the first for the install, the second
// for the move that is looked at and dismissed.
const appsParent = mkdtempSync(join(tmpdir(), "velmora-apps-"));
const moveParent = mkdtempSync(join(tmpdir(), "velmora-apps-move-"));
const appDir = join(appsParent, "Halvex");

let shop;
let bridge;
let page;
let host;
let stop;

const halvex = () =>
  page.locator("article.row").filter({ has: page.getByRole("button", { name: "Halvex", exact: true }) });
const toast = (title) => page.locator(".toast").filter({ hasText: title });

// Asks the program directly, as the page's own channel does.
const invoke = (cmd, args = {}) =>
  page.evaluate(([c, a]) => window.__VELMORA__.invoke(c, a), [cmd, args]);

// The release's setup program trickles out once (so its download shows progress and Cancel), and
// the page starts recording the install's progress anew.
async function trickle(release) {
  await shop.control("POST", "faults/throttle", { path: release.installer_path, piece_bytes: 256, pause_ms: 120, times: 1 });
  await recordProgress();
}

// Every "install-progress" of Halvex the page hears, kept in the page.
async function recordProgress() {
  await page.evaluate(() => {
    window.__progress = [];
    window.__VELMORA__.listen("install-progress", (p) => {
      if (p.slug === "halvex") window.__progress.push(p);
    });
  });
}
const stages = async () => [...new Set((await page.evaluate(() => window.__progress)).map((p) => p.stage))];

// Every row has crossed from its skeleton, and the Halvex row is in view for the picture.
async function shoot(name) {
  await until("the rows to settle", async () => (await page.locator(".swap-out").count()) === 0);
  await halvex().scrollIntoViewIfNeeded();
  await settleArt(page);
  await settleMotion(page);
  await page.screenshot({ path: artifact(`companion-${name}.png`) });
  await checkA11y(page, `companion-${name}`);
}

// Moves the focus to `control` with Tab alone and presses `key` on it.
async function press(control, key = "Enter") {
  await tabTo(page, control, { max: 80 });
  await page.keyboard.press(key);
}

const managerLog = () => readFileSync(join(bridge.folders.local, "Velmora", "Manager", "manager.log"), "utf8");

before(async () => {
  ({ shop, host, bridge, page, stop } = await openAgainstShop({
    feed: true,
    bridgeArgs: ["--manual-clock", "--pick-folder", appsParent, "--pick-folder", moveParent],
  }));
  // Sign in through the shop's device-code page, as on a first start.
  await shop.control("POST", "sign-in/timing", { interval: 1, expires_in: 600 });
  await page.locator(".curtain").waitFor({ state: "detached", timeout: 15_000 });
  await page.getByRole("button", { name: `Sign in on ${host}` }).click();
  const code = (await page.locator(".code").textContent({ timeout: 15_000 })).trim();
  await shop.control("POST", "sign-in/approve", { user_code: code });
  await page.getByRole("button", { name: "Open your library" }).click({ timeout: 15_000 });
  await page.getByRole("heading", { name: "Library", exact: true }).waitFor();
});

after(async () => {
  await stop?.();
  rmSync(appsParent, { recursive: true, force: true });
  rmSync(moveParent, { recursive: true, force: true });
});

describe("the companion app row", () => {
  it("installs Halvex into a chosen folder with live progress", async () => {
    const row = halvex();
    await row.getByText("Not installed").waitFor({ timeout: 15_000 });
    const defaultDir = join(bridge.folders.local, "Halvex");
    assert.equal(await row.locator(".row-info .row-path").textContent(), `Install in ${defaultDir} Change`);
    await row.getByText("Downloads and installs through Velmora Manager.").waitFor();
    await shoot("1-not-installed");

    await press(row.getByRole("button", { name: "Change" }));
    await row.getByText(`Install in ${appDir}`).waitFor();
    const picked = await (await fetch(`${bridge.origin}/__bridge/log`)).json();
    assert.equal(picked.folder_picker[0].title, "Choose a parent folder for Halvex");

    // The setup program trickles out, so the download shows its progress and its Cancel.
    const release = await shop.control("POST", "feed/publish", { app: "Halvex", version: "1.2.0", products: ["halvex"] });
    await trickle(release);
    // The setup runs for a moment only: every label the row's progress showed is kept.
    await recordTexts(page, "halvex-progress", "article.row .progress-label");
    const install = row.getByRole("button", { name: /^Install \(\d/ });
    await press(install);
    const cancel = row.getByRole("button", { name: "Cancel" });
    await cancel.waitFor({ timeout: 15_000 });
    await row.getByText("Downloading").waitFor();
    assert.equal(await row.locator(".row-side").count(), 0);
    // The focus follows the action to the Cancel of the download.
    await untilFocused(page, cancel, "the download's Cancel");
    await shoot("2-downloading");

    await untilShown(page, "halvex-progress", "Running the Halvex setup, version 1.2.0", 30_000);
    await row.getByText("Installed 1.2.0").waitFor({ timeout: 30_000 });
    assert.equal(await row.locator(".row-info .row-path").textContent(), `Installed in ${appDir} Move installation`);
    await row.getByText("Kept up to date by Velmora Manager while Halvex is closed.").waitFor();
    assert.ok(existsSync(join(appDir, "Halvex.exe")));
    assert.deepEqual(await stages(), ["downloading", "verifying", "running", "done"]);
    const downloading = (await page.evaluate(() => window.__progress)).filter((p) => p.stage === "downloading");
    assert.ok(downloading.length >= 3, JSON.stringify(downloading));
    assert.equal(downloading.at(-1).received, release.size);
    // The focus lands on the app's Open once the install is over.
    await untilFocused(page, row.getByRole("button", { name: "Open", exact: true }), "Open");
    assert.equal(await row.locator(".row-said").count(), 0);
    await shoot("3-installed");
  });

  it("opens the installed app", async () => {
    const row = halvex();
    await press(row.getByRole("button", { name: "Open", exact: true }));
    await until("the launch", () => managerLog().includes(`opened ${join(appDir, "Halvex.exe")}`));
    assert.equal(await row.locator(".row-said").count(), 0);
  });

  it("shows an update the keeper found, then the keeper's own install of it with its notification", async () => {
    const row = halvex();
    await invoke("apps_set_auto", { on: false });
    const release = await shop.control("POST", "feed/publish", { app: "Halvex", version: "1.3.0", products: ["halvex"] });
    const found = await invoke("apps_check", { install: false });
    assert.equal(found.apps.find((a) => a.slug === "halvex").status, "available");
    await row.getByText("Version 1.3.0 is out").waitFor({ timeout: 15_000 });
    await row.getByRole("button", { name: /^Update to 1\.3\.0 \(\d/ }).waitFor();
    assert.equal(await row.locator(".row-note").textContent(), "Auto-updates off. Manage in Settings");
    await shoot("4-update-available");

    // Back on from Settings, through the row's own link; the row is built again on the way back.
    await press(row.getByRole("button", { name: "Manage in Settings" }));
    await page.getByRole("heading", { name: "Settings", exact: true, level: 1 }).waitFor();
    const auto = page.getByRole("switch", { name: "Keep installed products up to date", exact: true });
    await until("the switch to load", async () => (await auto.getAttribute("aria-checked")) === "false" && !(await auto.isDisabled()));
    await press(auto, "Space");
    await until("auto-updates on", async () => (await auto.getAttribute("aria-checked")) === "true");
    await press(page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name: /^Library/ }));
    await halvex().getByText("Kept up to date by Velmora Manager while Halvex is closed.").waitFor({ timeout: 15_000 });
    await halvex().getByText("Version 1.3.0 is out").waitFor();

    // The keeper installs the update itself; the row follows it and a notification says so.
    await trickle(release);
    await page.evaluate(() => {
      window.__pass = window.__VELMORA__.invoke("apps_check", { install: true });
    });
    await toast("Updating Halvex").waitFor({ timeout: 15_000 });
    await row.getByText("Downloading").waitFor({ timeout: 15_000 });
    await shoot("5-keeper-updating");

    const updated = toast("Halvex updated");
    await updated.waitFor({ timeout: 30_000 });
    await updated.getByText(/^Updated to version 1\.3\.0 /).waitFor();
    const pass = await page.evaluate(() => window.__pass);
    assert.equal(pass.apps.find((a) => a.slug === "halvex").status, "updated");
    await row.getByText("Installed 1.3.0").waitFor({ timeout: 15_000 });
    await row.getByText(/^Updated in the background /).waitFor();
    assert.equal(await row.getByText("Version 1.3.0 is out").count(), 0);
    await row.getByText("Kept up to date by Velmora Manager while Halvex is closed.").waitFor();
    assert.deepEqual(await stages(), ["downloading", "verifying", "running", "done"]);
    await shoot("6-updated-in-background");

    // The notification closes from the keyboard.
    await press(page.getByRole("button", { name: "Close: Halvex updated" }));
    await updated.waitFor({ state: "detached" });
  });

  it("asks before moving the app, and leaves it where it is when the move is dismissed", async () => {
    const row = halvex();
    await press(row.getByRole("button", { name: "Move installation" }));
    const dialog = page.getByRole("dialog", { name: "Move Halvex?" });
    await dialog.waitFor();
    await dialog.getByText(`From: ${appDir}`).waitFor();
    await dialog.getByText(`To: ${join(moveParent, "Halvex")}`).waitFor();
    await settleMotion(page);
    await page.screenshot({ path: artifact("companion-7-move-dialog.png") });
    await checkA11y(page, "companion-move-dialog");
    await page.keyboard.press("Escape");
    await row.locator("dialog").waitFor({ state: "detached" });
    assert.equal(await row.locator(".row-info .row-path").textContent(), `Installed in ${appDir} Move installation`);
    assert.ok(existsSync(join(appDir, "Halvex.exe")));
  });

  it("removes the app after the confirmation", async () => {
    const row = halvex();
    await press(row.getByRole("button", { name: "Remove" }));
    const dialog = page.getByRole("dialog", { name: "Remove Halvex?" });
    await dialog.getByText("The Manager runs its uninstaller quietly and waits for it.").waitFor();
    await dialog.getByText("Your Halvex settings stay on this PC.").waitFor();
    await settleMotion(page);
    await page.screenshot({ path: artifact("companion-8-removal-dialog.png") });
    await checkA11y(page, "companion-removal-dialog");
    // The dialog opens on "Keep it"; the removal is one Shift+Tab away.
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });

    await row.getByText("Halvex was removed from this PC.").waitFor({ timeout: 30_000 });
    await row.getByText("Not installed").waitFor({ timeout: 15_000 });
    assert.equal(existsSync(appDir), false);
    await row.getByRole("button", { name: /^Install \(\d/ }).waitFor();
    await shoot("9-removed");
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
  });
});
