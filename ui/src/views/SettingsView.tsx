// The Settings view: a column of cards, each of which loads what it shows when it mounts, changes
// one setting per command and shows the backend's answer as the new state; a side column about
// this build and the shop. Nothing is cached across visits, except that the companion-app card
// draws from the root's keeper state.
import { type ReactNode, useCallback, useEffect, useState } from "react";
import { api, capitalizeFirst, errorText } from "../api/index.ts";
import type {
  AppEntry,
  AppInfo,
  AppsState,
  DesktopState,
  ReportPreview,
  ReportState,
  SimLocation,
  UpdateState,
} from "../api/types.ts";
import { relativeTime, simList } from "../lib/format.ts";
import { ShopSideCard, ThisManagerCard } from "./ManagerCards.tsx";
import { MoveSetupCard } from "./MoveSetupCard.tsx";
import { Problem, Switch, useCardCommand } from "./cardParts.tsx";

const ignore = () => {};

function Row({ title, meta, children, pulse = false }: {
  title: ReactNode;
  meta: ReactNode;
  children?: ReactNode;
  pulse?: boolean;
}) {
  return (
    <div className="srow">
      <div className="srow-text">
        <h3 className="srow-title">{title}</h3>
        <p className={pulse ? "srow-meta pulse" : "srow-meta"}>{meta}</p>
      </div>
      {children !== undefined && <div className="srow-action">{children}</div>}
    </div>
  );
}

export function SettingsView({
  info,
  update,
  apps,
  onApps,
}: {
  info: AppInfo | null;
  update: UpdateState | null;
  apps: AppsState | null;
  onApps: (apps: AppsState) => void;
}) {
  return (
    <section className="settings-view">
      <div className="page-head">
        <div>
          <h1 className="page-title">Settings</h1>
          <p className="page-lead">Where the Manager installs and keeps things, and what this build is.</p>
        </div>
      </div>
      <div className="settings">
        <div className="settings-main">
          <MoveSetupCard />
          <InstalledProductsCard apps={apps} onApps={onApps} />
          <StartingClosingCard />
          <SimulatorFoldersCard />
          <FoldersCard info={info} />
          <ReportingCard />
        </div>
        <aside className="settings-side" aria-label="This Manager and the shop">
          <ThisManagerCard info={info} update={update} />
          <ShopSideCard info={info} />
        </aside>
      </div>
    </section>
  );
}

// ---- simulator folders ------------------------------------------------------------------------

export function SimulatorFoldersCard() {
  const [locations, setLocations] = useState<SimLocation[] | null>(null);
  const [scanning, setScanning] = useState(true);
  const [scanned, setScanned] = useState(false);
  const [busySim, setBusySim] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);

  const load = useCallback(async (rescan: boolean) => {
    setScanning(true);
    setScanned(false);
    setProblem(null);
    try {
      setLocations(await api.installLocations());
      setScanned(rescan);
    } catch (e) {
      setProblem(errorText(e));
    } finally {
      setScanning(false);
    }
  }, []);

  useEffect(() => {
    void load(false);
  }, [load]);

  const act = async (sim: string, call: (sim: string) => Promise<SimLocation>) => {
    setBusySim(sim);
    setProblem(null);
    setScanned(false);
    try {
      const answer = await call(sim);
      setLocations((list) => (list ?? []).map((l) => (l.sim === answer.sim ? answer : l)));
    } catch (e) {
      setProblem(errorText(e));
    } finally {
      setBusySim(null);
    }
  };

  const locked = scanning || busySim !== null;
  const list = locations ?? [];
  const found = list.filter((l) => l.folder).length;
  const status = scanning
    ? "Scanning for simulator folders…"
    : scanned
      ? `Scan complete. ${found} of ${list.length} simulator folders available.`
      : "Rescanning keeps folders you chose yourself.";

  return (
    <section className="card" aria-labelledby="card-sim-folders">
      <h2 className="heading-small" id="card-sim-folders">
        Simulator folders
      </h2>
      <p className="card-text">
        A product bought as a zip is unpacked here: the Community folder for Microsoft Flight Simulator, the X-Plane 12
        folder itself. The Manager reads where each simulator says it is; choose a folder yourself if that is wrong or
        there are several.
      </p>
      {list.map((l) => (
        <Row
          key={l.sim}
          title={
            <>
              {l.label}
              {l.folder && <span className="quiet"> {l.source === "saved" ? "Chosen by you" : "Detected"}</span>}
            </>
          }
          meta={
            l.folder ? (
              <span className="sel path">{l.folder}</span>
            ) : (
              "Not found on this PC. Choose its folder if it is installed."
            )
          }
        >
          <div className="btn-row">
            {l.source === "saved" && (
              <button
                type="button"
                className="link"
                disabled={locked}
                onClick={() => void act(l.sim, api.clearInstallLocation)}
              >
                Use detected
              </button>
            )}
            <button
              type="button"
              className="btn btn-ghost btn-sm"
              disabled={locked}
              aria-label={`${l.folder ? "Change" : "Choose"} the ${l.label} folder`}
              onClick={() => void act(l.sim, api.pickInstallLocation)}
            >
              {l.folder ? "Change" : "Choose"}
            </button>
          </div>
        </Row>
      ))}
      <div className="card-foot">
        <button type="button" className="btn btn-ghost btn-sm" disabled={locked} onClick={() => void load(true)}>
          {scanning ? "Scanning…" : "Rescan"}
        </button>
        <p className="quiet" role="status">
          {status}
        </p>
      </div>
      <Problem text={problem} />
    </section>
  );
}

