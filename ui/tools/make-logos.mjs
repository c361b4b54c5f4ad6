// Draws the two logo lockups as SVG files in src/assets/logo: a swept-wing mark and the word mark
// "VELMORA MANAGER" as outlines (polygons of our own letter drawings; no font is used). The files
// are committed; run this again only to change the logo:
//
//   node tools/make-logos.mjs
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const out = join(dirname(fileURLToPath(import.meta.url)), "..", "src", "assets", "logo");

// ---- geometry ---------------------------------------------------------------------------------

const CAP = 700; // cap height of the letter drawings

function area(poly) {
  let a = 0;
  for (let i = 0; i < poly.length; i++) {
    const [x0, y0] = poly[i];
    const [x1, y1] = poly[(i + 1) % poly.length];
    a += x0 * y1 - x1 * y0;
  }
  return a / 2;
}

// Solid parts wind one way and holes the other, so that overlapping parts join under the nonzero
// rule and holes stay open.
const solid = (poly) => (area(poly) >= 0 ? poly : [...poly].reverse());
const hole = (poly) => (area(poly) < 0 ? poly : [...poly].reverse());
const rect = (x0, y0, x1, y1) => solid([[x0, y0], [x1, y0], [x1, y1], [x0, y1]]);

// A band of a squircle (superellipse) ring between angles a0 and a1 (radians, clockwise from the
// right on screen), `s` thick: one closed polygon.
function band(cx, cy, rx, ry, s, a0, a1, steps = 48) {
  const point = (t, ox, oy) => {
    const c = Math.cos(t);
    const d = Math.sin(t);
    const e = 2 / 4.2;
    return [cx + ox * Math.sign(c) * Math.abs(c) ** e, cy + oy * Math.sign(d) * Math.abs(d) ** e];
  };
  const outer = [];
  const inner = [];
  for (let i = 0; i <= steps; i++) {
    const t = a0 + ((a1 - a0) * i) / steps;
    outer.push(point(t, rx, ry));
    inner.push(point(t, rx - s, ry - s));
  }
  return solid([...outer, ...inner.reverse()]);
}

function ring(cx, cy, rx, ry, s, steps = 96) {
  const full = band(cx, cy, rx, ry, s, 0, 2 * Math.PI, steps);
  const n = steps + 1;
  const outer = full.slice(0, n);
  const inner = full.slice(n);
  return [solid(outer), hole(inner)];
}

// ---- the letters: each answers { width, parts } for stroke `s` --------------------------------

const H = CAP;
const glyphs = {
  V(s) {
    const w = 640;
    const k = s * 1.08; // horizontal thickness of a slanted stroke
    return {
      width: w,
      parts: [solid([[0, 0], [k, 0], [w / 2, H - s * 1.3], [w - k, 0], [w, 0], [w / 2 + k / 2, H], [w / 2 - k / 2, H]])],
    };
  },
  E(s) {
    const w = 500;
    return {
      width: w,
      parts: [rect(0, 0, s, H), rect(0, 0, w, s), rect(0, (H - s) / 2, w * 0.86, (H + s) / 2), rect(0, H - s, w, H)],
    };
  },
  L(s) {
    const w = 470;
    return { width: w, parts: [rect(0, 0, s, H), rect(0, H - s, w, H)] };
  },
  M(s) {
    const w = 760;
    const k = s * 1.05;
    const mid = w / 2;
    const low = H * 0.72;
    return {
      width: w,
      parts: [
        rect(0, 0, s, H),
        rect(w - s, 0, w, H),
        solid([[0, 0], [k, 0], [mid + k / 2, low], [mid - k / 2, low]]),
        solid([[w - k, 0], [w, 0], [mid + k / 2, low], [mid - k / 2, low]]),
        solid([[mid - k / 2, low], [mid + k / 2, low], [mid + k / 4, low + s * 0.55], [mid - k / 4, low + s * 0.55]]),
      ],
    };
  },
  O(s) {
    const w = 700;
    return { width: w, parts: ring(w / 2, H / 2, w / 2, H / 2, s) };
  },
  R(s) {
    const w = 580;
    const bowl = H * 0.56;
    const r = bowl / 2;
    const cx = w - r * 1.05;
    return {
      width: w,
      parts: [
        rect(0, 0, s, H),
        rect(0, 0, cx, s),
        rect(0, bowl - s, cx, bowl),
        band(cx, r, r * 1.05, r, s, -Math.PI / 2, Math.PI / 2, 40),
        solid([[cx - s * 0.7, bowl - s], [cx + s * 0.45, bowl - s], [w, H], [w - s * 1.15, H]]),
      ],
    };
  },
  A(s) {
    const w = 680;
    const k = s * 1.1;
    const top = s * 1.0; // half-width of the flat apex
    const bar = H * 0.66;
    return {
      width: w,
      parts: [
        solid([[0, H], [w / 2 - top, 0], [w / 2 - top + k, 0], [k, H]]),
        solid([[w, H], [w / 2 + top, 0], [w / 2 + top - k, 0], [w - k, H]]),
        rect(w / 2 - top, 0, w / 2 + top, s),
        rect(w * 0.2, bar - s / 2, w * 0.8, bar + s / 2),
      ],
    };
  },
  N(s) {
    const w = 620;
    const k = s * 1.15;
    return {
      width: w,
      parts: [rect(0, 0, s, H), rect(w - s, 0, w, H), solid([[0, 0], [k, 0], [w, H], [w - k, H]])],
    };
  },
  G(s) {
    const w = 680;
    const cx = w / 2;
    const cy = H / 2;
    return {
      width: w,
      parts: [
        band(cx, cy, w / 2, H / 2, s, 0.12 * Math.PI, 1.83 * Math.PI, 80),
        rect(cx + s * 0.2, cy - s / 2 + 20, w, cy + s / 2 + 20),
        rect(w - s, cy + 20, w, cy + H * 0.3),
      ],
    };
  },
};

