// Paints the front end's eight photographs as generated scenes (sky gradients, noise clouds,
// generic aircraft and wing silhouettes, no liveries, logos or registrations) in a canvas of
// Debian's Chromium, and writes them as WebP files into src/assets/art. The files are committed,
// so a build never runs this; run it again only to change the pictures:
//
//   node tools/make-photos.mjs [--chromium /usr/bin/chromium]
//
// With --shop it paints the fake shop's product pictures instead (the same scenes with other
// seeds, some mirrored, at a screenshot's size) into tools/fake_shop/fixtures/images.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const argv = process.argv.slice(2);
const shop = argv.includes("--shop");
const here = dirname(fileURLToPath(import.meta.url));
const out = shop
  ? join(here, "..", "..", "tools", "fake_shop", "fixtures", "images")
  : join(here, "..", "src", "assets", "art");
const at = argv.indexOf("--chromium");
const executablePath = at >= 0 && argv[at + 1] ? argv[at + 1] : "/usr/bin/chromium";

const appPictures = [
  { name: "hero-cumulus-a321-2400", scene: "cumulus", w: 1600, h: 900 },
  { name: "hero-cockpit-deck-2400", scene: "cockpit", w: 1600, h: 900 },
  { name: "hero-aurora-wing-2400", scene: "aurora", w: 1600, h: 900 },
  { name: "hero-overcast-wing-2400", scene: "overcast", w: 1600, h: 900 },
  { name: "hero-river-window-2400", scene: "river", w: 1600, h: 900 },
  { name: "lenticular-wing", scene: "lenticular", w: 1200, h: 900 },
  { name: "sunset-a350", scene: "sunset", w: 1200, h: 900 },
  { name: "fog-landing-lights", scene: "fog", w: 1200, h: 900 },
];

// The fake shop's pictures: covers and screenshots at 960 x 540, the sale banner wide and flat.
const shopPictures = [
  ["aurora-c172", "sunset", "c172"],
  ["aurora-c172-cockpit", "cockpit", "c172-deck"],
  ["aurora-c172-dusk", "river", "c172-dusk", true],
  ["kestrel-bay-airports", "lenticular", "kestrel", true],
  ["kestrel-bay-harbour", "river", "kestrel-harbour"],
  ["kestrel-bay-approach", "cumulus", "kestrel-approach", true],
  ["ridgeline-pa28", "cumulus", "pa28"],
  ["ridgeline-pa28-panel", "cockpit", "pa28-panel", true],
  ["halvex", "overcast", "halvex"],
  ["stormfront-weather", "fog", "stormfront"],
  ["stormfront-weather-front", "overcast", "stormfront-front", true],
  ["harbor-lights-liveries", "sunset", "harbor", true],
  ["polar-night-missions", "aurora", "polar"],
  ["polar-night-missions-ridge", "lenticular", "polar-ridge"],
  ["cabin-sound-pack", "cockpit", "cabin", true],
  ["alpine-approach", "lenticular", "alpine"],
].map(([name, scene, variant, mirror]) => ({ name, scene, variant, mirror: !!mirror, w: 960, h: 540 }));
shopPictures.push({ name: "spring-skies-wide", scene: "cumulus", variant: "spring-banner", w: 1600, h: 300, mirror: true });

const pictures = shop ? shopPictures : appPictures;

