// The store page. This build shows the opening photograph, the shelf head and the states of the
// catalogue load (failure, loading, an empty shop); the shelf itself, the product sheet and the
// product page come with the store's own work.
import type { Catalog, SaleEvent } from "../api/types.ts";
import { api } from "../api/index.ts";
import { ArrowIcon } from "../chrome/icons.tsx";
import { ErrorNote } from "../chrome/Note.tsx";
import { photos } from "../design/art.ts";
import { shopHost } from "../lib/format.ts";

const ignore = () => {};

export interface StoreViewProps {
  catalog: Catalog | null;
  error: unknown;
  loading: boolean;
  owned: ReadonlySet<string>;
  event: SaleEvent | null;
  selected: string | null;
  onSelect: (slug: string | null) => void;
  listing: string | null;
  edit: string;
  onEdit: (edit: string) => void;
  onOpenListing: (slug: string) => void;
  onCloseListing: () => void;
  onRetry: () => void;
  onLibrary: () => void;
}

function scrollToShelf() {
  const reduce = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
  document
    .querySelector(".shelf-head")
    ?.scrollIntoView({ behavior: reduce ? "auto" : "smooth", block: "start" });
}

export function StoreView(props: StoreViewProps) {
  const { catalog, error, loading, listing } = props;
  if (listing !== null) {
    return (
      <section className="listing-placeholder">
        <button type="button" className="btn btn-quiet btn-sm" onClick={props.onCloseListing}>
          Back to the store
        </button>
        <h1>{catalog?.products.find((p) => p.slug === listing)?.title ?? listing}</h1>
      </section>
    );
  }
  const products = catalog?.products ?? [];
  return (
    <>
      <section className="hero" aria-labelledby="hero-title">
        <img
          className="hero-slide is-lit"
          src={photos.heroCumulus}
          alt=""
          draggable={false}
          decoding="async"
          fetchPriority="high"
          style={{ objectPosition: "62% 50%" }}
        />
        <div className="hero-copy">
          <h1 id="hero-title">
            Go beyond
            <br />
            the <em>ordinary.</em>
          </h1>
          <div className="hero-actions">
            <button type="button" className="btn btn-primary btn-cta" onClick={scrollToShelf}>
              Explore the catalog <ArrowIcon />
            </button>
            <button
              type="button"
              className="text-link"
              onClick={() => api.openInBrowser("/").catch(ignore)}
            >
              Open {shopHost()} <ArrowIcon diagonal />
            </button>
          </div>
        </div>
      </section>

      <div className="shelf-head">
        <h2 className="shelf-title">
          Fresh in the <em>hangar.</em>
        </h2>
        <p className="shelf-intro">
          Something new to fly. Somewhere worth landing. A little closer to real.
        </p>
      </div>

      {error !== null && error !== undefined && (
        <ErrorNote error={error}>
          <div className="btn-row">
            <button
              type="button"
              className="btn btn-ghost btn-sm"
              onClick={() => api.openInBrowser("/browse").catch(ignore)}
            >
              Browse on {shopHost()}
            </button>
            <button type="button" className="btn btn-ghost btn-sm" onClick={props.onRetry}>
              Try again
            </button>
          </div>
        </ErrorNote>
      )}

      {loading && !catalog && <p className="pulse">Loading the catalog</p>}

      {catalog && products.length === 0 && (
        <div className="empty">
          <h3>Nothing listed yet</h3>
          <p>The shop has no published products to show.</p>
        </div>
      )}

      {products.length > 0 && (
        <ul className="store-list">
          {products.map((p) => (
            <li key={p.slug}>
              <button type="button" className="btn btn-quiet" onClick={() => props.onOpenListing(p.slug)}>
                {p.title}
                {props.owned.has(p.slug) ? " (in your library)" : ""}
              </button>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}
