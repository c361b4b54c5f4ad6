// The move from the old manager in Chromium, end to end with the keyboard alone: the front end
// through velmora-bridge to the program's own dispatcher, against the fake shop and its release
// feed, on a PC where the fixture old manager (velmora-old-manager) is laid out. The window is open
// when the old manager starts the program again with its hand-off; the screen comes up, confirms
// the e-mail address, signs in, and moves the three editions over: one install fails and pauses
// the move, which is resumed; the finish waits while the old manager runs, then retires it.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import {
  artifact,
  bridgeLog,
  checkA11y,
  launchBrowser,
  openWithBridgeChannel,
  recordTexts,
  secondStart,
  settleArt,
  settleMotion,
  startBridge,
  startFakeShop,
  tabTo,
  until,
  untilFocused,
  untilShown,
} from "./support.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const FIXTURES = resolve(here, "../../tools/fixtures");
const OLD_MANAGER = process.env.VELMORA_OLD_MANAGER ?? "";

const EMAIL = "mara.ellison@example.com";
const NONCE = "0123456789ABCDEFabcdef0123456789ABCDEFabcdef0123456789abcdef0123";
// The editions the old manager's saved purchases cover, in the order the move takes them.
const EDITIONS = [
  { slug: "halvex-msfs-2024", app: "Halvex2024" },
  { slug: "halvex-x-plane-12", app: "HalvexXP" },
  { slug: "halvex-msfs-2020", app: "Halvex2020" },
];

let shop;
let bridge;
let browser;
let page;
let signed;
let oldManager = null;

const dataDir = () => join(bridge.folders.local, "Velmora", "Manager");
const journal = () => JSON.parse(readFileSync(join(dataDir(), "legacy-migration.json"), "utf8"));
const h1 = (name) => page.getByRole("heading", { name, exact: true, level: 1 });
const button = (name) => page.getByRole("button", { name, exact: true });
const status = () => page.locator(".migration-status");
const PAUSED =
  "Your move is paused. The old Manager has been kept. Correct the issue, then resume here; completed steps are remembered.";

// Presses Enter on `target`, reaching it with Tab first unless it already has the focus.
async function activate(target) {
  if (!(await target.evaluate((el) => el === document.activeElement).catch(() => false))) {
    await tabTo(page, target, { max: 60 });
  }
  await page.keyboard.press("Enter");
}

async function snapshot(name) {
  await settleArt(page);
  await settleMotion(page);
  await page.screenshot({ path: artifact(`migration-${name}.png`) });
  await checkA11y(page, `migration-${name}`);
}

const progressSeen = (slug, stage) =>
  page.evaluate(({ slug, stage }) => window.__progress.some((p) => p.slug === slug && p.stage === stage), { slug, stage });

before(async () => {
  assert.ok(OLD_MANAGER, "VELMORA_OLD_MANAGER is not set");
  signed = mkdtempSync(join(tmpdir(), "velmora-signed-"));
  execFileSync(join(FIXTURES, "make-signed-programs.sh"), [signed], { stdio: "ignore" });

  shop = await startFakeShop();
  // Every companion setup installs the maker's signed program; the library lists the editions.
  await shop.control("POST", "feed/program", { path: join(signed, "maker.exe") });
  // The default account's library with the three editions, each from its release feed.
  const library = JSON.parse(readFileSync(resolve(here, "../../tools/fake_shop/fixtures/editions-library.json"), "utf8"));
  assert.equal(library.email, EMAIL);
  await shop.control("POST", "library", library);
  await shop.control("POST", "sign-in/timing", { interval: 1, expires_in: 600 });

  // The companion setups write their Apps-and-features entries into the registry emulation.
  process.env.VELMORA_REG_WRITE = join(FIXTURES, "reg-write.sh");
  const port = new URL(shop.origin).port;
  bridge = await startBridge([
    "--shop-origin",
    shop.origin,
    "--ca-file",
    shop.caFile,
    "--download-host-address",
    `127.0.0.1:${port}`,
    "--code-signing-ca",
    join(signed, "ca.pem"),
    "--program-file",
    join(signed, "maker.exe"),
  ]);
  // The old manager, laid out in the bridge's own user folders.
  const env = {
    ...process.env,
    LOCALAPPDATA: bridge.folders.local,
    XDG_CONFIG_HOME: bridge.folders.config,
    XDG_DATA_HOME: bridge.folders.data,
    HOME: bridge.folders.home,
  };
  delete env.APPDATA;
  delete env.USERPROFILE;
  const placed = JSON.parse(execFileSync(OLD_MANAGER, ["install", "--exe", join(signed, "maker.exe")], { env, encoding: "utf8" }));
  assert.ok(existsSync(placed.exe));

  browser = await launchBrowser({ ignoreHTTPSErrors: true });
  ({ page } = await openWithBridgeChannel(browser.context, bridge.origin));
});

