// Stand-ins for the screens that come with their own work: each takes the properties the root
// hands it and shows a plain page, so that navigation works end to end meanwhile.
import type { ReactNode } from "react";
import type { AppInfo, AppsState, InstallProgress, SessionView, UpdateState } from "../api/types.ts";

function Page({ eyebrow, title, children }: { eyebrow: string; title: string; children?: ReactNode }) {
  return (
    <section className="placeholder-page">
      <p className="eyebrow">{eyebrow}</p>
      <h1>{title}</h1>
      {children}
    </section>
  );
}

export function SettingsView({ info }: {
  info: AppInfo | null;
  update: UpdateState | null;
  apps: AppsState | null;
  onApps: (apps: AppsState) => void;
}) {
  return (
    <Page eyebrow="Settings" title="Settings">
      {info && <p className="quiet sel">Version {info.version}</p>}
    </Page>
  );
}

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

// Notifications of the app keeper and of a ready manager update.
export function ToastStack(_props: {
  apps: AppsState | null;
  installs: Record<string, InstallProgress>;
  update: UpdateState | null;
}) {
  return null;
}
