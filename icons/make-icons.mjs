// Renders the application icon from its master, icon.svg, into the files of this folder:
//
//   16x16.png 24x24.png 32x32.png 48x48.png 64x64.png 128x128.png 256x256.png
//                   the sizes the program carries and installs for the desktop
//   128x128@2x.png  the 256 px picture under the packaging name
//   icon.ico        every size above, as PNG images (Windows)
//   icon.icns       16 to 512 px, as PNG images (macOS)
//
// The files are committed and the build only reads them; run this again after changing the
// master. It needs rsvg-convert (Debian: librsvg2-bin):
//
//   node icons/make-icons.mjs
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const master = join(here, "icon.svg");

export const SIZES = [16, 24, 32, 48, 64, 128, 256];

function render(size) {
  return execFileSync("rsvg-convert", ["--width", String(size), "--height", String(size), master], {
    maxBuffer: 64 * 1024 * 1024,
  });
}

// ICO: a directory of entries, each a PNG image (a width or height of 256 is written as 0).
function ico(images) {
  const head = Buffer.alloc(6 + 16 * images.length);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2); // icon
  head.writeUInt16LE(images.length, 4);
  let offset = head.length;
  images.forEach(({ size, png }, i) => {
    const at = 6 + 16 * i;
    head.writeUInt8(size >= 256 ? 0 : size, at);
    head.writeUInt8(size >= 256 ? 0 : size, at + 1);
    head.writeUInt8(0, at + 2); // no palette
    head.writeUInt8(0, at + 3);
    head.writeUInt16LE(1, at + 4); // planes
    head.writeUInt16LE(32, at + 6); // bits per pixel
    head.writeUInt32LE(png.length, at + 8);
    head.writeUInt32LE(offset, at + 12);
    offset += png.length;
  });
  return Buffer.concat([head, ...images.map((image) => image.png)]);
}

// ICNS: "icns" and the file's length, then one element per image: a type code, its length
// (header included) and the PNG data.
const ICNS_TYPES = { 16: "icp4", 32: "icp5", 64: "icp6", 128: "ic07", 256: "ic08", 512: "ic09" };
function icns(images) {
  const elements = images.map(({ size, png }) => {
    const header = Buffer.alloc(8);
    header.write(ICNS_TYPES[size], 0, "ascii");
    header.writeUInt32BE(8 + png.length, 4);
    return Buffer.concat([header, png]);
  });
  const header = Buffer.alloc(8);
  header.write("icns", 0, "ascii");
  header.writeUInt32BE(8 + elements.reduce((n, e) => n + e.length, 0), 4);
  return Buffer.concat([header, ...elements]);
}

readFileSync(master); // a missing master fails here, before anything is written
const pngs = new Map();
for (const size of [...SIZES, 512]) pngs.set(size, render(size));

for (const size of SIZES) writeFileSync(join(here, `${size}x${size}.png`), pngs.get(size));
writeFileSync(join(here, "128x128@2x.png"), pngs.get(256));
writeFileSync(join(here, "icon.ico"), ico(SIZES.map((size) => ({ size, png: pngs.get(size) }))));
writeFileSync(
  join(here, "icon.icns"),
  icns(Object.keys(ICNS_TYPES).map((s) => ({ size: Number(s), png: pngs.get(Number(s)) }))),
);
console.log(`wrote ${SIZES.map((s) => `${s}x${s}.png`).join(" ")} 128x128@2x.png icon.ico icon.icns`);
