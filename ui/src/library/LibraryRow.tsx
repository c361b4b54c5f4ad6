// One owned product in the library: its picture, title, studio, simulators and purchase date, and
// the columns of its row kind (a shop download, or a companion app from the release feed).
import { useRef } from "react";
import type { AppEntry, InstallProgress, InstalledProduct, LibraryItem } from "../api/types.ts";
import { longDate, simList } from "../lib/format.ts";
import { AppRow } from "./AppRow.tsx";
import { ProductArt } from "./blocks.tsx";
import { DownloadRow } from "./DownloadRow.tsx";
import { updateAvailable } from "./downloadRules.ts";

export interface LibraryRowProps {
  item: LibraryItem;
  installed: InstalledProduct | null;
  installedKnown: boolean;
  progress: InstallProgress | null;
  keeper: AppEntry | null;
  auto: boolean;
  onInstalledChange: () => void;
  onOpenListing: () => void;
  onSettings: () => void;
}

export function LibraryRow(props: LibraryRowProps) {
  const { item, installed, progress, keeper } = props;
  const product = item.product;
  const source = !item.download && item.install ? item.install : null;
  // Takes the focus when an action leaves nothing in the row to hold it (a removal).
  const rowRef = useRef<HTMLElement | null>(null);
  return (
    <article className="row" ref={rowRef} tabIndex={-1} aria-label={product.title}>
      <ProductArt product={product} className="row-art" />
      <div className="row-head">
        <h2 className="heading-small">
          <button type="button" className="row-title-link" onClick={props.onOpenListing}>
            {product.title}
          </button>
        </h2>
        <p className="row-meta">
          <span>{product.vendor}</span>
          <span>{simList(product.sims ?? [])}</span>
          <span>Purchased {longDate(item.purchased_at)}</span>
        </p>
      </div>
      {source ? (
        <AppRow
          item={item}
          source={source}
          progress={progress}
          keeper={keeper}
          onInstalledChange={props.onInstalledChange}
          onSettings={props.onSettings}
          rowRef={rowRef}
        />
      ) : (
        <DownloadRow
          item={item}
          installed={installed}
          installedKnown={props.installedKnown}
          progress={progress}
          keeper={keeper}
          auto={props.auto}
          updateAvailable={updateAvailable(item, installed)}
          onInstalledChange={props.onInstalledChange}
          onSettings={props.onSettings}
          rowRef={rowRef}
        />
      )}
    </article>
  );
}
