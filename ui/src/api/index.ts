export {
  api,
  capitalizeFirst,
  errorText,
  invoke,
  isCommandError,
  listenEvent,
  NO_CHANNEL,
  onAppsState,
  onInstallProgress,
  onMigrationHandoff,
  onUpdateState,
} from "./client.ts";
export type { Api } from "./client.ts";
export { appWindow, WINDOW_CALL } from "./window.ts";
export type { WindowAction } from "./window.ts";
export type * from "./types.ts";
