// Builders for the backend's records in tests: each takes the fields a test cares about.
import type {
  AppEntry,
  AppStatus,
  DownloadRef,
  InstallPlan,
  InstallProgress,
  InstalledProduct,
  Journal,
  LibraryItem,
  MigrationView,
  Product,
  UpdateState,
} from "../api/types.ts";
import idleUpdate from "./update-state.json";

export function product(over: Partial<Product> = {}): Product {
  return {
    slug: "ridge-pa28",
    title: "Ridge PA-28",
    vendor: "Ridgeline Works",
    vendor_slug: "ridgeline",
    kind: "aircraft",
    sims: ["xp12"],
    price_usd_cents: 2999,
    compare_at_usd_cents: null,
    sale_ends_at: null,
    sale_event: null,
    summary: "",
    cover: null,
    version: "3.1.0",
    ...over,
  };
}

export function download(over: Partial<DownloadRef> = {}): DownloadRef {
  return { kind: "zip", size: 1_572_864, app: null, ...over };
}

export function libraryItem(over: Partial<LibraryItem> = {}, productOver: Partial<Product> = {}): LibraryItem {
  return {
    entitlement_id: "ent_1",
    purchased_at: 1_730_419_200,
    product: product(productOver),
    download: download(),
    install: null,
    ...over,
  };
}

export function installedRecord(over: Partial<InstalledProduct> = {}): InstalledProduct {
  return {
    slug: "ridge-pa28",
    version: "3.1.0",
    kind: "zip",
    sim: "xp12",
    target: "/games/X-Plane 12/Aircraft",
    placed: ["Ridge PA-28"],
    uninstall: [],
    path: "placed into X-Plane 12",
    installed_at: 1_760_000_000,
    ...over,
  };
}

export function progressOf(stage: InstallProgress["stage"], over: Partial<InstallProgress> = {}): InstallProgress {
  return { slug: "ridge-pa28", stage, received: 0, total: null, message: null, ...over };
}

export function keeperEntry(over: Partial<AppEntry> = {}): AppEntry {
  return {
    slug: "ridge-pa28",
    name: "Ridge",
    installed: "3.1.0",
    latest: "3.1.0",
    size: null,
    status: "updated",
    message: null,
    at: 0,
    ...over,
  };
}

export function planOf(over: Partial<InstallPlan> = {}): InstallPlan {
  return { slug: "ridge-pa28", kind: "zip", size: 1_572_864, options: [], installing: false, ...over };
}

// The idle state the browser tests start from too.
export function updateState(over: Partial<UpdateState> = {}): UpdateState {
  return { ...(idleUpdate as UpdateState), ...over };
}

export function appStatusOf(over: Partial<AppStatus> = {}): AppStatus {
  return {
    slug: "halvex",
    name: "Halvex",
    installed: null,
    latest: "1.2.0",
    size: 1_258_291,
    running: false,
    update_available: false,
    installing: false,
    keeper: null,
    auto: true,
    checked: true,
    install_target: "C:\\Users\\Mara\\AppData\\Local\\Halvex",
    can_choose_location: true,
    location_chosen: false,
    ...over,
  };
}

// A migration record: no move started, unless the test says otherwise.
export function migrationJournal(over: Partial<Journal> = {}): Journal {
  return {
    started: 0,
    products: [],
    inventory_products: [],
    verified: {},
    complete: false,
    old_manager_retained: false,
    guided_account: null,
    ...over,
  };
}

export function appItem(over: Partial<LibraryItem> = {}): LibraryItem {
  return libraryItem(
    {
      entitlement_id: "ent_halvex",
      download: null,
      install: { kind: "feed", manifest: "https://downloads.velmora.shop/feed/halvex/latest.json", app: "Halvex", name: "Halvex" },
      ...over,
    },
    { slug: "halvex", title: "Halvex", vendor: "Halvex Labs", kind: "utility", sims: ["msfs2024", "msfs2020", "xp12"], version: null },
  );
}

export function migrationView(journal: Partial<Journal> = {}, over: Partial<MigrationView> = {}): MigrationView {
  return { enabled: true, journal: migrationJournal(journal), requested: false, email_hint: null, ...over };
}