// Letters of `word` laid out from x = 0; answers the outlines and the total width.
function word(text, s, spacing) {
  const polys = [];
  let x = 0;
  [...text].forEach((ch, i) => {
    const g = glyphs[ch](s);
    if (i > 0) x += spacing;
    for (const p of g.parts) polys.push(p.map(([px, py]) => [px + x, py]));
    x += g.width;
  });
  return { polys, width: x };
}

const f = (n) => (Math.round(n * 10) / 10).toString();

function pathData(polys, scale, dx, dy) {
  return polys
    .map((p) => `M${p.map(([x, y]) => `${f(x * scale + dx)} ${f(y * scale + dy)}`).join("L")}Z`)
    .join("");
}

// The mark: a swept wing seen from above, in the accent gradient, inside a size x size square.
function markPath(size, x0, y0) {
  const u = size / 100;
  const pts = [
    [50, 6], [60, 40], [96, 70], [96, 80], [60, 66], [57, 86], [68, 94], [68, 98],
    [50, 93], [32, 98], [32, 94], [43, 86], [40, 66], [4, 80], [4, 70], [40, 40],
  ];
  return `M${pts.map(([x, y]) => `${f(x0 + x * u)} ${f(y0 + y * u)}`).join("L")}Z`;
}

function svg(width, height, body) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="0.35"><stop offset="0" stop-color="#ff9d2f"/><stop offset="0.44" stop-color="#ff5e6c"/><stop offset="1" stop-color="#e5237e"/></linearGradient></defs>
${body}
</svg>
`;
}

// ---- the lockups ----------------------------------------------------------------------------

// Masthead and curtain: mark, then "VELMORA" and "MANAGER" on one line. 5917 x 823.
function lockup() {
  const W = 5917;
  const Hh = 823;
  const markSize = Hh;
  const gap = 300;
  const a = word("VELMORA", 150, 110);
  const b = word("MANAGER", 86, 150);
  const between = 560;
  const natural = a.width + between + b.width;
  const scale = (W - markSize - gap) / natural;
  const top = (Hh - CAP * scale) / 2;
  const x0 = markSize + gap;
  return svg(
    W,
    Hh,
    [
      `<path fill="url(#g)" d="${markPath(markSize, 0, 0)}"/>`,
      `<path fill="#f6f0f4" d="${pathData(a.polys, scale, x0, top)}"/>`,
      `<path fill="#a69bb6" d="${pathData(b.polys, scale, x0 + (a.width + between) * scale, top)}"/>`,
    ].join("\n"),
  );
}

// Foot of the rail: mark, then "VELMORA" over a widely spaced "MANAGER". 3658 x 779.
function footerLockup() {
  const W = 3658;
  const Hh = 779;
  const markSize = Hh;
  const gap = 230;
  const x0 = markSize + gap;
  const avail = W - x0;
  const a = word("VELMORA", 150, 110);
  const scaleA = avail / a.width;
  const capA = CAP * scaleA;
  const b0 = word("MANAGER", 104, 0);
  const capB = Hh * 0.2;
  const scaleB = capB / CAP;
  // Spread the second line's letters to the first line's width.
  const spacing = (avail / scaleB - b0.width) / 6;
  const b = word("MANAGER", 104, spacing);
  const lineGap = Hh - capA - capB;
  return svg(
    W,
    Hh,
    [
      `<path fill="url(#g)" d="${markPath(markSize, 0, 0)}"/>`,
      `<path fill="#f6f0f4" d="${pathData(a.polys, scaleA, x0, 0)}"/>`,
      `<path fill="#a69bb6" d="${pathData(b.polys, scaleB, x0, capA + lineGap)}"/>`,
    ].join("\n"),
  );
}

mkdirSync(out, { recursive: true });
writeFileSync(join(out, "logo-lockup-dark.svg"), lockup());
writeFileSync(join(out, "logo-footer-lockup-dark.svg"), footerLockup());
console.log("wrote logo-lockup-dark.svg and logo-footer-lockup-dark.svg");
