// The window shell's four window actions. They are not commands of the program: the shell answers
// them itself under the reserved call name "__window", which no command can have.
import { invoke } from "./client.ts";

export const WINDOW_CALL = "__window";

export type WindowAction = "minimize" | "toggle_maximize" | "close" | "start_dragging";

function act(action: WindowAction): Promise<void> {
  return invoke<null>(WINDOW_CALL, { action }).then(() => undefined);
}

export const appWindow = {
  minimize: () => act("minimize"),
  toggleMaximize: () => act("toggle_maximize"),
  // Asks to close: with close to tray on the program hides the window instead.
  close: () => act("close"),
  // Call from the press on a drag region; the shell moves the window with that press.
  startDragging: () => act("start_dragging"),
};
