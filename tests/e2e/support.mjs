// Shared pieces of the browser tests: Debian's Chromium through playwright-core (never a
// downloaded browser), the bridge program that serves the embedded front end on 127.0.0.1, and a
// scripted command channel for tests that play the backend themselves.
//
// Environment (set by CTest): VELMORA_BRIDGE (the velmora-bridge program), VELMORA_UI_DIR (the
// ui/ folder, whose node_modules hold playwright-core), VELMORA_ARTIFACTS_DIR (screenshots),
// VELMORA_FAKE_SHOP (the velmora-fake-shop program, for the suites that talk to a shop), and
// optionally CHROMIUM (default /usr/bin/chromium).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { request as httpsRequest } from "node:https";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const uiDir = process.env.VELMORA_UI_DIR ?? resolve(here, "../../ui");
const require = createRequire(join(uiDir, "package.json"));
const { chromium } = require("playwright-core");

export const BRIDGE = process.env.VELMORA_BRIDGE ?? "";
export const FAKE_SHOP = process.env.VELMORA_FAKE_SHOP ?? "";
export const ARTIFACTS = process.env.VELMORA_ARTIFACTS_DIR ?? join(tmpdir(), "velmora-test-artifacts");
const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
// The fixture setup programs write the registry emulation with this script.
const REG_WRITE = resolve(here, "../../tools/fixtures/reg-write.sh");

export function artifact(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  return join(ARTIFACTS, name);
}

// A fresh browser profile per launch, removed again by `close`. `ignoreHTTPSErrors` lets the page
// load pictures from the fake shop, whose certificate comes from a CA made at test time. Scroll
// bars take their room as they do in the program's window (a headless browser hides them unless
// told otherwise), so a layout is measured with the view's scroll bar counted.
export async function launchBrowser({
  width = 1560,
  height = 960,
  reducedMotion = "no-preference",
  ignoreHTTPSErrors = false,
} = {}) {
  const profile = mkdtempSync(join(tmpdir(), "velmora-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    ignoreDefaultArgs: ["--hide-scrollbars"],
    viewport: { width, height },
    reducedMotion,
    ignoreHTTPSErrors,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      // Only loopback resolves: no host name a page mentions is ever looked up outside.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost",
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Starts velmora-bridge with its own user folders; answers its origin, its output lines and a
// stop function. `args` go to the bridge, `extraEnv` into its environment.
export async function startBridge(args = [], extraEnv = {}) {
  if (!BRIDGE) throw new Error("VELMORA_BRIDGE is not set");
  const home = mkdtempSync(join(tmpdir(), "velmora-bridge-"));
  const folders = {};
  for (const name of ["local", "config", "data", "home"]) {
    folders[name] = join(home, name);
    mkdirSync(folders[name]);
  }
  const env = { ...process.env };
  delete env.APPDATA;
  delete env.USERPROFILE;
  Object.assign(env, {
    LOCALAPPDATA: folders.local,
    XDG_CONFIG_HOME: folders.config,
    XDG_DATA_HOME: folders.data,
    HOME: folders.home,
    ...extraEnv,
  });
  const child = spawn(BRIDGE, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const lines = [];
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const origin = await new Promise((resolveOrigin, reject) => {
    const timer = setTimeout(() => reject(new Error(`the bridge did not start: ${stderr}`)), 30_000);
    createInterface({ input: child.stdout }).on("line", (line) => {
      const value = JSON.parse(line);
      lines.push(value);
      if (value.listening) {
        clearTimeout(timer);
        resolveOrigin(value.listening);
      }
    });
    child.on("exit", (code) => reject(new Error(`the bridge ended with ${code}: ${stderr}`)));
  });
  return {
    origin,
    lines,
    folders,
    async stop() {
      const ended = new Promise((done) => child.once("exit", (code) => done(code)));
      child.kill("SIGTERM");
      const code = await ended;
      rmSync(home, { recursive: true, force: true });
      return code;
    },
  };
}

// The bridge of a suite whose flows play the backend themselves (a scripted command channel):
// started before the suite's first flow and stopped, cleanly, after its last. Answers an object
// whose `origin` is the bridge's once it runs.
export function scriptedBridge() {
  let bridge = null;
  before(async () => {
    bridge = await startBridge(["--no-channel"]);
  });
  after(async () => {
    if (bridge) assert.equal(await bridge.stop(), 0);
  });
  return {
    get origin() {
      return bridge.origin;
    },
  };
}

// Runs in the page before anything else: the scripted command channel and the collection of
// content-security-policy violations. `answers` maps a command to {value} or {error}; commands
// without an entry fail with the channel's own text. The page keeps every call in __calls and
// lets a test send events with __emit(event, payload).
function scriptedChannel(answers) {
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    window.__violations.push({ directive: e.violatedDirective, blocked: e.blockedURI });
  });
  window.__answers = answers;
  window.__calls = [];
  const listeners = new Map();
  window.__emit = (event, payload) => {
    for (const cb of Array.from(listeners.get(event) ?? [])) cb(payload);
  };
  window.__listenerCount = () => Array.from(listeners.values()).reduce((n, s) => n + s.size, 0);
  window.__VELMORA__ = {
    invoke(cmd, args) {
      window.__calls.push({ cmd, args });
      const answer = window.__answers[cmd];
      if (!answer) return Promise.reject(`Command ${cmd} not found`);
      if ("error" in answer) return Promise.reject(answer.error);
      return Promise.resolve(answer.value);
    },
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(cb);
      return () => listeners.get(event).delete(cb);
    },
  };
}

// Violations only (the bridge's own channel): installed like the scripted channel, before the page.
function violationWatch() {
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    window.__violations.push({ directive: e.violatedDirective, blocked: e.blockedURI });
  });
}

