// Starts, watches and cancels a device-code sign-in. The backend opens the shop's sign-in page in
// the browser and answers a short code; the card shows it, polls until the shop approved or
// refused, and then asks its owner to read the session again.
import { type ReactNode, useEffect, useRef, useState } from "react";
import { api } from "../api/index.ts";
import type { PendingSignInView, SessionView } from "../api/types.ts";
import { LiveRegion, firstUsable, useFocusHandOff } from "../chrome/focus.tsx";
import { ArrowIcon } from "../chrome/icons.tsx";
import { ErrorNote } from "../chrome/Note.tsx";
import { shopHost } from "../lib/format.ts";

export const FIRST_POLL_MS = 1_500;

const ignore = () => {};

export type MigrationAccount = "join" | "setup" | "signin";

export interface SignInCardProps {
  session: SessionView | null;
  onSessionChange: () => void;
  intent?: "migration";
  inset?: boolean;
  autoStart?: "signin" | "join";
  emailHint?: string;
  migrationAccount?: MigrationAccount;
  // The control that started this card has gone (the welcome screen's sign-in): the card takes
  // the focus when it mounts, so that it does not fall to the page.
  takeFocus?: boolean;
  // The level of the card's heading where its owner's outline needs another than the usual (h3
  // inset, h2 on its own): an inset card straight below a page title (h1) is an h2.
  headingLevel?: 2 | 3;
}

// Where the focus goes in the card when the control that had it has gone: the code once it shows,
// the "Opening …" line before it, else the first button (the start button after a cancel or a
// failure). While that button is disabled (opening), it waits for the code.
export function pickCardFocus(card: HTMLElement): HTMLElement | null {
  return firstUsable(card, ".code, .signin-opening") ?? firstUsable(card, ".signin-does button");
}

// The seconds the shop asked to wait before the next poll, at least one.
export function pollDelayMs(retryIn: unknown): number {
  const s = typeof retryIn === "number" && Number.isFinite(retryIn) ? retryIn : 0;
  return Math.max(1, s) * 1000;
}

// The sentence for how a sign-in ended; none for "ok" and "none".
export function endMessage(status: string): string | null {
  switch (status) {
    case "ok":
    case "none":
      return null;
    case "denied":
      return "The sign-in was declined on the shop.";
    case "expired":
      return "That sign-in code expired before it was used. Start again when you are ready.";
    default:
      return `The shop answered: ${status}.`;
  }
}

