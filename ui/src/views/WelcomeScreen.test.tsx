import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SessionView } from "../api/types.ts";
import { setShopOrigin } from "../lib/format.ts";
import { deferred, installFakeChannel } from "../test/fakeChannel.ts";
import { WelcomeScreen } from "./WelcomeScreen.tsx";

const started = { user_code: "JOIN-0001", verify_url: "https://shop.test/device?code=JOIN-0001", expires_at: 2e9 };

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

describe("welcome screen", () => {
  it("hands the focus from the story's sign-in to the code, from the code to Open your library, and Back to the story", async () => {
    const start = deferred();
    installFakeChannel({
      sign_in_start: () => start.promise,
      sign_in_poll: () => ({ status: "pending", retry_in: 5 }),
      sign_in_cancel: () => null,
    });
    const props = { onSessionChange: vi.fn(), onDone: vi.fn() };
    const { rerender } = render(<WelcomeScreen session={{ signed_in: false }} {...props} />);
    const press = (name: string) => {
      const button = screen.getByRole("button", { name });
      button.focus();
      fireEvent.click(button);
    };

    press("Sign in on shop.test");
    expect(document.activeElement).toBe(screen.getByText("Opening shop.test in your browser"));
    start.resolve(started);
    await advance(0);
    const code = screen.getByText("JOIN-0001");
    expect(document.activeElement).toBe(code);
    // The code is read out politely as it shows.
    expect(code.closest("[aria-live]")?.getAttribute("aria-live")).toBe("polite");

    press("Back");
    await advance(0);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Sign in on shop.test" }));

    rerender(<WelcomeScreen session={{ signed_in: true, email: "mara@example.test" }} {...props} />);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Open your library" }));
  });

  it("makes an account through a device-code sign-in with via join, and Back cancels it before re-reading", async () => {
    const cancel = deferred();
    const fake = installFakeChannel({
      sign_in_start: () => started,
      sign_in_poll: () => ({ status: "pending", retry_in: 5 }),
      sign_in_cancel: () => cancel.promise,
    });
    const onSessionChange = vi.fn();
    render(<WelcomeScreen session={{ signed_in: false }} onSessionChange={onSessionChange} onDone={vi.fn()} />);
    expect(screen.getByRole("heading", { name: "Welcome. First, your account." })).toBeTruthy();
    expect(screen.getByText("I bought on shop.test")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Make an account" }));
    expect(screen.getByText("Opening shop.test in your browser")).toBeTruthy();
    await advance(0);
    expect(fake.calls.find((c) => c.cmd === "sign_in_start")?.args).toEqual({ intent: null, via: "join", email: null });
    expect(fake.count("open_in_browser")).toBe(0);
    expect(screen.getByText("JOIN-0001")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(screen.getByRole("heading", { name: "Sign in to your account." })).toBeTruthy();
    expect(fake.count("sign_in_cancel")).toBe(1);
    expect(onSessionChange).not.toHaveBeenCalled();
    cancel.reject("Command sign_in_cancel not found");
    await advance(0);
    expect(onSessionChange).toHaveBeenCalledTimes(1);
    await advance(10_000);
    expect(fake.count("sign_in_poll")).toBe(0);

    // Choosing again mounts a fresh card, which starts a new sign-in.
    fireEvent.click(screen.getByRole("button", { name: "Sign in on shop.test" }));
    await advance(0);
    expect(fake.calls.filter((c) => c.cmd === "sign_in_start").map((c) => c.args.via)).toEqual(["join", "signin"]);
  });

  it("is not done while a signed-in session still carries a pending sign-in", () => {
    const session: SessionView = { signed_in: true, email: "mara@example.test", pending: started };
    installFakeChannel({ sign_in_poll: () => new Promise(() => {}) });
    render(<WelcomeScreen session={session} onSessionChange={vi.fn()} onDone={vi.fn()} />);
    expect(screen.getByRole("heading", { name: "Welcome. First, your account." })).toBeTruthy();
    expect(screen.getByRole("region", { name: "Sign in to your account." })).toBeTruthy();
  });

  it("shows done once signed in, whatever the step, and leaves for the library or the store", () => {
    installFakeChannel({ sign_in_start: () => new Promise(() => {}) });
    const onDone = vi.fn();
    const { rerender } = render(<WelcomeScreen session={{ signed_in: false }} onSessionChange={vi.fn()} onDone={onDone} />);
    fireEvent.click(screen.getByRole("button", { name: "Sign in on shop.test" }));
    rerender(
      <WelcomeScreen
        session={{ signed_in: true, email: "mara@example.test", name: "Mara Ellison" }}
        onSessionChange={vi.fn()}
        onDone={onDone}
      />,
    );
    expect(screen.getByRole("heading", { name: "You are all set." })).toBeTruthy();
    expect(screen.getByRole("heading", { name: "This PC is signed in" })).toBeTruthy();
    expect(screen.getByText(/Signed in as Mara Ellison\./)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Back" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Open your library" }));
    fireEvent.click(screen.getByRole("button", { name: "Browse the store" }));
    expect(onDone.mock.calls).toEqual([["library"], ["store"]]);
  });

  it("skips to the store without any command", () => {
    const fake = installFakeChannel();
    const onDone = vi.fn();
    render(<WelcomeScreen session={{ signed_in: false }} onSessionChange={vi.fn()} onDone={onDone} />);
    expect(screen.getByText(/Just looking\?/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Skip this and browse the store" }));
    expect(onDone).toHaveBeenCalledWith("store");
    expect(fake.calls).toEqual([]);
  });
});
