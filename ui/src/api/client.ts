// The front end's side of the command channel: one member per command, the event helpers, and the
// helpers that turn a failed call into text. Nothing here caches, retries or catches: every
// rejection reaches the screen that made the call.
import { channel } from "../bridge.ts";
import type {
  AppInfo,
  AppStatus,
  AppsState,
  Catalog,
  CommandError,
  DesktopState,
  InstallPlan,
  InstallProgress,
  InstalledProduct,
  Library,
  Listing,
  MigrationAccountAnswer,
  ProductLook,
  ReportState,
  SearchHit,
  SessionView,
  SignInPoll,
  SignInStarted,
  SimLocation,
  UninstallOutcome,
  UpdateState,
} from "./types.ts";

// Text of the rejection when the page runs outside the program (no channel installed).
export const NO_CHANNEL = "the command channel is not available";

type Args = Record<string, unknown>;

// Calls one command. Arguments that are not given must be passed as null, never left out; a
// command without arguments gets an empty object. Rejects with a `CommandError` or with the
// channel's own plain text.
export function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  const ch = channel();
  if (!ch) return Promise.reject(NO_CHANNEL);
  try {
    return ch.invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

// Subscribes to one backend event; the callback gets the payload alone. Answers a promise of the
// unlisten function.
export function listenEvent<T>(event: string, cb: (payload: T) => void): Promise<() => void> {
  const ch = channel();
  if (!ch) return Promise.reject(NO_CHANNEL);
  try {
    return Promise.resolve(ch.listen(event, (payload) => cb(payload as T)));
  } catch (e) {
    return Promise.reject(e);
  }
}

export const onInstallProgress = (cb: (p: InstallProgress) => void) =>
  listenEvent<InstallProgress>("install-progress", cb);
export const onUpdateState = (cb: (s: UpdateState) => void) =>
  listenEvent<UpdateState>("update-state", cb);
export const onAppsState = (cb: (s: AppsState) => void) => listenEvent<AppsState>("apps-state", cb);
// The payload of "migration-handoff" is null: the event only says "read the migration view again".
export const onMigrationHandoff = (cb: () => void) => listenEvent<null>("migration-handoff", () => cb());

// True for an object (not null) that has both a "kind" and a "message" key.
export function isCommandError(value: unknown): value is CommandError {
  return typeof value === "object" && value !== null && "kind" in value && "message" in value;
}

// The message of a command error or of a thrown error; any other value as text.
export function errorText(value: unknown): string {
  if (isCommandError(value)) return String(value.message);
  if (value instanceof Error) return value.message;
  return String(value);
}

// The text with its first character upper-cased; an empty text stays empty.
export function capitalizeFirst(text: string): string {
  const first = text.codePointAt(0);
  if (first === undefined) return text;
  const head = String.fromCodePoint(first);
  return head.toUpperCase() + text.slice(head.length);
}

const nullable = <T>(v: T | undefined): T | null => (v === undefined ? null : v);

export const api = {
  appInfo: () => invoke<AppInfo>("app_info"),
  setupDone: () => invoke<null>("setup_done"),
  catalog: () => invoke<Catalog>("catalog"),
  search: (q: string) => invoke<SearchHit[]>("search", { q }),
  listing: (slug: string) => invoke<Listing>("listing", { slug }),
  session: () => invoke<SessionView>("session_state"),
  sessionRefresh: () => invoke<SessionView>("session_refresh"),
  signInStart: (intent?: string | null, via?: string | null, email?: string | null) =>
    invoke<SignInStarted>("sign_in_start", {
      intent: nullable(intent),
      via: nullable(via),
      email: nullable(email),
    }),
  signInPoll: () => invoke<SignInPoll>("sign_in_poll"),
  signInCancel: () => invoke<null>("sign_in_cancel"),
  signOut: () => invoke<null>("sign_out"),
  migrationAccount: (email: string, code?: string | null) =>
    invoke<MigrationAccountAnswer>("migration_account", { email, code: nullable(code) }),
  library: () => invoke<Library>("library"),
  installed: () => invoke<InstalledProduct[]>("installed_products"),
  installPlan: (slug: string) => invoke<InstallPlan>("install_plan", { slug }),
  installProduct: (slug: string, sim?: string | null) =>
    invoke<InstalledProduct>("install_product", { slug, sim: nullable(sim) }),
  installProductAtLocation: (slug: string) =>
    invoke<InstalledProduct>("install_product_at_location", { slug }),
  pickAppInstallLocation: (slug: string) =>
    invoke<string | null>("pick_app_install_location", { slug }),
  installCancel: (slug: string) => invoke<null>("install_cancel", { slug }),
  uninstallProduct: (slug: string) => invoke<UninstallOutcome>("uninstall_product", { slug }),
  openInstalled: (slug: string) => invoke<null>("open_installed", { slug }),
  installLocations: () => invoke<SimLocation[]>("install_locations"),
  pickInstallLocation: (sim: string) => invoke<SimLocation>("pick_install_location", { sim }),
  clearInstallLocation: (sim: string) => invoke<SimLocation>("clear_install_location", { sim }),
  appStatus: (slug: string, askFeed?: boolean) =>
    invoke<AppStatus>("app_status", { slug, askFeed: askFeed !== false }),
  appLaunch: (slug: string) => invoke<null>("app_launch", { slug }),
  productLook: (slug: string) => invoke<ProductLook>("product_look", { slug }),
  productLaunch: (slug: string) => invoke<null>("product_launch", { slug }),
  appsState: () => invoke<AppsState>("apps_state"),
  appsCheck: (install: boolean) => invoke<AppsState>("apps_check", { install }),
  appsSetAuto: (on: boolean) => invoke<AppsState>("apps_set_auto", { on }),
  desktopState: () => invoke<DesktopState>("desktop_state"),
  desktopSetStartup: (on: boolean) => invoke<DesktopState>("desktop_set_startup", { on }),
  desktopSetTray: (on: boolean) => invoke<DesktopState>("desktop_set_tray", { on }),
  desktopSetShortcut: (on: boolean) => invoke<DesktopState>("desktop_set_shortcut", { on }),
  updateState: () => invoke<UpdateState>("update_state"),
  updateCheck: () => invoke<null>("update_check"),
  updateInstall: () => invoke<null>("update_install"),
  reportState: () => invoke<ReportState>("report_state"),
  reportSetEnabled: (on: boolean) => invoke<ReportState>("report_set_enabled", { on }),
  openInBrowser: (path: string) => invoke<null>("open_in_browser", { path }),
  openFolder: (which: "data" | "log") => invoke<null>("open_folder", { which }),
};

export type Api = typeof api;
