// The notifications in the bottom right corner: what the app keeper is doing with each companion
// app, and a manager update that is ready. They only show state the root hands down; the one
// command they send is `update_install`.
import { useLayoutEffect, useRef, useState } from "react";
import { api, capitalizeFirst, errorText } from "../api/index.ts";
import type { AppEntry, AppsState, InstallProgress, UpdateState } from "../api/types.ts";
import { focusMainView } from "../chrome/focus.tsx";
import { CloseIcon } from "../chrome/icons.tsx";
import { Ring, type RingGlyph, type RingTone } from "../chrome/Ring.tsx";
import { formatSize, relativeTime } from "../lib/format.ts";

export interface Toast {
  key: string;
  stage: string;
  tone: RingTone;
  glyph: RingGlyph | null;
  title: string;
  line: string;
  pct: number | null;
  action?: { label: string; run: () => Promise<unknown> };
}

// A finished notification older than this is not shown.
export const TOAST_MAX_AGE_S = 86_400;
// How long a closed notification takes to leave (its stylesheet animation lasts as long).
export const TOAST_LEAVE_MS = 200;

const failureLine = (e: AppEntry) =>
  e.message ? `${capitalizeFirst(e.message)}.` : "The last update did not install; the Manager tries again later.";

function updatingLine(e: AppEntry, progress: InstallProgress | null): { line: string; pct: number | null } {
  const installing = { line: `Installing version ${e.latest ?? ""}.`, pct: null };
  if (!progress || progress.stage === "done" || progress.stage === "failed" || progress.stage === "cancelled") {
    return installing;
  }
  const total = progress.total ?? 0;
  const known = total > 0 && (progress.stage === "downloading" || progress.stage === "unpacking");
  const pct = known ? Math.min(100, (progress.received / total) * 100) : null;
  switch (progress.stage) {
    case "downloading":
      return {
        line: known ? `Downloading, ${formatSize(progress.received)} of ${formatSize(total)}.` : "Downloading.",
        pct,
      };
    case "verifying":
      return { line: "Checking the download against what was published.", pct: null };
    case "unpacking":
      return { line: known ? `Unpacking, ${progress.received} of ${total} files.` : "Unpacking.", pct };
    case "running":
      return { line: `Running the ${e.name} setup.`, pct: null };
    default:
      return installing;
  }
}

export function appToast(e: AppEntry, progress: InstallProgress | null, now: number): Toast | null {
  const version = (e.status === "updated" ? e.installed : e.latest) ?? "?";
  const key = `app:${e.slug}:${version}`;
  const recent = now / 1000 - e.at <= TOAST_MAX_AGE_S;
  switch (e.status) {
    case "updating": {
      const { line, pct } = updatingLine(e, progress);
      return { key, stage: "updating", tone: "progress", glyph: null, title: `Updating ${e.name}`, line, pct };
    }
    case "updated":
      if (!recent) return null;
      return {
        key,
        stage: "updated",
        tone: "ok",
        glyph: "check",
        title: `${e.name} updated`,
        line: `Updated to version ${e.installed ?? ""} ${relativeTime(e.at, now)}.`,
        pct: 100,
      };
    case "waiting":
      return {
        key,
        stage: "waiting",
        tone: "warn",
        glyph: "pause",
        title: `${e.name} update waiting`,
        line: `Version ${e.latest ?? ""} installs once ${e.name} is closed.`,
        pct: 100,
      };
    case "failed":
    case "held":
      if (!recent) return null;
      return {
        key,
        stage: e.status === "failed" ? `failed:${e.at}` : "held",
        tone: "bad",
        glyph: "cross",
        title: `${e.name} did not update`,
        line: failureLine(e),
        pct: 100,
      };
    default:
      return null;
  }
}

export function managerToast(update: UpdateState | null): Toast | null {
  if (update?.status !== "available" || !update.version) return null;
  return {
    key: `self:${update.version}`,
    stage: "available",
    tone: "warn",
    glyph: "arrow",
    title: `Manager ${update.version} is ready`,
    line: "It installs when the Manager next opens, or now: the Manager closes, updates and reopens.",
    pct: 100,
    action: { label: "Install and restart", run: api.updateInstall },
  };
}

