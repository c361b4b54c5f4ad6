// The first step of a move from the old manager for someone who is not signed in: the shop e-mails
// a six-digit code to confirm the address, then says whether that address has a shop account, and
// the sign-in card (its migration variant) opens the shop's page to create, finish or sign in to it.
import { type FormEvent, useEffect, useRef, useState } from "react";
import { api } from "../api/index.ts";
import type { SessionView } from "../api/types.ts";
import { LiveRegion, firstUsable, useFocusHandOff } from "../chrome/focus.tsx";
import { ErrorNote } from "../chrome/Note.tsx";
import { type MigrationAccount, SignInCard } from "./SignInCard.tsx";

// Seconds before another code may be asked for.
export const RESEND_SECONDS = 60;

type Verdict = MigrationAccount;
type Step = "email" | "verify" | Verdict;
const STEPS = new Set<string>(["email", "verify", "join", "setup", "signin"]);

const ignore = () => {};

// What the code field keeps of what was typed or pasted: digits only, at most six.
export function codeDigits(typed: string): string {
  return typed.replace(/[^0-9]/g, "").slice(0, 6);
}

// Where the focus goes when the control that had it has gone: the sign-in code or the line before
// it, else the field of the step now shown, else its primary button.
export function pickAccountFocus(box: HTMLElement): HTMLElement | null {
  return (
    firstUsable(box, ".code, .signin-opening") ??
    firstUsable(box, ".migration-field input") ??
    firstUsable(box, ".btn-primary")
  );
}

export function MigrationAccountStep({
  session,
  emailHint,
  onSessionChange,
}: {
  session: SessionView | null;
  emailHint: string | null;
  onSessionChange: () => void;
}) {
  const [email, setEmail] = useState(emailHint ?? "");
  const [code, setCode] = useState("");
  const [step, setStep] = useState<Step>("email");
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<unknown>(null);
  const [countdown, setCountdown] = useState(0);
  const busyRef = useRef(false);
  const boxRef = useRef<HTMLDivElement | null>(null);
  useFocusHandOff(boxRef, pickAccountFocus);

  // A new step hands the focus to its field (else its first control), unless the user has taken
  // the focus out of the screen meanwhile. While the shop is asked, the disabled field has given
  // the focus up, and the screen may have lent it to another of its buttons.
  const shownStep = useRef(step);
  useEffect(() => {
    if (shownStep.current === step) return;
    shownStep.current = step;
    const box = boxRef.current;
    if (!box) return;
    const screen = box.closest("main") ?? box;
    const active = document.activeElement;
    if (active && active !== document.body && !screen.contains(active)) return;
    pickAccountFocus(box)?.focus();
  }, [step]);

  // Down by one each second while above 0; a new code sets it to 60 again.
  const counting = countdown > 0;
  useEffect(() => {
    if (!counting) return;
    const timer = setInterval(() => setCountdown((n) => Math.max(0, n - 1)), 1000);
    return () => clearInterval(timer);
  }, [counting]);

  const address = email.trim();

  const submit = (verify: boolean) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setProblem(null);
    api
      .migrationAccount(address, verify ? code : null)
      .then(
        (answer) => {
          const next = String(answer?.next ?? "");
          if (!STEPS.has(next)) {
            setProblem(`the shop answered an unknown next step "${next}"`);
            return;
          }
          setStep(next as Step);
          setCode("");
          if (!verify) setCountdown(RESEND_SECONDS);
        },
        (e: unknown) => setProblem(e ?? "the shop did not answer"),
      )
      .finally(() => {
        busyRef.current = false;
        setBusy(false);
      });
  };

  const toEmail = () => {
    setStep("email");
    setCode("");
    setProblem(null);
  };

  const pending = Boolean(session?.pending);
  if (pending || step === "join" || step === "setup" || step === "signin") {
    const account: MigrationAccount = step === "setup" ? "setup" : step === "signin" ? "signin" : "join";
    return (
      <div className="migration-account" ref={boxRef}>
        <SignInCard
          session={session}
          onSessionChange={onSessionChange}
          intent="migration"
          inset
          headingLevel={2}
          emailHint={address}
          migrationAccount={account}
        />
        {!pending && (
          <div className="btn-row">
            <button
              type="button"
              className="btn btn-quiet"
              onClick={() => {
                api.signInCancel().catch(ignore);
                toEmail();
              }}
            >
              Use a different email
            </button>
          </div>
        )}
      </div>
    );
  }

  const verifying = step === "verify";
  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    submit(verifying);
  };

  return (
    <div className="migration-account" ref={boxRef}>
      <div className="inset migration-account-panel">
        <h2 className="heading-small">{verifying ? "Check your email" : "First, enter your email"}</h2>
        {verifying ? (
          <p>
            Enter the six-digit code sent to <strong className="sel">{address}</strong>. It expires in 20 minutes.
          </p>
        ) : (
          <p>
            Your old Manager account and your shop account are separate. First we confirm your email address with a
            code, then check whether you need to create a shop account or sign in to the one you have.
          </p>
        )}
        <form className="migration-form" onSubmit={onSubmit}>
          {verifying ? (
            <label className="migration-field" key="code">
              <span>Verification code</span>
              <input
                type="text"
                inputMode="numeric"
                autoComplete="one-time-code"
                pattern="[0-9]{6}"
                maxLength={6}
                required
                placeholder="123456"
                value={code}
                disabled={busy}
                onChange={(e) => setCode(codeDigits(e.target.value))}
              />
            </label>
          ) : (
            <label className="migration-field" key="email">
              <span>Email address</span>
              <input
                type="email"
                autoComplete="email"
                maxLength={254}
                required
                placeholder="pilot@example.com"
                value={email}
                disabled={busy}
                onChange={(e) => setEmail(e.target.value)}
              />
            </label>
          )}
          <div className="btn-row">
            <button type="submit" className="btn btn-primary" disabled={busy}>
              {busy ? "Please wait…" : verifying ? "Verify email" : "Continue"}
            </button>
            {verifying && (
              <>
                <button
                  type="button"
                  className="btn btn-ghost"
                  disabled={busy || countdown > 0}
                  onClick={() => submit(false)}
                >
                  {countdown > 0 ? `Send again in ${countdown}s` : "Send a new code"}
                </button>
                <button type="button" className="btn btn-quiet" disabled={busy} onClick={toEmail}>
                  Change email
                </button>
              </>
            )}
          </div>
        </form>
        <LiveRegion>{problem !== null && problem !== undefined && <ErrorNote error={problem} />}</LiveRegion>
        <p className="quiet">Your purchases and apps stay as they are until you sign in and confirm the move.</p>
      </div>
    </div>
  );
}
