import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { Journal, MigrationAdvance, MigrationView, SessionView } from "../api/types.ts";
import { advance, useShopTestClock } from "../test/clock.ts";
import { deferred, type Handler, installFakeChannel } from "../test/fakeChannel.ts";
import { migrationView, progressOf } from "../test/records.ts";
import {
  allReady,
  downloadPercent,
  FIRST_STEP_MS,
  isVisible,
  MigrationScreen,
  STEP_EVERY_MS,
  stageLabel,
} from "./MigrationScreen.tsx";

useShopTestClock(Date.UTC(2026, 11, 14));

const MARA = "mara@example.test";
const PRODUCTS = ["halvex-msfs-2024", "halvex-x-plane-12"];

const viewOf = migrationView;
const guidedView = (j: Partial<Journal> = {}) =>
  viewOf({ started: 1_790_000_000, products: PRODUCTS, guided_account: MARA, ...j });
function advanceOf(view: MigrationView, ready: string[], over: Partial<MigrationAdvance> = {}): MigrationAdvance {
  return { view, phase: "setting-up", message: "", ready, ...over };
}

const signedOut: SessionView = { signed_in: false };
const mara: SessionView = { signed_in: true, email: MARA, name: "Mara Ellison" };

function mount(session: SessionView | null, handlers: Record<string, Handler>, withHost = true) {
  const fake = installFakeChannel({ migration_handoff_ready: () => null, ...handlers });
  const host = withHost ? document.body.appendChild(document.createElement("div")) : null;
  const props = { onSessionChange: vi.fn(), onVisibility: vi.fn(), onLibrary: vi.fn() };
  const result = render(<MigrationScreen session={session} noticeHost={host} {...props} />);
  const rerender = (next: SessionView | null) =>
    result.rerender(<MigrationScreen session={next} noticeHost={host} {...props} />);
  return { fake, host, props, rerender, unmount: result.unmount };
}

const h1 = () => screen.queryByRole("heading", { level: 1 })?.textContent ?? null;
const notice = () => screen.queryByRole("complementary", { name: "Migration status" });
const press = (name: string | RegExp) => fireEvent.click(screen.getByRole("button", { name }));

describe("what the screen derives", () => {
  it.each([
    ["not enabled", viewOf({ started: 5 }, { enabled: false, requested: true }), mara, false],
    ["neither requested nor started", viewOf(), signedOut, false],
    ["requested", viewOf({}, { requested: true }), signedOut, true],
    ["started, never guided", viewOf({ started: 5 }), mara, true],
    ["started, guided, signed out", viewOf({ started: 5, guided_account: MARA }), signedOut, true],
    ["started, guided for this account", viewOf({ started: 5, guided_account: MARA }), mara, true],
    ["started, guided for another account", viewOf({ started: 5, guided_account: "x@y.z" }), mara, false],
    ["guided for the address in other letter case", viewOf({ started: 5, guided_account: "Mara@example.test" }), mara, false],
    ["guided for another account, but requested", viewOf({ started: 5, guided_account: "x@y.z" }, { requested: true }), mara, true],
  ])("visible: %s", (_, view, session, expected) => {
    expect(isVisible(view, session)).toBe(expected);
  });

  it.each([
    [{ stage: "downloading", received: 50, total: 200 }, 25],
    [{ stage: "downloading", received: 1, total: 3 }, 33],
    [{ stage: "downloading", received: 900, total: 600 }, 100],
    [{ stage: "downloading", received: 10, total: 0 }, null],
    [{ stage: "downloading", received: 10, total: null }, null],
    [{ stage: "unpacking", received: 5, total: 10 }, null],
  ])("download percent of %o is %s", (p, expected) => {
    expect(downloadPercent(p as never)).toBe(expected);
  });

  it("labels stages, with anything unknown as Preparing, and never counts an empty move as all ready", () => {
    expect(["downloading", "verifying", "unpacking", "running", "done", "failed", "cancelled", "queued"].map(stageLabel)).toEqual([
      "Downloading",
      "Verifying download",
      "Unpacking files",
      "Installing",
      "Confirming installation",
      "Setup paused",
      "Setup paused",
      "Preparing",
    ]);
    const empty = viewOf({ started: 5, guided_account: MARA });
    expect(allReady(empty, advanceOf(empty, []))).toBe(false);
    const two = guidedView();
    expect(allReady(two, advanceOf(two, ["halvex-msfs-2024"]))).toBe(false);
    expect(allReady(two, advanceOf(two, [...PRODUCTS, "other"]))).toBe(true);
  });
});

