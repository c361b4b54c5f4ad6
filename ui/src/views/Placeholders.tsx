// Stand-ins for the screens that come with their own work: each takes the properties the root
// hands it and shows a plain page, so that navigation works end to end meanwhile.
import type { ReactNode } from "react";
import type {
  AppInfo,
  AppsState,
  InstallProgress,
  InstalledProduct,
  Library,
  SessionView,
  UpdateState,
} from "../api/types.ts";
import type { ViewId } from "../chrome/Masthead.tsx";
import { ErrorNote } from "../chrome/Note.tsx";

function Page({ eyebrow, title, children }: { eyebrow: string; title: string; children?: ReactNode }) {
  return (
    <section className="placeholder-page">
      <p className="eyebrow">{eyebrow}</p>
      <h1>{title}</h1>
      {children}
    </section>
  );
}

export function LibraryView(props: {
  info: AppInfo | null;
  session: SessionView | null;
  library: Library | null;
  error: unknown;
  loading: boolean;
  installed: InstalledProduct[] | null;
  installs: Record<string, InstallProgress>;
  apps: AppsState | null;
  onRetry: () => void;
  onAccount: () => void;
  onSettings: () => void;
  onInstalledChange: () => void;
  onOpenListing: (slug: string) => void;
}) {
  const signedIn = props.session?.signed_in === true;
  return (
    <Page eyebrow="Library" title="Your hangar">
      {props.error !== null && props.error !== undefined && (
        <ErrorNote error={props.error}>
          <div className="btn-row">
            <button type="button" className="btn btn-ghost btn-sm" onClick={props.onRetry}>
              Try again
            </button>
          </div>
        </ErrorNote>
      )}
      {!signedIn && (
        <p className="lede">
          Sign in to see the products you own.{" "}
          <button type="button" className="link" onClick={props.onAccount}>
            Go to your account
          </button>
        </p>
      )}
      {signedIn && props.loading && !props.library && <p className="pulse">Loading your library</p>}
      {props.library && (
        <ul className="library-list">
          {props.library.items.map((item) => (
            <li key={item.product.slug}>{item.product.title}</li>
          ))}
        </ul>
      )}
    </Page>
  );
}

export function AccountView({ session }: { session: SessionView | null; onSessionChange: () => void }) {
  return (
    <Page eyebrow="Account" title={session?.signed_in ? (session.name ?? session.email ?? "") : "Sign in"}>
      <p className="lede">
        {session?.signed_in ? `Signed in as ${session.email ?? ""}.` : "Signing in arrives here."}
      </p>
    </Page>
  );
}

export function SettingsView({ info }: {
  info: AppInfo | null;
  update: UpdateState | null;
  apps: AppsState | null;
  onApps: (apps: AppsState) => void;
}) {
  return (
    <Page eyebrow="Settings" title="Settings">
      {info && <p className="quiet sel">Version {info.version}</p>}
    </Page>
  );
}

export function WelcomeScreen({ onDone }: {
  session: SessionView | null;
  onSessionChange: () => void;
  onDone: (view: ViewId) => void;
}) {
  return (
    <div className="welcome">
      <section className="placeholder-page">
        <p className="eyebrow">First start</p>
        <h1>Welcome to Velmora Manager</h1>
        <p className="lede">Your add-ons, installed and kept current.</p>
        <div className="btn-row">
          <button type="button" className="btn btn-primary" onClick={() => onDone("store")}>
            Continue to the store
          </button>
        </div>
      </section>
    </div>
  );
}

// The move from the old manager decides for itself whether it shows anything; until it is built
// it never does.
export function MigrationScreen(_props: {
  session: SessionView | null;
  onSessionChange: () => void;
  onVisibility: (full: boolean) => void;
  onLibrary: () => void;
  noticeHost: HTMLElement | null;
}) {
  return null;
}

// Notifications of the app keeper and of a ready manager update.
export function ToastStack(_props: {
  apps: AppsState | null;
  installs: Record<string, InstallProgress>;
  update: UpdateState | null;
}) {
  return null;
}
