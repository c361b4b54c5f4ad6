// What the store's shelf shows of the catalogue: the edits on offer, the simulator options, the
// products an edit and a simulator leave. The store never reorders the shop's products.
import type { Product, SaleEvent } from "../api/types.ts";
import { isOnSale, shortDate, simNames } from "../lib/format.ts";

export interface StoreEdit {
  id: string;
  label: string;
  description: string;
  match: (p: Product) => boolean;
  sale: boolean;
}

const ofKind = (...kinds: string[]) => (p: Product) => kinds.includes(p.kind);

export const fixedEdits: readonly StoreEdit[] = [
  { id: "all", label: "The full edit", description: "A little of everything", match: () => true, sale: false },
  {
    id: "aircraft",
    label: "Something to fly",
    description: "Aircraft & liveries",
    match: ofKind("aircraft", "livery"),
    sale: false,
  },
  {
    id: "destinations",
    label: "Somewhere to go",
    description: "Scenery & missions",
    match: ofKind("scenery", "mission"),
    sale: false,
  },
  {
    id: "immersion",
    label: "Closer to real",
    description: "Weather, sound & utilities",
    match: ofKind("weather", "sound", "utility"),
    sale: false,
  },
];

export function saleEdit(event: SaleEvent): StoreEdit {
  return {
    id: "sale",
    label: event.sale_name,
    description: `Deals until ${shortDate(event.ends_at)}`,
    match: (p) => isOnSale(p) && p.sale_event === event.slug,
    sale: true,
  };
}

export interface Shelf {
  edits: StoreEdit[];
  saleProducts: Product[];
  simOptions: string[];
}

// Worked out once per catalogue and event: the sale products, the edits on offer and the
// simulators some product lists, in the order of the simulator names.
export function shelfOf(products: readonly Product[], event: SaleEvent | null): Shelf {
  const sale = event ? saleEdit(event) : null;
  const saleProducts = sale ? products.filter(sale.match) : [];
  const edits = sale && saleProducts.length > 0 ? [sale, ...fixedEdits] : [...fixedEdits];
  const listed = new Set(products.flatMap((p) => p.sims));
  const simOptions = Object.keys(simNames).filter((id) => listed.has(id));
  return { edits, saleProducts, simOptions };
}

export function currentEdit(edits: readonly StoreEdit[], id: string): StoreEdit {
  return edits.find((e) => e.id === id) ?? (edits.find((e) => e.id === "all") as StoreEdit);
}

export function filterBySim(products: readonly Product[], sim: string): Product[] {
  return sim === "" ? [...products] : products.filter((p) => p.sims.includes(sim));
}

// The edit buttons: "all" always, the others when some product of the whole catalogue fits.
export function editButtons(edits: readonly StoreEdit[], products: readonly Product[]): StoreEdit[] {
  return edits.filter((e) => e.id === "all" || products.some(e.match));
}

// The fixed edits (not "all") that some of the given products fit: the reason doors on offer.
export function doorEdits(products: readonly Product[]): string[] {
  return fixedEdits.filter((e) => e.id !== "all" && products.some(e.match)).map((e) => e.id);
}
