// The info and side columns of a library row for a product the shop delivers as a download: a zip
// the Manager places into a simulator folder, or a setup program it runs. Plans and starts
// installs (asking which simulator when the plan leaves a choice), shows live progress with
// Cancel, updates, opens the installed folder or program, and removes after a confirmation.
import { type RefObject, useCallback, useEffect, useId, useRef, useState } from "react";
import { api, errorText } from "../api/index.ts";
import type {
  AppEntry,
  InstallPlan,
  InstallProgress,
  InstalledProduct,
  LibraryItem,
  ProductLook,
} from "../api/types.ts";
import { LiveRegion, useFocusHandOff } from "../chrome/focus.tsx";
import { shopHost } from "../lib/format.ts";
import {
  ConfirmDialog,
  RowActivity,
  RowChips,
  RowInfoSkeleton,
  RowNote,
  RowSide,
  SkeletonSwap,
  pickRowFocus,
  useSkeletonSwap,
  wasCancelled,
} from "./blocks.tsx";
import {
  CHOICE_QUESTION,
  type DownloadRowFacts,
  type SideButton,
  cancellable,
  choiceAside,
  derive,
  noteLine,
  optionReady,
  pathLine,
  planStep,
  removalDialog,
  rowMessages,
  sideColumn,
  statusChips,
} from "./downloadRules.ts";
import { uninstallSentence } from "./text.ts";

const ignore = () => {};

// The last look at each product's program, kept for the life of the page so that a row built
// again after navigation starts from it.
export const productLookCache = new Map<string, ProductLook>();

export interface DownloadRowProps {
  item: LibraryItem;
  installed: InstalledProduct | null;
  installedKnown: boolean;
  progress: InstallProgress | null;
  keeper: AppEntry | null;
  auto: boolean;
  updateAvailable: boolean;
  onInstalledChange: () => void;
  onSettings: () => void;
  // The row's own element, which takes the focus when nothing in the row can (after a removal).
  rowRef?: RefObject<HTMLElement | null>;
}

export function DownloadRow(props: DownloadRowProps) {
  if (!props.item.download) return <ShortForm />;
  return <FullRow {...props} />;
}

// An item without a download for this operating system: it points to the shop.
function ShortForm() {
  return (
    <>
      <div className="row-info">
        <div className="row-status">
          <span className="chip">Not installed</span>
        </div>
        <p className="row-note">No compatible download is available for this operating system.</p>
      </div>
      <div className="row-side">
        <button
          type="button"
          className="btn btn-ghost"
          onClick={() => api.openInBrowser("/account/library").catch(ignore)}
        >
          Open on {shopHost()}
        </button>
      </div>
    </>
  );
}

