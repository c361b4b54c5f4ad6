// The pieces of the store's shelf: the product card, the simulator picker and the side sheet of
// the selected card.
import { useEffect, useId, useRef, useState } from "react";
import { api } from "../api/index.ts";
import type { Product, SaleEvent } from "../api/types.ts";
import { ArrowIcon, ChevronIcon, CloseIcon } from "../chrome/icons.tsx";
import { editorialImage } from "../design/art.ts";
import { useShopPicture } from "../design/ShopPicture.tsx";
import { ProductArt } from "../library/blocks.tsx";
import { kindLabel } from "../library/text.ts";
import {
  discountPercent,
  formatPrice,
  isOnSale,
  saleCountdown,
  shopHost,
  simList,
  simNames,
} from "../lib/format.ts";

const ignore = () => {};
const open = (path: string) => api.openInBrowser(path).catch(ignore);

export const EDITORIAL_TIP = "General flight sim photo, not a screenshot of this product";

// ---- card ------------------------------------------------------------------------------------

export function ProductCard({
  product,
  selected,
  owned,
  onSelect,
}: {
  product: Product;
  selected: boolean;
  owned: boolean;
  onSelect: () => void;
}) {
  const onSale = isOnSale(product);
  let flag: { text: string; cls: string } | null = null;
  if (owned) flag = { text: "In your library", cls: " is-owned" };
  else if (product.price_usd_cents === 0) flag = { text: "Free", cls: "" };
  else if (onSale) flag = { text: `${discountPercent(product)}% off`, cls: " is-sale" };
  const ends = onSale && product.sale_ends_at ? saleCountdown(product.sale_ends_at) : null;
  return (
    <button
      type="button"
      className={`hcard${selected ? " on" : ""}`}
      aria-pressed={selected}
      onClick={onSelect}
    >
      <ProductArt product={product} className="hcard-image" />
      {flag && <span className={`hcard-flag${flag.cls}`}>{flag.text}</span>}
      <span className="hcard-body">
        <span className="hcard-meta">
          {kindLabel(product.kind)} <span aria-hidden>·</span> {product.vendor}
        </span>
        <h3 className="hcard-title">{product.title}</h3>
        <span className="hcard-sims">{simList(product.sims)}</span>
        <span className="hcard-price">
          {onSale && <s className="hcard-was">{formatPrice(product.compare_at_usd_cents ?? 0)}</s>}
          <span className="hcard-now num">{formatPrice(product.price_usd_cents)}</span>
          <span className="hcard-dl">Download</span>
        </span>
        {ends && <span className="hcard-ends">{ends}</span>}
      </span>
    </button>
  );
}

// ---- simulator picker ------------------------------------------------------------------------

