// The product page: one product of the shop in full, loaded with the `listing` command. Buying
// always happens on the shop's website, opened in the user's browser.
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { api } from "../api/index.ts";
import type { Listing, ListingMedia, ListingReview, Product, SaleEvent } from "../api/types.ts";
import { ArrowIcon, CloseIcon } from "../chrome/icons.tsx";
import { ErrorNote } from "../chrome/Note.tsx";
import { editorialImage } from "../design/art.ts";
import { ShopPicture } from "../design/ShopPicture.tsx";
import { kindLabel } from "../library/text.ts";
import { formatPrice, formatSize, longDate, shopHost, simNames } from "../lib/format.ts";
import { isShopPicture } from "../lib/pictures.ts";
import { MarkdownView } from "../markdown/markdown.tsx";
import { BuyButton, EDITORIAL_TIP } from "./ShelfParts.tsx";

const ignore = () => {};
const open = (path: string) => api.openInBrowser(path).catch(ignore);

export interface ListingPageProps {
  slug: string;
  card: Product | null;
  owned: boolean;
  event: SaleEvent | null;
  onBack: () => void;
  onLibrary: () => void;
}

export function ListingPage({ slug, card, owned, event, onBack, onLibrary }: ListingPageProps) {
  const [listing, setListing] = useState<Listing | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(false);
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let current = true;
    setListing(null);
    setError(null);
    setLoading(true);
    api.listing(slug).then(
      (answer) => {
        if (current) setListing(answer);
      },
      (e: unknown) => {
        if (current) setError(e ?? "the listing did not load");
      },
    ).finally(() => {
      if (current) setLoading(false);
    });
    return () => {
      current = false;
    };
  }, [slug, attempt]);

  const product = listing?.product ?? card;
  const title = product?.title ?? slug;
  const kind = product ? kindLabel(product.kind) : null;

  return (
    <div className="listing">
      <nav className="crumbs" aria-label="Where this is">
        <button type="button" className="crumb" onClick={onBack}>
          Store
        </button>
        {kind && (
          <>
            <span className="crumb-sep" aria-hidden>
              /
            </span>
            <span className="crumb">{kind}</span>
          </>
        )}
        <span className="crumb-sep" aria-hidden>
          /
        </span>
        <span className="crumb is-here">{title}</span>
      </nav>

      {error !== null ? (
        <ErrorNote error={error}>
          <div className="btn-row">
            <button type="button" className="btn btn-ghost btn-sm" onClick={() => open(`/p/${slug}`)}>
              Open the listing on {shopHost()}
            </button>
            <button type="button" className="btn btn-ghost btn-sm" onClick={() => setAttempt((n) => n + 1)}>
              Try again
            </button>
            <button type="button" className="btn btn-quiet btn-sm" onClick={onBack}>
              Back to the Store
            </button>
          </div>
        </ErrorNote>
      ) : listing === null ? (
        <div className="listing-wait">
          {card && <h1 className="listing-title">{card.title}</h1>}
          {card?.summary && <p className="listing-sub">{card.summary}</p>}
          {loading && <p className="pulse">Loading the listing</p>}
        </div>
      ) : (
        <ListingBody key={listing.product.slug} listing={listing} owned={owned} event={event} onLibrary={onLibrary} />
      )}
    </div>
  );
}

// ---- the body --------------------------------------------------------------------------------

