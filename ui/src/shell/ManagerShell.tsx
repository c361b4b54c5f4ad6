// The root of the front end. It owns everything more than one screen needs (the program's facts,
// the session, the view, the catalogue, the library, the installed products, install progress,
// the update and keeper states), decides what it loads and when it loads again, listens to the
// backend's events, decides whether the update curtain covers the window, and lays the page out.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { api, onAppsState, onInstallProgress, onUpdateState } from "../api/index.ts";
import type {
  AppInfo,
  AppsState,
  Catalog,
  InstallProgress,
  InstalledProduct,
  Library,
  SessionView,
  UpdateState,
} from "../api/types.ts";
import { Masthead, type ViewId } from "../chrome/Masthead.tsx";
import { Rail, type RailCounts } from "../chrome/Rail.tsx";
import { SeasonStrip, SeasonWebs } from "../design/SeasonParts.tsx";
import { activeEvent, applySeason, cacheEvent, readCachedEvent } from "../design/season.ts";
import { setShopOrigin } from "../lib/format.ts";
import { AccountView } from "../views/AccountView.tsx";
import { LibraryView } from "../views/LibraryView.tsx";
import { MigrationScreen } from "../views/MigrationScreen.tsx";
import { SettingsView } from "../views/SettingsView.tsx";
import { ToastStack } from "./ToastStack.tsx";
import { StoreView } from "../views/StoreView.tsx";
import { WelcomeScreen } from "../views/WelcomeScreen.tsx";
import { UpdateCurtain } from "./UpdateCurtain.tsx";

export const LIBRARY_REFRESH_MS = 10_000;
export const CATALOG_REFRESH_MS = 300_000;
export const CURTAIN_GRACE_MS = 2_500;

const FINAL_STAGES = new Set(["done", "cancelled", "failed"]);

// Of two update states the one with the higher seq wins; an equal seq replaces.
export function newerUpdate(current: UpdateState | null, incoming: UpdateState): UpdateState {
  return current !== null && current.seq > incoming.seq ? current : incoming;
}

// The curtain covers the window until an update state has arrived that no longer holds, the first
// catalogue load has ended (or the grace after the gate opened ran out), and while an update
// downloads or installs.
export function curtainShown(update: UpdateState | null, catalogSettled: boolean): boolean {
  if (update === null || update.holding || !catalogSettled) return true;
  return update.status === "downloading" || update.status === "installing";
}

const ignore = () => {};

