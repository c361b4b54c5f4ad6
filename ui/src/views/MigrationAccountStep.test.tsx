import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { SessionView } from "../api/types.ts";
import { advance, useShopTestClock } from "../test/clock.ts";
import { deferred, type Handler, installFakeChannel } from "../test/fakeChannel.ts";
import { codeDigits, MigrationAccountStep } from "./MigrationAccountStep.tsx";

useShopTestClock(Date.UTC(2026, 11, 14));

const signedOut: SessionView = { signed_in: false };
const pendingSignIn = { user_code: "MOVE-0420", verify_url: "https://shop.test/device?code=MOVE-0420", expires_at: 2e9 };

function mount(handlers: Record<string, Handler>, emailHint: string | null = null, session: SessionView = signedOut) {
  const fake = installFakeChannel(handlers);
  const onSessionChange = vi.fn();
  render(<MigrationAccountStep session={session} emailHint={emailHint} onSessionChange={onSessionChange} />);
  return { fake, onSessionChange };
}

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const type = (label: string, value: string) => fireEvent.change(field(label), { target: { value } });
const press = (name: string) => fireEvent.click(screen.getByRole("button", { name }));
const heading = () => screen.getByRole("heading", { level: 2 }).textContent;
const accountCalls = (fake: ReturnType<typeof installFakeChannel>) =>
  fake.calls.filter((c) => c.cmd === "migration_account").map((c) => c.args);

// Submits the e-mail step with the hint as given and lands on the code step.
async function toVerify(handlers: Record<string, Handler> = {}, hint = "  mara@example.test ") {
  const answers: Record<string, unknown>[] = [];
  const mounted = mount(
    {
      migration_account: (args) => {
        answers.push(args);
        return args.code === null ? { next: "verify" } : { next: "signin" };
      },
      ...handlers,
    },
    hint,
  );
  fireEvent.submit(field("Email address").form!);
  await advance(0);
  return mounted;
}

