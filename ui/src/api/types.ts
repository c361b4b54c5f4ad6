// The records the backend answers and sends with its events. Field names are the backend's own
// (snake_case); the shop's records are passed on as the shop sent them.

export type SimId = "msfs2024" | "msfs2020" | "xp12";

export interface CommandError {
  kind: string; // "io", "invalid", "shop", "not-live", "signed-out", "network", "cancelled", ...
  message: string;
}

export interface AppInfo {
  platform: string;
  version: string;
  shop_url: string;
  data_dir: string;
  log_file: string;
  pc_name: string;
  first_run: boolean;
}

// ---- shop records ----------------------------------------------------------------------------

export interface Product {
  slug: string;
  title: string;
  vendor: string;
  vendor_slug: string;
  kind: string;
  sims: string[];
  price_usd_cents: number;
  compare_at_usd_cents: number | null;
  sale_ends_at: number | null;
  sale_event: string | null;
  summary: string;
  cover: string | null;
  version: string | null;
}

export interface SaleEvent {
  slug: string;
  name: string;
  sale_name: string;
  tagline?: string | null;
  starts_at: number;
  ends_at: number;
  theme: string;
  banner_wide?: string | null;
  banner_tall?: string | null;
}

export interface Catalog {
  products: Product[];
  event: SaleEvent | null;
  source: string;
  fetched_at: number;
}

export interface SearchHit {
  slug: string;
  title: string;
  vendor: string;
  kind: string;
}

export interface ListingVersion {
  version: string;
  changelog_md: string;
  released_at: number | null;
}

export interface ListingReview {
  id: string | number;
  rating: number;
  title: string | null;
  body_md: string;
  created_at: number;
  reviewer: string;
  verified: boolean;
  free_copy: boolean;
  vendor_reply_md: string | null;
}

export interface ListingVendor {
  slug: string;
  name: string;
  support_url: string | null;
  support_email: string | null;
}

export interface ListingMedia {
  id: string | number;
  kind: "screenshot" | "clip" | "video" | string;
  src: string | null;
  thumb: string | null;
  clip: string | null;
  alt: string;
}

export interface Listing {
  product: Product;
  version: ListingVersion | null;
  reviews: ListingReview[];
  hero: string | null;
  description_md: string;
  subtitle: string | null;
  sale_ends_at: number | null;
  rating_count: number;
  rating_avg: number;
  compare_at_usd_cents: number | null;
  requires_sims: string[] | null;
  sims: { sim: string; note: string | null }[];
  media: ListingMedia[];
  specs: { label: string; value: string }[];
  total_bytes: number;
  updated_at: number;
  vendor: ListingVendor;
}

export interface DownloadRef {
  kind: "zip" | "installer";
  url?: string;
  size: number;
  sha256?: string;
  app?: string | null;
  quiet_args?: string | null;
}

export interface InstallSource {
  kind: "feed";
  app: string;
  name: string;
  manifest: string;
}

export interface LibraryItem {
  entitlement_id: string | number;
  purchased_at: number;
  product: Product;
  download: DownloadRef | null;
  install: InstallSource | null;
}

export interface Library {
  items: LibraryItem[];
  source: string;
  fetched_at: number;
}

// ---- account -----------------------------------------------------------------------------------

export interface PendingSignInView {
  user_code: string;
  verify_url: string;
  expires_at: number;
}

export interface SessionView {
  signed_in: boolean;
  email?: string;
  name?: string;
  avatar?: string | null;
  since?: number;
  pending?: PendingSignInView | null;
}

export type SignInStarted = PendingSignInView;

export interface SignInPoll {
  status: string; // "none", "pending", "ok", "expired", or the shop's own word
  retry_in?: number;
  email?: string;
}

// ---- installs ----------------------------------------------------------------------------------

export interface InstalledProduct {
  slug: string;
  version: string;
  kind: "zip" | "installer" | "app";
  sim: string | null;
  target: string | null;
  placed: string[];
  uninstall: string[];
  path: string;
  sha256?: string | null;
  installed_at: number;
  app?: string | null;
  quiet_args?: string | null;
}

export interface InstallOption {
  sim: string;
  label: string;
  folder: string | null;
  what: string | null;
  supported: boolean;
}

export interface InstallPlan {
  slug: string;
  kind: "zip" | "installer" | "app";
  size: number | null;
  options: InstallOption[];
  installing: boolean;
}

export interface SimLocation {
  sim: SimId;
  label: string;
  folder: string | null;
  source: "saved" | "detected" | "none";
}

export interface UninstallOutcome {
  kind: "zip" | "installer" | "app";
  removed: boolean;
  opened_windows: boolean;
  note: string | null;
}

export interface InstallProgress {
  slug: string;
  stage: "downloading" | "verifying" | "unpacking" | "running" | "done" | "failed" | "cancelled";
  received: number;
  total: number | null;
  message: string | null;
}

// ---- companion apps ----------------------------------------------------------------------------

export interface AppEntry {
  slug: string;
  name: string;
  installed: string | null;
  latest: string | null;
  size: number | null;
  status: string;
  message: string | null;
  at: number;
}

export interface AppsState {
  enabled: boolean;
  checked_at: number | null;
  busy: boolean;
  apps: AppEntry[];
}

export interface AppStatus {
  slug: string;
  name: string;
  installed: { version: string; dir: string } | null;
  latest: string | null;
  size: number | null;
  running: boolean;
  update_available: boolean;
  installing: boolean;
  keeper: AppEntry | null;
  auto: boolean;
  checked: boolean;
  install_target: string;
  can_choose_location: boolean;
  location_chosen: boolean;
}

export interface ProductLook {
  slug: string;
  app: string;
  running: boolean;
  exe: string | null;
}

// ---- desktop, updates, reports -----------------------------------------------------------------

export interface DesktopState {
  start_with_windows: boolean;
  startup_blocked: boolean;
  close_to_tray: boolean;
  desktop_shortcut: boolean;
  startup_allowed: boolean;
  shortcut_allowed: boolean;
}

export interface UpdateState {
  status: "idle" | "checking" | "up-to-date" | "available" | "downloading" | "installing" | "error";
  current: string;
  version: string | null;
  notes: string | null;
  received: number;
  total: number | null;
  message: string | null;
  checked_at: number | null;
  holding: boolean;
  seq: number;
}

export interface ReportPreview {
  version: string;
  os: { name: string; build: string };
  arch: string;
  sims: string[];
  products: { slug: string; version: string; kind: string }[];
  settings: { auto_update: boolean; close_to_tray: boolean; start_with_windows: boolean };
  install_id: string;
}

export interface ReportState {
  enabled: boolean;
  allowed: boolean;
  last_sent_at: number | null;
  last_event: string | null;
  last_error: string | null;
  preview: ReportPreview;
}

// ---- the move from the old manager ---------------------------------------------------------------

export interface Proof {
  at: number;
  version: string;
  exe_hash: string;
}

// The migration record as the backend keeps it.
export interface Journal {
  started: number; // Unix seconds; 0 until the move started
  products: string[];
  inventory_products: string[];
  verified: Record<string, Proof>;
  complete: boolean;
  old_manager_retained: boolean;
  guided_account: string | null;
}

export interface MigrationView {
  enabled: boolean;
  journal: Journal;
  requested: boolean;
  email_hint: string | null;
}

export interface MigrationAdvance {
  view: MigrationView;
  phase: "waiting" | "setting-up" | "complete";
  message: string;
  ready: string[];
}

// The shop's answer to the account step: what comes next.
export interface MigrationAccountAnswer {
  next: string; // "verify", "join", "setup" or "signin"
}