export function SignInCard({
  session,
  onSessionChange,
  intent,
  inset = false,
  autoStart,
  emailHint,
  migrationAccount = "signin",
  takeFocus = false,
  headingLevel,
}: SignInCardProps) {
  const cardRef = useRef<HTMLElement | null>(null);
  useFocusHandOff(cardRef, pickCardFocus);
  useEffect(() => {
    const card = cardRef.current;
    if (!takeFocus || !card) return;
    if (document.activeElement && document.activeElement !== document.body) return;
    pickCardFocus(card)?.focus();
    // Once, when the card mounts.
  }, []);

  const [pending, setPending] = useState<PendingSignInView | null>(session?.pending ?? null);
  const [failure, setFailure] = useState<unknown>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [opening, setOpening] = useState(autoStart !== undefined && !session?.pending);
  const autoStarted = useRef(false);

  // The owner read the session again: a sign-in under way in the backend is the one to show.
  const firstSession = useRef(true);
  useEffect(() => {
    if (firstSession.current) {
      firstSession.current = false;
      return;
    }
    setPending(session?.pending ?? null);
  }, [session]);

  const start = (via?: string) => {
    setOpening(true);
    setFailure(null);
    setMessage(null);
    api
      .signInStart(intent ?? null, via ?? null, emailHint ?? null)
      .then(setPending, (e: unknown) => setFailure(e ?? "the sign-in did not start"))
      .finally(() => setOpening(false));
  };
  const startRef = useRef(start);
  startRef.current = start;

  useEffect(() => {
    if (autoStart === undefined || autoStarted.current || session?.pending) return;
    autoStarted.current = true;
    startRef.current(autoStart);
    // Only a change of autoStart may start again (and only once per card).
  }, [autoStart]);

  // Polls while a sign-in is under way: first after 1.5 s, then as the shop asks.
  useEffect(() => {
    if (!pending) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = () => {
      api.signInPoll().then(
        (answer) => {
          if (stopped) return;
          if (answer.status === "pending") {
            timer = setTimeout(poll, pollDelayMs(answer.retry_in));
            return;
          }
          setPending(null);
          if (answer.status === "ok") onSessionChange();
          const said = endMessage(String(answer.status));
          if (said) setMessage(said);
        },
        (e: unknown) => {
          if (stopped) return;
          setPending(null);
          setFailure(e ?? "the sign-in check failed");
        },
      );
    };
    timer = setTimeout(poll, FIRST_POLL_MS);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [pending, onSessionChange]);

  const cancel = () => {
    api.signInCancel().catch(ignore);
    setPending(null);
  };

  const host = shopHost();
  const migration = intent === "migration";
  const email = <strong className="sel">{emailHint ?? ""}</strong>;

  let heading: string;
  let intro: ReactNode[];
  if (!migration) {
    heading = "Sign in with your browser";
    intro = [
      `The Manager opens ${host} in your browser, you sign in there as you always do (Google, Apple, or your email with two-step), and approve this PC. The shop then gives this PC its own key, which you can revoke from your account at any time.`,
    ];
  } else if (pending) {
    heading = "Continue in your browser";
    intro = [];
  } else if (migrationAccount === "setup") {
    heading = "Let’s finish setting up your shop account";
    intro = [
      <>
        There’s already a shop account for {email}, but it still needs a sign-in method. Complete your account
        details in your browser.
      </>,
    ];
  } else if (migrationAccount === "join") {
    heading = "Let’s create your shop account";
    intro = [
      <>
        There isn’t a shop account for {email} yet. Create one in your browser to bring your purchases with you.
        No new purchase is needed.
      </>,
    ];
  } else {
    heading = "Sign in to your shop account";
    intro = [<>A shop account is already set up for {email}. Sign in with your usual password, Google or Apple.</>];
  }
  if (migration) intro.push("Follow the steps in your browser, then approve this PC. Return here to confirm the move.");

  let body: ReactNode;
  if (pending) {
    body = (
      <>
        <p className="code sel" tabIndex={-1}>
          {pending.user_code}
        </p>
        <p className="signin-hint">
          If the shop asks for a code, this is it. Otherwise just approve the PC on the page that opened.
        </p>
        <p className="pulse">Waiting for {host}</p>
        <div className="btn-row">
          <button
            type="button"
            className="btn btn-ghost"
            onClick={() => api.openInBrowser(pending.verify_url).catch(ignore)}
          >
            Open the page again
          </button>
          <button type="button" className="btn btn-quiet" onClick={cancel}>
            Cancel
          </button>
        </div>
      </>
    );
  } else if (autoStart !== undefined && opening) {
    body = (
      <p className="pulse signin-opening" tabIndex={-1}>
        Opening {host} in your browser
      </p>
    );
  } else if (!migration) {
    body = (
      <div className="btn-row">
        <button type="button" className="btn btn-primary" disabled={opening} onClick={() => start()}>
          Sign in on {host} <ArrowIcon />
        </button>
        <button type="button" className="btn btn-ghost" onClick={() => api.openInBrowser("/auth/join").catch(ignore)}>
          Make an account
        </button>
      </div>
    );
  } else {
    const label = opening
      ? "Opening your browser…"
      : migrationAccount === "setup"
        ? "Finish account setup"
        : migrationAccount === "join"
          ? "Create my shop account"
          : "Sign in to continue";
    body = (
      <div className="btn-row">
        <button
          type="button"
          className="btn btn-primary"
          disabled={opening}
          onClick={() => start(migrationAccount === "signin" ? "signin" : "join")}
        >
          {label} <ArrowIcon />
        </button>
      </div>
    );
  }

  // Two parts, what the card says and what the user does, so that a wide owner can set them side
  // by side; narrow owners stack them.
  // A card of its own follows the page's title (h1); set inside another card it sits below that
  // card's heading (h2).
  const level = headingLevel ?? (inset ? 3 : 2);
  const title = level === 3 ? <h3>{heading}</h3> : <h2 className="heading-small">{heading}</h2>;
  const content = (
    <>
      <div className="signin-says">
        {title}
        {intro.map((paragraph, i) => (
          <p key={i} className="signin-intro">
            {paragraph}
          </p>
        ))}
        {/* How the last sign-in ended, read out as it shows. */}
        <LiveRegion>
          {failure !== null && failure !== undefined && <ErrorNote error={failure} />}
          {message && <p className="signin-message">{message}</p>}
        </LiveRegion>
      </div>
      {/* The "Opening …" line, then the code and the wait, read out as they show. */}
      <div className="signin-does" aria-live="polite">
        {body}
      </div>
    </>
  );
  const keep = (el: HTMLElement | null) => {
    cardRef.current = el;
  };
  return inset ? (
    <div className="inset signin-card" ref={keep}>
      {content}
    </div>
  ) : (
    <section className="card signin-card" ref={keep}>
      {content}
    </section>
  );
}
