// The settings card that offers the move from the old manager. It asks the backend once, when it
// mounts, and shows itself only while a move is possible and not finished; its one button asks for
// the move, and the migration screen, which hears the backend's "migration-handoff", takes over.
import { useEffect, useState } from "react";
import { invoke } from "../api/index.ts";
import { useCardCommand } from "./cardParts.tsx";

// The fields of the migration view this card reads.
export interface MoveView {
  enabled: boolean;
  journal: { complete?: boolean | null } | null;
}

// Whether the card shows for an answer of `migration_view` (none: not answered, or failed).
export function moveCardShown(view: MoveView | null): boolean {
  return view !== null && view.enabled === true && view.journal?.complete !== true;
}

const ignore = () => {};

export function MoveSetupCard() {
  const [view, setView] = useState<MoveView | null>(null);
  const { busy, problem, run } = useCardCommand();
  useEffect(() => {
    let live = true;
    invoke<MoveView>("migration_view").then(
      (answer) => {
        if (live) setView(answer);
      },
      // A view that cannot be read keeps the card hidden.
      ignore,
    );
    return () => {
      live = false;
    };
  }, []);

  if (!moveCardShown(view)) return null;
  return (
    <section className="card" aria-labelledby="card-move">
      <h2 className="heading-small" id="card-move">
        Move from the old Manager
      </h2>
      <p className="card-text">
        Bring over your saved Halvex purchases and settings, even if antivirus has quarantined the old Manager. You do
        not need to open or restore it.
      </p>
      <div className="card-foot">
        <button
          type="button"
          className="btn btn-ghost btn-sm"
          disabled={busy}
          onClick={() => void run(() => invoke<null>("migration_request"), ignore)}
        >
          {busy ? "Opening…" : "Move my existing setup"}
        </button>
      </div>
      {problem !== null && (
        <p className="problem" role="alert">
          {problem}
        </p>
      )}
    </section>
  );
}
