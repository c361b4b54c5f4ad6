// The first start, the sign-in and the library with the keyboard alone (Tab, Shift+Tab, Enter,
// Space, Escape) in Chromium, end to end through velmora-bridge against the fake shop: sign in,
// install with a simulator choice, cancel, install again and remove. After every action the focus
// is on the control that took the place of the pressed one, never on the page body.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  checkA11y,
  openAgainstShop,
  tabTo,
  until,
  untilFocused,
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
});
