// The info and side columns of a library row for a companion app installed from the maker's
// release feed. This plain form shows what the library already knows (the app's name and any
// install under way); the app's own status, install, update and removal come with the app row's
// own work.
import type { AppEntry, InstallProgress, InstallSource, LibraryItem } from "../api/types.ts";
import { ProgressBlock } from "./blocks.tsx";
import { isInProgress } from "./downloadRules.ts";

export interface AppRowProps {
  item: LibraryItem;
  source: InstallSource;
  progress: InstallProgress | null;
  keeper: AppEntry | null;
  onInstalledChange: () => void;
  onSettings: () => void;
}

export function AppRow({ source, progress, keeper }: AppRowProps) {
  return (
    <>
      <div className="row-info">
        <div className="row-status">
          <span className="chip">Companion app</span>
          {keeper?.installed && <span className="chip chip-ok">Installed {keeper.installed}</span>}
        </div>
        <p className="row-note">{source.name} installs from its own release feed and keeps itself current.</p>
        {isInProgress(progress) && progress && (
          <div className="progress">
            <ProgressBlock p={progress} name={source.name} />
          </div>
        )}
      </div>
      <div className="row-side" />
    </>
  );
}