export function ListingBody({
  listing,
  owned,
  event,
  onLibrary,
}: {
  listing: Listing;
  owned: boolean;
  event: SaleEvent | null;
  onLibrary: () => void;
}) {
  const product = listing.product;
  const shopPath = `/p/${product.slug}`;
  const vendor = listing.vendor;
  const studioPath = `/dev/${vendor.slug}`;
  const free = product.price_usd_cents === 0;
  const compareAt = listing.compare_at_usd_cents;
  const onSale = !free && compareAt !== null && compareAt !== undefined && compareAt > product.price_usd_cents;
  const saleEvent = onSale && event !== null && product.sale_event === event.slug ? event : null;
  const hero = isShopPicture(listing.hero) ? listing.hero : null;
  const cover = isShopPicture(product.cover) ? product.cover : null;
  const fallback = hero ?? cover ?? editorialImage(product.kind);
  const fallbackIsEditorial = hero === null && cover === null;
  const notes =
    listing.sims.length > 0 ? listing.sims : product.sims.map((sim) => ({ sim, note: null as string | null }));
  const version = listing.version;
  const released = version?.released_at ? longDate(version.released_at) : "";
  const label = kindLabel(product.kind);
  const noteLines = notes.filter((n) => n.note).map((n) => `${simNames[n.sim] ?? n.sim}: ${n.note}`);

  return (
    <div className="listing-grid">
      <div className="listing-main">
        <ListingGallery
          items={listing.media}
          fallback={fallback}
          fallbackIsEditorial={fallbackIsEditorial}
          title={product.title}
          onWatchOnShop={() => open(shopPath)}
        />

        <header className="listing-head">
          <div className="listing-tags">
            <span className="readout">{label}</span>
            {free && <span className="chip chip-ok">Free</span>}
            {owned && <span className="chip chip-ok">In your library</span>}
          </div>
          <h1 className="listing-title">{product.title}</h1>
          {listing.subtitle && <p className="listing-sub sel">{listing.subtitle}</p>}
          <div className="listing-by">
            <span>
              By{" "}
              <button type="button" className="link" onClick={() => open(studioPath)}>
                {vendor.name}
              </button>
            </span>
            {listing.rating_count > 0 && <StarRating value={listing.rating_avg} count={listing.rating_count} />}
          </div>
        </header>

        <section className="glance" aria-label="At a glance">
          <Tile lead label="Works with" quiet={notes.length === 0}
            value={notes.length > 0 ? notes.map((n) => simNames[n.sim] ?? n.sim).join(", ") : "Not declared yet"}
            small={noteLines.length > 0 ? noteLines.join(". ") : null}
          />
          <Tile label="Delivered as" value="A download" small="From your library, with every update" />
          <Tile label="Type" value={label} small={`By ${vendor.name}`} />
          <Tile
            label={version ? "Version" : "Updated"}
            value={version ? version.version : longDate(listing.updated_at)}
            small={released ? `Released ${released}` : null}
          />
        </section>

        {listing.description_md.trim() !== "" && (
          <section className="pp-section">
            <h2 className="pp-heading">
              About this <em>add-on.</em>
            </h2>
            <MarkdownView source={listing.description_md} layout="features" />
          </section>
        )}

        {listing.specs.length > 0 && (
          <section className="pp-section">
            <h2 className="pp-heading">
              System <em>requirements.</em>
            </h2>
            <dl className="pp-specs">
              {listing.specs.map((spec, i) => (
                <div key={i} className="pp-spec">
                  <dt>{spec.label}</dt>
                  <dd className="sel">{spec.value}</dd>
                </div>
              ))}
            </dl>
          </section>
        )}

        {version && version.changelog_md.trim() !== "" && (
          <section className="pp-section pp-section-tight">
            <h3 className="pp-h3">What is new in {version.version}</h3>
            {released && <p className="quiet">Released {released}</p>}
            <MarkdownView source={version.changelog_md} />
          </section>
        )}

        <section className="pp-section" aria-labelledby="pp-reviews">
          <h2 className="pp-heading" id="pp-reviews">
            <em>Reviews.</em>
            {listing.rating_count > 0 && <span className="pp-count num"> {listing.rating_count}</span>}
          </h2>
          {listing.reviews.length === 0 ? (
            <div className="pp-empty">
              <p>
                <strong>No reviews yet.</strong>
              </p>
              <p>Only people who own it can leave one, so every review here is from a real pilot.</p>
            </div>
          ) : (
            <ul className="reviews">
              {listing.reviews.map((review) => (
                <ReviewItem key={review.id} review={review} vendor={vendor.name} />
              ))}
            </ul>
          )}
          <div className="btn-row">
            {owned && (
              <button type="button" className="link" onClick={() => open(`${shopPath}#reviews`)}>
                Write yours on {shopHost()}
              </button>
            )}
            {listing.reviews.some((r) => r.free_copy) && (
              <p className="quiet">
                Reviews from free copies the developer sent are shown, and not counted in the rating.
              </p>
            )}
          </div>
        </section>
      </div>

      <aside className="listing-side">
        <div className="buy">
          <div className="buy-price">
            <span className="buy-now num">{formatPrice(product.price_usd_cents)}</span>
            {onSale && <s className="buy-was num">{formatPrice(compareAt ?? 0)}</s>}
          </div>
          {!free && !owned && (
            <p className="quiet">In US dollars. The shop shows your currency and any tax at checkout.</p>
          )}
          <BuyButton owned={owned} free={free} shopPath={shopPath} onLibrary={onLibrary} />
          {listing.requires_sims && listing.requires_sims.length > 0 && (
            <p className="quiet">
              Offered to owners of a {listing.requires_sims.map((s) => simNames[s] ?? s).join(", ")} build. The
              shop checks your library when you buy.
            </p>
          )}
          <button type="button" className="link" onClick={() => open(shopPath)}>
            View on {shopHost()}
          </button>
        </div>

        <dl className="spec">
          {version && <Fact label="Version" value={version.version} />}
          {listing.total_bytes > 0 && <Fact label="Download" value={formatSize(listing.total_bytes)} />}
          <Fact label="Updated" value={longDate(listing.updated_at)} />
          <Fact
            label="Developer"
            value={
              <button type="button" className="link" onClick={() => open(studioPath)}>
                {vendor.name}
              </button>
            }
          />
        </dl>

        {onSale && (
          <div className="note note-ok">
            <p>
              {saleEvent ? `Part of the ${saleEvent.sale_name}` : "On sale"}:{" "}
              {formatPrice((compareAt ?? 0) - product.price_usd_cents)} off the usual {formatPrice(compareAt ?? 0)}
              {listing.sale_ends_at ? `, until ${longDate(listing.sale_ends_at)}` : ""}.{" "}
              {formatPrice(compareAt ?? 0)} is the lowest price in the 30 days before the sale.
            </p>
          </div>
        )}

        {(vendor.support_url || vendor.support_email) && (
          <p className="support">
            Support for this product is provided by {vendor.name} at{" "}
            <span className="sel">{vendor.support_url || vendor.support_email}</span>. Billing and refunds are
            handled by Velmora.
          </p>
        )}
      </aside>
    </div>
  );
}