// ---- companion app updates --------------------------------------------------------------------

type Tone = "ok" | "warn" | "bad" | "plain";

// Chip, tone and meta line of one kept app.
export function appEntryLine(e: AppEntry, now: number = Date.now()): { chip: string; tone: Tone; meta: string } {
  const message = e.message ? `${capitalizeFirst(e.message)}.` : null;
  switch (e.status) {
    case "installed":
      return { chip: "Installed", tone: "ok", meta: `Version ${e.installed} is installed.` };
    case "not-installed":
      return {
        chip: "Not installed",
        tone: "plain",
        meta: e.latest
          ? `Version ${e.latest} is available. Install it from your Library.`
          : "Install it from your Library.",
      };
    case "current":
      return { chip: "Up to date", tone: "ok", meta: `Version ${e.installed} is installed, and the newest.` };
    case "available":
      return {
        chip: "Update ready",
        tone: "warn",
        meta: `Version ${e.installed} is installed; version ${e.latest} is available.`,
      };
    case "waiting":
      return { chip: "Update waiting", tone: "warn", meta: `Version ${e.latest} installs once ${e.name} is closed.` };
    case "updating":
      return { chip: "Installing", tone: "plain", meta: `Installing version ${e.latest}.` };
    case "updated":
      return {
        chip: "Up to date",
        tone: "ok",
        meta: `Updated to version ${e.installed} ${relativeTime(e.at, now)}.`,
      };
    case "failed":
    case "held":
      return {
        chip: "Did not install",
        tone: "bad",
        meta: message ?? "The last update did not install; the Manager tries again later.",
      };
    default:
      return {
        chip: "Not checked",
        tone: "plain",
        meta:
          message ??
          (e.installed
            ? `Version ${e.installed} is installed. Could not check for updates; try again.`
            : "Could not check for updates; try again."),
      };
  }
}

export function appsFootLine(apps: AppsState | null, now: number = Date.now()): string {
  const checked = apps?.checked_at ?? null;
  if (checked !== null && apps && apps.apps.length === 0) return "Nothing you own installs from the release feed yet.";
  if (checked !== null) return `Last checked ${relativeTime(checked, now)}.`;
  return "Not checked yet this session.";
}

