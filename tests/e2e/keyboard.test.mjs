// The first start, the sign-in, the library and a product page with the keyboard alone (Tab,
// Shift+Tab, Enter, Space, Escape, the arrows) in Chromium, end to end through velmora-bridge
// against the fake shop: sign in, install with a simulator choice, cancel, install again and
// remove, open a screenshot full size and close it again. Then the notifications, closed one after
// the other, with a scripted command channel standing in for the backend. After every action the
// focus is on the control that took the place of the pressed one, never on the page body.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  checkA11y,
  emptyShopAnswers,
  focusedElement,
  launchBrowser,
  openAgainstShop,
  openScripted,
  scriptedBridge,
  tabTo,
  until,
  untilFocused,
  updateState,
} from "./support.mjs";

const AURORA = "Aurora C172 Skyhawk";
const AURORA_ZIP = "/downloads/aurora-c172-1.4.2.zip";

let shop;
let page;
let host;
let stop;
const simFolders = [];

// A fixture MSFS installation: the UserCfg.opt of its Store package naming a packages folder with
// a Community folder in it.
function makeMsfsFolder(localAppData, packageFamily) {
  const packages = mkdtempSync(join(tmpdir(), "velmora-msfs-"));
  simFolders.push(packages);
  mkdirSync(join(packages, "Community"));
  const cache = join(localAppData, "Packages", packageFamily, "LocalCache");
  mkdirSync(cache, { recursive: true });
  writeFileSync(join(cache, "UserCfg.opt"), `InstalledPackagesPath "${packages}"\n`);
  return join(packages, "Community");
}

const row = (title) =>
  page.locator("article.row").filter({ has: page.getByRole("button", { name: title, exact: true }) });

before(async () => {
  ({ shop, host, page, stop } = await openAgainstShop({
    prepare: async (bridge) => {
      makeMsfsFolder(bridge.folders.local, "Microsoft.FlightSimulator_8wekyb3d8bbwe");
      makeMsfsFolder(bridge.folders.local, "Microsoft.Limitless_8wekyb3d8bbwe");
    },
  }));
});

after(async () => {
  await stop?.();
  for (const folder of simFolders) rmSync(folder, { recursive: true, force: true });
});

