// The manager's own update in Chromium, end to end through velmora-bridge against the fake shop's
// update feed, with the keyboard alone: a check finds an update and the This Manager card and a
// notification offer it; installing it covers the window with the curtain while it downloads, and
// an update whose signature does not verify is refused, with the program left as it was.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artifact, checkA11y, openAgainstShop, tabTo, until } from "./support.mjs";

// The secret half of this build's update key pair (made when the build was configured).
const SECRET_KEY = process.env.VELMORA_UPDATE_TEST_SECRET_KEY ?? "";

const work = mkdtempSync(join(tmpdir(), "velmora-update-"));
// What an install would replace: a stand-in for the installed program, never the bridge itself.
const program = join(work, "velmora-manager");
writeFileSync(program, "the running program", { mode: 0o755 });

let page;
let shop;
let bridge;
let stop;

// Base64 of the minisign signature file over `bytes`, with `trusted` as its trusted comment.
function sign(bytes, trusted) {
  const file = join(work, "artifact");
  writeFileSync(file, bytes);
  rmSync(`${file}.minisig`, { force: true });
  execFileSync("minisign", ["-S", "-s", SECRET_KEY, "-m", file, "-t", trusted], { stdio: "ignore" });
  return readFileSync(`${file}.minisig`).toString("base64");
}

// Serves a feed that offers `version`, whose download is `bytes` with `signature`; answers the
// download's path on the shop.
async function offer(version, bytes, signature, notes) {
  const name = `velmora-manager-${version}`;
  const { url } = await shop.control("POST", "downloads", {
    name,
    base64: bytes.toString("base64"),
    require_bearer: false,
  });
  await shop.control("POST", "update-feed", {
    document: {
      version,
      notes,
      pub_date: "2026-12-01T10:00:00Z",
      platforms: { "linux-x86_64": { url, signature } },
    },
  });
  return `/downloads/${name}`;
}

const card = () => page.getByRole("region", { name: "This Manager", exact: true });
const statusLine = () => card().getByRole("status");
const curtain = () => page.locator(".curtain");
const updateStatuses = () =>
  bridge.lines.filter((l) => l.event === "update-state").map((l) => l.payload.status);

before(async () => {
  // The shop serves no update feed at first: the launch check fails, and the window opens all
  // the same.
  ({ page, shop, bridge, stop } = await openAgainstShop({
    beforeStart: (s) => s.control("POST", "update-feed", { document: null }),
    bridgeArgs: ["--updater-exe", program],
  }));
  await curtain().waitFor({ state: "detached", timeout: 15_000 });
  const skip = page.getByRole("button", { name: "Skip this and browse the store" });
  await skip.waitFor();
  await tabTo(page, skip);
  await page.keyboard.press("Enter");
  const rail = page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name: /^Settings/ });
  await tabTo(page, rail, { max: 60 });
  await page.keyboard.press("Enter");
  await card().waitFor();
});

after(async () => {
  await stop?.();
  rmSync(work, { recursive: true, force: true });
});

describe("the manager's own update", { skip: SECRET_KEY === "" && "this build carries no test update key" }, () => {
  it("offers an update that a check finds, in the card and as a notification", async () => {
    assert.equal(updateStatuses().at(-1), "error", "the launch check found no feed");
    const newer = randomBytes(2048);
    await offer("0.2.42", newer, sign(newer, "version:0.2.42"), "Faster installs and a clearer library.");

    await tabTo(page, card().getByRole("button", { name: "Check for updates" }), { max: 80 });
    await page.keyboard.press("Enter");
    await until("the update to be offered", async () =>
      (await statusLine().textContent()) ===
      "Version 0.2.42 is ready. It installs when the Manager next opens, or now: the Manager closes, updates and reopens.",
    );
    assert.equal(await card().locator(".side-notes").textContent(), "Faster installs and a clearer library.");
    assert.equal(await card().getByRole("button", { name: "Install and restart" }).count(), 1);

    const toast = page.getByRole("region", { name: "Notifications" }).getByRole("status").filter({ hasText: "Manager 0.2.42 is ready" });
    await toast.waitFor();
    assert.equal(
      await toast.locator(".toast-line").textContent(),
      "It installs when the Manager next opens, or now: the Manager closes, updates and reopens.",
    );
    assert.equal(await toast.getByRole("button", { name: "Install and restart" }).count(), 1);
    assert.equal(readFileSync(program, "utf8"), "the running program", "a check installs nothing");
    await checkA11y(page, "settings-update-available");
    await page.screenshot({ path: artifact("settings-update-available.png") });
  });

  it("downloads under the curtain and refuses an update whose signature does not verify", async () => {
    // A newer release whose signature is over other bytes; its download holds after a little.
    const bytes = randomBytes(64 * 1024);
    const path = await offer("0.2.43", bytes, sign(randomBytes(64), "version:0.2.43"), null);
    await shop.control("POST", "faults/stall", { path, after_bytes: 4096, timeout_ms: 60_000 });

    await tabTo(page, card().getByRole("button", { name: "Install and restart" }), { max: 80 });
    await page.keyboard.press("Enter");
    const heading = curtain().locator(".curtain-heading");
    await until("the curtain to show the download", async () =>
      (await heading.count()) > 0 && (await heading.textContent()) === "Downloading version 0.2.43",
    );
    assert.match(await curtain().locator(".curtain-text").textContent(), /^Downloading(, .+ of 64 KB| the update)\.$/);
    // Nothing under the curtain takes the focus while it covers the window.
    assert.equal(await card().evaluate((el) => el.closest("[inert]") !== null), true);
    await checkA11y(page, "update-curtain");
    await page.screenshot({ path: artifact("update-curtain-downloading.png") });

    await shop.control("POST", "faults/release");
    await curtain().waitFor({ state: "detached", timeout: 15_000 });
    const refused = "The update's signature did not verify, so it was not installed";
    await until("the refusal in the card", async () => (await statusLine().textContent()) === refused);
    await until("the card's problem", async () => (await card().locator(".problem").count()) === 1);
    assert.equal(await card().locator(".problem").textContent(), refused);
    assert.equal(await card().getByRole("button", { name: "Check for updates" }).isDisabled(), false);
    assert.equal(await page.getByText(/^Manager 0\.2\.4\d is ready$/).count(), 0, "no update is offered any more");
    assert.equal(readFileSync(program, "utf8"), "the running program");

    const statuses = updateStatuses();
    const last = statuses.lastIndexOf("downloading");
    assert.ok(last > 0, `no download in ${statuses}`);
    assert.equal(statuses.at(-1), "error");
    await checkA11y(page, "settings-update-refused");
  });
});
