import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { deferred, installFakeChannel } from "../test/fakeChannel.ts";
import { MoveSetupCard } from "./MoveSetupCard.tsx";

afterEach(() => {
  cleanup();
  delete window.__VELMORA__;
});

const settle = () => act(async () => {});
const TITLE = "Move from the old Manager";
const journal = (over: Record<string, unknown> = {}) => ({ started: 0, complete: false, products: [], ...over });
const view = (over: Record<string, unknown> = {}) => ({
  enabled: true,
  journal: journal(),
  requested: false,
  email_hint: null,
  ...over,
});

describe("the move card", () => {
  it.each<[string, boolean, () => unknown]>([
    ["a move that has not started", true, () => view()],
    ["a move under way", true, () => view({ journal: journal({ started: 1_790_000_000 }), requested: true })],
    ["a finished move", false, () => view({ journal: journal({ started: 1_790_000_000, complete: true }) })],
    ["a view that says the move is off", false, () => view({ enabled: false })],
    ["a failed view", false, () => Promise.reject({ kind: "io", message: "the migration record is unreadable" })],
    ["a view still on its way", false, () => new Promise(() => {})],
  ])("for %s shows itself: %s", async (_name, shown, answer) => {
    const fake = installFakeChannel({ migration_view: answer });
    render(<MoveSetupCard />);
    await settle();
    expect(fake.calls).toEqual([{ cmd: "migration_view", args: {} }]);
    expect(screen.queryByRole("region", { name: TITLE }) !== null).toBe(shown);
    if (shown) {
      expect(screen.getByText(/^Bring over your saved Halvex purchases and settings/).textContent).toBe(
        "Bring over your saved Halvex purchases and settings, even if antivirus has quarantined the old Manager. You do not need to open or restore it.",
      );
    }
  });

  it("asks for the move, is busy while it is asked, and returns to idle", async () => {
    const asked = deferred<null>();
    const fake = installFakeChannel({ migration_view: () => view(), migration_request: () => asked.promise });
    render(<MoveSetupCard />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Move my existing setup" }));
    expect(fake.calls.at(-1)).toEqual({ cmd: "migration_request", args: {} });
    const busy = screen.getByRole("button", { name: "Opening…" });
    expect(busy.hasAttribute("disabled")).toBe(true);

    await act(async () => asked.resolve(null));
    expect(screen.getByRole("button", { name: "Move my existing setup" }).hasAttribute("disabled")).toBe(false);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    ["a command error", { kind: "migration", message: "the event could not be sent" }, "the event could not be sent"],
    ["the channel's own text", "Command migration_request not found", "Command migration_request not found"],
  ])("shows %s from the request as it came, as an alert, and clears it on the next try", async (_name, error, shown) => {
    let fail = true;
    installFakeChannel({
      migration_view: () => view(),
      migration_request: () => (fail ? Promise.reject(error) : null),
    });
    render(<MoveSetupCard />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Move my existing setup" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(shown);
    expect(screen.getByRole("button", { name: "Move my existing setup" }).hasAttribute("disabled")).toBe(false);

    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Move my existing setup" }));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