describe("the keyboard alone", () => {
  it("signs in on first start and reaches the library", async () => {
    await shop.control("POST", "sign-in/timing", { interval: 1, expires_in: 600 });
    await page.locator(".curtain").waitFor({ state: "detached", timeout: 15_000 });
    const signIn = page.getByRole("button", { name: `Sign in on ${host}` });
    await signIn.waitFor();
    await tabTo(page, signIn);
    await page.keyboard.press("Enter");

    // The story and its button went; the code took their place.
    const code = page.locator(".code");
    await untilFocused(page, code, "the sign-in code");
    await checkA11y(page, "keyboard-sign-in-code");
    await shop.control("POST", "sign-in/approve", { user_code: (await code.textContent()).trim() });
    const openLibrary = page.getByRole("button", { name: "Open your library" });
    await untilFocused(page, openLibrary, "Open your library");
    await page.keyboard.press("Enter");

    // The welcome screen went; the rail's Library took the focus.
    await untilFocused(page, page.getByRole("button", { name: /^Library/ }), "the rail's Library");
    await page.getByRole("heading", { name: "Library", exact: true }).waitFor();
    await until("the rows to settle", async () => (await page.locator(".swap-out").count()) === 0);
    await checkA11y(page, "keyboard-library");
  });

  it("installs with a simulator choice, cancels, installs again and removes", async () => {
    const aurora = row(AURORA);
    const install = aurora.getByRole("button", { name: "Install (897 B)" });
    await tabTo(page, install, { max: 60 });
    await page.keyboard.press("Space");

    // The question opens after the Install that opened it: the focus stays, the next Tab answers.
    const question = aurora.getByRole("group", { name: "Which simulator is this install for?" });
    await question.waitFor();
    await untilFocused(page, install, "Install, which opened the question");
    const for2024 = question.getByRole("button", { name: "Install for MSFS 2024" });
    assert.equal(await tabTo(page, for2024, { max: 1 }), 1);
    await checkA11y(page, "keyboard-simulator-question");
    await tabTo(page, question.getByRole("button", { name: "Not now" }), { max: 6 });
    await page.keyboard.press("Enter");
    await question.waitFor({ state: "detached" });
    await untilFocused(page, install, "Install after Not now");

    // A slow download: Install gives way to Cancel, Cancel back to Install.
    await shop.control("POST", "faults/throttle", { path: AURORA_ZIP, piece_bytes: 16, pause_ms: 400, times: 1 });
    await page.keyboard.press("Enter");
    await question.waitFor();
    await tabTo(page, for2024, { max: 1 });
    await page.keyboard.press("Enter");
    const cancel = aurora.getByRole("button", { name: "Cancel" });
    await untilFocused(page, cancel, "Cancel");
    await aurora.getByRole("progressbar", { name: "Downloading" }).waitFor();
    await checkA11y(page, "keyboard-downloading");
    await page.keyboard.press("Enter");
    await untilFocused(page, install, "Install after Cancel");
    await shop.control("POST", "faults/clear");

    // Again, to the end: the finished install hands the focus to Open folder.
    await page.keyboard.press("Space");
    await question.waitFor();
    await tabTo(page, for2024, { max: 1 });
    await page.keyboard.press("Enter");
    await aurora.getByText("Installed 1.4.2").waitFor({ timeout: 30_000 });
    const openFolder = aurora.getByRole("button", { name: "Open folder" });
    await untilFocused(page, openFolder, "Open folder after the install");
    const community = simFolders.map((f) => join(f, "Community"));
    assert.equal(community.filter((c) => readdirSync(c).length > 0).length, 1);
    await checkA11y(page, "keyboard-installed");

    // Remove: Escape keeps it and gives the focus back to Remove; confirming hands it to the row.
    const remove = aurora.getByRole("button", { name: "Remove" });
    await tabTo(page, remove, { max: 4 });
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: `Remove ${AURORA}?` });
    await untilFocused(page, dialog.getByRole("button", { name: "Keep it" }), "Keep it");
    await checkA11y(page, "keyboard-removal-dialog");
    await page.keyboard.press("Escape");
    // Closed is not yet gone: the row hears the close event a moment later and takes the dialog down.
    await page.locator("dialog").waitFor({ state: "detached" });
    await untilFocused(page, remove, "Remove after Escape");
    await page.keyboard.press("Enter");
    await untilFocused(page, dialog.getByRole("button", { name: "Keep it" }), "Keep it");
    await tabTo(page, dialog.getByRole("button", { name: `Remove ${AURORA}` }), { back: true, max: 2 });
    await page.keyboard.press("Enter");
    await aurora.getByText(`${AURORA} was removed from the simulator folder.`).waitFor({ timeout: 15_000 });
    await aurora.getByText("Not installed").waitFor();
    await untilFocused(page, aurora, "the row after the removal");
    assert.deepEqual(community.flatMap((c) => readdirSync(c)), []);
    await checkA11y(page, "keyboard-removed");
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
  });

  it("opens a screenshot full size and gives the focus back to it when closed", async () => {
    // From the library row to the product page.
    const title = row(AURORA).getByRole("button", { name: AURORA, exact: true });
    await tabTo(page, title, { max: 60 });
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: AURORA, level: 1 }).waitFor();
    const zoom = page.getByRole("button", { name: "Open the screenshot full size" });
    await tabTo(page, zoom, { max: 60 });
    await page.keyboard.press("Enter");

    const box = page.getByRole("dialog", { name: `${AURORA} screenshot, full size` });
    await untilFocused(page, box.getByRole("button", { name: "Close" }), "the lightbox's Close");
    await page.keyboard.press("ArrowRight");
    assert.equal(await box.locator(".lightbox-count").textContent(), "2 / 4");
    await checkA11y(page, "keyboard-lightbox");
    await page.keyboard.press("Escape");
    await box.waitFor({ state: "detached" });
    await untilFocused(page, zoom, "the screenshot after Escape");
    // The next Tab goes on from there, to the gallery's arrows.
    await page.keyboard.press("Tab");
    assert.match(await focusedElement(page), /gal-arrow/);
    await checkA11y(page, "keyboard-listing");
  });
});

describe("the notifications with the keyboard alone", () => {
  const scripted = scriptedBridge();

  it("hands the focus to the next notification when one is closed, and to the view after the last", async () => {
    const browser = await launchBrowser();
    try {
      const { page: toasts } = await openScripted(browser.context, scripted.origin, emptyShopAnswers());
      await toasts.locator(".masthead").waitFor();
      const now = Math.floor(Date.now() / 1000);
      const waiting = (slug, name) => ({ slug, name, status: "waiting", installed: "1.2.0", latest: "1.3.0", at: now, size: null, message: null });
      await toasts.evaluate(
        ([apps, update]) => {
          window.__emit("apps-state", apps);
          window.__emit("update-state", update);
        },
        [
          { enabled: true, checked_at: now, busy: false, apps: [waiting("halvex", "Halvex"), waiting("halvex-2024", "Halvex for MSFS 2024")] },
          updateState({ status: "available", version: "0.2.42", seq: 2 }),
        ],
      );
      const stack = toasts.getByRole("region", { name: "Notifications" });
      const close = (title) => stack.getByRole("button", { name: `Close: ${title}` });
      await close("Manager 0.2.42 is ready").waitFor();
      await checkA11y(toasts, "keyboard-notifications");

      // The middle one first: the focus goes on to the one after it, then back to the first.
      await tabTo(toasts, close("Halvex for MSFS 2024 update waiting"), { max: 60 });
      await toasts.keyboard.press("Enter");
      await untilFocused(toasts, close("Manager 0.2.42 is ready"), "the manager's notification");
      await toasts.keyboard.press("Enter");
      await untilFocused(toasts, close("Halvex update waiting"), "the first notification");
      await toasts.keyboard.press("Enter");
      await stack.waitFor({ state: "detached" });
      await untilFocused(toasts, toasts.locator("main.view"), "the main view");
      await checkA11y(toasts, "keyboard-notifications-closed");
      // From the view, Tab goes on into the page.
      await toasts.keyboard.press("Tab");
      assert.equal(await toasts.evaluate(() => document.activeElement.closest("main.view") !== null), true);
    } finally {
      await browser.close();
    }
  });
});
