// Copies the three type faces out of their fontsource packages (SIL Open Font License 1.1) into
// src/assets/fonts under the names the stylesheet uses, with each family's licence text. The
// copies are committed, so a build never needs this script; run it again after a package update:
//
//   node tools/copy-fonts.mjs
import { copyFileSync, mkdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
const modules = join(ui, "node_modules");
const out = join(ui, "src", "assets", "fonts");

const faces = [
  {
    pkg: "@fontsource/barlow-condensed",
    licence: "OFL-barlow-condensed.txt",
    files: {
      "barlowcond-400-latin.woff2": "barlow-condensed-latin-400-normal.woff2",
      "barlowcond-600-latin.woff2": "barlow-condensed-latin-600-normal.woff2",
      "barlowcond-700-latin.woff2": "barlow-condensed-latin-700-normal.woff2",
    },
  },
  {
    pkg: "@fontsource-variable/geist",
    licence: "OFL-geist.txt",
    files: {
      "geist-latin.woff2": "geist-latin-wght-normal.woff2",
      "geist-latinext.woff2": "geist-latin-ext-wght-normal.woff2",
    },
  },
  {
    pkg: "@fontsource-variable/jetbrains-mono",
    licence: "OFL-jetbrains-mono.txt",
    files: {
      "jbmono-latin.woff2": "jetbrains-mono-latin-wght-normal.woff2",
      "jbmono-latinext.woff2": "jetbrains-mono-latin-ext-wght-normal.woff2",
    },
  },
];

mkdirSync(out, { recursive: true });
for (const face of faces) {
  const root = join(modules, face.pkg);
  const { version } = JSON.parse(readFileSync(join(root, "package.json"), "utf8"));
  for (const [name, source] of Object.entries(face.files)) {
    copyFileSync(join(root, "files", source), join(out, name));
  }
  copyFileSync(join(root, "LICENSE"), join(out, face.licence));
  console.log(`${face.pkg}@${version}: ${Object.keys(face.files).join(", ")}`);
}
