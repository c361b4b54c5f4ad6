// The Library page: the products the signed-in user owns, one row per product in the order the
// shop answered, each showing whether and where it is installed on this PC. Signed out, a sign-in
// story takes its place.
import { api } from "../api/index.ts";
import type {
  AppInfo,
  AppsState,
  InstallProgress,
  InstalledProduct,
  Library,
  SessionView,
} from "../api/types.ts";
import { ArrowIcon } from "../chrome/icons.tsx";
import { ErrorNote } from "../chrome/Note.tsx";
import { photos } from "../design/art.ts";
import { SkeletonRow, SkeletonSwap, useSkeletonSwap } from "../library/blocks.tsx";
import { LibraryRow } from "../library/LibraryRow.tsx";
import { shopHost } from "../lib/format.ts";

const ignore = () => {};

export interface LibraryViewProps {
  info?: AppInfo | null;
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
}

export function LibraryView(props: LibraryViewProps) {
  if (props.session?.signed_in !== true) return <SignedOut onAccount={props.onAccount} />;
  return <SignedIn {...props} />;
}

function SignedIn({
  library,
  error,
  loading,
  installed,
  installs,
  apps,
  onRetry,
  onSettings,
  onInstalledChange,
  onOpenListing,
}: LibraryViewProps) {
  const phase = useSkeletonSwap(library !== null);
  const failed = error !== null && error !== undefined;
  const count = library?.items.length ?? 0;
  return (
    <section className="library">
      <div className="page-head">
        <div>
          <h1 className="page-title">Library</h1>
          <p className="page-lead">Your products, ready to install, update, and open.</p>
        </div>
        {library && (
          <div className={`page-side${phase === "wait" ? "" : " is-shown"}`}>
            <span className="page-count num">
              {count} {count === 1 ? "product" : "products"}
            </span>
            <button
              type="button"
              className="btn btn-ghost btn-sm"
              disabled={loading}
              title="Ask the shop again for what you own"
              onClick={onRetry}
            >
              {loading ? "Refreshing" : "Refresh"}
            </button>
          </div>
        )}
      </div>

      {failed && (
        <ErrorNote error={error}>
          <div className="btn-row">
            <button
              type="button"
              className="btn btn-ghost btn-sm"
              onClick={() => api.openInBrowser("/account/library").catch(ignore)}
            >
              Open your library on {shopHost()}
            </button>
            <button type="button" className="btn btn-ghost btn-sm" onClick={onRetry}>
              Try again
            </button>
          </div>
        </ErrorNote>
      )}

      {(library !== null || !failed) && (
        <SkeletonSwap
          phase={phase}
          className="rows"
          label="Loading your library"
          skeleton={
            <>
              <SkeletonRow />
              <SkeletonRow />
            </>
          }
        >
          {library && library.items.length === 0 && (
            <div className="empty">
              <h2>Nothing here yet</h2>
              <p>Products you buy on {shopHost()} appear here.</p>
            </div>
          )}
          {library?.items.map((item) => {
            const slug = item.product.slug;
            return (
              <LibraryRow
                key={item.entitlement_id}
                item={item}
                installed={installed?.find((r) => r.slug === slug) ?? null}
                installedKnown={installed !== null}
                progress={installs[slug] ?? null}
                keeper={apps?.apps.find((a) => a.slug === slug) ?? null}
                auto={apps ? apps.enabled : true}
                onInstalledChange={onInstalledChange}
                onOpenListing={() => onOpenListing(slug)}
                onSettings={onSettings}
              />
            );
          })}
        </SkeletonSwap>
      )}
    </section>
  );
}

function SignedOut({ onAccount }: { onAccount: () => void }) {
  return (
    <section className="library">
      <div className="page-head">
        <div>
          <h1 className="page-title">Library</h1>
          <p className="page-lead">Everything you own on {shopHost()}, installed and kept current here.</p>
        </div>
      </div>
      <section className="story story-wide" aria-labelledby="library-story-title">
        <img
          className="story-photo"
          src={photos.heroCockpit}
          alt=""
          draggable={false}
          style={{ objectPosition: "50% 42%" }}
        />
        <div className="story-copy">
          <p className="story-kicker">Your library</p>
          <h2 id="library-story-title" className="story-title">
            Sign in to see <em>what you own.</em>
          </h2>
          <p className="story-text">
            The Manager signs you in through your browser, the same way you sign in to the shop. Nothing you
            buy there is asked for twice.
          </p>
          <button type="button" className="btn btn-primary btn-cta" onClick={onAccount}>
            Sign in on {shopHost()} <ArrowIcon />
          </button>
        </div>
      </section>
    </section>
  );
}
