// The rail of the four sections on the left, with the logo and the version at its foot.
import type { AppInfo } from "../api/types.ts";
import { logos } from "../design/art.ts";
import type { ViewId } from "./Masthead.tsx";

const SECTIONS: { id: ViewId; label: string }[] = [
  { id: "store", label: "Store" },
  { id: "library", label: "Library" },
  { id: "account", label: "Account" },
  { id: "settings", label: "Settings" },
];

export type RailCounts = Partial<Record<ViewId, number>>;

export function Rail({
  view,
  info,
  counts,
  onNavigate,
}: {
  view: ViewId;
  info: AppInfo | null;
  counts: RailCounts;
  onNavigate: (view: ViewId) => void;
}) {
  return (
    <nav className="rail" aria-label="Sections">
      <div className="rail-items">
        {SECTIONS.map(({ id, label }) => {
          const on = id === view;
          const count = counts[id];
          return (
            <button
              key={id}
              type="button"
              id={`rail-${id}`}
              className={`rail-item${on ? " on" : ""}`}
              aria-current={on ? "page" : undefined}
              onClick={() => onNavigate(id)}
            >
              <span className="rail-label">{label}</span>
              {typeof count === "number" && (
                <>
                  {/* The label and its count as two words for a screen reader ("Store, 6"), where
                      the drawn text alone would run them together; the name keeps the drawn words. */}
                  <span className="visually-hidden">, </span>
                  <span className="rail-count num">{count}</span>
                </>
              )}
            </button>
          );
        })}
      </div>
      <div className="rail-foot">
        <img
          className="rail-logo"
          src={logos.footerLockup}
          width={3658}
          height={779}
          alt="Velmora Manager"
          draggable={false}
        />
        {info && <p className="rail-version">Version {info.version}</p>}
      </div>
    </nav>
  );
}