export async function openScripted(context, origin, answers) {
  const page = await context.newPage();
  const logs = [];
  page.on("console", (m) => logs.push(m.text()));
  await page.addInitScript(scriptedChannel, answers);
  await page.goto(`${origin}/`);
  return { page, logs };
}

export async function openWithBridgeChannel(context, origin) {
  const page = await context.newPage();
  const logs = [];
  page.on("console", (m) => logs.push(m.text()));
  await page.addInitScript(violationWatch);
  await page.goto(`${origin}/`);
  return { page, logs };
}

// The idle update state, the one the front end's unit tests start from.
const idleUpdate = JSON.parse(readFileSync(join(uiDir, "src/test/update-state.json"), "utf8"));

export function updateState(over = {}) {
  return { ...idleUpdate, ...over };
}

// The answers of a signed-out start against a live shop that lists nothing yet.
export function emptyShopAnswers(over = {}) {
  return {
    app_info: {
      value: {
        platform: "windows",
        version: "0.2.41",
        shop_url: "https://velmora.shop",
        data_dir: "C:/Users/pilot/AppData/Local/Velmora/Manager",
        log_file: "C:/Users/pilot/AppData/Local/Velmora/Manager/manager.log",
        pc_name: "PILOT-PC",
        first_run: false,
      },
    },
    session_state: { value: { signed_in: false } },
    catalog: { value: { products: [], event: null, source: "live", fetched_at: 1_790_000_000 } },
    installed_products: { value: [] },
    apps_state: { value: { enabled: true, checked_at: null, busy: false, apps: [] } },
    update_state: { value: updateState() },
    __window: { value: null },
    ...over,
  };
}

// The answers of a signed-out start during a sale (a season strip above the store) that lists
// nothing yet; `now` in seconds.
export function saleShopAnswers(now = Math.floor(Date.now() / 1000)) {
  const sale = {
    slug: "spring",
    name: "Spring Skies",
    sale_name: "Spring Skies Sale",
    tagline: "Up to 40% off scenery and aircraft",
    starts_at: now - 86_400,
    ends_at: now + 10 * 86_400,
    theme: "none",
  };
  return emptyShopAnswers({ catalog: { value: { products: [], event: sale, source: "live", fetched_at: now } } });
}

// Waits until every face in use is ready, every image of the page is decoded (loaded is not
// enough: a large picture decoded asynchronously paints frames later), and a frame has been
// painted after that. The store's photographs change by themselves and a new one joins the page
// only when it is lit, so a flow that measures the art first holds them still (`holdPhotographs`).
export async function settleArt(page) {
  await page.evaluate(async () => {
    await document.fonts.ready;
    await Promise.all(Array.from(document.images).map((img) => img.decode().catch(() => null)));
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  });
}