function Tile({
  label,
  value,
  small,
  lead = false,
  quiet = false,
}: {
  label: string;
  value: string;
  small?: string | null;
  lead?: boolean;
  quiet?: boolean;
}) {
  return (
    <div className={`glance-tile${lead ? " is-lead" : ""}`}>
      <span className="glance-label">{label}</span>
      <span className={`glance-value${quiet ? " is-quiet" : ""}`}>{value}</span>
      {small && <span className="glance-small">{small}</span>}
    </div>
  );
}

function Fact({ label, value }: { label: string; value: ReactNode }) {
  return (
    <div className="spec-row">
      <dt>{label}</dt>
      <dd>{value}</dd>
    </div>
  );
}

// ---- gallery ---------------------------------------------------------------------------------

function PlayMark() {
  return (
    <svg className="play-mark" aria-hidden focusable={false} viewBox="0 0 24 24" fill="currentColor">
      <path d="M8 5.5v13l11-6.5z" />
    </svg>
  );
}

function EditorialTag({ className }: { className: string }) {
  return (
    <span className={className} title={EDITORIAL_TIP}>
      Editorial photo
    </span>
  );
}

export function ListingGallery({
  items: media,
  fallback,
  fallbackIsEditorial,
  title,
  onWatchOnShop,
}: {
  items: readonly ListingMedia[];
  fallback: string;
  fallbackIsEditorial: boolean;
  title: string;
  onWatchOnShop: () => void;
}) {
  const [index, setIndex] = useState(0);
  const [lightbox, setLightbox] = useState(false);
  const items = media.filter((m) => m.kind === "video" || (typeof m.src === "string" && m.src !== ""));
  const n = items.length;
  const current = n > 0 ? (items[Math.min(index, n - 1)] as ListingMedia) : null;
  const position = n > 0 ? Math.min(index, n - 1) : 0;
  const step = (d: number) => setIndex((i) => (Math.min(i, n - 1) + d + n) % n);
  const clip = current?.kind === "clip" && isShopPicture(current.clip) ? current.clip : null;
  const lightboxShown = lightbox && current !== null && current.kind === "screenshot" && !!current.src;
  const galleryRef = useRef<HTMLDivElement | null>(null);

  // When the lightbox goes, the focus that was in it goes back to the picture that opened it (or,
  // when the frame now shows something else, to the frame's first control).
  const wasShown = useRef(false);
  useEffect(() => {
    if (lightboxShown) {
      wasShown.current = true;
      return;
    }
    if (!wasShown.current) return;
    wasShown.current = false;
    const active = document.activeElement;
    if (active && active !== document.body) return;
    galleryRef.current?.querySelector<HTMLElement>(".gal-frame button")?.focus();
  }, [lightboxShown]);

  useEffect(() => {
    if (!lightbox) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setLightbox(false);
      else if (e.key === "ArrowRight") step(1);
      else if (e.key === "ArrowLeft") step(-1);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  });

  if (current === null) {
    return (
      <div className="gal">
        <div className="gal-frame">
          <ShopPicture src={fallback} fallback={fallback} alt={fallbackIsEditorial ? "" : title} />
          {fallbackIsEditorial && <EditorialTag className="gal-label" />}
        </div>
      </div>
    );
  }

  const arrows = (cls: string) =>
    n > 1 && (
      <>
        <button type="button" className={`${cls} is-prev`} aria-label="Previous" onClick={(e) => {
          e.stopPropagation();
          step(-1);
        }}>
          <ArrowIcon />
        </button>
        <button type="button" className={`${cls} is-next`} aria-label="Next" onClick={(e) => {
          e.stopPropagation();
          step(1);
        }}>
          <ArrowIcon />
        </button>
      </>
    );

  let shown: ReactNode;
  if (clip !== null) {
    shown = (
      <video
        key={current.id}
        className="gal-clip"
        src={clip}
        poster={isShopPicture(current.src) ? current.src : undefined}
        aria-label={current.alt}
        muted
        autoPlay
        loop
        playsInline
        preload="auto"
      />
    );
  } else if (current.kind === "video") {
    shown = (
      <button
        type="button"
        className="gal-video"
        aria-label={`Watch on ${shopHost()}: ${current.alt}`}
        onClick={onWatchOnShop}
      >
        <img src={fallback} alt="" draggable={false} decoding="async" />
        {fallbackIsEditorial && <EditorialTag className="gal-label" />}
        <span className="gal-video-copy">
          <PlayMark />
          <span className="gal-video-alt">{current.alt}</span>
          <span className="gal-video-hint">A video. Watch it on the listing at {shopHost()}</span>
        </span>
      </button>
    );
  } else {
    shown = (
      <button
        type="button"
        className="gal-zoom"
        aria-label="Open the screenshot full size"
        onClick={() => setLightbox(true)}
      >
        <ShopPicture key={current.id} src={current.src} fallback={fallback} alt={current.alt} />
      </button>
    );
  }

  return (
    <div className="gal" ref={galleryRef}>
      <figure className="gal-frame">
        {shown}
        {arrows("gal-arrow")}
        {n > 1 && (
          <span className="gal-count num">
            {position + 1} / {n}
          </span>
        )}
      </figure>
      {n > 1 && (
        <div className="gal-rail">
          {items.map((item, i) => (
            <button
              key={item.id}
              type="button"
              className={`gal-thumb${i === position ? " is-current" : ""}`}
              aria-current={i === position ? "true" : undefined}
              aria-label={item.kind === "screenshot" ? `Screenshot ${i + 1}` : `Video: ${item.alt}`}
              onClick={() => setIndex(i)}
            >
              <ShopPicture src={item.thumb} fallback={fallback} loading="lazy" />
              {item.kind !== "screenshot" && <PlayMark />}
            </button>
          ))}
        </div>
      )}
      {lightboxShown && (
        <Lightbox title={title} onClose={() => setLightbox(false)}>
          <ShopPicture
            className="lightbox-image"
            src={current.src}
            fallback={fallback}
            alt={current.alt}
            onClick={(e) => e.stopPropagation()}
          />
          {arrows("gal-arrow")}
          {n > 1 && (
            <span className="lightbox-count num">
              {position + 1} / {n}
            </span>
          )}
        </Lightbox>
      )}
    </div>
  );
}

