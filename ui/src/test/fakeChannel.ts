// A stand-in for the command channel the window shell installs: answers commands from a table of
// handlers (each may be changed by a test), records every call, keeps listeners, and emits events.
import type { VelmoraChannel } from "../bridge.ts";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeChannel {
  calls: { cmd: string; args: Record<string, unknown> }[];
  handlers: Map<string, Handler>;
  listeners: Map<string, Set<(payload: unknown) => void>>;
  emit(event: string, payload: unknown): void;
  count(cmd: string): number;
  listenerCount(): number;
}

// A deferred answer a test resolves or rejects when it wants.
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export function installFakeChannel(handlers: Record<string, Handler> = {}): FakeChannel {
  const fake: FakeChannel = {
    calls: [],
    handlers: new Map(Object.entries(handlers)),
    listeners: new Map(),
    emit(event, payload) {
      for (const cb of [...(fake.listeners.get(event) ?? [])]) cb(payload);
    },
    count(cmd) {
      return fake.calls.filter((c) => c.cmd === cmd).length;
    },
    listenerCount() {
      let n = 0;
      for (const set of fake.listeners.values()) n += set.size;
      return n;
    },
  };
  const channel: VelmoraChannel = {
    invoke(cmd, args) {
      fake.calls.push({ cmd, args: args as Record<string, unknown> });
      const handler = fake.handlers.get(cmd);
      if (!handler) return Promise.reject(`Command ${cmd} not found`);
      try {
        return Promise.resolve(handler(args as Record<string, unknown>));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, cb) {
      let set = fake.listeners.get(event);
      if (!set) fake.listeners.set(event, (set = new Set()));
      set.add(cb);
      return () => {
        set.delete(cb);
      };
    },
  };
  window.__VELMORA__ = channel;
  return fake;
}