// Holds the store's photographs still: they change by themselves every few seconds and a new one
// joins the page only when it is lit, so a flow that measures the art (and does not test the
// cycling) asks for reduced motion first, which stops every cycle for the rest of the page's life,
// and waits until the page has taken it in and no cycle runs. Then waits until each hero photograph
// in the page (the first, the lit one, one still fading out) has come, loaded or not, and has been
// decoded. The doors' photographs load lazily, when in view.
export async function holdPhotographs(page) {
  // The page learns of the change at its next frame; until then a cycle may still start.
  const told = await page.evaluate(() => {
    const query = matchMedia("(prefers-reduced-motion: reduce)");
    if (query.matches) return true;
    window.__toldReducedMotion = false;
    query.addEventListener("change", () => (window.__toldReducedMotion = true), { once: true });
    return false;
  });
  await page.emulateMedia({ reducedMotion: "reduce" });
  if (!told) await until("the page to take in reduced motion", () => page.evaluate(() => window.__toldReducedMotion));
  await until("the picture cycles to stop", () => page.evaluate(() => document.querySelector(".is-cycling") === null));
  await until("the hero's photographs to come", () =>
    page.evaluate(async () => {
      const slides = Array.from(document.querySelectorAll(".hero-slide"));
      if (!slides.every((img) => img.complete)) return false;
      await Promise.all(slides.map((img) => img.decode().catch(() => null)));
      return true;
    }),
  );
}

// How far each element matching `selector` (a box showing a message) reaches past its own box
// (`own`, scrolled-out width) and past the content box of the card, toast or page around it
// (`card`, the right edge of its text against the card's padding), with the start of its text.
export function messageSpill(page, selector) {
  return page.locator(selector).evaluateAll((els) =>
    els.map((el) => {
      const card = el.closest(".card, .toast, .page") ?? document.body;
      const inner = card.getBoundingClientRect().right - parseFloat(getComputedStyle(card).paddingRight);
      const text = document.createRange();
      text.selectNodeContents(el);
      const right = Math.max(...Array.from(text.getClientRects()).map((r) => r.right));
      return { text: el.textContent.slice(0, 40), own: el.scrollWidth - el.clientWidth, card: right - inner };
    }),
  );
}

// Waits until entry animations (not the endless loops, nor one held paused, such as the progress
// line of a picture cycle that stands still) have ended, so a screenshot shows the resting look.
// Only what runs now is waited for, and each until it no longer runs: an animation paused after it
// started (a cycle held still a moment after its line began) rests where it is and its end never
// comes. After `timeout` the failure names what still runs.
export async function settleMotion(page, timeout = 15_000) {
  // Watched from here, not with the page's own timers, which a flow may hold with its clock.
  const watched = await page.evaluateHandle(() =>
    document.getAnimations().filter((a) => a.playState === "running" && a.effect?.getComputedTiming().iterations !== Infinity),
  );
  const running = () =>
    watched.evaluate((all) =>
      all
        .filter((a) => a.playState === "running")
        .map((a) => {
          const el = a.effect?.target;
          return `${a.animationName ?? a.transitionProperty} on <${el?.tagName.toLowerCase()} class="${el?.getAttribute("class")}">`;
        }),
    );
  try {
    await until("the animations to end", async () => (await running()).length === 0, timeout).catch(async (e) => {
      throw new Error(`${e.message}; still running: ${(await running()).join(", ")}`);
    });
  } finally {
    await watched.dispose();
  }
}