after(async () => {
  oldManager?.kill("SIGKILL");
  await browser?.close();
  if (bridge) assert.equal(await bridge.stop(), 0);
  await shop?.stop();
  if (signed) rmSync(signed, { recursive: true, force: true });
});

describe("the move from the old manager", () => {
  it("comes up on the old manager's hand-off, confirms the account and moves every edition, with a pause on the way", async () => {
    await page.locator(".curtain").waitFor({ state: "detached", timeout: 15_000 });
    await activate(button("Skip this and browse the store"));
    await page.getByRole("navigation", { name: "Sections" }).waitFor();
    await page.evaluate(() => {
      window.__progress = [];
      window.__VELMORA__.listen("install-progress", (p) => window.__progress.push(p));
    });
    // A count can last only until the next advance answers (a third of a second when that install
    // fails at once), and a small edition's download and install may be over before a check of
    // the screen ends: both are recorded as they change.
    await recordTexts(page, "counts", ".migration-overview .num");
    await recordTexts(page, "status", ".migration-status");
    // Nothing was asked for: the screen stays hidden.
    assert.equal(await page.locator(".migration, .migration-notice").count(), 0);

    // ---- the hand-off: a second start while the window is open ----------------------------------
    await secondStart(bridge, ["--legacy-migration", "--migration-nonce", NONCE]);
    await h1("Bring your Halvex setup with you").waitFor({ timeout: 15_000 });
    assert.equal(await page.getByRole("navigation", { name: "Sections" }).count(), 0);
    assert.equal(await page.getByRole("searchbox").count(), 0);
    assert.ok((await bridgeLog(bridge)).window.includes("show"));
    // The old manager is told that this program took over.
    const readyFile = join(dataDir(), "legacy-handoff-ready.json");
    await until("the hand-off file", () => existsSync(readyFile));
    assert.equal(readFileSync(readyFile, "utf8"), `{"nonce":"${NONCE}","ready":true}`);
    // The address the old companion apps kept is proposed, and the field has the focus.
    const emailField = page.getByLabel("Email address");
    await untilFocused(page, emailField, "the e-mail field");
    assert.equal(await emailField.inputValue(), EMAIL);
    await snapshot("1-requested");

    // ---- the account step: the e-mailed code, then the sign-in ---------------------------------
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "Check your email" }).waitFor();
    const { code } = await shop.control("GET", `account-code?email=${encodeURIComponent(EMAIL)}`);
    const codeField = page.getByLabel("Verification code");
    await untilFocused(page, codeField, "the code field");
    await page.keyboard.type(`${code.slice(0, 3)}-${code.slice(3)}`);
    assert.equal(await codeField.inputValue(), code);
    assert.equal(await page.getByRole("button", { name: /^Send again in \d+s$/ }).isDisabled(), true);
    await snapshot("2-code");
    await page.keyboard.press("Enter");

    await page.getByRole("heading", { name: "Sign in to your shop account" }).waitFor();
    const signIn = page.getByRole("button", { name: /^Sign in to continue/ });
    await untilFocused(page, signIn, "the sign-in button");
    await snapshot("3-account");
    await page.keyboard.press("Enter");
    const userCode = (await page.locator(".code").textContent({ timeout: 15_000 })).trim();
    const opened = await until("the verification page", async () =>
      (await bridgeLog(bridge)).opened.find((u) => u.startsWith(`${shop.origin}/device`)),
    );
    assert.match(opened, /via=signin/);
    await shop.control("POST", "sign-in/approve", { user_code: userCode });

    // ---- consent ---------------------------------------------------------------------------------
    await page.getByRole("heading", { name: `Continue as ${EMAIL}` }).waitFor({ timeout: 15_000 });
    const move = button("Move my setup");
    await untilFocused(page, move, "Move my setup");
    await snapshot("4-consent");

    // The first edition downloads slowly enough to be watched; the second fails once; the third is
    // slow too, so that the old manager can be started while it installs.
    const installers = {};
    for (const e of EDITIONS) {
      const release = await shop.control("POST", "feed/publish", {
        app: e.app,
        version: "3.0.0",
        marker: "edition",
        products: [e.slug],
        relocation: 1,
      });
      installers[e.slug] = release.installer_path;
    }
    await shop.control("POST", "faults/throttle", { path: installers["halvex-msfs-2024"], piece_bytes: 512, pause_ms: 100, times: 1 });
    await shop.control("POST", "faults/fail", { path: installers["halvex-x-plane-12"], status: 500, times: 1 });
    await shop.control("POST", "faults/throttle", { path: installers["halvex-msfs-2020"], piece_bytes: 512, pause_ms: 100, times: 1 });

    await page.keyboard.press("Enter");

    // ---- guided installs with progress -----------------------------------------------------------
    await h1("Getting your apps ready").waitFor({ timeout: 30_000 });
    assert.equal(journal().guided_account, EMAIL);
    assert.deepEqual(journal().products, EDITIONS.map((e) => e.slug));
    const first = page.getByRole("progressbar", { name: "Halvex for MSFS 2024 download" });
    await first.waitFor({ timeout: 30_000 });
    await page.screenshot({ path: artifact("migration-5-installing.png") });
    await checkA11y(page, "migration-5-installing");
    const working = /^(Downloading|Verifying download|Installing|Preparing|Confirming installation) Halvex for MSFS 2024…$/;
    await until(
      "the first edition's progress text",
      async () => (await page.evaluate(() => window.__texts.status)).some((t) => working.test(t)),
      30_000,
    );
    await untilShown(page, "counts", "1 of 3 ready", 60_000);

    // ---- the failed install pauses the move; it is resumed -----------------------------------------
    await page.getByText(PAUSED).waitFor({ timeout: 60_000 });
    await h1("Bring your Halvex setup with you").waitFor();
    assert.equal(journal().guided_account, null);
    assert.ok(await progressSeen("halvex-x-plane-12", "failed"));
    const resume = button("Resume my setup");
    await untilFocused(page, resume, "Resume my setup");
    await snapshot("6-paused");

    await page.keyboard.press("Enter");
    await h1("Getting your apps ready").waitFor({ timeout: 30_000 });
    assert.equal(await page.getByText(PAUSED).count(), 0);

    // While the last edition downloads, the old manager starts: the finish waits for it.
    await until("the last edition's download", () => progressSeen("halvex-msfs-2020", "downloading"), 120_000);
    const oldFolder = mkdtempSync(join(tmpdir(), "velmora-old-manager-run-"));
    oldManager = spawn(OLD_MANAGER, ["run", oldFolder], { stdio: "ignore" });
    await h1("Your apps are ready").waitFor({ timeout: 120_000 });
    await until("the wait for the old manager", async () =>
      (await status().textContent()) === "Your apps are ready. Close the old Manager to finish your move automatically.",
      60_000,
    );
    assert.equal(await page.locator(".migration-product[data-ready]").count(), 3);
    await page.locator(".migration-finish-note").waitFor();
    await snapshot("7-finishing");

    // ---- finish ----------------------------------------------------------------------------------
    const ended = new Promise((done) => oldManager.once("exit", done));
    oldManager.kill("SIGTERM");
    await ended;
    oldManager = null;
    rmSync(oldFolder, { recursive: true, force: true });
    // The next step comes within the driver's 30-second spacing.
    await h1("Your move is complete").waitFor({ timeout: 90_000 });
    const done = journal();
    assert.equal(done.complete, true);
    assert.equal(done.old_manager_retained, false);
    await page.getByText("The old Manager has been retired if it was installed, with a recovery copy kept on this PC.").waitFor();
    assert.equal(existsSync(join(bridge.folders.local, "CorvaneManager", "CorvaneManager.exe")), false);
    const open = button("Open my Library");
    await untilFocused(page, open, "Open my Library");
    await snapshot("8-complete");

    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "Library", exact: true, level: 1 }).waitFor();
    await page.getByRole("navigation", { name: "Sections" }).waitFor();
    // A complete move shows no notice.
    assert.equal(await page.locator(".migration-notice").count(), 0);
  });
});
