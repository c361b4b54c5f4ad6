// The info and side columns of a library row for a companion app installed from the maker's
// release feed. The front end holds no record of such an app: the row asks the backend for its
// whole status (installed version and folder, the feed's latest, whether it runs or installs) and
// offers install, update, open, a move to another folder, reinstall and removal, with live
// progress while the setup downloads and runs. It reads the status again whenever the install's
// stage or the keeper's word on the app changes, so it follows what the keeper does.
import { type RefObject, useCallback, useEffect, useRef, useState } from "react";
import { api, errorText } from "../api/index.ts";
import type { AppEntry, AppStatus, InstallProgress, InstallSource, LibraryItem } from "../api/types.ts";
import { useFocusHandOff } from "../chrome/focus.tsx";
import {
  type AppAction,
  type AppRowFacts,
  appCancellable,
  appChips,
  appMessages,
  appNote,
  appPathLine,
  appRemovalDialog,
  appSideColumn,
  deriveApp,
  installsAtChosenFolder,
  moveDialog,
} from "./appRules.ts";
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
import type { SideButton } from "./downloadRules.ts";
import { uninstallSentence } from "./text.ts";

const ignore = () => {};

// How long after a launch the status is read again, so that the app shows as open.
export const RELOOK_AFTER_LAUNCH_MS = 1_500;

// The last status of each app, kept for the life of the page so that a row built again after
// navigation shows it at once.
export const appStatusCache = new Map<string, AppStatus>();

export interface AppRowProps {
  item: LibraryItem;
  source: InstallSource;
  progress: InstallProgress | null;
  keeper: AppEntry | null;
  onInstalledChange: () => void;
  onSettings: () => void;
  // The row's own element, which takes the focus when nothing in the row can (after a removal).
  rowRef?: RefObject<HTMLElement | null>;
}

