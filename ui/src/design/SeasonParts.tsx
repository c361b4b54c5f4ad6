// What a running sale event adds to the page: the strip under the masthead, the banner at the top
// of the store's sale edit, and the spider webs of the "spooky" season.
import type { SaleEvent } from "../api/types.ts";
import { shortDate } from "../lib/format.ts";
import { isShopPicture } from "../lib/pictures.ts";

export function SeasonStrip({ event, onShop }: { event: SaleEvent; onShop: () => void }) {
  const text = event.tagline
    ? `${event.sale_name}: ${event.tagline}`
    : `${event.sale_name}, until ${shortDate(event.ends_at)}.`;
  return (
    <section className="season-strip" aria-label={event.sale_name}>
      <span className="season-strip-text">{text}</span>
      <button type="button" className="season-strip-shop" onClick={onShop}>
        Shop the sale
      </button>
    </section>
  );
}

export function SeasonBanner({ event }: { event: SaleEvent }) {
  if (isShopPicture(event.banner_wide)) {
    const alt = event.tagline ? `${event.sale_name}: ${event.tagline}` : event.sale_name;
    return (
      <div className="season-banner">
        <img className="season-banner-image" src={event.banner_wide} alt={alt} draggable={false} />
      </div>
    );
  }
  return (
    <div className="season-banner is-drawn">
      <h2 className="season-banner-name grad-text">{event.name}</h2>
      {event.tagline && <p className="season-banner-tagline">{event.tagline}</p>}
      <p className="season-banner-until">Until {shortDate(event.ends_at)}</p>
    </div>
  );
}

// A web of radial threads and sagging spiral threads in a 320 x 320 box, hung from the top-left
// corner.
const WEB_PATH = (() => {
  const cx = 0;
  const cy = 0;
  const spokes = 9;
  const angles = Array.from({ length: spokes }, (_, i) => (Math.PI / 2) * (i / (spokes - 1)));
  const parts: string[] = [];
  for (const a of angles) {
    parts.push(`M${cx} ${cy}L${(Math.cos(a) * 320).toFixed(1)} ${(Math.sin(a) * 320).toFixed(1)}`);
  }
  for (let ring = 1; ring <= 7; ring++) {
    const r = ring * 42;
    for (let i = 0; i < angles.length - 1; i++) {
      const a0 = angles[i] as number;
      const a1 = angles[i + 1] as number;
      const x0 = Math.cos(a0) * r;
      const y0 = Math.sin(a0) * r;
      const x1 = Math.cos(a1) * r;
      const y1 = Math.sin(a1) * r;
      // The thread sags towards the hub between two spokes.
      const mid = (a0 + a1) / 2;
      const sag = r * 0.86;
      const qx = Math.cos(mid) * sag;
      const qy = Math.sin(mid) * sag;
      parts.push(
        `M${x0.toFixed(1)} ${y0.toFixed(1)}Q${qx.toFixed(1)} ${qy.toFixed(1)} ${x1.toFixed(1)} ${y1.toFixed(1)}`,
      );
    }
  }
  return parts.join("");
})();

function Web({ className }: { className: string }) {
  return (
    <svg className={className} viewBox="0 0 320 320" aria-hidden="true" focusable="false">
      <path d={WEB_PATH} fill="none" stroke="currentColor" strokeWidth="1.2" />
    </svg>
  );
}

export function SeasonWebs() {
  return (
    <div className="season-webs" aria-hidden="true">
      <Web className="season-web is-left" />
      <Web className="season-web is-right" />
    </div>
  );
}
