// The account's picture, or its initial when there is none or it fails to load. A source that
// failed is not tried again; a different source is.
import { useState } from "react";

// The initial's size as a share of the circle's diameter.
const INITIAL_SCALE = 0.46;

export function Avatar({
  src,
  initial,
  className,
  size = 28,
}: {
  src?: string | null;
  initial: string;
  className?: string;
  size?: number;
}) {
  const [failed, setFailed] = useState<string | null>(null);
  const cls = ["avatar", className].filter(Boolean).join(" ");
  const style = { width: size, height: size };
  if (src && src !== failed) {
    return (
      <img
        className={cls}
        style={style}
        src={src}
        alt=""
        draggable={false}
        onError={() => setFailed(src)}
      />
    );
  }
  // The letter grows with the circle: 13 px in the masthead's 28 px, 21 px in the account's 46 px.
  return (
    <span
      className={`${cls} avatar-initial`}
      style={{ ...style, fontSize: Math.round(size * INITIAL_SCALE) }}
      aria-hidden="true"
    >
      {initial}
    </span>
  );
}