export function InstalledProductsCard({ apps, onApps }: { apps: AppsState | null; onApps: (a: AppsState) => void }) {
  const { busy, problem, run } = useCardCommand();
  const enabled = apps?.enabled ?? true;
  const checking = busy || apps?.busy === true;
  return (
    <section className="card" aria-labelledby="card-installed">
      <h2 className="heading-small" id="card-installed">
        Installed products
      </h2>
      <p className="card-text">
        Halvex and the other products that install from Velmora's release feed are kept up to date here, while they are
        closed.
      </p>
      <Row
        title="Keep installed products up to date"
        meta="The Manager reads the feed a little after it opens and every few hours, and runs a product's own setup quietly when a newer version is out and the product is closed. Nothing is downloaded while a product is open."
      >
        <Switch
          on={enabled}
          label="Keep installed products up to date"
          disabled={busy}
          onToggle={() => void run(() => api.appsSetAuto(!enabled), onApps)}
        />
      </Row>
      {(apps?.apps ?? []).map((e) => {
        const line = appEntryLine(e);
        return (
          <Row key={e.slug} title={e.name} meta={line.meta} pulse={e.status === "updating"}>
            <span className={line.tone === "plain" ? "chip" : `chip chip-${line.tone}`}>{line.chip}</span>
          </Row>
        );
      })}
      <div className="card-foot">
        <button
          type="button"
          className="btn btn-ghost btn-sm"
          disabled={checking}
          onClick={() => void run(() => api.appsCheck(true), onApps)}
        >
          {checking ? "Checking" : "Check now"}
        </button>
        <p className="quiet">{appsFootLine(apps)}</p>
      </div>
      <Problem text={problem} />
    </section>
  );
}

// ---- starting and closing ---------------------------------------------------------------------

export function startMeta(state: DesktopState | null): string {
  if (!state) return "";
  if (state.startup_blocked)
    return "Turned off in Task Manager's Startup apps. Turning it on here turns it back on.";
  const where = state.close_to_tray ? "in the system tray" : "minimized on the taskbar";
  return `Opens the Manager when you sign in, out of the way: ${where}. It can then keep your installed products up to date without being opened by hand.`;
}

export function StartingClosingCard() {
  const [state, setState] = useState<DesktopState | null>(null);
  const { busy, problem, setProblem, run } = useCardCommand();
  useEffect(() => {
    api.desktopState().then(setState, (e: unknown) => setProblem(errorText(e)));
  }, [setProblem]);
  const off = state === null || busy;
  return (
    <section className="card" aria-labelledby="card-starting">
      <h2 className="heading-small" id="card-starting">
        Starting and closing
      </h2>
      <p className="card-text">Choose how you open the Manager and what closing its window does.</p>
      <Row title="Start with Windows" meta={startMeta(state)}>
        <Switch
          on={state?.start_with_windows === true}
          label="Start with Windows"
          disabled={off}
          onToggle={() => state && void run(() => api.desktopSetStartup(!state.start_with_windows), setState)}
        />
      </Row>
      <Row
        title="Close to the system tray"
        meta="Closing the window keeps the Manager running in the system tray by the clock (under the arrow there, if Windows tucks the icon away), so it can keep your installed products up to date. Click its icon to bring it back; right-click it to quit."
      >
        <Switch
          on={state?.close_to_tray === true}
          label="Close to the system tray"
          disabled={off}
          onToggle={() => state && void run(() => api.desktopSetTray(!state.close_to_tray), setState)}
        />
      </Row>
      <Row
        title="Desktop shortcut"
        meta="Show a Manager icon on your desktop. Updates keep your choice, including if you delete the icon yourself."
      >
        <Switch
          on={state?.desktop_shortcut === true}
          label="Desktop shortcut"
          disabled={off}
          onToggle={() => state && void run(() => api.desktopSetShortcut(!state.desktop_shortcut), setState)}
        />
      </Row>
      <Problem text={problem} />
    </section>
  );
}

// ---- folders ----------------------------------------------------------------------------------

export function FoldersCard({ info }: { info: AppInfo | null }) {
  const open = (which: "data" | "log") => {
    api.openFolder(which).catch(ignore);
  };
  return (
    <section className="card" aria-labelledby="card-folders">
      <h2 className="heading-small" id="card-folders">
        Folders
      </h2>
      <p className="card-text">
        The Manager keeps its settings, the records of what it installed and its support logs in its data folder. Your
        sign-in is encrypted for this Windows account.
      </p>
      <Row title="Manager data" meta={<span className="sel path">{info?.data_dir ?? ""}</span>}>
        <button type="button" className="btn btn-ghost btn-sm" aria-label="Open the data folder" onClick={() => open("data")}>
          Open
        </button>
      </Row>
      <Row title="Log" meta={<span className="sel path">{info?.log_file ?? ""}</span>}>
        <button type="button" className="btn btn-ghost btn-sm" aria-label="Open the log" onClick={() => open("log")}>
          Open
        </button>
      </Row>
    </section>
  );
}

