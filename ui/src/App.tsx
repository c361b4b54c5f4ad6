import { useEffect, useState } from "react";
import { channel } from "./bridge.ts";

function versionOf(info: unknown): string | null {
  if (typeof info !== "object" || info === null) return null;
  const version = (info as Record<string, unknown>).version;
  return typeof version === "string" ? version : null;
}

export function App() {
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    const ch = channel();
    if (!ch) return;
    let live = true;
    ch.invoke("app_info", {}).then(
      (info) => {
        if (live) setVersion(versionOf(info));
      },
      () => {
        // The placeholder has nowhere to show a failure; the title stays on its own.
      },
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="placeholder">
      <h1>Velmora Manager</h1>
      {version !== null && <p className="version">Version {version}</p>}
    </main>
  );
}
