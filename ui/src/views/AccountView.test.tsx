import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SessionView } from "../api/types.ts";
import { setShopOrigin } from "../lib/format.ts";
import { installFakeChannel } from "../test/fakeChannel.ts";
import { AccountView } from "./AccountView.tsx";

beforeEach(() => setShopOrigin("https://shop.test"));
afterEach(() => {
  cleanup();
  setShopOrigin("https://velmora.shop");
  delete window.__VELMORA__;
});

const settle = () => act(async () => {});

describe("account view", () => {
  it("hands the focus from Sign out to the sign-in card, and from the card's code to Sign out", async () => {
    installFakeChannel({ sign_out: () => null });
    const signedIn: SessionView = { signed_in: true, email: "mara@example.test", since: 0 };
    const pending: SessionView = {
      signed_in: false,
      pending: { user_code: "WXYZ-1234", verify_url: "https://shop.test/device", expires_at: 0 },
    };
    const { rerender } = render(<AccountView session={signedIn} onSessionChange={vi.fn()} />);
    const signOut = screen.getByRole("button", { name: "Sign out" });
    signOut.focus();
    fireEvent.click(signOut);
    await settle();
    rerender(<AccountView session={{ signed_in: false }} onSessionChange={vi.fn()} />);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Sign in on shop.test" }));

    rerender(<AccountView session={pending} onSessionChange={vi.fn()} />);
    expect(document.activeElement).toBe(screen.getByText("WXYZ-1234"));
    rerender(<AccountView session={signedIn} onSessionChange={vi.fn()} />);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Sign out" }));
  });

  it("shows who is signed in, with the e-mail as the name when there is none, and signs out", async () => {
    const fake = installFakeChannel({ sign_out: () => null, open_in_browser: () => null });
    const onSessionChange = vi.fn();
    render(
      <AccountView
        session={{ signed_in: true, email: "mara@example.test", since: Date.UTC(2026, 2, 5, 12) / 1000 }}
        onSessionChange={onSessionChange}
      />,
    );
    expect(screen.getByText("Your shop.test account on this PC.")).toBeTruthy();
    expect(document.querySelector(".id-name")?.textContent).toBe("mara@example.test");
    expect(document.querySelector(".avatar-initial")?.textContent).toBe("M");
    expect(screen.getByText(/^Since .*2026\. /).textContent).toMatch(/March 5, 2026|5 March 2026/);

    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    await settle();
    expect(fake.count("sign_out")).toBe(1);
    expect(onSessionChange).toHaveBeenCalledTimes(1);

    for (const label of ["Your account", "Orders and receipts", "Gifts", "Account settings", "Support"]) {
      fireEvent.click(screen.getByRole("button", { name: label }));
    }
    expect(fake.calls.filter((c) => c.cmd === "open_in_browser").map((c) => c.args.path)).toEqual([
      "/account",
      "/account/orders",
      "/account/gifts",
      "/account/settings",
      "/account/support",
    ]);
  });

  it("leaves everything as it was when signing out fails", async () => {
    installFakeChannel({ sign_out: () => Promise.reject({ kind: "io", message: "disk" }) });
    const onSessionChange = vi.fn();
    render(<AccountView session={{ signed_in: true, email: "a@b.c", name: "Ada" }} onSessionChange={onSessionChange} />);
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    await settle();
    expect(onSessionChange).not.toHaveBeenCalled();
    expect(document.querySelector(".note")).toBeNull();
    expect(screen.getByText("Ada")).toBeTruthy();
  });

  it.each<[string, string | null, boolean]>([
    ["the shop's picture", "https://shop.test/images/avatar.png", true],
    ["the avatar service", "https://www.gravatar.com/avatar/abc", true],
    ["a picture elsewhere", "https://tracker.test/p.png", false],
  ])("shows %s as the avatar only when the policy allows it", (_name, avatar, shown) => {
    installFakeChannel();
    render(<AccountView session={{ signed_in: true, email: "a@b.c", name: "Ada", avatar, since: 0 }} onSessionChange={vi.fn()} />);
    const img = document.querySelector("img.avatar");
    expect(img?.getAttribute("src") ?? null).toBe(shown ? avatar : null);
    expect(screen.getByText(/^Since \. /)).toBeTruthy();
  });

  it.each<[string, SessionView | null]>([
    ["no session yet", null],
    ["signed out", { signed_in: false }],
    ["signed in without an e-mail", { signed_in: true }],
  ])("offers the sign-in card when %s", (_name, session) => {
    installFakeChannel();
    render(<AccountView session={session} onSessionChange={vi.fn()} />);
    expect(screen.getByRole("heading", { name: "Sign in with your browser" })).toBeTruthy();
    expect(screen.getByRole("region", { name: "About signing in" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Sign out" })).toBeNull();
  });
});