describe("loading and the hand-off", () => {
  it.each([
    ["requested", "full", viewOf({}, { requested: true })],
    ["started", "full", viewOf({ started: 5, products: PRODUCTS })],
    ["neither requested nor started", "hidden", viewOf()],
    ["complete", "hidden", viewOf({ started: 5, complete: true }, { requested: true })],
    ["disabled", "hidden", viewOf({ started: 5 }, { enabled: false, requested: true })],
  ])("a %s view at start leaves the screen %s", async (_, expected, view) => {
    const { fake, props } = mount(signedOut, { migration_view: () => view });
    await advance(0);
    if (expected === "full") {
      expect(h1()).toBe("Bring your Halvex setup with you");
      expect(props.onVisibility).toHaveBeenLastCalledWith(true);
    } else {
      expect(h1()).toBeNull();
      expect(notice()).toBeNull();
      expect(props.onVisibility).toHaveBeenLastCalledWith(false);
    }
    expect(fake.count("migration_handoff_ready")).toBe(view.enabled ? 1 : 0);
  });

  it("comes up on a hand-off while hidden, and Do this later hides it until the next one", async () => {
    let view = viewOf();
    const { fake, props } = mount(signedOut, { migration_view: () => view });
    await advance(0);
    expect(h1()).toBeNull();

    view = viewOf({}, { requested: true, email_hint: MARA });
    await act(async () => fake.emit("migration-handoff", null));
    await advance(0);
    expect(h1()).toBe("Bring your Halvex setup with you");
    expect((screen.getByLabelText("Email address") as HTMLInputElement).value).toBe(MARA);
    expect(fake.count("migration_handoff_ready")).toBe(2);

    press("Do this later");
    expect(h1()).toBeNull();
    expect(notice()).toBeNull();
    expect(props.onLibrary).toHaveBeenCalledTimes(1);
    expect(props.onVisibility).toHaveBeenLastCalledWith(false);
    expect(fake.count("migration_guide")).toBe(0);

    await act(async () => fake.emit("migration-handoff", null));
    await advance(0);
    expect(h1()).toBe("Bring your Halvex setup with you");
  });

  it("keeps its last view when a load fails, and after unmount drops a late answer and its listeners", async () => {
    const late = deferred<MigrationView>();
    const loads: (() => unknown)[] = [
      () => viewOf({}, { requested: true }),
      () => Promise.reject({ kind: "io", message: "Migration record is unreadable; the old Manager has been kept." }),
      () => late.promise,
    ];
    const { fake, unmount } = mount(signedOut, { migration_view: () => loads.shift()!() });
    await advance(0);
    await act(async () => fake.emit("migration-handoff", null));
    await advance(0);
    expect(h1()).toBe("Bring your Halvex setup with you");
    expect(document.querySelector(".note")).toBeNull();

    await act(async () => fake.emit("migration-handoff", null));
    expect(fake.listenerCount()).toBe(2);
    unmount();
    expect(fake.listenerCount()).toBe(0);
    late.resolve(viewOf({}, { requested: true }));
    await advance(0);
    expect(fake.count("migration_handoff_ready")).toBe(1);
  });
});

