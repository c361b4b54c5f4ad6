// The building blocks the library rows share: the confirmation dialog, the skeleton-to-content
// crossfade with the skeleton shapes of a row, the group of a row's secondary button and "Remove",
// the progress block, and the product picture.
import { type ReactNode, useEffect, useId, useRef, useState } from "react";
import type { Product } from "../api/types.ts";
import { editorialImage } from "../design/art.ts";
import { isShopPicture } from "../lib/pictures.ts";
import { api, isCommandError } from "../api/index.ts";
import { LiveRegion, firstUsable } from "../chrome/focus.tsx";
import type { Chip, NoteLine, SideButton } from "./downloadRules.ts";
import {
  type ProgressLike,
  progressDetail,
  progressLabel,
  progressPercent,
  progressPulses,
  removingProgress,
} from "./text.ts";

// ---- confirmation dialog ---------------------------------------------------------------------

// A native modal dialog: mounted while its owner wants it shown. Escape, the cancel button and a
// click on the backdrop call onClose; confirming leaves hiding it to the owner.
export function ConfirmDialog({
  title,
  action,
  children,
  onConfirm,
  onClose,
  cancelLabel = "Keep it",
}: {
  title: string;
  action: string;
  children?: ReactNode;
  onConfirm: () => void;
  onClose: () => void;
  cancelLabel?: string;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const headingId = useId();
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (!dialog.open) {
      if (typeof dialog.showModal === "function") dialog.showModal();
      else dialog.setAttribute("open", "");
      cancelRef.current?.focus();
    }
    const closed = () => onCloseRef.current();
    dialog.addEventListener("close", closed);
    return () => dialog.removeEventListener("close", closed);
  }, []);

  return (
    <dialog
      ref={ref}
      className="dialog"
      aria-labelledby={headingId}
      onClick={(e) => {
        if (e.target === e.currentTarget) onCloseRef.current();
      }}
    >
      <div className="dialog-inner">
        <h2 id={headingId}>{title}</h2>
        <div className="dialog-body">{children}</div>
        <div className="btn-row">
          <button type="button" className="btn btn-primary" onClick={onConfirm}>
            {action}
          </button>
          <button ref={cancelRef} type="button" className="btn btn-ghost" onClick={() => onCloseRef.current()}>
            {cancelLabel}
          </button>
        </div>
      </div>
    </dialog>
  );
}

// ---- skeleton to content -------------------------------------------------------------------

export type SkeletonPhase = "wait" | "cross" | "done";

export const SKELETON_MIN_MS = 450;
export const CROSSFADE_MS = 320;

// Read once, when the front end loads.
const reducedMotion =
  typeof window !== "undefined" && typeof window.matchMedia === "function"
    ? window.matchMedia("(prefers-reduced-motion: reduce)").matches
    : false;

interface SwapState {
  phase: SkeletonPhase;
  start: number;
  ready: boolean;
}

// The skeleton shows for at least 450 ms from the moment the data went missing, then crossfades
// into the content for 320 ms; content that is there at mount shows at once.
export function useSkeletonSwap(ready: boolean, reduce: boolean = reducedMotion): SkeletonPhase {
  const [state, setState] = useState<SwapState>(() => ({
    phase: ready ? "done" : "wait",
    start: Date.now(),
    ready,
  }));
  let current = state;
  if (state.ready !== ready) {
    current = ready ? { ...state, ready } : { phase: "wait", start: Date.now(), ready };
    setState(current);
  }
  const { phase, start } = current;

  useEffect(() => {
    if (!ready || phase === "done") return;
    const delay =
      phase === "wait" ? (reduce ? 0 : Math.max(0, start + SKELETON_MIN_MS - Date.now())) : reduce ? 0 : CROSSFADE_MS;
    const next: SkeletonPhase = phase === "wait" ? "cross" : "done";
    const timer = setTimeout(() => setState((s) => (s.phase === phase ? { ...s, phase: next } : s)), delay);
    return () => clearTimeout(timer);
  }, [ready, phase, start, reduce]);

  return ready ? phase : "wait";
}

