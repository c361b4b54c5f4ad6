// What a first start shows instead of the rail and the views: an invitation to sign in to the
// shop through the browser, then the way into the library or the store. Skipping goes straight to
// the store.
import { useRef, useState } from "react";
import { api } from "../api/index.ts";
import type { SessionView } from "../api/types.ts";
import type { ViewId } from "../chrome/Masthead.tsx";
import { firstUsable, useFocusHandOff } from "../chrome/focus.tsx";
import { ArrowIcon } from "../chrome/icons.tsx";
import { photos } from "../design/art.ts";
import { shopHost } from "../lib/format.ts";
import { SignInCard } from "./SignInCard.tsx";

type Step = "choose" | "signin";
type Via = "signin" | "join";

// Where the focus goes on this screen when the control that had it has gone: the sign-in code or
// the line before it (the card's own), else the screen's primary button ("Open your library" once
// signed in, the story's sign-in after "Back"). While the card opens the browser, it waits.
export function pickWelcomeFocus(screen: HTMLElement): HTMLElement | null {
  const card = firstUsable(screen, ".code, .signin-opening");
  if (card) return card;
  return firstUsable(screen, ".btn-primary");
}

export function WelcomeScreen({
  session,
  onSessionChange,
  onDone,
}: {
  session: SessionView | null;
  onSessionChange: () => void;
  onDone: (view: ViewId) => void;
}) {
  const [step, setStep] = useState<Step>("choose");
  const [via, setVia] = useState<Via>("signin");
  const screenRef = useRef<HTMLElement | null>(null);
  useFocusHandOff(screenRef, pickWelcomeFocus);

  const signedIn = session?.signed_in === true;
  const done = signedIn && !session?.pending;
  const displayName = session?.name || session?.email || "";
  const host = shopHost();

  const choose = (way: Via) => {
    setVia(way);
    setStep("signin");
  };

  // Back to the story. The card may have started a sign-in the session view here does not show
  // yet, so leaving the card always asks the backend to forget a pending one before the session
  // is read again.
  const back = () => {
    const wasSigningIn = step === "signin";
    setStep("choose");
    if (wasSigningIn || session?.pending) {
      api.signInCancel().then(onSessionChange, onSessionChange);
    } else {
      onSessionChange();
    }
  };

  return (
    <main className="welcome" aria-labelledby="welcome-title" ref={screenRef}>
      <div className="welcome-inner">
        <header className="welcome-head">
          <p className="eyebrow">First start</p>
          <h1 id="welcome-title">
            {done ? (
              <>
                You are <em>all set.</em>
              </>
            ) : (
              <>
                Welcome. First, <em>your account.</em>
              </>
            )}
          </h1>
          <p className="lede">
            {done
              ? `Signed in as ${displayName}. Everything you own on ${host} is in your library, ready to install.`
              : `The Manager installs what you own on ${host}. Signing in takes a minute in your browser.`}
          </p>
        </header>

        {step === "choose" && !done ? (
          <section className="story" aria-labelledby="welcome-signin">
            <img
              className="story-photo"
              src={photos.heroAurora}
              alt=""
              draggable={false}
              style={{ objectPosition: "50% 36%" }}
            />
            <div className="story-copy">
              <p className="story-kicker">I bought on {host}</p>
              <h2 id="welcome-signin" className="story-title">
                Sign in to <em>your account.</em>
              </h2>
              <p className="story-text">
                Through your browser, the same way you sign in to the shop; the Manager never sees your password.
                No account yet? Make one there in a minute, and this PC is signed in as you come back.
              </p>
              <div className="btn-row">
                <button type="button" className="btn btn-primary" onClick={() => choose("signin")}>
                  Sign in on {host} <ArrowIcon />
                </button>
                <button type="button" className="btn btn-ghost" onClick={() => choose("join")}>
                  Make an account
                </button>
              </div>
            </div>
          </section>
        ) : (
          <div className="welcome-step" key={step}>
            {done ? (
              <section className="card welcome-done">
                <h2 className="heading-small">This PC is signed in</h2>
                <p>
                  The shop gave it a key of its own, which your account page on the shop can revoke at any time.
                  Your library is next.
                </p>
              </section>
            ) : (
              <SignInCard session={session} onSessionChange={onSessionChange} autoStart={via} takeFocus />
            )}
          </div>
        )}

        <footer className="welcome-foot">
          {done ? (
            <div className="btn-row">
              <button type="button" className="btn btn-primary" onClick={() => onDone("library")}>
                Open your library <ArrowIcon />
              </button>
              <button type="button" className="btn btn-ghost" onClick={() => onDone("store")}>
                Browse the store
              </button>
            </div>
          ) : step === "choose" ? (
            <p className="quiet">
              Just looking?{" "}
              <button type="button" className="link" onClick={() => onDone("store")}>
                Skip this and browse the store
              </button>
            </p>
          ) : (
            <button type="button" className="btn btn-quiet" onClick={back}>
              Back
            </button>
          )}
        </footer>
      </div>
    </main>
  );
}