// ---- reporting --------------------------------------------------------------------------------

const onOff = (v: boolean) => (v ? "on" : "off");

// The preview's rows, title and value, in the order shown.
export function previewRows(p: ReportPreview): { title: string; value: string; hash?: boolean }[] {
  return [
    { title: "Manager version", value: p.version },
    { title: "Operating system", value: p.os.build ? `${p.os.name} (${p.os.build})` : p.os.name },
    { title: "Simulators found", value: p.sims.length ? simList(p.sims) : "None" },
    {
      title: "Installed through the Manager",
      value: p.products.length ? p.products.map((x) => `${x.slug} ${x.version}`).join(", ") : "Nothing yet",
    },
    {
      title: "Settings",
      value: `Keep products up to date ${onOff(p.settings.auto_update)}, close to the tray ${onOff(p.settings.close_to_tray)}, start at login ${onOff(p.settings.start_with_windows)}`,
    },
    p.install_id
      ? { title: "Install id", value: p.install_id, hash: true }
      : { title: "Install id", value: "Made on the first report" },
  ];
}

export function reportFootLine(s: ReportState | null, now: number = Date.now()): string | null {
  if (!s?.enabled) return null;
  if (s.last_error) return `The last report did not go: ${s.last_error}. The next one tries again.`;
  if (s.last_sent_at !== null && s.last_sent_at !== undefined) return `Last sent ${relativeTime(s.last_sent_at, now)}.`;
  return "Not sent yet this session.";
}

export function ReportingCard() {
  const [state, setState] = useState<ReportState | null>(null);
  const [open, setOpen] = useState(false);
  const { busy, problem, setProblem, run } = useCardCommand();
  useEffect(() => {
    api.reportState().then(setState, (e: unknown) => setProblem(errorText(e)));
  }, [setProblem]);
  const enabled = state?.enabled ?? true;
  const preview = state?.preview ?? null;
  const foot = reportFootLine(state);
  return (
    <section className="card" aria-labelledby="card-reporting">
      <h2 className="heading-small" id="card-reporting">
        Reporting
      </h2>
      <p className="card-text">
        What the Manager tells Velmora about itself, so we know which builds are out there and what they run on. Nothing
        personal: no PC name, no files, no hardware ids, and your account only while this PC is signed in.
      </p>
      <Row
        title="Send usage reports"
        meta={
          state === null
            ? ""
            : state.enabled
              ? "When the Manager opens and every few hours while it stays open, and when it installs, updates or removes a product. Tied to your account only while this PC is signed in."
              : "Nothing is sent, and this PC is not in Velmora’s counts of installed Managers."
        }
      >
        <Switch
          on={enabled}
          label="Send usage reports"
          disabled={state === null || busy}
          onToggle={() => state && void run(() => api.reportSetEnabled(!state.enabled), setState)}
        />
      </Row>
      <Row
        title="What is sent"
        meta="Its version, your operating system version, the simulators it found on this PC, the products it installed with their versions, and the switches on this page."
      >
        <button
          type="button"
          className="link"
          disabled={preview === null}
          aria-controls="report-values"
          aria-expanded={open}
          onClick={() => setOpen((v) => !v)}
        >
          {open ? "Hide" : "Show"}
        </button>
      </Row>
      <dl className="report-values" id="report-values" hidden={!(open && preview)}>
        {open &&
          preview &&
          previewRows(preview).map((r) => (
            <div key={r.title} className="report-value">
              <dt>{r.title}</dt>
              <dd className={r.hash ? "sel hash" : "sel"}>{r.value}</dd>
            </div>
          ))}
      </dl>
      {foot !== null && <p className="quiet card-foot-line">{foot}</p>}
      <Problem text={problem} />
    </section>
  );
}
