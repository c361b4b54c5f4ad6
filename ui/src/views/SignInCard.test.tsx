import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SessionView } from "../api/types.ts";
import { setShopOrigin } from "../lib/format.ts";
import { deferred, installFakeChannel } from "../test/fakeChannel.ts";
import { SignInCard } from "./SignInCard.tsx";

const started = { user_code: "WXYZ-1234", verify_url: "https://shop.test/device?code=WXYZ-1234", expires_at: 2e9 };
const signedOut: SessionView = { signed_in: false };
const withPending: SessionView = { signed_in: false, pending: started };

beforeEach(() => {
  vi.useFakeTimers({ now: Date.UTC(2026, 9, 20) });
  setShopOrigin("https://shop.test");
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setShopOrigin("https://velmora.shop");
  delete window.__VELMORA__;
});

const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

describe("sign-in card", () => {
  it("starts on the button, shows the code, and polls after 1.5 s, then as often as the shop asks", async () => {
    const answers = [{ status: "pending", retry_in: 0 }, { status: "pending", retry_in: 3 }, { status: "ok", email: "a@b.c" }];
    const fake = installFakeChannel({
      sign_in_start: () => started,
      sign_in_poll: () => answers.shift(),
    });
    const onSessionChange = vi.fn();
    render(<SignInCard session={signedOut} onSessionChange={onSessionChange} />);
    expect(screen.getByRole("heading", { name: "Sign in with your browser" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Sign in on shop.test" }));
    await advance(0);
    expect(fake.calls.find((c) => c.cmd === "sign_in_start")?.args).toEqual({ intent: null, via: null, email: null });
    expect(screen.getByText("WXYZ-1234").className).toBe("code sel");
    expect(screen.getByText("Waiting for shop.test").className).toBe("pulse");

    await advance(1499);
    expect(fake.count("sign_in_poll")).toBe(0);
    await advance(1);
    expect(fake.count("sign_in_poll")).toBe(1);
    // retry_in 0 still waits one second.
    await advance(999);
    expect(fake.count("sign_in_poll")).toBe(1);
    await advance(1);
    expect(fake.count("sign_in_poll")).toBe(2);
    await advance(2999);
    expect(fake.count("sign_in_poll")).toBe(2);
    await advance(1);
    expect(fake.count("sign_in_poll")).toBe(3);
    expect(onSessionChange).toHaveBeenCalledTimes(1);
    expect(screen.queryByText("WXYZ-1234")).toBeNull();
    await advance(10_000);
    expect(fake.count("sign_in_poll")).toBe(3);
  });

  it("drops a poll answer that arrives after Cancel: no message, no failure, no further poll", async () => {
    const poll = deferred();
    const fake = installFakeChannel({ sign_in_poll: () => poll.promise, sign_in_cancel: () => null });
    render(<SignInCard session={withPending} onSessionChange={vi.fn()} />);
    expect(screen.getByText("WXYZ-1234")).toBeTruthy();
    await advance(1500);
    expect(fake.count("sign_in_poll")).toBe(1);

    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(fake.count("sign_in_cancel")).toBe(1);
    expect(screen.queryByText("WXYZ-1234")).toBeNull();
    poll.resolve({ status: "denied" });
    await advance(5000);
    expect(screen.queryByText(/declined/)).toBeNull();
    expect(document.querySelector(".note")).toBeNull();
    expect(fake.count("sign_in_poll")).toBe(1);
    expect(screen.getByRole("button", { name: "Sign in on shop.test" })).toBeTruthy();
  });

  it.each([
    ["denied", "The sign-in was declined on the shop."],
    ["expired", "That sign-in code expired before it was used. Start again when you are ready."],
    ["revoked", "The shop answered: revoked."],
    ["none", null],
  ])("ends the wait on %s", async (status, message) => {
    installFakeChannel({ sign_in_poll: () => ({ status }) });
    const onSessionChange = vi.fn();
    render(<SignInCard session={withPending} onSessionChange={onSessionChange} />);
    await advance(1500);
    expect(screen.queryByText("WXYZ-1234")).toBeNull();
    if (message) expect(screen.getByText(message)).toBeTruthy();
    else expect(document.querySelector(".signin-message")).toBeNull();
    expect(onSessionChange).not.toHaveBeenCalled();
  });

  it("shows a failed poll as an error note and stops; starting again clears it", async () => {
    const fake = installFakeChannel({
      sign_in_poll: () => Promise.reject({ kind: "network", message: "could not reach the shop" }),
      sign_in_start: () => Promise.reject({ kind: "invalid", message: "Enter a valid email address to continue." }),
    });
    render(<SignInCard session={withPending} onSessionChange={vi.fn()} />);
    await advance(1500);
    expect(screen.getByText("Offline")).toBeTruthy();
    expect(screen.queryByText("WXYZ-1234")).toBeNull();
    await advance(10_000);
    expect(fake.count("sign_in_poll")).toBe(1);

    fireEvent.click(screen.getByRole("button", { name: "Sign in on shop.test" }));
    expect(screen.queryByText("Offline")).toBeNull();
    await advance(0);
    expect(screen.getByText("Enter a valid email address to continue.")).toBeTruthy();
  });

  it("starts by itself once with autoStart, but not over a sign-in the session already carries", async () => {
    const start = deferred();
    const fake = installFakeChannel({ sign_in_start: () => start.promise, sign_in_poll: () => ({ status: "pending", retry_in: 5 }) });
    const first = render(<SignInCard session={signedOut} onSessionChange={vi.fn()} autoStart="join" />);
    expect(screen.getByText("Opening shop.test in your browser").classList.contains("pulse")).toBe(true);
    expect(fake.calls.filter((c) => c.cmd === "sign_in_start").map((c) => c.args)).toEqual([
      { intent: null, via: "join", email: null },
    ]);
    start.resolve(started);
    await advance(0);
    expect(screen.getByText("WXYZ-1234")).toBeTruthy();
    first.unmount();

    render(<SignInCard session={withPending} onSessionChange={vi.fn()} autoStart="join" />);
    expect(screen.getByText("WXYZ-1234")).toBeTruthy();
    await advance(0);
    expect(fake.count("sign_in_start")).toBe(1);
  });

  it("takes a sign-in from a re-read session and restarts its wait", async () => {
    const fake = installFakeChannel({ sign_in_poll: () => ({ status: "pending", retry_in: 5 }) });
    const { rerender } = render(<SignInCard session={signedOut} onSessionChange={vi.fn()} />);
    await advance(3000);
    rerender(<SignInCard session={{ ...withPending }} onSessionChange={vi.fn()} />);
    expect(screen.getByText("WXYZ-1234")).toBeTruthy();
    await advance(1500);
    expect(fake.count("sign_in_poll")).toBe(1);
  });

  it("opens the page again and the shop's join page", async () => {
    const fake = installFakeChannel({ open_in_browser: () => null, sign_in_poll: () => ({ status: "pending", retry_in: 60 }) });
    const { rerender } = render(<SignInCard session={signedOut} onSessionChange={vi.fn()} />);
    fireEvent.click(screen.getByRole("button", { name: "Make an account" }));
    rerender(<SignInCard session={withPending} onSessionChange={vi.fn()} />);
    fireEvent.click(screen.getByRole("button", { name: "Open the page again" }));
    expect(fake.calls.filter((c) => c.cmd === "open_in_browser").map((c) => c.args.path)).toEqual([
      "/auth/join",
      started.verify_url,
    ]);
  });

  it.each([
    ["signin", "Sign in to your shop account", "Sign in to continue", "signin"],
    ["setup", "Let’s finish setting up your shop account", "Finish account setup", "join"],
    ["join", "Let’s create your shop account", "Create my shop account", "join"],
  ] as const)("migration variant for an account %s", async (account, heading, button, via) => {
    const fake = installFakeChannel({ sign_in_start: () => new Promise(() => {}) });
    const { container } = render(
      <SignInCard
        session={signedOut}
        onSessionChange={vi.fn()}
        intent="migration"
        inset
        emailHint="pilot@example.test"
        migrationAccount={account}
      />,
    );
    expect(container.firstElementChild?.className).toBe("inset signin-card");
    expect(screen.getByRole("heading", { name: heading })).toBeTruthy();
    expect(screen.getByText("pilot@example.test").tagName).toBe("STRONG");
    expect(
      screen.getByText("Follow the steps in your browser, then approve this PC. Return here to confirm the move."),
    ).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: button }));
    expect(screen.getByRole("button", { name: "Opening your browser…" })).toHaveProperty("disabled", true);
    expect(fake.calls[0]?.args).toEqual({ intent: "migration", via, email: "pilot@example.test" });
  });
});