function Lightbox({ title, onClose, children }: { title: string; onClose: () => void; children: ReactNode }) {
  return (
    <div
      className="lightbox"
      role="dialog"
      aria-modal="true"
      aria-label={`${title} screenshot, full size`}
      onClick={onClose}
    >
      {children}
      <button
        type="button"
        className="lightbox-close"
        aria-label="Close"
        autoFocus
        onClick={(e) => {
          e.stopPropagation();
          onClose();
        }}
      >
        <CloseIcon />
      </button>
    </div>
  );
}

// ---- rating and reviews ----------------------------------------------------------------------

function Stars({ size, className }: { size: number; className: string }) {
  return (
    <span className={className} aria-hidden>
      {[0, 1, 2, 3, 4].map((i) => (
        <svg key={i} width={size} height={size} viewBox="0 0 20 20" fill="currentColor">
          <path d="M10 1.5l2.6 5.5 6 .8-4.4 4.1 1.1 5.9L10 15l-5.3 2.8 1.1-5.9L1.4 7.8l6-.8z" />
        </svg>
      ))}
    </span>
  );
}

export function StarRating({
  value,
  count,
  size = 13,
  showValue = true,
}: {
  value: number;
  count?: number;
  size?: number;
  showValue?: boolean;
}) {
  const fill = Math.min(100, Math.max(0, (value / 5) * 100));
  const shown = value.toFixed(1);
  return (
    <span className="stars" title={`${shown} out of 5`}>
      <span className="stars-row" style={{ height: size }}>
        <Stars size={size} className="stars-empty" />
        <span className="stars-fill" style={{ width: `${fill}%` }}>
          <Stars size={size} className="stars-full" />
        </span>
      </span>
      {showValue && <span className="stars-val num">{shown}</span>}
      {count !== undefined && <span className="stars-n num">({count})</span>}
      <span className="visually-hidden">
        {shown} out of 5{count !== undefined ? ` from ${count} reviews` : ""}
      </span>
    </span>
  );
}

export function ReviewItem({ review, vendor }: { review: ListingReview; vendor: string }) {
  const titleId = useId();
  return (
    <li className="review" aria-labelledby={review.title ? titleId : undefined}>
      <div className="review-head">
        <StarRating value={review.rating} size={12} showValue={false} />
        <span className="review-who">{review.reviewer}</span>
        {review.verified && <span className="chip chip-ok">Verified purchase</span>}
        {review.free_copy && <span className="chip">Got a free copy from {vendor}</span>}
        <span className="review-date">{longDate(review.created_at)}</span>
      </div>
      {review.title && <h3 id={titleId}>{review.title}</h3>}
      <MarkdownView source={review.body_md} />
      {review.vendor_reply_md && (
        <div className="review-reply">
          <span className="readout">{vendor} replied</span>
          <MarkdownView source={review.vendor_reply_md} />
        </div>
      )}
    </li>
  );
}
