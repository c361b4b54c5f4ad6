// Line icons, drawn in the current text colour and hidden from assistive technology.
type IconProps = { className?: string };

const common = { "aria-hidden": true, focusable: false, fill: "none", stroke: "currentColor" } as const;

export function ArrowIcon({ diagonal = false, className }: IconProps & { diagonal?: boolean }) {
  const cls = [diagonal ? "arrow-diag" : null, className].filter(Boolean).join(" ") || undefined;
  return (
    <svg {...common} className={cls} width="22" height="22" viewBox="0 0 24 24" strokeWidth="1.5">
      <path d="M4 12h15M12 5l7 7-7 7" />
    </svg>
  );
}

export function ChevronIcon({ className }: IconProps) {
  return (
    <svg {...common} className={className} width="12" height="8" viewBox="0 0 12 8"
      strokeWidth="1.6" strokeLinecap="round">
      <path d="M1 1l5 5 5-5" />
    </svg>
  );
}

export function PersonIcon({ className }: IconProps) {
  return (
    <svg {...common} className={className} width="16" height="16" viewBox="0 0 20 20"
      strokeWidth="1.4" strokeLinecap="round">
      <circle cx="10" cy="6" r="3" />
      <path d="M4 17v-1a6 6 0 0 1 12 0v1" />
    </svg>
  );
}

export function SearchIcon({ className }: IconProps) {
  return (
    <svg {...common} className={className} width="15" height="15" viewBox="0 0 20 20"
      strokeWidth="1.5" strokeLinecap="round">
      <circle cx="9" cy="9" r="5.5" />
      <path d="M13.2 13.2 17 17" />
    </svg>
  );
}

// Sized by its container.
export function CloseIcon({ className }: IconProps) {
  return (
    <svg {...common} className={className} viewBox="0 0 10 10" strokeWidth="1.1">
      <path d="M0.5 0.5l9 9M9.5 0.5l-9 9" />
    </svg>
  );
}
