// Stand-ins for the screens that come with their own work: each takes the properties the root
// hands it and shows nothing meanwhile.
import type { SessionView } from "../api/types.ts";

// The move from the old manager decides for itself whether it shows anything; until it is built
// it never does.
export function MigrationScreen(_props: {
  session: SessionView | null;
  onSessionChange: () => void;
  onVisibility: (full: boolean) => void;
  onLibrary: () => void;
  noticeHost: HTMLElement | null;
}) {
  return null;
}
