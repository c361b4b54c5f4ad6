// The store page: the opening photograph, the shelf of the shop's catalogue (edits, a simulator
// picker, the cards and the selected card's sheet) and the reasons to fly; or, with a product
// open, its product page. The store shows the catalogue as the root loaded it, in the shop's order;
// every purchase happens on the shop's website.
import { useMemo, useState } from "react";
import { api } from "../api/index.ts";
import type { Catalog, SaleEvent } from "../api/types.ts";
import { ErrorNote } from "../chrome/Note.tsx";
import { SeasonBanner } from "../design/SeasonParts.tsx";
import { shopHost, simNames } from "../lib/format.ts";
import { ListingPage } from "../store/ListingPage.tsx";
import { ProductCard, ProductSheet, SimulatorPicker } from "../store/ShelfParts.tsx";
import { ReasonDoors, StoreHero } from "../store/StoreHero.tsx";
import { currentEdit, doorEdits, editButtons, filterBySim, shelfOf } from "../store/rules.ts";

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

export function scrollToShelf() {
  const reduce = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
  document
    .querySelector(".shelf-head")
    ?.scrollIntoView?.({ behavior: reduce ? "auto" : "smooth", block: "start" });
}

export function StoreView(props: StoreViewProps) {
  const { catalog, error, loading, listing, event, edit, onEdit, selected, onSelect } = props;
  const [sim, setSim] = useState("");

  const products = useMemo(() => catalog?.products ?? [], [catalog]);
  const shelf = useMemo(() => shelfOf(products, event), [products, event]);

  if (listing !== null) {
    return (
      <ListingPage
        slug={listing}
        card={products.find((p) => p.slug === listing) ?? null}
        owned={props.owned.has(listing)}
        event={event}
        onBack={props.onCloseListing}
        onLibrary={props.onLibrary}
      />
    );
  }

  const filtered = filterBySim(products, sim);
  const current = currentEdit(shelf.edits, edit);
  const shown = filtered.filter(current.match);
  const buttons = editButtons(shelf.edits, products);
  const selectedProduct = selected === null ? undefined : products.find((p) => p.slug === selected);
  const hasError = error !== null && error !== undefined;

  const chooseSale = () => {
    onEdit("sale");
    scrollToShelf();
  };

  return (
    <>
      <StoreHero onExplore={scrollToShelf} />

      <div className="shelf-head">
        <div className="shelf-words">
          <h2 className="shelf-title">
            Fresh in the <em>hangar.</em>
          </h2>
          <p className="shelf-intro">
            Something new to fly. Somewhere worth landing. A little closer to real.
          </p>
        </div>
        {shelf.simOptions.length > 0 && (
          <SimulatorPicker value={sim} options={shelf.simOptions} onChange={setSim} />
        )}
      </div>

      {hasError && (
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
        <div className="edits" role="group" aria-label="Find your kind of flight">
          {buttons.map((e) => (
            <button
              key={e.id}
              type="button"
              className={`edit${e.sale ? " is-sale" : ""}`}
              aria-pressed={e.id === current.id}
              onClick={() => onEdit(e.id)}
            >
              <span className="edit-top">
                <span className="edit-label">{e.label}</span>
                <span className="edit-count num">{filtered.filter(e.match).length}</span>
              </span>
              <span className="edit-desc">{e.description}</span>
            </button>
          ))}
        </div>
      )}

      {event && current.sale && <SeasonBanner event={event} />}

      {products.length > 0 && (
        <div className={`store${selectedProduct ? " has-sheet" : ""}`}>
          {shown.length === 0 ? (
            <div className="empty">
              <h3>Nothing in this edit. Yet.</h3>
              <p>
                {sim
                  ? `There is nothing in this selection for ${simNames[sim] ?? sim} right now.`
                  : "There is nothing in this selection right now."}
              </p>
              <div className="btn-row">
                <button
                  type="button"
                  className="btn btn-ghost btn-sm"
                  onClick={() => {
                    onEdit("all");
                    setSim("");
                  }}
                >
                  Reset the edit
                </button>
              </div>
            </div>
          ) : (
            <div className="grid">
              {shown.map((p) => (
                <ProductCard
                  key={p.slug}
                  product={p}
                  selected={p.slug === selected}
                  owned={props.owned.has(p.slug)}
                  onSelect={() => onSelect(p.slug === selected ? null : p.slug)}
                />
              ))}
            </div>
          )}
          {selectedProduct && (
            <ProductSheet
              product={selectedProduct}
              sim={sim}
              owned={props.owned.has(selectedProduct.slug)}
              event={event}
              onClose={() => onSelect(null)}
              onLibrary={props.onLibrary}
              onOpenListing={() => props.onOpenListing(selectedProduct.slug)}
              onSale={chooseSale}
            />
          )}
        </div>
      )}

      <ReasonDoors
        available={doorEdits(filtered)}
        onExplore={(id) => {
          onEdit(id);
          scrollToShelf();
        }}
      />
    </>
  );
}