export function SkeletonSwap({
  phase,
  className,
  label,
  skeleton,
  children,
}: {
  phase: SkeletonPhase;
  className: string;
  label?: string;
  skeleton: ReactNode;
  children?: ReactNode;
}) {
  const crossed = useRef(false);
  if (phase === "cross") crossed.current = true;
  // The content keeps its place from "cross" to "done", so it is not built a second time.
  const out =
    phase === "done" ? null : phase === "cross" ? (
      <div className="swap-out is-out" aria-hidden="true">
        {skeleton}
      </div>
    ) : label ? (
      <div className="swap-out" role="status" aria-label={label}>
        {skeleton}
      </div>
    ) : (
      <div className="swap-out" aria-hidden="true">
        {skeleton}
      </div>
    );
  return (
    <div className={`${className} swap`}>
      {out}
      {phase !== "wait" && (
        <div className={phase === "cross" || crossed.current ? "swap-in is-in" : "swap-in"}>{children}</div>
      )}
    </div>
  );
}

export function RowInfoSkeleton() {
  return (
    <>
      <div className="row-status">
        <span className="skel skel-chip" style={{ width: 170 }} />
        <span className="skel skel-chip" style={{ width: 160 }} />
      </div>
      <div className="skel skel-meta" style={{ width: 280 }} />
      <div className="skel skel-meta" style={{ width: 420 }} />
    </>
  );
}

export function RowSideSkeleton() {
  return (
    <>
      <div className="skel skel-btn" style={{ width: 200 }} />
      <div className="row-more">
        <div className="skel skel-btn" />
        <div className="skel skel-btn" />
      </div>
    </>
  );
}

export function SkeletonRow() {
  return (
    <article className="row" aria-hidden="true">
      <div className="row-art skel" />
      <div className="row-head">
        <div className="skel skel-title" style={{ width: 220 }} />
        <div className="skel skel-meta" style={{ width: 320 }} />
      </div>
      <div className="row-info">
        <RowInfoSkeleton />
      </div>
      <div className="row-side">
        <RowSideSkeleton />
      </div>
    </article>
  );
}

// ---- a row's actions ---------------------------------------------------------------------------

// A cancelled install or removal shows nothing.
export const wasCancelled = (e: unknown) => isCommandError(e) && e.kind === "cancelled";

// One of a row's side buttons, drawn from its description.
export function RowButton<A extends string>({ b, onRun }: { b: SideButton<A>; onRun: (b: SideButton<A>) => void }) {
  return (
    <button
      type="button"
      className={`btn btn-${b.look}${b.small ? " btn-sm" : ""}`}
      disabled={b.disabled}
      title={b.tooltip ?? undefined}
      onClick={() => onRun(b)}
    >
      {b.label}
    </button>
  );
}

// Where the focus goes when the control that had it in a row has gone: the Cancel of a running
// install; the row itself while and after a removal; else the row's first side button (Install
// after a cancel or "Not now", Open folder after an install). It waits (null) while the row has
// nothing to offer yet: a disabled "Working", or a stage without Cancel.
export function pickRowFocus(row: HTMLElement, removing: boolean): HTMLElement | null {
  const cancel = firstUsable(row, ".progress button");
  if (cancel) return cancel;
  if (removing) return row;
  if (row.querySelector(".progress")) return null;
  return firstUsable(row, ".row-side button") ?? (row.querySelector(".row-side button") ? null : row);
}


export function RemoveGroup({
  lesser,
  removeLocked,
  closeFirst,
  onRemove,
}: {
  lesser?: ReactNode;
  removeLocked: boolean;
  closeFirst?: string | null;
  onRemove: () => void;
}) {
  return (
    <div className="row-more">
      {lesser}
      <button
        type="button"
        className="btn btn-ghost btn-sm"
        disabled={removeLocked}
        title={closeFirst ?? undefined}
        onClick={onRemove}
      >
        Remove
      </button>
    </div>
  );
}

// The status chips of a row, announced when they change.
export function RowChips({ chips }: { chips: Chip[] | null }) {
  return (
    <LiveRegion>
      {chips && (
        <div className="row-status">
          {chips.map((chip) => (
            <span key={chip.text} className={chip.className}>
              {chip.text}
            </span>
          ))}
        </div>
      )}
    </LiveRegion>
  );
}

// A row's note line, with the link into Settings where the note asks for one.
export function RowNote({ note, onSettings }: { note: NoteLine; onSettings: () => void }) {
  return (
    <p className="row-note">
      {note.text}
      {note.settingsLink && (
        <>
          {" "}
          <button type="button" className="link" onClick={onSettings}>
            Manage in Settings
          </button>
        </>
      )}
    </p>
  );
}

