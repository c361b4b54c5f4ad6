// Notes for state and failures: a tinted block, and the failure of a page load as such a note.
import type { ReactNode } from "react";
import { capitalizeFirst, errorText, isCommandError } from "../api/index.ts";

export type NoteKind = "info" | "warn" | "bad" | "ok";

export function Note({
  kind = "info",
  title,
  children,
}: {
  kind?: NoteKind;
  title?: string;
  children?: ReactNode;
}) {
  return (
    <div className={`note note-${kind}`}>
      {title && <h3>{title}</h3>}
      {children}
    </div>
  );
}

// The note's kind, title and text for a failure.
export function errorNoteParts(error: unknown): { kind: NoteKind; title: string; text: string } {
  if (isCommandError(error) && error.kind === "not-live") {
    return {
      kind: "warn",
      title: "Not live yet",
      text: `${capitalizeFirst(String(error.message))}. This part of the Manager fills in when the shop's desktop endpoints go live.`,
    };
  }
  if (isCommandError(error) && error.kind === "network") {
    return { kind: "warn", title: "Offline", text: `${capitalizeFirst(String(error.message))}.` };
  }
  return { kind: "bad", title: "Something went wrong", text: capitalizeFirst(errorText(error)) };
}

export function ErrorNote({ error, children }: { error: unknown; children?: ReactNode }) {
  const { kind, title, text } = errorNoteParts(error);
  return (
    <Note kind={kind} title={title}>
      <p>{text}</p>
      {children}
    </Note>
  );
}
