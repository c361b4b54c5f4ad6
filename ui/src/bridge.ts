// The command channel the window shell installs on the page before the bundle runs.
// Commands are named snake_case word groups with one argument object; events carry one payload.

export interface VelmoraChannel {
  invoke(cmd: string, args: object): Promise<unknown>;
  listen(event: string, cb: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __VELMORA__?: VelmoraChannel;
  }
}

// The shell's channel, or undefined when the page runs outside the program (a plain browser).
export function channel(): VelmoraChannel | undefined {
  return window.__VELMORA__;
}
