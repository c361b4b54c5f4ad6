import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { installDragRegions } from "./chrome/dragRegion.ts";
import { activeEvent, applySeason, readCachedEvent } from "./design/season.ts";
import { ManagerShell } from "./shell/ManagerShell.tsx";
import "./styles/index.css";

// The season that ran at the last start paints the very first frame.
applySeason(activeEvent(readCachedEvent()));
// A desktop program has no browser context menu.
document.addEventListener("contextmenu", (e) => e.preventDefault());
installDragRegions();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <ManagerShell />
    </StrictMode>,
  );
}