// Runs inside the page: paints one scene and answers it as a WebP data address.
function paint({ scene, w, h, quality, variant, mirror }) {
  const canvas = document.createElement("canvas");
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext("2d");

  // ---- helpers: seeded random numbers, value noise, colours ------------------------------------
  if (mirror) {
    ctx.translate(w, 0);
    ctx.scale(-1, 1);
  }
  let seed = [...(variant ?? scene)].reduce((a, c) => (a * 31 + c.charCodeAt(0)) >>> 0, 7);
  const rand = () => {
    seed = (seed + 0x6d2b79f5) >>> 0;
    let t = seed;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const perm = new Uint8Array(512);
  const vals = new Float32Array(256);
  for (let i = 0; i < 256; i++) {
    perm[i] = i;
    vals[i] = rand();
  }
  for (let i = 255; i > 0; i--) {
    const j = Math.floor(rand() * (i + 1));
    [perm[i], perm[j]] = [perm[j], perm[i]];
  }
  for (let i = 0; i < 256; i++) perm[i + 256] = perm[i];
  const fade = (t) => t * t * (3 - 2 * t);
  const lattice = (x, y) => vals[perm[(perm[x & 255] + y) & 255]];
  function noise(x, y) {
    const xi = Math.floor(x);
    const yi = Math.floor(y);
    const u = fade(x - xi);
    const v = fade(y - yi);
    const a = lattice(xi, yi);
    const b = lattice(xi + 1, yi);
    const c = lattice(xi, yi + 1);
    const d = lattice(xi + 1, yi + 1);
    return a + (b - a) * u + (c - a) * v + (a - b - c + d) * u * v;
  }
  function fbm(x, y, octaves = 5) {
    let sum = 0;
    let amp = 0.5;
    let f = 1;
    for (let o = 0; o < octaves; o++) {
      sum += amp * noise(x * f, y * f);
      f *= 2.03;
      amp *= 0.5;
    }
    return sum / (1 - 0.5 ** octaves);
  }
  const clamp = (v, a = 0, b = 1) => Math.min(b, Math.max(a, v));
  const smooth = (a, b, v) => fade(clamp((v - a) / (b - a)));
  const mix = (a, b, t) => a + (b - a) * t;
  const hex = (c) => [1, 3, 5].map((i) => parseInt(c.slice(i, i + 2), 16));
  // A vertical colour ramp: stops [position 0..1, "#rrggbb"].
  function ramp(stops, t) {
    t = clamp(t);
    for (let i = 1; i < stops.length; i++) {
      if (t <= stops[i][0]) {
        const [p0, c0] = stops[i - 1];
        const [p1, c1] = stops[i];
        const k = (t - p0) / (p1 - p0 || 1);
        const a = hex(c0);
        const b = hex(c1);
        return [mix(a[0], b[0], k), mix(a[1], b[1], k), mix(a[2], b[2], k)];
      }
    }
    return hex(stops[stops.length - 1][1]);
  }
  function sky(stops) {
    const g = ctx.createLinearGradient(0, 0, 0, h);
    for (const [p, c] of stops) g.addColorStop(p, c);
    ctx.fillStyle = g;
    ctx.fillRect(0, 0, w, h);
  }
  // Per-pixel painting over what is there: fn(x, y, [r,g,b]) answers [r,g,b].
  function shade(fn, step = 1) {
    const img = ctx.getImageData(0, 0, w, h);
    const d = img.data;
    for (let y = 0; y < h; y += step) {
      for (let x = 0; x < w; x += step) {
        const i = (y * w + x) * 4;
        const c = fn(x, y, [d[i], d[i + 1], d[i + 2]]);
        d[i] = c[0];
        d[i + 1] = c[1];
        d[i + 2] = c[2];
      }
    }
    ctx.putImageData(img, 0, 0);
  }
  // Cloud cover: density from noise, lit from `light` (a direction in noise units).
  function clouds({ scale, cover, soft, top, bottom, lit, dark, light = [0, -0.04], alpha = 1, stretch = 1 }) {
    shade((x, y, c) => {
      const v = y / h;
      const band = smooth(top - 0.08, top + 0.08, v) * (1 - smooth(bottom - 0.08, bottom + 0.08, v));
      if (band <= 0) return c;
      const nx = x / scale;
      const ny = (y / scale) * stretch;
      const n = fbm(nx, ny);
      const dens = smooth(cover, cover + soft, n) * band;
      if (dens <= 0) return c;
      const toward = fbm(nx + light[0] * 10, ny + light[1] * 10);
      const lightness = clamp(0.55 + (n - toward) * 5);
      const col = [0, 1, 2].map((k) => mix(dark[k], lit[k], lightness));
      const a = dens * alpha;
      return [0, 1, 2].map((k) => mix(c[k], col[k], a));
    });
  }
  function grain(amount = 5) {
    shade((x, y, c) => {
      const n = (rand() - 0.5) * amount;
      return [c[0] + n, c[1] + n, c[2] + n];
    });
  }
  function vignette(strength = 0.45) {
    const g = ctx.createRadialGradient(w / 2, h / 2, Math.min(w, h) * 0.35, w / 2, h / 2, Math.hypot(w, h) * 0.6);
    g.addColorStop(0, "rgba(0,0,0,0)");
    g.addColorStop(1, `rgba(0,0,0,${strength})`);
    ctx.fillStyle = g;
    ctx.fillRect(0, 0, w, h);
  }
  function glow(x, y, r, color, alpha = 1) {
    const g = ctx.createRadialGradient(x, y, 0, x, y, r);
    g.addColorStop(0, color);
    g.addColorStop(1, "rgba(0,0,0,0)");
    ctx.save();
    ctx.globalAlpha = alpha;
    ctx.globalCompositeOperation = "lighter";
    ctx.fillStyle = g;
    ctx.fillRect(x - r, y - r, r * 2, r * 2);
    ctx.restore();
  }

  // A generic airliner seen from below: fuselage, swept wings with engines, tailplane. No markings.
  // `wide` gives a longer body, four-abreast engines are never drawn; `curl` bends the wing tips.
  function airliner({ x, y, len, angle, color, rim, wide = false, curl = false }) {
    // Drawn on a layer of its own, so that its shading touches only the aircraft.
    const main = canvas.getContext("2d");
    const layer = document.createElement("canvas");
    layer.width = w;
    layer.height = h;
    const ctx2 = layer.getContext("2d");
    const ctx = ctx2;
    ctx.save();
    ctx.translate(x, y);
    ctx.rotate(angle);
    const L = len;
    const r = L * (wide ? 0.052 : 0.045);
    const span = L * (wide ? 1.0 : 0.98);
    ctx.fillStyle = color;
    // Fuselage along x, nose to the right.
    ctx.beginPath();
    ctx.moveTo(L * 0.5, 0);
    ctx.bezierCurveTo(L * 0.5, -r * 0.9, L * 0.44, -r, L * 0.38, -r);
    ctx.lineTo(-L * 0.34, -r);
    ctx.quadraticCurveTo(-L * 0.47, -r * 0.55, -L * 0.5, -r * 0.15);
    ctx.lineTo(-L * 0.5, r * 0.15);
    ctx.quadraticCurveTo(-L * 0.47, r * 0.55, -L * 0.34, r);
    ctx.lineTo(L * 0.38, r);
    ctx.bezierCurveTo(L * 0.44, r, L * 0.5, r * 0.9, L * 0.5, 0);
    ctx.fill();
    // Wings, swept back.
    for (const side of [-1, 1]) {
      ctx.beginPath();
      ctx.moveTo(L * 0.1, side * r * 0.8);
      ctx.lineTo(-L * 0.14, side * span * 0.5);
      ctx.lineTo(-L * 0.2, side * span * 0.5);
      if (curl) ctx.quadraticCurveTo(-L * 0.24, side * span * 0.53, -L * 0.27, side * span * 0.5);
      ctx.lineTo(-L * 0.16, side * span * 0.44);
      ctx.lineTo(-L * 0.1, side * r * 0.8);
      ctx.closePath();
      ctx.fill();
      // Engine under the wing.
      const ex = L * 0.06;
      const ey = side * span * 0.17;
      ctx.beginPath();
      ctx.ellipse(ex, ey, L * (wide ? 0.085 : 0.07), r * (wide ? 0.95 : 0.8), 0, 0, Math.PI * 2);
      ctx.fill();
      // Tailplane.
      ctx.beginPath();
      ctx.moveTo(-L * 0.36, side * r * 0.5);
      ctx.lineTo(-L * 0.47, side * span * 0.19);
      ctx.lineTo(-L * 0.5, side * span * 0.19);
      ctx.lineTo(-L * 0.46, side * r * 0.5);
      ctx.closePath();
      ctx.fill();
    }
    if (rim) {
      ctx.globalCompositeOperation = "source-atop";
      const g = ctx.createLinearGradient(0, -span / 2, 0, span / 2);
      g.addColorStop(0, rim);
      g.addColorStop(0.5, "rgba(0,0,0,0)");
      ctx.fillStyle = g;
      ctx.fillRect(-L, -span, L * 2, span * 2);
    }
    ctx.restore();
    main.drawImage(layer, 0, 0);
  }

  // A wing seen from a cabin window: root off the left edge, swept towards the tip, winglet up.
  function wing({ root, tip, chordRoot, chordTip, color, lit, winglet = 0.12 }) {
    const [rx, ry] = root;
    const [tx, ty] = tip;
    ctx.save();
    ctx.beginPath();
    ctx.moveTo(rx, ry - chordRoot * 0.18);
    ctx.lineTo(tx, ty - chordTip * 0.2);
    ctx.lineTo(tx + chordTip * 0.35, ty - chordTip * 0.2 - h * winglet);
    ctx.lineTo(tx + chordTip * 0.75, ty - chordTip * 0.15 - h * winglet);
    ctx.lineTo(tx + chordTip * 0.9, ty + chordTip * 0.2);
    ctx.lineTo(rx + chordRoot * 0.4, ry + chordRoot);
    ctx.lineTo(rx - 40, ry + chordRoot);
    ctx.closePath();
    const g = ctx.createLinearGradient(rx, ry, rx, ry + chordRoot);
    g.addColorStop(0, lit);
    g.addColorStop(0.35, color);
    g.addColorStop(1, color);
    ctx.fillStyle = g;
    ctx.fill();
    // A faint flap line along the trailing edge.
    ctx.strokeStyle = "rgba(0,0,0,0.25)";
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.moveTo(rx + chordRoot * 0.25, ry + chordRoot * 0.72);
    ctx.lineTo(tx + chordTip * 0.6, ty + chordTip * 0.1);
    ctx.stroke();
    ctx.restore();
  }

  // A cabin window's rounded frame around the view.
  function cabinWindow(color = "#16131c") {
    ctx.save();
    ctx.fillStyle = color;
    ctx.beginPath();
    ctx.rect(0, 0, w, h);
    const m = Math.min(w, h) * 0.08;
    const rr = Math.min(w, h) * 0.32;
    ctx.roundRect(m, m * 0.8, w - 2 * m, h - 1.6 * m, rr);
    ctx.fill("evenodd");
    const g = ctx.createLinearGradient(0, 0, w, 0);
    g.addColorStop(0, "rgba(255,255,255,0.06)");
    g.addColorStop(1, "rgba(0,0,0,0.2)");
    ctx.strokeStyle = g;
    ctx.lineWidth = m * 0.35;
    ctx.beginPath();
    ctx.roundRect(m, m * 0.8, w - 2 * m, h - 1.6 * m, rr);
    ctx.stroke();
    ctx.restore();
  }

  // ---- the scenes -------------------------------------------------------------------------------
  const scenes = {
    cumulus() {
      sky([[0, "#1d4f9a"], [0.45, "#4a8fd6"], [0.8, "#9cc8ee"], [1, "#d8ecfa"]]);
      clouds({ scale: 260, cover: 0.5, soft: 0.12, top: 0.45, bottom: 1.1, lit: [255, 255, 255], dark: [150, 170, 200], stretch: 1.6 });
      clouds({ scale: 420, cover: 0.56, soft: 0.1, top: 0.05, bottom: 0.5, lit: [250, 252, 255], dark: [170, 190, 220], alpha: 0.8, stretch: 2.2 });
      airliner({ x: w * 0.64, y: h * 0.36, len: w * 0.34, angle: -0.22, color: "#e9eef5", rim: "rgba(40,60,90,0.55)" });
      glow(w * 0.9, h * 0.05, w * 0.5, "rgba(255,240,210,0.35)");
      vignette(0.35);
      grain(4);
    },
    cockpit() {
      sky([[0, "#0d1b3a"], [0.35, "#34467a"], [0.52, "#e08a5a"], [0.6, "#f6c27a"], [1, "#2a2230"]]);
      clouds({ scale: 180, cover: 0.52, soft: 0.14, top: 0.56, bottom: 0.8, lit: [255, 190, 140], dark: [70, 60, 90], stretch: 3 });
      glow(w * 0.55, h * 0.55, w * 0.35, "rgba(255,170,90,0.5)");
      ctx.fillStyle = "#07060b";
      // Window pillars and the frame above.
      ctx.beginPath();
      ctx.moveTo(0, 0); ctx.lineTo(w, 0); ctx.lineTo(w, h * 0.12); ctx.quadraticCurveTo(w * 0.5, h * 0.02, 0, h * 0.12);
      ctx.fill();
      for (const [x0, x1] of [[w * 0.07, w * 0.14], [w * 0.47, w * 0.53], [w * 0.86, w * 0.93]]) {
        ctx.beginPath();
        ctx.moveTo(x0, 0); ctx.lineTo(x1, 0); ctx.lineTo(x1 + (x1 - w / 2) * 0.12, h); ctx.lineTo(x0 + (x0 - w / 2) * 0.12, h);
        ctx.fill();
      }
      // Glareshield and the panel below it.
      ctx.beginPath();
      ctx.moveTo(0, h * 0.66);
      ctx.quadraticCurveTo(w * 0.5, h * 0.58, w, h * 0.66);
      ctx.lineTo(w, h); ctx.lineTo(0, h);
      ctx.fill();
      // Display glow: plain soft panels, no text or symbols.
      for (const [x, cw] of [[0.12, 0.14], [0.28, 0.14], [0.58, 0.14], [0.74, 0.14]]) {
        const g = ctx.createLinearGradient(0, h * 0.76, 0, h * 0.95);
        g.addColorStop(0, "rgba(40,90,140,0.55)");
        g.addColorStop(1, "rgba(20,40,70,0.35)");
        ctx.fillStyle = g;
        ctx.beginPath();
        ctx.roundRect(w * x, h * 0.76, w * cw, h * 0.17, 6);
        ctx.fill();
        glow(w * (x + cw / 2), h * 0.84, w * 0.09, "rgba(60,120,190,0.35)");
      }
      ctx.fillStyle = "rgba(255,150,60,0.9)";
      for (let i = 0; i < 14; i++) ctx.fillRect(w * (0.44 + i * 0.009), h * 0.71, 3, 3);
      vignette(0.55);
      grain(6);
    },
    aurora() {
      sky([[0, "#02030a"], [0.5, "#07122a"], [0.85, "#0d1d33"], [1, "#111a24"]]);
      for (let i = 0; i < 900; i++) {
        const x = rand() * w;
        const y = rand() * h * 0.8;
        const s = rand() ** 3 * 1.8 + 0.3;
        ctx.fillStyle = `rgba(255,255,255,${0.3 + rand() * 0.6})`;
        ctx.fillRect(x, y, s, s);
      }
      // Curtains: vertical streaks along a wandering line.
      ctx.save();
      ctx.globalCompositeOperation = "lighter";
      for (let i = 0; i < 1400; i++) {
        const t = i / 1400;
        const x = t * w * 1.2 - w * 0.1;
        const base = h * (0.5 + 0.12 * Math.sin(t * 6.5) + 0.05 * Math.sin(t * 17));
        const height = h * (0.18 + 0.22 * fbm(t * 8, 3.3, 3));
        const g = ctx.createLinearGradient(0, base - height, 0, base);
        const a = 0.05 + 0.06 * fbm(t * 40, 1.1, 2);
        g.addColorStop(0, "rgba(150,60,200,0)");
        g.addColorStop(0.35, `rgba(130,80,220,${a * 0.6})`);
        g.addColorStop(0.75, `rgba(60,255,160,${a})`);
        g.addColorStop(1, "rgba(60,255,160,0)");
        ctx.fillStyle = g;
        ctx.fillRect(x, base - height, 3, height);
      }
      ctx.restore();
      // Snowy ground far below.
      clouds({ scale: 300, cover: 0.35, soft: 0.3, top: 0.86, bottom: 1.2, lit: [70, 90, 110], dark: [20, 28, 40], stretch: 4 });
      wing({ root: [-20, h * 0.78], tip: [w * 0.62, h * 0.6], chordRoot: h * 0.3, chordTip: h * 0.05, color: "#0a0c12", lit: "#1c2e32", winglet: 0.1 });
      vignette(0.5);
      grain(5);
    },
    overcast() {
      sky([[0, "#5d6f8a"], [0.4, "#a9b6c8"], [0.62, "#dfe4ea"], [1, "#c0c8d2"]]);
      clouds({ scale: 220, cover: 0.38, soft: 0.25, top: 0.55, bottom: 1.2, lit: [245, 247, 250], dark: [150, 160, 176], stretch: 2.8 });
      clouds({ scale: 520, cover: 0.55, soft: 0.2, top: -0.1, bottom: 0.35, lit: [200, 208, 220], dark: [110, 122, 140], alpha: 0.7, stretch: 2 });
      wing({ root: [-30, h * 0.62], tip: [w * 0.78, h * 0.44], chordRoot: h * 0.36, chordTip: h * 0.06, color: "#7d8796", lit: "#dfe3ea", winglet: 0.13 });
      vignette(0.3);
      grain(4);
    },
    river() {
      sky([[0, "#2d3f6e"], [0.25, "#c88a72"], [0.36, "#f2c38a"], [0.4, "#c9a27a"], [1, "#3c4a36"]]);
      // Land from above: fields in noise, haze towards the horizon, a winding river.
      shade((x, y, c) => {
        const v = y / h;
        if (v < 0.38) return c;
        const depth = (v - 0.38) / 0.62;
        const px = (x - w / 2) / (depth * 2.2 + 0.05) + w / 2;
        const n = fbm(px / 160, depth * 14, 5);
        const field = ramp([[0, "#2f3d22"], [0.5, "#5b6a3a"], [0.7, "#8a7a4a"], [1, "#a28d5e"]], n);
        const riverX = w * (0.5 + 0.28 * Math.sin(depth * 7 + 1.2) * (1 - depth * 0.3));
        const dist = Math.abs(px - riverX) / w;
        const water = 1 - smooth(0.006, 0.013, dist * (0.6 + depth));
        const wc = [250, 200, 140];
        const col = [0, 1, 2].map((k) => mix(field[k], wc[k], water * 0.9));
        const haze = 1 - smooth(0, 0.5, depth);
        const hc = [236, 188, 140];
        return [0, 1, 2].map((k) => mix(col[k], hc[k], haze * 0.75));
      });
      glow(w * 0.52, h * 0.36, w * 0.45, "rgba(255,200,140,0.45)");
      cabinWindow();
      vignette(0.4);
      grain(5);
    },
    lenticular() {
      sky([[0, "#22305e"], [0.45, "#b0608a"], [0.7, "#f2a070"], [1, "#f7c890"]]);
      // Stacked lens clouds, soft-edged.
      ctx.save();
      ctx.filter = "blur(5px)";
      for (let i = 0; i < 6; i++) {
        const cx = w * 0.5;
        const cy = h * (0.26 + i * 0.045);
        const rx = w * (0.34 - i * 0.03);
        const ry = h * 0.03;
        const g = ctx.createRadialGradient(cx, cy - ry, 0, cx, cy, rx);
        g.addColorStop(0, "rgba(255,225,215,0.9)");
        g.addColorStop(0.7, "rgba(230,170,180,0.55)");
        g.addColorStop(1, "rgba(200,130,160,0)");
        ctx.fillStyle = g;
        ctx.beginPath();
        ctx.ellipse(cx, cy, rx, ry, 0, 0, Math.PI * 2);
        ctx.fill();
      }
      ctx.restore();
      clouds({ scale: 140, cover: 0.55, soft: 0.2, top: 0.05, bottom: 0.22, lit: [255, 200, 200], dark: [120, 70, 120], alpha: 0.5, stretch: 5 });
      // Ridges.
      for (const [base, amp, col, sc] of [[0.66, 0.12, "#5a3a5a", 260], [0.75, 0.1, "#3a2740", 200], [0.86, 0.08, "#1d1624", 150]]) {
        ctx.fillStyle = col;
        ctx.beginPath();
        ctx.moveTo(0, h);
        for (let x = 0; x <= w; x += 4) {
          const n = fbm(x / sc, base * 10, 5);
          ctx.lineTo(x, h * (base - amp * (n - 0.3)));
        }
        ctx.lineTo(w, h);
        ctx.fill();
      }
      wing({ root: [w * 0.55, h * 1.05], tip: [w * 1.02, h * 0.8], chordRoot: h * 0.2, chordTip: h * 0.08, color: "#140f18", lit: "#4a3040", winglet: 0.0 });
      vignette(0.35);
      grain(5);
    },
    sunset() {
      sky([[0, "#2a1f4a"], [0.35, "#8a3a6a"], [0.62, "#f06a4a"], [0.8, "#ffb05a"], [1, "#ffd28a"]]);
      glow(w * 0.62, h * 0.78, w * 0.45, "rgba(255,220,150,0.7)");
      clouds({ scale: 200, cover: 0.56, soft: 0.12, top: 0.62, bottom: 0.85, lit: [255, 190, 120], dark: [120, 50, 80], stretch: 4, alpha: 0.85 });
      airliner({ x: w * 0.48, y: h * 0.4, len: w * 0.62, angle: 0.08, color: "#1a1020", rim: "rgba(255,140,90,0.35)", wide: true, curl: true });
      vignette(0.4);
      grain(4);
    },
    fog() {
      sky([[0, "#0b0f18"], [0.5, "#1b2432"], [1, "#2a3340"]]);
      // Approach lights converging to the horizon.
      const hx = w * 0.5;
      const hy = h * 0.46;
      for (let row = 0; row < 26; row++) {
        const t = row / 25;
        const d = t ** 2;
        const y = hy + (h - hy) * d;
        for (const side of [-1, 1]) {
          for (let k = 0; k < 3; k++) {
            const x = hx + side * (w * 0.04 + k * w * 0.012) * (0.1 + d * 9);
            const r = 1.5 + d * 9;
            glow(x, y, r * 4, "rgba(255,235,190,0.9)", 0.5 + 0.5 * t);
            glow(x, y, r * 14, "rgba(255,200,120,0.25)", 0.6);
          }
        }
        glow(hx, y, 2 + d * 8, "rgba(255,255,255,0.9)", t);
      }
      // A landing light's glare through the fog.
      glow(w * 0.28, h * 0.3, w * 0.35, "rgba(220,230,255,0.35)");
      glow(w * 0.28, h * 0.3, w * 0.06, "rgba(255,255,255,0.8)");
      clouds({ scale: 300, cover: 0.3, soft: 0.45, top: -0.1, bottom: 1.2, lit: [170, 182, 196], dark: [60, 70, 84], alpha: 0.55, stretch: 2.5 });
      vignette(0.5);
      grain(6);
    },
  };
  scenes[scene]();
  return canvas.toDataURL("image/webp", quality);
}

const profile = mkdtempSync(join(tmpdir(), "velmora-art-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath,
  headless: true,
  args: [
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ],
});
try {
  const page = await context.newPage();
  await page.setContent("<!doctype html><title>art</title>");
  mkdirSync(out, { recursive: true });
  let total = 0;
  for (const p of pictures) {
    const url = await page.evaluate(paint, { ...p, quality: shop ? 0.74 : 0.8 });
    const bytes = Buffer.from(url.slice(url.indexOf(",") + 1), "base64");
    writeFileSync(join(out, `${p.name}.webp`), bytes);
    total += bytes.length;
    console.log(`${p.name}.webp ${p.w}x${p.h} ${(bytes.length / 1024).toFixed(0)} KB`);
  }
  console.log(`total ${(total / 1024).toFixed(0)} KB`);
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