// Starts velmora-fake-shop on a free loopback port with a data folder of its own; answers its
// origin, its CA file, a `control(method, path, body)` for its /_control/ interface and `stop`.
export async function startFakeShop() {
  if (!FAKE_SHOP) throw new Error("VELMORA_FAKE_SHOP is not set");
  const dir = mkdtempSync(join(tmpdir(), "velmora-shop-"));
  const child = spawn(FAKE_SHOP, ["--data-dir", dir, "--port", "0", "--quiet"], {
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  let exited = null;
  child.on("exit", (code) => (exited = code));
  const ready = join(dir, "ready");
  for (let i = 0; !existsSync(ready); i++) {
    if (exited !== null || i > 600) throw new Error(`the fake shop did not start (${exited}): ${stderr}`);
    await new Promise((done) => setTimeout(done, 50));
  }
  const origin = readFileSync(ready, "utf8").trim();
  const caFile = join(dir, "ca.pem");
  const ca = readFileSync(caFile);
  const control = (method, path, body) =>
    new Promise((resolveAnswer, reject) => {
      const url = new URL(`/_control/${path}`, origin);
      const text = body === undefined ? null : JSON.stringify(body);
      const req = httpsRequest(
        url,
        { method, ca, headers: text ? { "Content-Type": "application/json" } : {} },
        (res) => {
          let data = "";
          res.on("data", (d) => (data += d));
          res.on("end", () => {
            if (res.statusCode < 200 || res.statusCode > 299) {
              reject(new Error(`${method} ${path}: ${res.statusCode} ${data}`));
            } else {
              resolveAnswer(data ? JSON.parse(data) : null);
            }
          });
        },
      );
      req.on("error", reject);
      if (text) req.write(text);
      req.end();
    });
  return {
    origin,
    caFile,
    control,
    async stop() {
      if (exited === null) {
        const ended = new Promise((done) => child.once("exit", (code) => done(code)));
        child.kill("SIGTERM");
        await ended;
      }
      rmSync(dir, { recursive: true, force: true });
      return exited;
    },
  };
}

// Polls `check` every 50 ms until it answers a true value, which it answers; fails after `timeout`.
export async function until(what, check, timeout = 15_000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((done) => setTimeout(done, 50));
  }
}

// Keeps every text the elements matching `selector` showed since now, under `name`: a state that
// lasts less than one poll (an install stage, a count between two answers) is still seen.
export async function recordTexts(page, name, selector) {
  await page.evaluate(
    ({ name, selector }) => {
      const seen = ((window.__texts ??= {})[name] = []);
      const note = () => {
        for (const el of document.querySelectorAll(selector)) {
          if (!seen.includes(el.textContent)) seen.push(el.textContent);
        }
      };
      note();
      new MutationObserver(note).observe(document.body, { childList: true, subtree: true, characterData: true });
    },
    { name, selector },
  );
}

// Waits until the texts recorded under `name` include `text`.
export function untilShown(page, name, text, timeout) {
  return until(
    `"${text}"`,
    () => page.evaluate(({ name, text }) => window.__texts[name].includes(text), { name, text }),
    timeout,
  );
}

// What the bridge recorded: window actions, what would have been opened, folder dialogs.
export async function bridgeLog(bridge) {
  return (await fetch(`${bridge.origin}/__bridge/log`)).json();
}

// Another start of the program with `args` (after the program path) hands over to the running one,
// as the single-instance guard does; resolves once the program has handled it.
export async function secondStart(bridge, args) {
  const answer = await fetch(`${bridge.origin}/__bridge/second-start`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ args: ["velmora-manager", ...args] }),
  });
  assert.equal(answer.status, 200, await answer.text());
}

// ---- accessibility ------------------------------------------------------------------------------

let axeSource = null;

// What makes a finding fail a flow: axe-core's two highest impacts, and the landmark and heading
// rules every screen already keeps (a screen that breaks them again fails too).
const FAILING_IMPACTS = new Set(["serious", "critical"]);
const KEPT_RULES = new Set(["region", "landmark-one-main", "heading-order"]);

