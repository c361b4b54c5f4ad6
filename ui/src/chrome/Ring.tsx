// A small progress or status ring with an optional glyph in its middle.
import { useId } from "react";

export type RingTone = "progress" | "ok" | "warn" | "bad";
export type RingGlyph = "check" | "cross" | "pause" | "arrow";

const R = 15.5;
export const RING_CIRCUMFERENCE = 2 * Math.PI * R;

const GLYPHS: Record<RingGlyph, string> = {
  check: "M11.5 18.5l4.2 4.2 8.8-9.2",
  cross: "M13.5 13.5l9 9M22.5 13.5l-9 9",
  pause: "M15 12.5v11M21 12.5v11",
  arrow: "M18 11.5v12M12.5 18l5.5 5.5 5.5-5.5",
};

export function Ring({
  tone,
  pct,
  glyph,
  size = 36,
  label,
}: {
  tone: RingTone;
  pct?: number | null;
  glyph?: RingGlyph | null;
  size?: number;
  // The accessible name of a progress ring; other rings are hidden from assistive technology.
  label?: string;
}) {
  const gradient = `ring-grad-${useId().replace(/[^a-zA-Z0-9_-]/g, "")}`;
  const known = typeof pct === "number" && Number.isFinite(pct);
  const clamped = known ? Math.min(100, Math.max(0, pct)) : 0;
  const progress = tone === "progress";
  const spinning = progress && !known;
  const offset = spinning ? RING_CIRCUMFERENCE * 0.72 : RING_CIRCUMFERENCE * (1 - clamped / 100);
  const a11y = progress
    ? {
        role: "progressbar",
        "aria-valuemin": 0,
        "aria-valuemax": 100,
        ...(label ? { "aria-label": label } : {}),
        ...(known ? { "aria-valuenow": Math.round(clamped) } : {}),
      }
    : { "aria-hidden": true };
  return (
    <svg
      className={`ring ring-${tone}${spinning ? " is-spinning" : ""}`}
      width={size}
      height={size}
      viewBox="0 0 36 36"
      {...a11y}
    >
      {progress && (
        <defs>
          <linearGradient id={gradient} x1="0" y1="0" x2="1" y2="1">
            <stop offset="0" stopColor="#ff9d2f" />
            <stop offset="0.5" stopColor="#ff5e6c" />
            <stop offset="1" stopColor="#e5237e" />
          </linearGradient>
        </defs>
      )}
      <circle className="ring-track" cx="18" cy="18" r={R} fill="none" strokeWidth="3" />
      <circle
        className="ring-arc"
        cx="18"
        cy="18"
        r={R}
        fill="none"
        strokeWidth="3"
        strokeLinecap="round"
        stroke={progress ? `url(#${gradient})` : undefined}
        strokeDasharray={RING_CIRCUMFERENCE}
        strokeDashoffset={offset}
        transform="rotate(-90 18 18)"
      />
      {glyph && (
        <path
          className="ring-glyph"
          d={GLYPHS[glyph]}
          fill="none"
          strokeWidth="2"
          strokeLinecap="round"
          strokeLinejoin="round"
        />
      )}
    </svg>
  );
}
