// Leads the user through the move from the old manager and keeps driving it while it runs. Mounted
// for the whole life of the window: it shows itself full screen (in place of the rail and the
// views) or as a notice at the top of the current page, and while hidden it still listens for a
// hand-off. Signed out, it shows the account step; signed in, it asks to move to this account; once
// the move is guided for the signed-in account it calls `migration_advance` on a timer until the
// move is complete, with each app's progress from the "install-progress" events.
import { type ReactNode, useCallback, useEffect, useId, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { api, invoke, onInstallProgress, onMigrationHandoff } from "../api/index.ts";
import type { InstallProgress, MigrationAdvance, MigrationView, SessionView } from "../api/types.ts";
import { LiveRegion, firstUsable, useFocusHandOff } from "../chrome/focus.tsx";
import { ErrorNote } from "../chrome/Note.tsx";
import { formatSize } from "../lib/format.ts";
import { MigrationAccountStep } from "./MigrationAccountStep.tsx";

// The driver's first step after one of its inputs changed, then its spacing while nothing changes.
export const FIRST_STEP_MS = 250;
export const STEP_EVERY_MS = 30_000;

export const editionNames: Readonly<Record<string, string>> = {
  "halvex-msfs-2024": "Halvex for MSFS 2024",
  "halvex-msfs-2020": "Halvex for MSFS 2020",
  "halvex-x-plane-12": "Halvex for X-Plane 12",
};

// The edition's display name; any other slug as it is.
export function editionName(slug: string): string {
  return editionNames[slug] ?? slug;
}

const stageLabels: Readonly<Record<string, string>> = {
  downloading: "Downloading",
  verifying: "Verifying download",
  unpacking: "Unpacking files",
  running: "Installing",
  done: "Confirming installation",
  failed: "Setup paused",
  cancelled: "Setup paused",
};

export function stageLabel(stage: string): string {
  return stageLabels[stage] ?? "Preparing";
}

// The download's percentage, held between 0 and 100: only while it downloads with a total above 0.
export function downloadPercent(p: Pick<InstallProgress, "stage" | "received" | "total">): number | null {
  if (p.stage !== "downloading" || typeof p.total !== "number" || !(p.total > 0)) return null;
  return Math.min(100, Math.max(0, Math.round((p.received / p.total) * 100)));
}

// The move is guided for exactly the signed-in account.
export function isConfirmed(view: MigrationView | null, session: SessionView | null): boolean {
  const guided = view?.journal.guided_account;
  return Boolean(guided) && session?.signed_in === true && guided === session.email;
}

// How many of the move's products the last advance answered as ready.
export function readyCount(view: MigrationView | null, advance: MigrationAdvance | null): number {
  if (!view || !advance) return 0;
  const ready = new Set(advance.ready);
  return view.journal.products.filter((slug) => ready.has(slug)).length;
}

// A move without products is never all ready.
export function allReady(view: MigrationView | null, advance: MigrationAdvance | null): boolean {
  const n = view?.journal.products.length ?? 0;
  return n > 0 && readyCount(view, advance) === n;
}

// The screen shows itself for a move that was asked for, or one that has started and is not
// guided for another account than the one signed in.
export function isVisible(view: MigrationView | null, session: SessionView | null): boolean {
  if (!view || !view.enabled) return false;
  if (view.requested) return true;
  const { started, guided_account: guided } = view.journal;
  return started !== 0 && (!guided || session?.signed_in !== true || guided === session.email);
}

// Where the focus goes in the full screen when the control that had it has gone: the sign-in code
// or the line before it, the account step's field, the primary button, else the first usable one.
export function pickScreenFocus(box: HTMLElement): HTMLElement | null {
  return (
    firstUsable(box, ".code, .signin-opening") ??
    firstUsable(box, ".migration-field input") ??
    firstUsable(box, ".btn-primary") ??
    firstUsable(box, "button")
  );
}

const ignore = () => {};

export interface MigrationScreenProps {
  session: SessionView | null;
  onSessionChange: () => void;
  onVisibility: (full: boolean) => void;
  onLibrary: () => void;
  noticeHost: HTMLElement | null;
}

export function MigrationScreen({ session, onSessionChange, onVisibility, onLibrary, noticeHost }: MigrationScreenProps) {
  const [view, setViewState] = useState<MigrationView | null>(null);
  const [full, setFull] = useState(false);
  const [dismissed, setDismissed] = useState(false);
  const [problem, setProblem] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [advance, setAdvance] = useState<MigrationAdvance | null>(null);
  const [progress, setProgress] = useState<InstallProgress | null>(null);
  const advancing = useRef(false);

  // What the timers and listeners read at the moment they run.
  const viewRef = useRef(view);
  const sessionRef = useRef(session);
  sessionRef.current = session;
  const onSessionChangeRef = useRef(onSessionChange);
  onSessionChangeRef.current = onSessionChange;
  const setView = useCallback((next: MigrationView) => {
    viewRef.current = next;
    setViewState(next);
  }, []);

  // ---- load, hand-off and progress ---------------------------------------------------------------

  useEffect(() => {
    let live = true;
    const unlisteners: (() => void)[] = [];
    const keep = (registration: Promise<() => void>) =>
      registration.then((unlisten) => {
        if (live) unlisteners.push(unlisten);
        else unlisten(); // unmounted while the listener was being registered
      }, ignore);

    const load = () => {
      invoke<MigrationView>("migration_view").then((answer) => {
        if (!live) return;
        setView(answer);
        setDismissed(false);
        const { journal } = answer;
        setFull(answer.enabled && !journal.complete && (answer.requested || journal.started !== 0));
        if (answer.enabled) invoke("migration_handoff_ready").catch(ignore);
      }, ignore);
    };
    load();
    keep(onMigrationHandoff(load));
    keep(
      onInstallProgress((p) => {
        if (!live || !advancing.current) return;
        if (viewRef.current?.journal.products.includes(p.slug)) setProgress(p);
      }),
    );
    return () => {
      live = false;
      for (const unlisten of unlisteners.splice(0)) unlisten();
    };
  }, [setView]);

  // ---- the driver --------------------------------------------------------------------------------

  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const step = useCallback(async () => {
    const current = viewRef.current;
    if (advancing.current || !current?.enabled || current.journal.complete) return;
    if (!isConfirmed(current, sessionRef.current)) return;
    advancing.current = true;
    setBusy(true);
    setProgress(null);
    try {
      const answer = await invoke<MigrationAdvance>("migration_advance");
      if (!mounted.current) return;
      setAdvance(answer);
      setView(answer.view);
      setProblem(null);
    } catch (e) {
      if (!mounted.current) return;
      setProblem(e ?? "the move did not go on");
      setFull(true);
      const fresh = await invoke<MigrationView>("migration_view").catch(() => null);
      if (fresh && mounted.current) setView(fresh);
      // The backend may have changed the session (a refusal for another account).
      if (mounted.current) onSessionChangeRef.current();
    } finally {
      advancing.current = false;
      if (mounted.current) {
        setBusy(false);
        setProgress(null);
      }
    }
  }, [setView]);

  const guided = view?.journal.guided_account ?? null;
  const signedIn = session?.signed_in === true;
  const email = session?.email ?? null;
  const phase = advance?.phase ?? null;
  const readyLength = advance?.ready.length ?? 0;
  useEffect(() => {
    let every: ReturnType<typeof setInterval> | undefined;
    const first = setTimeout(() => {
      void step();
      every = setInterval(() => void step(), STEP_EVERY_MS);
    }, FIRST_STEP_MS);
    return () => {
      clearTimeout(first);
      clearInterval(every);
    };
  }, [guided, signedIn, email, phase, readyLength, step]);

  // ---- actions -----------------------------------------------------------------------------------

  const guide = async (enabled: boolean) => {
    if (advancing.current) return;
    setBusy(true);
    setProblem(null);
    try {
      setView(await invoke<MigrationView>("migration_guide", { enabled }));
    } catch (e) {
      setProblem(e ?? "the move did not change");
    } finally {
      setBusy(false);
    }
  };

  const openApp = (slug: string) => {
    api.appLaunch(slug).catch(async (e: unknown) => {
      await guide(false);
      setProblem(e ?? "the app did not open");
    });
  };

  const useAnotherAccount = () => {
    api.signOut().then(
      () => onSessionChange(),
      (e: unknown) => setProblem(e ?? "signing out failed"),
    );
  };

  const toLibrary = (dismiss: boolean) => {
    if (dismiss) setDismissed(true);
    setFull(false);
    onLibrary();
  };

  // ---- visibility --------------------------------------------------------------------------------

  const visible = isVisible(view, session);
  useEffect(() => {
    if (!visible) setFull(false);
  }, [visible]);
  const shown = full && visible;
  useEffect(() => {
    onVisibility(shown);
  }, [shown, onVisibility]);

  const headingId = useId();

  if (!view || !visible) return null;

  const journal = view.journal;
  const confirmed = isConfirmed(view, session);
  const ready = readyCount(view, advance);
  const everyReady = allReady(view, advance);

  if (!shown) {
    if (dismissed || journal.complete || !noticeHost) return null;
    const title = confirmed
      ? everyReady
        ? "Your apps are ready"
        : "Your setup is in progress"
      : journal.started !== 0
        ? "Your setup is paused"
        : "Bring your Halvex setup with you";
    const line = confirmed
      ? everyReady
        ? "Confirming your apps and finishing setup."
        : "Manager is getting your apps ready. You can keep browsing."
      : "Continue when you’re ready. Your existing files have been kept.";
    return createPortal(
      <aside className="migration-notice" aria-label="Migration status">
        <span className={`migration-dot${everyReady ? " is-ready" : ""}`} aria-hidden="true" />
        <div className="migration-notice-text">
          <strong>{title}</strong>
          <p>{line}</p>
        </div>
        <button type="button" className="btn btn-ghost btn-sm" onClick={() => setFull(true)}>
          {confirmed ? "View progress" : "Continue setup"}
        </button>
      </aside>,
      noticeHost,
    );
  }

  if (journal.complete) {
    return (
      <FullScreen headingId={headingId}>
        <h1 id={headingId}>Your move is complete</h1>
        <p className="lede">Your apps are ready to use on this PC, and your settings were kept.</p>
        <p>
          {journal.old_manager_retained
            ? "The old Manager executable is missing, so its remaining files and Windows registration were left untouched. You can use your apps through this Manager. Leave any quarantined file in quarantine; contact support if you want the remaining files cleaned up."
            : "The old Manager has been retired if it was installed, with a recovery copy kept on this PC."}
        </p>
        <div className="migration-actions">
          <button type="button" className="btn btn-primary" onClick={() => toLibrary(false)}>
            Open my Library
          </button>
        </div>
      </FullScreen>
    );
  }

  const heading = confirmed
    ? everyReady
      ? "Your apps are ready"
      : "Getting your apps ready"
    : "Bring your Halvex setup with you";
  const intro = confirmed
    ? everyReady
      ? "We’re confirming your installations and finishing setup."
      : "We’re bringing over your purchases and preparing each app on this PC."
    : "The Manager reads the purchases your old Manager saved on this PC, then installs your apps here. The old Manager does not need to be running.";

  let block: ReactNode;
  if (signedIn && confirmed) {
    block = (
      <ProgressBlock
        products={journal.products}
        ready={advance?.ready ?? []}
        readyCount={ready}
        allReady={everyReady}
        progress={progress}
        message={advance?.message ?? ""}
        busy={busy}
        onOpen={openApp}
      />
    );
  } else if (signedIn) {
    block = (
      <div className="migration-consent">
        <h2 className="heading-small migration-continue">
          Continue as <strong className="sel">{session?.email ?? ""}</strong>
        </h2>
        <p>Your purchases come with you; no new purchase is needed.</p>
        <p>
          By continuing, you let the Manager install your apps and retire the old Manager once every app is installed.
          If the old Manager’s program file is missing, its remaining files are left untouched. Your settings are kept,
          and there is no need to restore quarantined files or turn off your antivirus.
        </p>
        <div className="btn-row">
          <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void guide(true)}>
            {busy ? "Preparing…" : journal.started !== 0 ? "Resume my setup" : "Move my setup"}
          </button>
          <button type="button" className="btn btn-quiet" disabled={busy} onClick={useAnotherAccount}>
            Use another account
          </button>
        </div>
      </div>
    );
  } else {
    block = <MigrationAccountStep session={session} emailHint={view.email_hint} onSessionChange={onSessionChange} />;
  }

  return (
    <FullScreen headingId={headingId}>
      <h1 id={headingId}>{heading}</h1>
      <p className="lede">{intro}</p>
      {block}
      <LiveRegion>
        {problem !== null && problem !== undefined && (
          <ErrorNote error={problem}>
            <p>
              Your move is paused. The old Manager has been kept. Correct the issue, then resume here; completed steps
              are remembered.
            </p>
          </ErrorNote>
        )}
      </LiveRegion>
      <div className="migration-actions">
        {confirmed ? (
          <>
            <button
              key="library"
              type="button"
              className={`btn ${everyReady ? "btn-primary" : "btn-ghost"}`}
              onClick={() => toLibrary(false)}
            >
              Go to my Library
            </button>
            <button type="button" className="btn btn-quiet" disabled={busy} onClick={() => void guide(false)}>
              Pause setup
            </button>
          </>
        ) : (
          // Keyed apart from "Go to my Library": a focused button never turns into the other.
          <button key="later" type="button" className="btn btn-ghost" disabled={busy} onClick={() => toLibrary(true)}>
            Do this later
          </button>
        )}
      </div>
    </FullScreen>
  );
}

