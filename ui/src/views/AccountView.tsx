// The Account view: who is signed in on this PC, with Sign out and the shop's own account pages;
// signed out, the sign-in card beside a short story.
import { useRef } from "react";
import { api } from "../api/index.ts";
import type { SessionView } from "../api/types.ts";
import { Avatar } from "../chrome/Avatar.tsx";
import { firstUsable, useFocusHandOff } from "../chrome/focus.tsx";
import { photos } from "../design/art.ts";
import { longDate, shopHost } from "../lib/format.ts";
import { isAvatarPicture } from "../lib/pictures.ts";
import { SignInCard } from "./SignInCard.tsx";

const ignore = () => {};

export const SHOP_ACCOUNT_LINKS: readonly { label: string; path: string }[] = [
  { label: "Your account", path: "/account" },
  { label: "Orders and receipts", path: "/account/orders" },
  { label: "Gifts", path: "/account/gifts" },
  { label: "Account settings", path: "/account/settings" },
  { label: "Support", path: "/account/support" },
];

export function AccountView({
  session,
  onSessionChange,
}: {
  session: SessionView | null;
  onSessionChange: () => void;
}) {
  const signedIn = session?.signed_in === true && typeof session.email === "string" && session.email !== "";
  // Signing in or out swaps the one form for the other: the focus goes to the first control of the
  // form now shown ("Sign out", or the card's sign-in button).
  const viewRef = useRef<HTMLElement | null>(null);
  useFocusHandOff(viewRef, (view) => firstUsable(view, ".code, button"));
  return (
    <section className="account" ref={viewRef}>
      <div className="page-head">
        <div>
          <h1 className="page-title">Account</h1>
          <p className="page-lead">Your {shopHost()} account on this PC.</p>
        </div>
      </div>
      {signedIn && session ? (
        <div className="settings">
          <div className="settings-main">
            <IdentityCard session={session} onSessionChange={onSessionChange} />
          </div>
          <aside className="settings-side">
            <ShopAccountLinks />
          </aside>
        </div>
      ) : (
        <div className="split">
          <div className="split-main">
            <SignInCard session={session} onSessionChange={onSessionChange} />
          </div>
          <section className="story" aria-label="About signing in">
            <img
              className="story-photo"
              src={photos.heroAurora}
              alt=""
              draggable={false}
              style={{ objectPosition: "50% 36%" }}
            />
            <div className="story-copy">
              <p className="story-kicker">One account</p>
              <h2 className="story-title">
                The shop, <em>on this PC.</em>
              </h2>
              <p className="story-text">
                Sign in through your browser, the same way you sign in to the shop. The Manager never sees your
                password.
              </p>
            </div>
          </section>
        </div>
      )}
    </section>
  );
}

function IdentityCard({ session, onSessionChange }: { session: SessionView; onSessionChange: () => void }) {
  const email = session.email ?? "";
  const shown = session.name || email;
  const signOut = () => {
    api.signOut().then(onSessionChange, ignore);
  };
  return (
    <section className="card">
      <div className="id">
        <Avatar
          src={isAvatarPicture(session.avatar) ? session.avatar : null}
          initial={shown.charAt(0).toUpperCase()}
          size={46}
        />
        <div className="id-text">
          <p className="id-name sel">{shown}</p>
          <p className="id-email sel">{email}</p>
        </div>
      </div>
      <div className="srow">
        <div className="srow-text">
          <h2 className="heading-small">Signed in on this PC</h2>
          <p className="srow-meta">
            Since {longDate(session.since)}. The shop gave this PC a key of its own; signing out removes it from this
            PC, and your account page on the shop can revoke it.
          </p>
        </div>
        <div className="srow-action">
          <button type="button" className="btn btn-ghost btn-sm" onClick={signOut}>
            Sign out
          </button>
        </div>
      </div>
    </section>
  );
}

function ShopAccountLinks() {
  return (
    <section className="card">
      <p className="readout">On {shopHost()}</p>
      <p className="side-text">
        Orders, receipts, gifts and how you sign in live on the shop. Each of these opens in your browser.
      </p>
      <div className="side-links">
        {SHOP_ACCOUNT_LINKS.map(({ label, path }) => (
          <button
            key={path}
            type="button"
            className="link"
            onClick={() => api.openInBrowser(path).catch(ignore)}
          >
            {label}
          </button>
        ))}
      </div>
    </section>
  );
}
