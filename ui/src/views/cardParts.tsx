// Pieces every settings card shares: its busy and problem state, the problem line and the switch.
import { useCallback, useState } from "react";
import { capitalizeFirst, errorText } from "../api/index.ts";

// Busy and problem of one card: `run` clears the problem, awaits the command, hands its answer to
// `take`, keeps the failure's text as the problem, and is not busy any more at the end.
export function useCardCommand() {
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const run = useCallback(async <T,>(call: () => Promise<T>, take: (answer: T) => void) => {
    setBusy(true);
    setProblem(null);
    try {
      take(await call());
    } catch (e) {
      setProblem(errorText(e));
    } finally {
      setBusy(false);
    }
  }, []);
  return { busy, problem, setProblem, run };
}

export function Problem({ text }: { text: string | null }) {
  if (text === null) return null;
  return <p className="problem">{capitalizeFirst(text)}</p>;
}

export function Switch({
  on,
  label,
  disabled,
  onToggle,
}: {
  on: boolean;
  label: string;
  disabled: boolean;
  onToggle: () => void;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      className={on ? "switch on" : "switch"}
      disabled={disabled}
      onClick={onToggle}
    >
      {on ? "On" : "Off"}
    </button>
  );
}