// A toast that goes away while the focus is in it hands the focus on: to the next toast that
// stays, else the one before it, else the main view; the page body never keeps it.
function passFocusOn(stack: HTMLElement | null, key: string) {
  const toasts = Array.from(stack?.querySelectorAll<HTMLElement>(".toast") ?? []);
  const going = toasts.find((el) => el.dataset.key === key);
  if (!going?.contains(document.activeElement)) return;
  const at = toasts.indexOf(going);
  const staying = (el: HTMLElement) => el !== going && !el.classList.contains("is-leaving");
  const next = toasts.slice(at + 1).find(staying) ?? toasts.slice(0, at).reverse().find(staying);
  const close = next?.querySelector<HTMLElement>(".toast-close");
  if (close) close.focus();
  else focusMainView();
}

export function ToastStack({
  apps,
  installs,
  update,
}: {
  apps: AppsState | null;
  installs: Record<string, InstallProgress>;
  update: UpdateState | null;
}) {
  const [dismissed, setDismissed] = useState<Record<string, string>>({});
  const [leaving, setLeaving] = useState<ReadonlySet<string>>(new Set());
  const [busy, setBusy] = useState<string | null>(null);
  const [problems, setProblems] = useState<Record<string, string>>({});
  const stackRef = useRef<HTMLElement | null>(null);

  const now = Date.now();
  const toasts = [
    ...(apps?.apps ?? []).map((e) => appToast(e, installs[e.slug] ?? null, now)),
    managerToast(update),
  ].filter((t): t is Toast => t !== null && dismissed[t.key] !== t.stage);

  // A stack taller than the window scrolls, and keeps its last toasts in view (the earlier ones go
  // out at the top) until the user scrolls it elsewhere. Its height changes only with what the
  // toasts say, so only then is it measured.
  const pinned = useRef(true);
  const said = JSON.stringify(toasts.map((t) => [t.key, t.title, t.line, problems[t.key] ?? null, t.action?.label]));
  useLayoutEffect(() => {
    const stack = stackRef.current;
    if (!stack) pinned.current = true;
    else if (pinned.current) stack.scrollTop = stack.scrollHeight;
  }, [said]);
  if (toasts.length === 0) return null;

  // The toast leaves, and is then recorded as dismissed at the stage it had when it was closed.
  const close = (t: Toast) => {
    if (leaving.has(t.key)) return;
    setLeaving((s) => new Set(s).add(t.key));
    setTimeout(() => {
      passFocusOn(stackRef.current, t.key);
      setDismissed((d) => ({ ...d, [t.key]: t.stage }));
      setLeaving((s) => {
        const next = new Set(s);
        next.delete(t.key);
        return next;
      });
    }, TOAST_LEAVE_MS);
  };
  const act = async (t: Toast) => {
    if (!t.action) return;
    setBusy(t.key);
    setProblems(({ [t.key]: _, ...rest }) => rest);
    try {
      await t.action.run();
    } catch (e) {
      setProblems((p) => ({ ...p, [t.key]: errorText(e) }));
    } finally {
      setBusy(null);
    }
  };

  return (
    <section
      className="toasts"
      aria-label="Notifications"
      ref={stackRef}
      onScroll={(e) => {
        const stack = e.currentTarget;
        pinned.current = stack.scrollTop + stack.clientHeight >= stack.scrollHeight - 1;
      }}
    >
      {toasts.map((t) => {
        const problem = problems[t.key];
        return (
          <div
            key={t.key}
            className={leaving.has(t.key) ? "toast is-leaving" : "toast"}
            data-key={t.key}
            role="status"
            aria-live="polite"
          >
            <Ring tone={t.tone} pct={t.pct} glyph={t.glyph} label={t.title} />
            <div className="toast-body">
              <p className="toast-title">
                {t.title}
                {t.tone === "progress" && t.pct !== null && <span className="toast-pct num">{Math.round(t.pct)}%</span>}
              </p>
              <p className={problem === undefined ? "toast-line" : "toast-line problem"}>
                {problem === undefined ? t.line : `${capitalizeFirst(problem)}.`}
              </p>
              {t.action && (
                <button
                  type="button"
                  className="btn btn-primary btn-sm toast-action"
                  disabled={busy === t.key}
                  onClick={() => void act(t)}
                >
                  {t.action.label}
                </button>
              )}
            </div>
            <button
              type="button"
              className="toast-close"
              title="Close"
              aria-label={`Close: ${t.title}`}
              onClick={() => close(t)}
            >
              <CloseIcon />
            </button>
          </div>
        );
      })}
    </section>
  );
}
