// Window drag regions. The window has no system frame, so the page marks the elements that move
// the window: a primary press directly on a marked element (not on a child of it) starts moving
// the window, and a double press toggles maximise.
import { appWindow } from "../api/index.ts";

export const DRAG_ATTR = "data-drag-region";

// Spread onto an element to mark it.
export const dragRegion = { [DRAG_ATTR]: "" } as const;

function onMouseDown(e: MouseEvent): void {
  if (e.button !== 0) return;
  const target = e.target;
  if (!(target instanceof Element) || !target.hasAttribute(DRAG_ATTR)) return;
  // Window actions report nothing back; a failed one changes nothing on screen.
  const ignore = () => {};
  if (e.detail === 2) {
    appWindow.toggleMaximize().catch(ignore);
  } else if (e.detail === 1) {
    e.preventDefault();
    appWindow.startDragging().catch(ignore);
  }
}

// Installs the one document-wide listener; answers its removal.
export function installDragRegions(doc: Document = document): () => void {
  doc.addEventListener("mousedown", onMouseDown);
  return () => doc.removeEventListener("mousedown", onMouseDown);
}