describe("the full screen's states", () => {
  const notStarted = viewOf({}, { requested: true });
  const paused = viewOf({ started: 5, products: PRODUCTS, guided_account: null });
  type Case = [string, SessionView, MigrationView, MigrationAdvance | null, string, string[], string[]];
  it.each<Case>([
    [
      "account step",
      signedOut,
      notStarted,
      null,
      "Bring your Halvex setup with you",
      ["First, enter your email"],
      ["Continue", "Do this later"],
    ],
    [
      "consent before the start",
      mara,
      notStarted,
      null,
      "Bring your Halvex setup with you",
      [`Continue as ${MARA}`],
      ["Move my setup", "Use another account", "Do this later"],
    ],
    [
      "consent of a paused move",
      mara,
      paused,
      null,
      "Bring your Halvex setup with you",
      [`Continue as ${MARA}`],
      ["Resume my setup", "Use another account", "Do this later"],
    ],
    [
      "guided for another account (requested)",
      mara,
      viewOf({ started: 5, products: PRODUCTS, guided_account: "other@example.test" }, { requested: true }),
      null,
      "Bring your Halvex setup with you",
      [`Continue as ${MARA}`],
      ["Resume my setup", "Use another account", "Do this later"],
    ],
    [
      "progress",
      mara,
      guidedView(),
      advanceOf(guidedView(), ["halvex-msfs-2024"], { message: "Halvex for MSFS 2024 is installed. Setup continues." }),
      "Getting your apps ready",
      ["App setup"],
      ["Open app: Halvex for MSFS 2024", "Go to my Library", "Pause setup"],
    ],
    [
      "every app ready",
      mara,
      guidedView(),
      advanceOf(guidedView(), PRODUCTS, { phase: "waiting", message: "" }),
      "Your apps are ready",
      ["Your apps are installed"],
      ["Open app: Halvex for MSFS 2024", "Open app: Halvex for X-Plane 12", "Go to my Library", "Pause setup"],
    ],
  ])("%s", async (_, session, view, answer, heading, headings2, buttons) => {
    const { fake } = mount(session, {
      migration_view: () => view,
      migration_advance: () => answer ?? Promise.reject({ kind: "io", message: "no advance in this case" }),
    });
    await advance(0);
    if (answer) await advance(FIRST_STEP_MS);
    expect(h1()).toBe(heading);
    expect(screen.getAllByRole("heading", { level: 2 }).map((h) => h.textContent)).toEqual(headings2);
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(buttons);
    expect(fake.count("migration_advance")).toBe(answer ? 1 : 0);
  });

  it("shows the stages, the counts, each app's state and the status line of the last answer", async () => {
    const view = guidedView();
    mount(mara, {
      migration_view: () => view,
      migration_advance: () =>
        advanceOf(view, ["halvex-msfs-2024"], { message: "Halvex for MSFS 2024 is installed. Setup continues." }),
    });
    await advance(FIRST_STEP_MS);
    const stages = within(screen.getByRole("list", { name: "Migration stages" })).getAllByRole("listitem");
    expect(stages.map((li) => [li.textContent, li.dataset.state, li.getAttribute("aria-current")])).toEqual([
      ["✓Account confirmed", "done", null],
      ["2Prepare apps", "current", "step"],
      ["3Finish setup", "waiting", null],
    ]);
    expect(screen.getByText("1 of 2 ready")).toBeTruthy();
    const bar = screen.getByRole("progressbar", { name: "Apps ready" }) as HTMLProgressElement;
    expect([bar.max, bar.value]).toEqual([2, 1]);
    expect(screen.getByRole("status").textContent).toBe("Halvex for MSFS 2024 is installed. Setup continues.");
    const items = document.querySelectorAll<HTMLElement>(".migration-product");
    expect([...items].map((li) => [li.textContent, li.hasAttribute("data-ready")])).toEqual([
      ["✓Halvex for MSFS 2024Installed and verifiedOpen app: Halvex for MSFS 2024", true],
      ["·Halvex for X-Plane 12Waiting for setup", false],
    ]);
    expect(document.querySelector(".migration-finish-note")).toBeNull();
  });

  it("shows the finish note and the finishing stage once every app is ready", async () => {
    const view = guidedView();
    mount(mara, { migration_view: () => view, migration_advance: () => advanceOf(view, PRODUCTS, { message: "" }) });
    await advance(FIRST_STEP_MS);
    const stages = within(screen.getByRole("list", { name: "Migration stages" })).getAllByRole("listitem");
    expect(stages.map((li) => li.dataset.state)).toEqual(["done", "done", "current"]);
    expect(screen.getByRole("status").textContent).toBe("Confirming setup…");
    expect(screen.getByText("Finishing your move")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Go to my Library" }).className).toContain("btn-primary");
  });

  it.each([
    [false, "The old Manager has been retired if it was installed, with a recovery copy kept on this PC."],
    [true, "The old Manager executable is missing, so its remaining files and Windows registration were left untouched. You can use your apps through this Manager. Leave any quarantined file in quarantine; contact support if you want the remaining files cleaned up."],
  ])("completes (old manager retained: %s) and opens the library", async (retained, sentence) => {
    const view = guidedView();
    const done = guidedView({ complete: true, old_manager_retained: retained });
    const { props } = mount(mara, {
      migration_view: () => view,
      migration_advance: () => advanceOf(done, PRODUCTS, { phase: "complete", message: "Your move is complete." }),
    });
    await advance(FIRST_STEP_MS);
    expect(h1()).toBe("Your move is complete");
    expect(screen.getByText(sentence)).toBeTruthy();
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Open my Library"]);
    press("Open my Library");
    expect(props.onLibrary).toHaveBeenCalledTimes(1);
    expect(h1()).toBeNull();
    // A complete move has no notice.
    expect(notice()).toBeNull();
  });
});

describe("the notice", () => {
  it.each([
    ["in progress", ["halvex-msfs-2024"], mara, "Your setup is in progress", "Manager is getting your apps ready. You can keep browsing.", "View progress", false],
    ["ready", PRODUCTS, mara, "Your apps are ready", "Confirming your apps and finishing setup.", "View progress", true],
    ["paused by signing out", ["halvex-msfs-2024"], signedOut, "Your setup is paused", "Continue when you’re ready. Your existing files have been kept.", "Continue setup", false],
  ])("%s", async (_, ready, later, title, line, button, green) => {
    const view = guidedView();
    const { host, props, rerender } = mount(mara, {
      migration_view: () => view,
      migration_advance: () => advanceOf(view, ready),
    });
    await advance(FIRST_STEP_MS);
    press("Go to my Library");
    expect(props.onLibrary).toHaveBeenCalledTimes(1);
    rerender(later);
    await advance(0);
    const aside = notice()!;
    expect(aside.parentElement).toBe(host);
    expect(within(aside).getByText(title).tagName).toBe("STRONG");
    expect(within(aside).getByText(line)).toBeTruthy();
    expect(aside.querySelector(".migration-dot")!.classList.contains("is-ready")).toBe(green);
    expect(props.onVisibility).toHaveBeenLastCalledWith(false);

    fireEvent.click(within(aside).getByRole("button", { name: button }));
    expect(notice()).toBeNull();
    expect(h1()).not.toBeNull();
    expect(props.onVisibility).toHaveBeenLastCalledWith(true);
  });

  it("is not drawn without a host", async () => {
    const view = guidedView();
    installFakeChannel({ migration_view: () => view, migration_handoff_ready: () => null, migration_advance: () => advanceOf(view, []) });
    render(<MigrationScreen session={mara} noticeHost={null} onSessionChange={vi.fn()} onVisibility={vi.fn()} onLibrary={vi.fn()} />);
    await advance(FIRST_STEP_MS);
    press("Go to my Library");
    expect(document.body.textContent).toBe("");
  });
});

describe("the driver", () => {
  it("steps 250 ms after an input changes, then every 30 s, and never with a step in flight", async () => {
    const view = guidedView();
    const answers = [deferred<MigrationAdvance>(), deferred<MigrationAdvance>(), deferred<MigrationAdvance>()];
    let n = 0;
    const { fake } = mount(mara, { migration_view: () => view, migration_advance: () => answers[n++]!.promise });
    await advance(0);
    await advance(FIRST_STEP_MS - 1);
    expect(fake.count("migration_advance")).toBe(0);
    await advance(1);
    expect(fake.count("migration_advance")).toBe(1);
    // An install that takes longer than the spacing: the interval finds the step in flight.
    await advance(STEP_EVERY_MS * 2);
    expect(fake.count("migration_advance")).toBe(1);
    expect(screen.getByRole("button", { name: "Pause setup" }).hasAttribute("disabled")).toBe(true);

    // Another app ready: the next step follows within a quarter second.
    await act(async () => answers[0]!.resolve(advanceOf(view, ["halvex-msfs-2024"])));
    expect(fake.count("migration_advance")).toBe(1);
    await advance(FIRST_STEP_MS);
    expect(fake.count("migration_advance")).toBe(2);

    // Nothing changed (waiting): the next step only after 30 s.
    await act(async () => answers[1]!.resolve(advanceOf(view, ["halvex-msfs-2024"])));
    await advance(STEP_EVERY_MS - 1);
    expect(fake.count("migration_advance")).toBe(2);
    await advance(FIRST_STEP_MS + 1);
    expect(fake.count("migration_advance")).toBe(3);
  });

  it.each([
    ["signed out", signedOut, guidedView()],
    ["another account signed in", { signed_in: true, email: "other@example.test" }, viewOf({ started: 5, products: PRODUCTS, guided_account: MARA }, { requested: true })],
    ["paused", mara, guidedView({ guided_account: null })],
    ["complete", mara, guidedView({ complete: true })],
    ["address differing in letter case", { signed_in: true, email: "MARA@example.test" }, viewOf({ started: 5, products: PRODUCTS, guided_account: MARA }, { requested: true })],
  ])("stays idle: %s", async (_, session, view) => {
    const { fake } = mount(session as SessionView, { migration_view: () => view, migration_advance: () => advanceOf(view, []) });
    await advance(STEP_EVERY_MS * 2);
    expect(fake.count("migration_advance")).toBe(0);
  });

  it("starts stepping once the signed-in account is confirmed for the move", async () => {
    let view = viewOf({}, { requested: true });
    const { fake } = mount(mara, {
      migration_view: () => view,
      migration_guide: (args) => {
        expect(args).toEqual({ enabled: true });
        view = guidedView();
        return view;
      },
      migration_advance: () => advanceOf(view, []),
    });
    await advance(0);
    press("Move my setup");
    expect(screen.getByRole("button", { name: "Preparing…" }).hasAttribute("disabled")).toBe(true);
    await advance(0);
    expect(h1()).toBe("Getting your apps ready");
    expect(fake.count("migration_advance")).toBe(0);
    await advance(FIRST_STEP_MS);
    expect(fake.count("migration_advance")).toBe(1);
  });
});

describe("install progress", () => {
  it("follows a journal product's progress only while a step is in flight", async () => {
    const view = guidedView();
    const step = deferred<MigrationAdvance>();
    const { fake } = mount(mara, { migration_view: () => view, migration_advance: () => step.promise });
    await advance(0);
    const emit = (p: unknown) => act(async () => fake.emit("install-progress", p));
    // Before any step: ignored.
    await emit(progressOf("downloading", { slug: "halvex-msfs-2024", received: 10, total: 100 }));
    expect(screen.getByRole("status").textContent).toBe("Checking your purchases…");

    await advance(FIRST_STEP_MS);
    await emit(progressOf("downloading", { slug: "halvex-msfs-2024", received: 1_572_864, total: 3_145_728 }));
    expect(screen.getByRole("status").textContent).toBe("Downloading Halvex for MSFS 2024…");
    const item = document.querySelectorAll<HTMLElement>(".migration-product")[0]!;
    expect(within(item).getByText("Downloading · 50%")).toBeTruthy();
    expect(within(item).getByText("1.5 MB of 3.0 MB downloaded")).toBeTruthy();
    const bar = within(item).getByRole("progressbar", { name: "Halvex for MSFS 2024 download" }) as HTMLProgressElement;
    expect(bar.getAttribute("value")).toBe("50");
    expect(item.querySelector(".migration-product-mark")!.textContent).toBe("↓");

    // A product outside the move changes nothing.
    await emit(progressOf("running", { slug: "ridge-pa28" }));
    expect(screen.getByRole("status").textContent).toBe("Downloading Halvex for MSFS 2024…");

    // A total of 0: no percentage, an indeterminate bar.
    await emit(progressOf("downloading", { slug: "halvex-msfs-2024", received: 2048, total: 0 }));
    expect(within(item).getByText("Downloading")).toBeTruthy();
    expect(within(item).getByText("2 KB downloaded")).toBeTruthy();
    expect(within(item).getByRole("progressbar").hasAttribute("value")).toBe(false);

    await emit(progressOf("running", { slug: "halvex-msfs-2024", message: "Halvex2024-setup.exe" }));
    expect(screen.getByRole("status").textContent).toBe("Installing Halvex for MSFS 2024…");
    const setupBar = within(item).getByRole("progressbar", { name: "Halvex for MSFS 2024 setup" });
    expect(setupBar.hasAttribute("value")).toBe(false);
    expect(item.querySelector(".migration-product-size")).toBeNull();

    await act(async () => step.resolve(advanceOf(view, ["halvex-msfs-2024"], { message: "Halvex for MSFS 2024 is installed." })));
    expect(screen.getByRole("status").textContent).toBe("Halvex for MSFS 2024 is installed.");
    expect(document.querySelector(".migration-product progress")).toBeNull();
    // After the step: ignored again.
    await emit(progressOf("downloading", { slug: "halvex-x-plane-12", received: 1, total: 2 }));
    expect(screen.getByRole("status").textContent).toBe("Halvex for MSFS 2024 is installed.");
  });
});

describe("failures and the user's actions", () => {
  it("opens the full screen on a failed step, with the paused text, the view read again and the session re-read", async () => {
    let view = guidedView();
    const { fake, props } = mount(mara, {
      migration_view: () => view,
      migration_advance: () => {
        view = guidedView({ guided_account: null });
        return Promise.reject({ kind: "io", message: "Halvex for X-Plane 12 could not be confirmed for automatic setup. Refresh your Library or contact support. Your old apps have been kept." });
      },
    });
    await advance(0);
    press("Go to my Library");
    expect(h1()).toBeNull();
    await advance(FIRST_STEP_MS);
    expect(h1()).toBe("Bring your Halvex setup with you");
    expect(screen.getByText(/^Halvex for X-Plane 12 could not be confirmed/)).toBeTruthy();
    expect(
      screen.getByText("Your move is paused. The old Manager has been kept. Correct the issue, then resume here; completed steps are remembered."),
    ).toBeTruthy();
    expect(fake.count("migration_view")).toBe(2);
    expect(props.onSessionChange).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: "Resume my setup" })).toBeTruthy();
    await advance(STEP_EVERY_MS * 2);
    expect(fake.count("migration_advance")).toBe(1);
  });

  it("resumes after a failure and clears the problem", async () => {
    let view = guidedView({ guided_account: null });
    const { fake } = mount(mara, {
      migration_view: () => view,
      migration_guide: ({ enabled }) => {
        if (fake.count("migration_guide") === 1) return Promise.reject({ kind: "signed-out", message: "Sign in first" });
        view = guidedView({ guided_account: enabled ? MARA : null });
        return view;
      },
      migration_advance: () => advanceOf(view, []),
    });
    await advance(0);
    press("Resume my setup");
    await advance(0);
    expect(screen.getByText("Sign in first")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Resume my setup" }).hasAttribute("disabled")).toBe(false);
    press("Resume my setup");
    await advance(0);
    expect(document.querySelector(".note")).toBeNull();
    expect(h1()).toBe("Getting your apps ready");

    press("Pause setup");
    await advance(0);
    expect(fake.calls.filter((c) => c.cmd === "migration_guide").map((c) => c.args)).toEqual([
      { enabled: true },
      { enabled: true },
      { enabled: false },
    ]);
    expect(screen.getByRole("button", { name: "Resume my setup" })).toBeTruthy();
  });

  it("skips a guide while a step is in flight", async () => {
    const view = guidedView();
    const step = deferred<MigrationAdvance>();
    const { fake } = mount(mara, { migration_view: () => view, migration_advance: () => step.promise, migration_guide: () => view });
    await advance(FIRST_STEP_MS);
    // The button is disabled while busy; a press that still reaches the screen does nothing.
    const pause = screen.getByRole("button", { name: "Pause setup" });
    pause.removeAttribute("disabled");
    fireEvent.click(pause);
    await advance(0);
    expect(fake.count("migration_guide")).toBe(0);
  });

  it("pauses the move before it shows a failed app launch", async () => {
    const view = guidedView();
    const order: string[] = [];
    const { fake } = mount(mara, {
      migration_view: () => view,
      migration_advance: () => advanceOf(view, ["halvex-msfs-2024"]),
      app_launch: () => {
        order.push("launch");
        return Promise.reject({ kind: "io", message: "Halvex2024 could not be started" });
      },
      migration_guide: (args) => {
        order.push(`guide ${String(args.enabled)}`);
        return guidedView({ guided_account: null });
      },
    });
    await advance(FIRST_STEP_MS);
    press("Open app: Halvex for MSFS 2024");
    await advance(0);
    expect(order).toEqual(["launch", "guide false"]);
    expect(fake.calls.find((c) => c.cmd === "app_launch")?.args).toEqual({ slug: "halvex-msfs-2024" });
    expect(screen.getByText("Halvex2024 could not be started")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Resume my setup" })).toBeTruthy();
  });

  it("signs out for another account, and shows a failed sign-out", async () => {
    const view = viewOf({}, { requested: true });
    let fail = true;
    const { props } = mount(mara, {
      migration_view: () => view,
      sign_out: () => (fail ? Promise.reject({ kind: "io", message: "session.bin could not be removed" }) : null),
    });
    await advance(0);
    press("Use another account");
    await advance(0);
    expect(screen.getByText("Session.bin could not be removed")).toBeTruthy();
    expect(props.onSessionChange).not.toHaveBeenCalled();
    fail = false;
    press("Use another account");
    await advance(0);
    expect(props.onSessionChange).toHaveBeenCalledTimes(1);
  });
});

describe("the keyboard focus", () => {
  it("stays in the screen as its blocks replace each other", async () => {
    let view = viewOf({}, { requested: true });
    const step = deferred<MigrationAdvance>();
    const { rerender } = mount(signedOut, {
      migration_view: () => view,
      migration_guide: () => (view = guidedView()),
      migration_advance: () => step.promise,
    });
    await advance(0);
    expect(document.activeElement).toBe(screen.getByLabelText("Email address"));

    // Signed in: the account step goes, the consent's button takes the focus.
    rerender(mara);
    await advance(0);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Move my setup" }));

    fireEvent.click(screen.getByRole("button", { name: "Move my setup" }));
    await advance(FIRST_STEP_MS);
    expect(h1()).toBe("Getting your apps ready");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Go to my Library" }));

    // The step fails and pauses the move: the focus waits for the consent's button.
    view = guidedView({ guided_account: null });
    await act(async () => step.reject({ kind: "io", message: "Setup paused" }));
    await advance(0);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Resume my setup" }));
  });
});