export function ManagerShell() {
  const [info, setInfo] = useState<AppInfo | null>(null);
  // app_info has answered (or failed): until then it is not known whether this is a first start,
  // so neither the welcome screen nor the rail and views are drawn.
  const [infoSettled, setInfoSettled] = useState(false);
  const [session, setSession] = useState<SessionView | null>(null);
  const [view, setView] = useState<ViewId>("store");
  const [setup, setSetup] = useState(false);
  const [migrationFull, setMigrationFull] = useState(false);
  const [noticeHost, setNoticeHost] = useState<HTMLElement | null>(null);

  const [catalog, setCatalog] = useState<Catalog | null>(null);
  const [catalogError, setCatalogError] = useState<unknown>(null);
  const [catalogLoading, setCatalogLoading] = useState(false);
  const [catalogSettled, setCatalogSettled] = useState(false);
  const catalogLoadedAt = useRef(0);
  const catalogInFlight = useRef(false);
  const [cachedEvent] = useState(readCachedEvent);

  const [selected, setSelected] = useState<string | null>(null);
  const [listing, setListing] = useState<string | null>(null);
  const [edit, setEdit] = useState("all");
  const [shelfScrollRequests, setShelfScrollRequests] = useState(0);

  const [library, setLibrary] = useState<Library | null>(null);
  const [libraryError, setLibraryError] = useState<unknown>(null);
  const [libraryLoading, setLibraryLoading] = useState(false);
  const libraryLoadedAt = useRef(0);
  const libraryInFlight = useRef(false);

  const [installs, setInstalls] = useState<Record<string, InstallProgress>>({});
  const [installed, setInstalled] = useState<InstalledProduct[] | null>(null);
  const [update, setUpdate] = useState<UpdateState | null>(null);
  const [apps, setApps] = useState<AppsState | null>(null);

  const signedIn = session?.signed_in === true;
  const signedInRef = useRef(signedIn);
  signedInRef.current = signedIn;

  // ---- loads ------------------------------------------------------------------------------------

  const reloadSession = useCallback(() => {
    api.session().then(setSession, ignore);
  }, []);

  const reloadInstalled = useCallback(() => {
    api.installed().then(
      (list) => setInstalled(list),
      () => setInstalled((prev) => prev ?? []),
    );
  }, []);

  const loadCatalog = useCallback(() => {
    catalogInFlight.current = true;
    setCatalogLoading(true);
    setCatalogError(null);
    api.catalog().then(
      (answer) => {
        catalogLoadedAt.current = Date.now();
        setCatalog(answer);
        if (answer.source === "live") cacheEvent(answer.event);
      },
      (error: unknown) => setCatalogError(error ?? "the catalog did not load"),
    ).finally(() => {
      catalogInFlight.current = false;
      setCatalogLoading(false);
      setCatalogSettled(true);
    });
  }, []);

  const loadLibrary = useCallback(() => {
    libraryInFlight.current = true;
    setLibraryLoading(true);
    setLibraryError(null);
    api.library().then(
      (answer) => {
        libraryLoadedAt.current = Date.now();
        setLibrary(answer);
        reloadInstalled();
      },
      (error: unknown) => {
        setLibraryError(error ?? "the library did not load");
        // The backend may have signed this PC out.
        reloadSession();
      },
    ).finally(() => {
      libraryInFlight.current = false;
      setLibraryLoading(false);
    });
  }, [reloadInstalled, reloadSession]);

  const refreshCatalogIfStale = useCallback(() => {
    if (catalogInFlight.current) return;
    if (catalogLoadedAt.current !== 0 && Date.now() - catalogLoadedAt.current < CATALOG_REFRESH_MS) {
      return;
    }
    loadCatalog();
  }, [loadCatalog]);

  const refreshLibraryIfStale = useCallback(() => {
    if (!signedInRef.current || libraryInFlight.current) return;
    if (libraryLoadedAt.current !== 0 && Date.now() - libraryLoadedAt.current < LIBRARY_REFRESH_MS) {
      return;
    }
    loadLibrary();
  }, [loadLibrary]);

  // ---- navigation -------------------------------------------------------------------------------

  const navigate = useCallback((next: ViewId) => {
    if (next === "store") setListing(null);
    setView(next);
    setSetup(false);
  }, []);

  const openListing = useCallback((slug: string) => {
    setListing(slug);
    setView("store");
    setSetup(false);
  }, []);

  const shopTheSale = useCallback(() => {
    setListing(null);
    setView("store");
    setSetup(false);
    setEdit("sale");
    setShelfScrollRequests((n) => n + 1);
  }, []);

  const closeListing = useCallback(() => setListing(null), []);
  const goToLibrary = useCallback(() => setView("library"), []);
  const goToAccount = useCallback(() => setView("account"), []);
  const goToSettings = useCallback(() => setView("settings"), []);
  // The migration screen's way to the library also ends a first start.
  const libraryFromMigration = useCallback(() => navigate("library"), [navigate]);

  // ---- start: loads, then the three subscriptions -----------------------------------------------

  useEffect(() => {
    let live = true;
    const unlisteners: (() => void)[] = [];
    const keep = (registration: Promise<() => void>) => {
      registration.then(
        (unlisten) => {
          if (live) unlisteners.push(unlisten);
          else unlisten(); // the root went away while the listener was being registered
        },
        ignore,
      );
      return registration;
    };

    api.appInfo().then(
      (answer) => {
        if (!live) return;
        setShopOrigin(answer?.shop_url);
        setInfo(answer);
        // In the same render as the facts, so that a first start never draws the rail first.
        if (answer?.first_run) setSetup(true);
        setInfoSettled(true);
      },
      () => {
        if (live) setInfoSettled(true);
      },
    );
    reloadSession();
    loadCatalog();
    reloadInstalled();
    api.appsState().then((answer) => {
      if (live) setApps(answer);
    }, ignore);

    keep(
      onInstallProgress((p) => {
        if (!live) return;
        setInstalls((prev) => ({ ...prev, [p.slug]: p }));
        if (FINAL_STAGES.has(p.stage)) reloadInstalled();
      }),
    );
    keep(
      onUpdateState((s) => {
        if (live) setUpdate((prev) => newerUpdate(prev, s));
      }),
    ).then(() => {
      // Asked only once the listener stands, so that no state can fall between the two.
      if (!live) return;
      api.updateState().then((s) => {
        if (live) setUpdate((prev) => newerUpdate(prev, s));
      }, ignore);
    }, ignore);
    keep(
      onAppsState((s) => {
        if (!live) return;
        setApps(s);
        if (!s.busy) reloadInstalled();
      }),
    );

    return () => {
      live = false;
      for (const unlisten of unlisteners.splice(0)) unlisten();
    };
  }, [loadCatalog, reloadInstalled, reloadSession]);

  // ---- reactions --------------------------------------------------------------------------------

  useEffect(() => {
    if (signedIn) {
      loadLibrary();
      api.sessionRefresh().then(setSession, ignore);
    } else {
      libraryLoadedAt.current = 0;
      setLibrary(null);
      setLibraryError(null);
    }
  }, [signedIn, loadLibrary]);

  const previousView = useRef(view);
  useEffect(() => {
    if (previousView.current === view) return;
    previousView.current = view;
    if (view === "library") refreshLibraryIfStale();
    if (view === "store") refreshCatalogIfStale();
  }, [view, refreshLibraryIfStale, refreshCatalogIfStale]);

  useEffect(() => {
    const refresh = () => {
      refreshLibraryIfStale();
      refreshCatalogIfStale();
    };
    const onVisibility = () => {
      if (document.visibilityState === "visible") refresh();
    };
    window.addEventListener("focus", refresh);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      window.removeEventListener("focus", refresh);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [refreshLibraryIfStale, refreshCatalogIfStale]);

  const setupWasOn = useRef(false);
  const setupDoneSent = useRef(false);
  useEffect(() => {
    if (setup) {
      setupWasOn.current = true;
    } else if (setupWasOn.current && !setupDoneSent.current) {
      setupDoneSent.current = true;
      api.setupDone().catch(ignore);
    }
  }, [setup]);

  // Another view, or another product page, opens at its top, before it is painted.
  const viewRef = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    if (viewRef.current) viewRef.current.scrollTop = 0;
  }, [view, listing]);

  useEffect(() => {
    if (shelfScrollRequests === 0) return;
    document.querySelector(".shelf-head")?.scrollIntoView({ behavior: "smooth", block: "start" });
  }, [shelfScrollRequests]);

  const event = activeEvent(catalog ? catalog.event : cachedEvent);
  useLayoutEffect(() => {
    applySeason(event);
  }, [event]);

  const updateGateOpen = update !== null && !update.holding;
  useEffect(() => {
    if (!updateGateOpen || catalogSettled) return;
    const timer = setTimeout(() => setCatalogSettled(true), CURTAIN_GRACE_MS);
    return () => clearTimeout(timer);
  }, [updateGateOpen, catalogSettled]);

  // ---- derived ----------------------------------------------------------------------------------

  const owned = useMemo(
    () => new Set((library?.items ?? []).map((item) => item.product.slug)),
    [library],
  );
  const counts: RailCounts = {};
  if (catalog) counts.store = catalog.products.length;
  if (library) counts.library = library.items.length;

  const curtain = curtainShown(update, catalogSettled);
  const strip = event !== null && !migrationFull;

  // A change of screen (another view, the end of the first start, a product page) removes what had
  // the focus; when it fell to the page, the rail's button of the view now shown takes it.
  const screenKey = `${setup}|${view}|${listing ?? ""}`;
  const lastScreen = useRef(screenKey);
  useEffect(() => {
    if (lastScreen.current === screenKey) return;
    lastScreen.current = screenKey;
    if (document.activeElement && document.activeElement !== document.body) return;
    document.querySelector<HTMLElement>(".rail .rail-item.on")?.focus();
  }, [screenKey]);

  // While the curtain covers the window, nothing under it takes the focus or reaches assistive
  // technology: every other part of the page is inert, whatever screen it is.
  const appRef = useRef<HTMLDivElement | null>(null);
  useLayoutEffect(() => {
    for (const part of Array.from(appRef.current?.children ?? [])) {
      if (!part.classList.contains("curtain")) part.toggleAttribute("inert", curtain);
    }
  });

  // ---- layout -----------------------------------------------------------------------------------

  let body: React.ReactNode = null;
  if (!migrationFull && infoSettled) {
    if (setup) {
      body = <WelcomeScreen session={session} onSessionChange={reloadSession} onDone={navigate} />;
    } else {
      body = (
        <div className="body">
          <Rail view={view} info={info} counts={counts} onNavigate={navigate} />
          <main className="view" ref={viewRef}>
            <div className={`page${view === "store" && listing === null ? " page-store" : ""}`}>
              <div ref={setNoticeHost} />
              {view === "store" && (
                <StoreView
                  catalog={catalog}
                  error={catalogError}
                  loading={catalogLoading}
                  owned={owned}
                  event={event}
                  selected={selected}
                  onSelect={setSelected}
                  listing={listing}
                  edit={edit}
                  onEdit={setEdit}
                  onOpenListing={openListing}
                  onCloseListing={closeListing}
                  onRetry={loadCatalog}
                  onLibrary={goToLibrary}
                />
              )}
              {view === "library" && (
                <LibraryView
                  info={info}
                  session={session}
                  library={library}
                  error={libraryError}
                  loading={libraryLoading}
                  installed={installed}
                  installs={installs}
                  apps={apps}
                  onRetry={loadLibrary}
                  onAccount={goToAccount}
                  onSettings={goToSettings}
                  onInstalledChange={reloadInstalled}
                  onOpenListing={openListing}
                />
              )}
              {view === "account" && (
                <AccountView session={session} onSessionChange={reloadSession} />
              )}
              {view === "settings" && (
                <SettingsView info={info} update={update} apps={apps} onApps={setApps} />
              )}
            </div>
          </main>
        </div>
      );
    }
  }

  return (
    <div className={`app${strip ? " has-strip" : ""}`} ref={appRef}>
      <div className="field" />
      {event?.theme === "spooky" && <SeasonWebs />}
      <Masthead
        session={session}
        bare={setup || migrationFull || !infoSettled}
        hidden={curtain}
        onNavigate={navigate}
        onPick={openListing}
      />
      {strip && <SeasonStrip event={event} onShop={shopTheSale} />}
      {curtain && <UpdateCurtain update={update} />}
      <MigrationScreen
        session={session}
        onSessionChange={reloadSession}
        onVisibility={setMigrationFull}
        onLibrary={libraryFromMigration}
        noticeHost={noticeHost}
      />
      {body}
      <ToastStack apps={apps} installs={installs} update={update} />
    </div>
  );
}