// Checks the page as it is now with axe-core and fails on any serious or critical finding (and on
// the landmark and heading rules above); every flow calls it on every screen it reaches, and a new
// screen's flow calls it too: `await checkA11y(page, "settings")`. `screen` names the screen in the failure and in the
// report written to the artifacts (a11y-<screen>.json, all findings of every impact). The engine's
// source goes in through evaluate, which the page's content security policy does not govern, so
// the policy stays as the program serves it. Entry animations are let finish first; endless loops
// (a pulsing line, a spinner) are held at their resting frame while the engine reads colours, so
// the colours checked are those of the resting look. `exclude` takes selectors of parts to leave
// out; answers every finding for a flow that wants to look closer.
export async function checkA11y(page, screen, { exclude = [] } = {}) {
  axeSource ??= readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
  // Entry animations that run now end; a paused one (a picture cycle held still) never would.
  await settleMotion(page);
  const findings = await page.evaluate(async (exclude) => {
    const loops = document
      .getAnimations()
      .filter((a) => a.playState === "running" && a.effect?.getComputedTiming().iterations === Infinity);
    for (const a of loops) {
      a.pause();
      a.currentTime = 0;
    }
    try {
      const context = exclude.length ? { include: [document], exclude: exclude.map((s) => [s]) } : document;
      const result = await window.axe.run(context, { resultTypes: ["violations"] });
      return result.violations.map((v) => ({
        rule: v.id,
        impact: v.impact,
        help: v.help,
        nodes: v.nodes.map((n) => ({ target: n.target.join(" "), summary: n.failureSummary })),
      }));
    } finally {
      for (const a of loops) a.play();
    }
  }, exclude);
  writeFileSync(artifact(`a11y-${screen}.json`), `${JSON.stringify(findings, null, 2)}\n`);
  const failing = findings.filter((f) => FAILING_IMPACTS.has(f.impact) || KEPT_RULES.has(f.rule));
  assert.deepEqual(
    failing.map((f) => `${f.impact} ${f.rule}: ${f.help}\n${f.nodes.map((n) => `  ${n.target}: ${n.summary}`).join("\n")}`),
    [],
    `accessibility findings on the screen "${screen}"`,
  );
  return findings;
}

// ---- the keyboard -----------------------------------------------------------------------------

// Presses Tab (Shift+Tab with `back`) until `target` (a locator) has the focus; fails after `max`
// presses. Answers the number of presses.
export async function tabTo(page, target, { back = false, max = 40 } = {}) {
  for (let presses = 1; presses <= max; presses++) {
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
    if (await target.evaluate((el) => el === document.activeElement).catch(() => false)) return presses;
  }
  throw new Error(`${max} presses of ${back ? "Shift+Tab" : "Tab"} did not reach ${target}; at ${await focusedElement(page)}`);
}

// The focused element in a few words: its tag, classes and text.
export async function focusedElement(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "the page body";
    const text = (el.getAttribute("aria-label") ?? el.textContent ?? "").trim().slice(0, 60);
    return `<${el.tagName.toLowerCase()} class="${el.className}"> ${text}`;
  });
}

// Waits until `target` has the focus; the failure says where the focus is instead.
export async function untilFocused(page, target, what, timeout = 15_000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await target.evaluate((el) => el === document.activeElement).catch(() => false)) return;
    if (Date.now() > end) throw new Error(`the focus did not reach ${what}; it is on ${await focusedElement(page)}`);
    await new Promise((done) => setTimeout(done, 50));
  }
}

// ---- a flow against the shop ---------------------------------------------------------------------

// What the flows against the shop start with: the fake shop, velmora-bridge talking to it, and a
// browser on the bridge's page. `beforeStart(shop)` runs before the bridge starts (what its launch
// finds at the shop); `prepare(bridge)` runs before the page opens (fixture folders in
// the bridge's user folders); `bridgeArgs` go to the bridge as well (scripted folder picks). With
// `feed` the bridge reaches the companion apps' release feed on the fake shop, and the setup
// programs it runs write their Apps-and-features entries. `stop` ends all three and checks the
// bridge ended cleanly.
export async function openAgainstShop({
  beforeStart = async () => {},
  prepare = async () => {},
  bridgeArgs = [],
  feed = false,
} = {}) {
  const shop = await startFakeShop();
  let bridge = null;
  let browser = null;
  const stop = async () => {
    await browser?.close();
    if (bridge) assert.equal(await bridge.stop(), 0);
    await shop.stop();
  };
  try {
    await beforeStart(shop);
    const feedArgs = feed ? ["--download-host-address", new URL(shop.origin).host] : [];
    const feedEnv = feed ? { VELMORA_REG_WRITE: REG_WRITE } : {};
    bridge = await startBridge(
      ["--shop-origin", shop.origin, "--ca-file", shop.caFile, ...feedArgs, ...bridgeArgs],
      feedEnv,
    );
    await prepare(bridge);
    browser = await launchBrowser({ ignoreHTTPSErrors: true });
    const { page } = await openWithBridgeChannel(browser.context, bridge.origin);
    return { shop, host: shop.origin.replace(/^https:\/\//, ""), bridge, page, stop };
  } catch (e) {
    await stop().catch(() => null);
    throw e;
  }
}