function FullRow({
  item,
  installed,
  installedKnown,
  progress,
  keeper,
  auto,
  updateAvailable,
  onInstalledChange,
  onSettings,
  rowRef,
}: DownloadRowProps) {
  const product = item.product;
  const slug = product.slug;
  const download = item.download!;
  const hasApp = typeof download.app === "string" && download.app !== "";

  const [look, setLook] = useState<ProductLook | null | undefined>(() =>
    hasApp ? productLookCache.get(slug) : null,
  );
  const [plan, setPlan] = useState<InstallPlan | null>(null);
  const [choosing, setChoosing] = useState(false);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [sentence, setSentence] = useState<string | null>(null);
  const ownRef = useRef<HTMLElement | null>(null);
  useFocusHandOff(rowRef ?? ownRef, (row) => pickRowFocus(row, removing));
  const questionId = useId();

  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // ---- the product's program --------------------------------------------------------------

  const lookAgain = useCallback(() => {
    if (!hasApp) return;
    api.productLook(slug).then(
      (answer) => {
        productLookCache.set(slug, answer);
        if (mounted.current) setLook(answer);
      },
      () => {
        if (mounted.current) setLook(null);
      },
    );
  }, [hasApp, slug]);

  const installedAt = installed?.installed_at ?? null;
  useEffect(() => {
    lookAgain();
  }, [lookAgain, installedAt]);

  useEffect(() => {
    if (!hasApp) return;
    window.addEventListener("focus", lookAgain);
    return () => window.removeEventListener("focus", lookAgain);
  }, [hasApp, lookAgain]);

  // ---- actions ----------------------------------------------------------------------------

  const installFor = async (sim: string | null) => {
    setChoosing(false);
    setError(null);
    setSentence(null);
    setWorking(true);
    try {
      await api.installProduct(slug, sim);
      onInstalledChange();
      lookAgain();
    } catch (e) {
      if (!wasCancelled(e)) setError(errorText(e));
    } finally {
      setWorking(false);
    }
  };

  const startInstall = async () => {
    setError(null);
    setSentence(null);
    let answer: InstallPlan;
    try {
      answer = await api.installPlan(slug);
    } catch (e) {
      if (!wasCancelled(e)) setError(errorText(e));
      return;
    }
    setPlan(answer);
    const step = planStep(answer);
    if (step.kind === "install") await installFor(step.sim);
    else setChoosing(true);
  };

  const remove = async () => {
    setConfirming(false);
    setError(null);
    setRemoving(true);
    try {
      const outcome = await api.uninstallProduct(slug);
      setSentence(uninstallSentence(product.title, outcome));
      onInstalledChange();
      lookAgain();
    } catch (e) {
      if (!wasCancelled(e)) setError(errorText(e));
    } finally {
      setRemoving(false);
    }
  };

  const openProgram = async () => {
    try {
      await api.productLaunch(slug);
    } catch (e) {
      setError(errorText(e));
    }
    lookAgain();
  };

  const openFolder = async () => {
    try {
      await api.openInstalled(slug);
    } catch (e) {
      if (!wasCancelled(e)) setError(errorText(e));
    }
  };

  const run = (button: SideButton) => {
    if (button.action === "install") void startInstall();
    else if (button.action === "open") void openProgram();
    else void openFolder();
  };

  // ---- what shows -------------------------------------------------------------------------

  const facts: DownloadRowFacts = {
    title: product.title,
    productVersion: product.version,
    download,
    installed,
    progress,
    keeper,
    auto,
    updateAvailable,
    look,
    working,
    removing,
    error,
    sentence,
    now: Date.now(),
  };
  const d = derive(facts);
  const phase = useSkeletonSwap(installedKnown && look !== undefined);
  const note = noteLine(facts, d);
  const path = pathLine(facts, d);
  const side = sideColumn(facts, d);
  const messages = rowMessages(facts, d);
  const dialog = confirming ? removalDialog(facts, d) : null;

  return (
    <>
      <SkeletonSwap
        phase={phase}
        className="row-info"
        label={`Checking this PC for ${product.title}`}
        skeleton={<RowInfoSkeleton />}
      >
        <RowChips chips={statusChips(facts, d)} />
        {path !== null && (
          <p className="row-path sel">
            {path.text}
            {path.folder !== null && <span className="row-path-folder">{path.folder}</span>}
          </p>
        )}
        <RowNote note={note} onSettings={onSettings} />

        {/* The stages of an install or a removal, and what the row has to say afterwards. */}
        <RowActivity
          slug={slug}
          removing={removing}
          removingName={product.title}
          progress={d.inProgress ? progress : null}
          canCancel={cancellable(progress)}
          messages={messages}
        />
      </SkeletonSwap>

      {side.shown && (
        <RowSide
          phase={phase}
          primary={side.primary}
          secondary={side.secondary}
          removeGroup={side.removeGroup}
          removeLocked={side.removeLocked}
          closeFirst={d.closeFirst}
          onRun={run}
          onRemove={() => setConfirming(true)}
        />
      )}

      {/* After the side column in page order, so that the next Tab from the Install that opened
          the question reaches its answers; drawn in the middle column below the row's texts. */}
      <LiveRegion>
        {choosing && plan && (
          <div className="choices" role="group" aria-labelledby={questionId}>
            <p className="choices-question" id={questionId}>
              {CHOICE_QUESTION}
            </p>
            {(plan.options ?? []).map((option) => {
              const aside = choiceAside(option);
              return (
                <div key={option.sim} className="choice">
                  <button
                    type="button"
                    className="btn btn-ghost btn-sm"
                    disabled={!optionReady(option)}
                    onClick={() => void installFor(option.sim)}
                  >
                    Install for {option.label}
                  </button>
                  <span className={aside.kind === "folder" ? "choice-folder sel" : "choice-aside"}>
                    {aside.text}
                    {aside.kind === "no-folder" && (
                      <>
                        {" "}
                        <button type="button" className="link" onClick={onSettings}>
                          Choose one in Settings
                        </button>
                      </>
                    )}
                  </span>
                </div>
              );
            })}
            <div className="btn-row">
              <button type="button" className="btn btn-quiet btn-sm" onClick={() => setChoosing(false)}>
                Not now
              </button>
            </div>
          </div>
        )}
      </LiveRegion>

      {dialog && (
        <ConfirmDialog
          title={dialog.title}
          action={dialog.action}
          onConfirm={() => void remove()}
          onClose={() => setConfirming(false)}
        >
          <p>{dialog.body}</p>
        </ConfirmDialog>
      )}
    </>
  );
}
