// The title bar the window draws itself: the logo, the shop search, the account button and the
// window's own minimise, maximise and close buttons. The bar, its brand and end blocks and the
// logo move the window; its buttons and the search field do not.
import { appWindow } from "../api/index.ts";
import type { SessionView } from "../api/types.ts";
import { logos } from "../design/art.ts";
import { isAvatarPicture } from "../lib/pictures.ts";
import { Avatar } from "./Avatar.tsx";
import { dragRegion } from "./dragRegion.ts";
import { CloseIcon, PersonIcon } from "./icons.tsx";
import { SearchBox } from "./SearchBox.tsx";

export type ViewId = "store" | "library" | "account" | "settings";

export function Masthead({
  session,
  bare,
  hidden = false,
  onNavigate,
  onPick,
}: {
  session: SessionView | null;
  bare: boolean;
  hidden?: boolean;
  onNavigate: (view: ViewId) => void;
  onPick: (slug: string) => void;
}) {
  const who = session?.signed_in && session.email ? session : null;
  const shown = who ? who.name || who.email || "" : "";
  return (
    <header
      className={`masthead${hidden ? " is-hidden" : ""}`}
      aria-hidden={hidden || undefined}
      inert={hidden || undefined}
      {...dragRegion}
    >
      <div className="brand" {...dragRegion}>
        <img
          className="brand-logo"
          src={logos.lockup}
          width={5917}
          height={823}
          alt="Velmora Manager"
          draggable={false}
          {...dragRegion}
        />
      </div>
      {!bare && <SearchBox onPick={onPick} />}
      <div className="masthead-end" {...dragRegion}>
        {!bare &&
          (who ? (
            <button
              type="button"
              className="who"
              title={who.email}
              onClick={() => onNavigate("account")}
            >
              <Avatar
                src={isAvatarPicture(who.avatar) ? who.avatar : null}
                initial={shown.charAt(0).toUpperCase()} size={28} />
              <span className="who-name">{shown}</span>
            </button>
          ) : (
            <button
              type="button"
              className="btn btn-ghost btn-sm sign-in-button"
              onClick={() => onNavigate("account")}
            >
              <PersonIcon />
              Sign in
            </button>
          ))}
        <WindowControls />
      </div>
    </header>
  );
}

const ignore = () => {};

export function WindowControls() {
  return (
    <div className="window-controls">
      <button
        type="button"
        className="window-button"
        aria-label="Minimize"
        title="Minimize"
        onClick={() => appWindow.minimize().catch(ignore)}
      >
        <svg aria-hidden="true" focusable="false" viewBox="0 0 10 10" fill="none"
          stroke="currentColor" strokeWidth="1">
          <path d="M0 5.5h10" />
        </svg>
      </button>
      <button
        type="button"
        className="window-button"
        aria-label="Maximize"
        title="Maximize"
        onClick={() => appWindow.toggleMaximize().catch(ignore)}
      >
        <svg aria-hidden="true" focusable="false" viewBox="0 0 10 10" fill="none"
          stroke="currentColor" strokeWidth="1">
          <rect x="0.5" y="0.5" width="9" height="9" />
        </svg>
      </button>
      <button
        type="button"
        className="window-button is-close"
        aria-label="Close"
        title="Close"
        onClick={() => appWindow.close().catch(ignore)}
      >
        <CloseIcon />
      </button>
    </div>
  );
}