export function SimulatorPicker({
  value,
  options,
  onChange,
}: {
  value: string;
  options: readonly string[];
  onChange: (sim: string) => void;
}) {
  const [expanded, setExpanded] = useState(false);
  const box = useRef<HTMLDivElement | null>(null);
  const labelId = useId();
  const listId = useId();
  const entries = [{ id: "", label: "All simulators" }].concat(
    options.map((id) => ({ id, label: simNames[id] ?? id })),
  );
  const current = entries.find((e) => e.id === value)?.label ?? "All simulators";

  useEffect(() => {
    if (!expanded) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setExpanded(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setExpanded(false);
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [expanded]);

  return (
    <div ref={box} className={`picker${expanded ? " is-open" : ""}`}>
      <span id={labelId} className="picker-label">
        Make it work with your setup
      </span>
      <button
        type="button"
        className="picker-button"
        aria-haspopup="listbox"
        aria-expanded={expanded}
        aria-labelledby={`${labelId} ${listId}-value`}
        onClick={() => setExpanded((x) => !x)}
      >
        <span id={`${listId}-value`}>{current}</span>
        <ChevronIcon />
      </button>
      {expanded && (
        <ul id={listId} className="picker-list" role="listbox" aria-labelledby={labelId}>
          {entries.map((entry) => {
            const chosen = entry.id === value;
            return (
              <li
                key={entry.id || "all"}
                role="option"
                aria-selected={chosen}
                tabIndex={0}
                className={chosen ? "is-chosen" : undefined}
                onClick={() => {
                  onChange(entry.id);
                  setExpanded(false);
                }}
                onKeyDown={(e) => {
                  if (e.key === "Enter" || e.key === " ") {
                    e.preventDefault();
                    onChange(entry.id);
                    setExpanded(false);
                  }
                }}
              >
                {entry.label}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

// The call to action of the sheet and the product page: the library for an owned product, else
// the product's page on the shop, where every purchase happens.
export function BuyButton({
  owned,
  free,
  shopPath,
  onLibrary,
}: {
  owned: boolean;
  free: boolean;
  shopPath: string;
  onLibrary: () => void;
}) {
  return owned ? (
    <button type="button" className="btn btn-primary btn-cta" onClick={onLibrary}>
      Open in Library <ArrowIcon />
    </button>
  ) : (
    <button type="button" className="btn btn-primary btn-cta" onClick={() => open(shopPath)}>
      {free ? "Get it on the shop" : "Buy on the shop"} <ArrowIcon />
    </button>
  );
}

// ---- side sheet ------------------------------------------------------------------------------

export function ProductSheet({
  product,
  sim,
  owned,
  event,
  onClose,
  onLibrary,
  onOpenListing,
  onSale,
}: {
  product: Product;
  sim: string;
  owned: boolean;
  event: SaleEvent | null;
  onClose: () => void;
  onLibrary: () => void;
  onOpenListing: () => void;
  onSale: () => void;
}) {
  const titleId = useId();
  const cover = useShopPicture(product.cover);
  const sale = isOnSale(product);
  const countdown = sale && product.sale_ends_at ? saleCountdown(product.sale_ends_at) : null;
  const free = product.price_usd_cents === 0;
  const shopPath = `/p/${product.slug}`;
  const studioPath = `/dev/${product.vendor_slug}`;
  const terms =
    (sale
      ? `${discountPercent(product)}% off${countdown ? `, ${countdown[0]?.toLowerCase()}${countdown.slice(1)}` : ""}. `
      : "") +
    "Download" +
    (product.version ? `, version ${product.version}` : "");
  const inSeason = sale && event !== null && product.sale_event === event.slug;
  return (
    <aside className="sheet" aria-labelledby={titleId}>
      <div className="sheet-visual">
        <img
          key={`pic-${product.slug}`}
          className="sheet-bg"
          src={cover.address ?? editorialImage(product.kind)}
          onError={cover.onError}
          alt=""
          draggable={false}
          decoding="async"
        />
        <div className="sheet-top">
          <span className="sheet-kind">{kindLabel(product.kind)}</span>
          {cover.address === null && (
            <span className="sheet-tag" title={EDITORIAL_TIP}>
              Editorial photo
            </span>
          )}
          <button type="button" className="sheet-close" aria-label="Close" onClick={onClose}>
            <CloseIcon />
          </button>
        </div>
        <div key={`story-${product.slug}`} className="sheet-story">
          <button type="button" className="sheet-by" onClick={() => open(studioPath)}>
            By {product.vendor} <ArrowIcon diagonal />
          </button>
          <h2 id={titleId}>
            <button type="button" className="sheet-title" onClick={onOpenListing}>
              {product.title}
            </button>
          </h2>
        </div>
      </div>
      <div className="sheet-details">
        {product.summary && <p className="sheet-summary sel">{product.summary}</p>}
        <div className="compat">
          <span className="compat-label">{sim ? "For your simulator" : "Available for"}</span>
          <span className="compat-chips">
            {product.sims.length === 0 ? (
              <span className="chip">See the listing for compatibility</span>
            ) : (
              product.sims.map((id) => (
                <span key={id} className={`chip${id === sim ? " is-your-sim" : ""}`}>
                  {simNames[id] ?? id}
                </span>
              ))
            )}
          </span>
        </div>
      </div>
      <div className="sheet-buy">
        <div className="sheet-price">
          <span className="sheet-now num">{formatPrice(product.price_usd_cents)}</span>
          {sale && <s className="sheet-was num">{formatPrice(product.compare_at_usd_cents ?? 0)}</s>}
          <span className="sheet-terms">{terms}</span>
        </div>
        <BuyButton owned={owned} free={free} shopPath={shopPath} onLibrary={onLibrary} />
      </div>
      <div className="sheet-links">
        <button type="button" className="link" onClick={onOpenListing}>
          View the listing
        </button>
        {inSeason && event && (
          <button type="button" className="link" onClick={onSale}>
            Part of the {event.sale_name}
          </button>
        )}
        <button type="button" className="link" onClick={() => open(studioPath)}>
          Studio page
        </button>
        <button type="button" className="link" onClick={() => open(shopPath)}>
          Open on {shopHost()}
        </button>
      </div>
    </aside>
  );
}