// The full screen's frame: the page's main part in place of the rail and the views, holding one
// wide card. It keeps the keyboard focus inside while its controls are replaced.
function FullScreen({ headingId, children }: { headingId: string; children: ReactNode }) {
  const screenRef = useRef<HTMLElement | null>(null);
  useFocusHandOff(screenRef, pickScreenFocus);
  // The screen takes the place of the rail and the views, which may have held the focus; they go
  // only once the root has heard of it, a render later. Until the focus is inside the screen,
  // every render checks whether it fell to the page, and then hands it to the screen's first
  // control. A user who moved it elsewhere meanwhile (the window's own buttons) is left alone.
  const wantFocus = useRef(true);
  useEffect(() => {
    const box = screenRef.current;
    if (!wantFocus.current || !box) return;
    const active = document.activeElement;
    if (active && box.contains(active)) {
      wantFocus.current = false;
    } else if (!active || active === document.body) {
      wantFocus.current = false;
      pickScreenFocus(box)?.focus();
    }
  });
  return (
    <main className="welcome migration" aria-labelledby={headingId} ref={screenRef}>
      <div className="card migration-card">{children}</div>
    </main>
  );
}

// The three stages, the overview with its bar and status line, each app with its own progress, and
// the note on finishing once every app is ready.
function ProgressBlock({
  products,
  ready,
  readyCount: count,
  allReady: everyReady,
  progress,
  message,
  busy,
  onOpen,
}: {
  products: string[];
  ready: string[];
  readyCount: number;
  allReady: boolean;
  progress: InstallProgress | null;
  message: string;
  busy: boolean;
  onOpen: (slug: string) => void;
}) {
  const readySet = new Set(ready);
  const status = progress
    ? `${stageLabel(progress.stage)} ${editionNames[progress.slug] ?? "your app"}…`
    : message !== ""
      ? message
      : everyReady
        ? "Confirming setup…"
        : "Checking your purchases…";
  const steps: { label: string; state: "done" | "current" | "waiting"; mark: string }[] = [
    { label: "Account confirmed", state: "done", mark: "✓" },
    { label: "Prepare apps", state: everyReady ? "done" : "current", mark: everyReady ? "✓" : "2" },
    { label: "Finish setup", state: everyReady ? "current" : "waiting", mark: "3" },
  ];
  return (
    <div className="migration-progress-block">
      <ol className="migration-steps" aria-label="Migration stages">
        {steps.map((s) => (
          <li key={s.label} data-state={s.state} aria-current={s.state === "current" ? "step" : undefined}>
            <span className="migration-step-mark" aria-hidden="true">
              {s.mark}
            </span>
            <span>{s.label}</span>
          </li>
        ))}
      </ol>
      <div className="migration-overview">
        <div className="migration-overview-head">
          <h2 className="heading-small">{everyReady ? "Your apps are installed" : "App setup"}</h2>
          <span className="num">
            {count} of {products.length} ready
          </span>
        </div>
        <progress
          className="migration-progress"
          aria-label="Apps ready"
          max={Math.max(1, products.length)}
          value={count}
        />
        <p className="migration-status" role="status">
          {status}
        </p>
      </div>
      <ul className="migration-products">
        {products.map((slug) => {
          const name = editionName(slug);
          const isReady = readySet.has(slug);
          const mine = progress !== null && progress.slug === slug ? progress : null;
          const percent = mine ? downloadPercent(mine) : null;
          const downloading = mine?.stage === "downloading";
          let state = isReady ? "Installed and verified" : mine ? stageLabel(mine.stage) : "Waiting for setup";
          if (!isReady && percent !== null) state += ` · ${percent}%`;
          return (
            <li key={slug} className="migration-product" data-ready={isReady ? "" : undefined}>
              <span className="migration-product-mark" aria-hidden="true">
                {isReady ? "✓" : mine ? "↓" : "·"}
              </span>
              <div className="migration-product-body">
                <strong>{name}</strong>
                <span className="migration-product-state">{state}</span>
                {mine && !isReady && (
                  <>
                    <progress
                      className="migration-product-bar"
                      aria-label={`${name} ${downloading ? "download" : "setup"}`}
                      max={100}
                      value={percent ?? undefined}
                    />
                    {downloading && (
                      <span className="migration-product-size num">
                        {formatSize(mine.received)}
                        {typeof mine.total === "number" && mine.total > 0 ? ` of ${formatSize(mine.total)}` : ""}{" "}
                        downloaded
                      </span>
                    )}
                  </>
                )}
              </div>
              {isReady && (
                // Named by its visible words and the app it opens, so that speech control finds it
                // by what it shows.
                <button type="button" className="btn btn-ghost btn-sm" disabled={busy} onClick={() => onOpen(slug)}>
                  Open app<span className="visually-hidden">: {name}</span>
                </button>
              )}
            </li>
          );
        })}
      </ul>
      {everyReady && (
        <div className="migration-finish-note">
          <strong>Finishing your move</strong>
          <p>
            The Manager now retires the old Manager if it can verify it, keeping a recovery copy on this PC. If the old
            Manager’s program file is missing, its remaining files are left untouched. Close the old Manager only if it
            is already running. Your settings are kept.
          </p>
        </div>
      )}
    </div>
  );
}