export function AppRow({ item, source, progress, keeper, onInstalledChange, onSettings, rowRef }: AppRowProps) {
  const slug = item.product.slug;
  const name = source.name;

  const [status, setStatus] = useState<AppStatus | null>(() => appStatusCache.get(slug) ?? null);
  const [error, setError] = useState<string | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const [working, setWorking] = useState(false);
  const [confirmingRemoval, setConfirmingRemoval] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [chosenFolder, setChosenFolder] = useState<string | null>(null);
  const [confirmingMove, setConfirmingMove] = useState(false);
  const [sentence, setSentence] = useState<string | null>(null);
  const fullSeen = useRef(false);
  const request = useRef(0);
  const mounted = useRef(true);
  const ownRef = useRef<HTMLElement | null>(null);
  useFocusHandOff(rowRef ?? ownRef, (row) => pickRowFocus(row, removing));

  const take = useCallback(
    (answer: AppStatus) => {
      appStatusCache.set(slug, answer);
      setStatus(answer);
    },
    [slug],
  );

  // ---- the app's status -------------------------------------------------------------------

  // Only the answer of the latest full request is taken; older answers and failures are dropped.
  const readFull = useCallback(() => {
    const number = ++request.current;
    api.appStatus(slug, true).then(
      (answer) => {
        if (number !== request.current) return;
        fullSeen.current = true;
        setStatusError(null);
        take(answer);
      },
      (e) => {
        if (number === request.current) setStatusError(errorText(e));
      },
    );
  }, [slug, take]);

  // On mount: the quick look from local state and the full one, together. The quick answer never
  // replaces a full one.
  useEffect(() => {
    mounted.current = true;
    fullSeen.current = false;
    api.appStatus(slug, false).then(
      (answer) => {
        if (!mounted.current || fullSeen.current) return;
        fullSeen.current = true;
        take(answer);
      },
      ignore,
    );
    readFull();
    return () => {
      mounted.current = false;
      request.current++;
    };
  }, [slug, take, readFull]);

  // Again whenever the install's stage or the keeper's word on the app changes.
  const stage = progress?.stage ?? null;
  const keeperMark = keeper ? `${keeper.status}@${keeper.at}` : null;
  const seen = useRef({ stage, keeperMark });
  useEffect(() => {
    if (seen.current.stage === stage && seen.current.keeperMark === keeperMark) return;
    seen.current = { stage, keeperMark };
    readFull();
  }, [stage, keeperMark, readFull]);

  useEffect(() => {
    window.addEventListener("focus", readFull);
    return () => window.removeEventListener("focus", readFull);
  }, [readFull]);

  const relook = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (relook.current !== null) clearTimeout(relook.current);
    },
    [],
  );

  // ---- actions ----------------------------------------------------------------------------

  const install = async (atChosen: boolean) => {
    setConfirmingMove(false);
    setError(null);
    setSentence(null);
    setWorking(true);
    try {
      if (atChosen) await api.installProductAtLocation(slug);
      else await api.installProduct(slug, null);
      if (mounted.current) setChosenFolder(null);
      onInstalledChange();
    } catch (e) {
      if (!wasCancelled(e) && mounted.current) setError(errorText(e));
    } finally {
      if (mounted.current) {
        setWorking(false);
        readFull();
      }
    }
  };

  const chooseFolder = async () => {
    setWorking(true);
    setError(null);
    try {
      const folder = await api.pickAppInstallLocation(slug);
      if (folder !== null && mounted.current) {
        setChosenFolder(folder);
        if (status?.installed) setConfirmingMove(true);
      }
    } catch (e) {
      if (mounted.current) setError(errorText(e));
    } finally {
      if (mounted.current) setWorking(false);
    }
  };

  const open = async () => {
    setError(null);
    try {
      await api.appLaunch(slug);
      if (relook.current !== null) clearTimeout(relook.current);
      relook.current = setTimeout(() => {
        relook.current = null;
        readFull();
      }, RELOOK_AFTER_LAUNCH_MS);
    } catch (e) {
      if (mounted.current) setError(errorText(e));
    }
  };

  const remove = async () => {
    setConfirmingRemoval(false);
    setError(null);
    setRemoving(true);
    try {
      const outcome = await api.uninstallProduct(slug);
      if (mounted.current) setSentence(uninstallSentence(name, outcome));
      onInstalledChange();
    } catch (e) {
      if (!wasCancelled(e) && mounted.current) setError(errorText(e));
    } finally {
      if (mounted.current) {
        setRemoving(false);
        readFull();
      }
    }
  };

  const facts: AppRowFacts = {
    slug,
    name,
    status,
    progress,
    keeper,
    working,
    removing,
    error,
    statusError,
    sentence,
    chosenFolder,
    now: Date.now(),
  };

  const run = (button: SideButton<AppAction>) => {
    if (button.action === "install") void install(installsAtChosenFolder(facts));
    else if (button.action === "reinstall") void install(false);
    else void open();
  };

  // ---- what shows -------------------------------------------------------------------------

  const d = deriveApp(facts);
  const phase = useSkeletonSwap(status !== null || error !== null || statusError !== null);
  const path = appPathLine(facts, d);
  const note = appNote(facts, d);
  const side = appSideColumn(facts, d);
  const messages = appMessages(facts, d);
  const move = confirmingMove ? moveDialog(facts, d) : null;
  const removal = confirmingRemoval ? appRemovalDialog(facts, d) : null;

  return (
    <>
      <SkeletonSwap
        phase={phase}
        className="row-info"
        label={`Checking this PC for ${name}`}
        skeleton={<RowInfoSkeleton />}
      >
        <RowChips chips={status ? appChips(facts, d) : null} />
        {path && (
          <p className="row-path sel">
            {path.text}
            <span className="row-path-folder">{path.folder}</span>
            {path.link && (
              <>
                {" "}
                <button
                  type="button"
                  className="link"
                  disabled={path.link.disabled}
                  title={path.link.tooltip ?? undefined}
                  onClick={() => void chooseFolder()}
                >
                  {path.link.label}
                </button>
              </>
            )}
          </p>
        )}
        {note && <RowNote note={note} onSettings={onSettings} />}

        {/* The stages of an install or a removal, and what the row has to say afterwards. */}
        <RowActivity
          slug={slug}
          removing={removing}
          removingName={name}
          progress={d.inProgress ? progress : null}
          progressName={name}
          canCancel={appCancellable(progress)}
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
          onRemove={() => setConfirmingRemoval(true)}
        />
      )}

      {move && (
        <ConfirmDialog
          title={move.title}
          action={move.action}
          cancelLabel="Cancel"
          onConfirm={() => void install(true)}
          onClose={() => {
            setConfirmingMove(false);
            setChosenFolder(null);
          }}
        >
          <p className="row-path sel">From: {move.from}</p>
          <p className="row-path sel">To: {move.to}</p>
          {move.paragraphs.map((text) => (
            <p key={text}>{text}</p>
          ))}
        </ConfirmDialog>
      )}

      {removal && (
        <ConfirmDialog
          title={removal.title}
          action={removal.action}
          onConfirm={() => void remove()}
          onClose={() => setConfirmingRemoval(false)}
        >
          {removal.paragraphs.map((text) => (
            <p key={text}>{text}</p>
          ))}
        </ConfirmDialog>
      )}
    </>
  );
}
