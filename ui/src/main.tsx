import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { installDragRegions } from "./chrome/dragRegion.ts";
import { logos } from "./design/art.ts";
import { activeEvent, applySeason, readCachedEvent } from "./design/season.ts";
import { ManagerShell } from "./shell/ManagerShell.tsx";
import "./styles/index.css";

// The season that ran at the last start paints the very first frame.
applySeason(activeEvent(readCachedEvent()));
// A desktop program has no browser context menu.
document.addEventListener("contextmenu", (e) => e.preventDefault());
installDragRegions();

// The faces every first screen uses, and the logo of the masthead and the curtain. Faces load
// only once text asks for them and hide that text while they load, so the root waits for them
// before its first render: no frame shows the page's shapes without their words. Until then the
// window shows the entry document's plain night colour.
const FIRST_FACES = [
  '400 14px "Geist"',
  '600 14px "Geist"',
  '600 34px "Barlow Condensed"',
  '700 54px "Barlow Condensed"',
];
// As long as a browser hides text for a face that is slow to come; a face that fails falls back.
const FIRST_FACES_LIMIT_MS = 3000;

function firstAssets(): Promise<unknown> {
  const logo = new Image();
  logo.src = logos.lockup;
  const ready = Promise.allSettled([
    ...FIRST_FACES.map((face) => document.fonts.load(face)),
    logo.decode(),
  ]);
  const limit = new Promise((done) => setTimeout(done, FIRST_FACES_LIMIT_MS));
  return Promise.race([ready, limit]);
}

const root = document.getElementById("root");
if (root) {
  void firstAssets().then(() => {
    createRoot(root).render(
      <StrictMode>
        <ManagerShell />
      </StrictMode>,
    );
  });
}