// What a row is doing and has to say: a removal under way, or an install's progress (`progress`,
// given only while it runs) with Cancel when `canCancel`; then the row's messages.
export function RowActivity({
  slug,
  removing,
  removingName,
  progress,
  progressName,
  canCancel,
  messages,
}: {
  slug: string;
  removing: boolean;
  removingName: string;
  progress: ProgressLike | null;
  progressName?: string;
  canCancel: boolean;
  messages: string[];
}) {
  return (
    <LiveRegion>
      {removing ? (
        <div className="progress">
          <ProgressBlock p={removingProgress(slug)} name={removingName} />
        </div>
      ) : (
        progress && (
          <div className="progress">
            <ProgressBlock p={progress} name={progressName} />
            {canCancel && (
              <div className="btn-row">
                <button
                  type="button"
                  className="btn btn-quiet btn-sm"
                  onClick={() => api.installCancel(slug).catch(() => {})}
                >
                  Cancel
                </button>
              </div>
            )}
          </div>
        )
      )}

      {messages.map((text, i) => (
        <p key={i} className="row-said sel">
          {text}
        </p>
      ))}
    </LiveRegion>
  );
}

// A row's side column: its primary button and, for an installed product, the group of its
// secondary button and "Remove".
export function RowSide<A extends string>({
  phase,
  primary,
  secondary,
  removeGroup,
  removeLocked,
  closeFirst,
  onRun,
  onRemove,
}: {
  phase: SkeletonPhase;
  primary: SideButton<A> | null;
  secondary: SideButton<A> | null;
  removeGroup: boolean;
  removeLocked: boolean;
  closeFirst: string | null;
  onRun: (b: SideButton<A>) => void;
  onRemove: () => void;
}) {
  return (
    <SkeletonSwap phase={phase} className="row-side" skeleton={<RowSideSkeleton />}>
      {primary && <RowButton b={primary} onRun={onRun} />}
      {removeGroup && (
        <RemoveGroup
          lesser={secondary ? <RowButton b={secondary} onRun={onRun} /> : null}
          removeLocked={removeLocked}
          closeFirst={closeFirst}
          onRemove={onRemove}
        />
      )}
    </SkeletonSwap>
  );
}

// ---- progress --------------------------------------------------------------------------------

export function ProgressBlock({ p, name }: { p: ProgressLike; name?: string | null }) {
  const percent = progressPercent(p);
  const detail = progressDetail(p);
  // The bar is named by the label beside it and tells its detail ("300 B of 619 B") as its value.
  const labelId = useId();
  const named = { "aria-labelledby": labelId, "aria-valuetext": detail || undefined };
  return (
    <>
      <div className="progress-text">
        <span id={labelId} className={progressPulses(p.stage) ? "progress-label pulse" : "progress-label"}>
          {progressLabel(p, name)}
        </span>
        {/* The bar tells the detail as its value; read here it would be heard on every step. */}
        {detail && (
          <span className="progress-detail num" aria-hidden="true">
            {detail}
          </span>
        )}
      </div>
      {percent === null ? (
        <div className="bar indeterminate" role="progressbar" aria-valuemin={0} aria-valuemax={100} {...named} />
      ) : (
        <div
          className="bar"
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent}
          {...named}
        >
          <div className="bar-fill" style={{ width: `${percent}%` }} />
        </div>
      )}
    </>
  );
}

// ---- product picture -------------------------------------------------------------------------

// The product's cover, or the editorial photograph for its kind when it has none (or its cover is
// not on the shop or does not load).
export function ProductArt({ product, className = "" }: { product: Product; className?: string }) {
  const [failed, setFailed] = useState<string | null>(null);
  const cover = isShopPicture(product.cover) && product.cover !== failed ? product.cover : null;
  return (
    <div className={className ? `art ${className}` : "art"}>
      <img
        src={cover ?? editorialImage(product.kind)}
        alt=""
        draggable={false}
        loading="lazy"
        decoding="async"
        onError={cover ? () => setFailed(cover) : undefined}
      />
      {cover === null && (
        <span className="art-label" title="General flight sim photo, not a screenshot of this product">
          Editorial photo
        </span>
      )}
    </div>
  );
}