describe("the account step", () => {
  it("asks for a code for the trimmed address, then checks it; the form submits with Enter as with the button", async () => {
    const { fake } = await toVerify();
    expect(accountCalls(fake)).toEqual([{ email: "mara@example.test", code: null }]);
    expect(heading()).toBe("Check your email");
    expect(document.querySelector(".migration-account-panel p")!.textContent).toBe(
      "Enter the six-digit code sent to mara@example.test. It expires in 20 minutes.",
    );
    const code = field("Verification code");
    expect([code.inputMode, code.autocomplete, code.pattern, code.maxLength, code.required, code.placeholder]).toEqual([
      "numeric",
      "one-time-code",
      "[0-9]{6}",
      6,
      true,
      "123456",
    ]);

    type("Verification code", "482913");
    press("Verify email");
    await advance(0);
    expect(accountCalls(fake)[1]).toEqual({ email: "mara@example.test", code: "482913" });
    expect(heading()).toBe("Sign in to your shop account");
  });

  it.each([
    ["12a3-4 5", "12345"],
    ["٣123456789", "123456"],
    ["abc", ""],
    [" 654321 ", "654321"],
  ])("keeps only digits of %j in the code field", async (typed, kept) => {
    expect(codeDigits(typed)).toBe(kept);
    await toVerify();
    type("Verification code", typed);
    expect(field("Verification code").value).toBe(kept);
  });

  it("counts down before another code may be sent, then sends one and counts again", async () => {
    const { fake } = await toVerify();
    const resend = () => screen.getByRole("button", { name: /^Send (again in \d+s|a new code)$/ });
    expect(resend().textContent).toBe("Send again in 60s");
    expect(resend().hasAttribute("disabled")).toBe(true);
    await advance(1000);
    expect(resend().textContent).toBe("Send again in 59s");
    await advance(58_999);
    expect(resend().textContent).toBe("Send again in 1s");
    expect(resend().hasAttribute("disabled")).toBe(true);
    await advance(1);
    expect(resend().textContent).toBe("Send a new code");
    expect(resend().hasAttribute("disabled")).toBe(false);

    type("Verification code", "11");
    fireEvent.click(resend());
    await advance(0);
    expect(accountCalls(fake)[1]).toEqual({ email: "mara@example.test", code: null });
    expect(field("Verification code").value).toBe("");
    expect(resend().textContent).toBe("Send again in 60s");
  });

  it("keeps the step, the address, the typed code and the countdown when the shop refuses, and waits while busy", async () => {
    const check = deferred();
    const { fake } = await toVerify({
      migration_account: (args) => (args.code === null ? { next: "verify" } : check.promise),
    });
    await advance(5000);
    type("Verification code", "000000");
    press("Verify email");
    const busy = screen.getByRole("button", { name: "Please wait…" });
    expect(busy.hasAttribute("disabled")).toBe(true);
    expect(field("Verification code").disabled).toBe(true);
    expect(screen.getByRole("button", { name: "Change email" }).hasAttribute("disabled")).toBe(true);
    // A second submission (Enter) while the first is out is dropped.
    fireEvent.submit(field("Verification code").form!);
    expect(fake.count("migration_account")).toBe(2);

    check.reject({ kind: "shop", message: "That code is not right. Check the email and try again." });
    await advance(0);
    expect(screen.getByText("That code is not right. Check the email and try again.")).toBeTruthy();
    expect(heading()).toBe("Check your email");
    expect(field("Verification code").value).toBe("000000");
    expect(screen.getByRole("button", { name: "Send again in 55s" })).toBeTruthy();

    press("Change email");
    expect(heading()).toBe("First, enter your email");
    expect(field("Email address").value).toBe("mara@example.test");
    expect(document.querySelector(".note")).toBeNull();
  });

  it.each([
    ["join", "Let’s create your shop account", "Create my shop account", "join"],
    ["setup", "Let’s finish setting up your shop account", "Finish account setup", "join"],
    ["signin", "Sign in to your shop account", "Sign in to continue", "signin"],
  ])("hands a verdict of %s to the sign-in card", async (next, title, button, via) => {
    const { fake } = await toVerify({
      migration_account: (args) => (args.code === null ? { next: "verify" } : { next }),
      sign_in_start: () => pendingSignIn,
      sign_in_poll: () => ({ status: "pending", retry_in: 5 }),
    });
    type("Verification code", "123456");
    press("Verify email");
    await advance(0);
    expect(heading()).toBe(title);
    expect(screen.getByText("mara@example.test").tagName).toBe("STRONG");
    press(button);
    await advance(0);
    expect(fake.calls.find((c) => c.cmd === "sign_in_start")?.args).toEqual({
      intent: "migration",
      via,
      email: "mara@example.test",
    });
    expect(screen.getByText("MOVE-0420")).toBeTruthy();
  });

  it("goes back to the address with Use a different email, cancelling a sign-in the card may have started", async () => {
    const { fake } = mount({ migration_account: () => ({ next: "setup" }), sign_in_cancel: () => null }, "a@b.test");
    fireEvent.submit(field("Email address").form!);
    await advance(0);
    expect(heading()).toBe("Let’s finish setting up your shop account");
    press("Use a different email");
    expect(fake.count("sign_in_cancel")).toBe(1);
    expect(heading()).toBe("First, enter your email");
  });

  it("shows a sign-in the session already carries as the card's, without a way back", async () => {
    mount({ sign_in_poll: () => ({ status: "pending", retry_in: 5 }) }, null, { signed_in: false, pending: pendingSignIn });
    expect(heading()).toBe("Continue in your browser");
    expect(screen.getByText("MOVE-0420")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Use a different email" })).toBeNull();
  });

  it("starts empty without a hint, and refuses an answer without a known next step", async () => {
    mount({ migration_account: () => ({ next: "later" }) });
    expect(field("Email address").value).toBe("");
    expect([field("Email address").type, field("Email address").maxLength, field("Email address").autocomplete]).toEqual([
      "email",
      254,
      "email",
    ]);
    type("Email address", "mara@example.test");
    press("Continue");
    await advance(0);
    expect(heading()).toBe("First, enter your email");
    expect(screen.getByText(/unknown next step "later"/)).toBeTruthy();
  });
  it("hands the focus to the next step's field even when the screen lent it to another button while the shop was asked", async () => {
    const answer = deferred();
    installFakeChannel({ migration_account: () => answer.promise });
    render(
      <main>
        <MigrationAccountStep session={signedOut} emailHint="mara@example.test" onSessionChange={vi.fn()} />
        <button type="button">Do this later</button>
      </main>,
    );
    field("Email address").focus();
    fireEvent.submit(field("Email address").form!);
    expect(field("Email address").disabled).toBe(true);
    screen.getByRole("button", { name: "Do this later" }).focus();
    answer.resolve({ next: "verify" });
    await advance(0);
    expect(document.activeElement).toBe(field("Verification code"));
  });

  it("leaves the focus where the user took it outside the screen", async () => {
    const answer = deferred();
    installFakeChannel({ migration_account: () => answer.promise });
    render(
      <>
        <main>
          <MigrationAccountStep session={signedOut} emailHint="mara@example.test" onSessionChange={vi.fn()} />
        </main>
        <button type="button">Minimize</button>
      </>,
    );
    fireEvent.submit(field("Email address").form!);
    screen.getByRole("button", { name: "Minimize" }).focus();
    answer.resolve({ next: "verify" });
    await advance(0);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Minimize" }));
  });
});
