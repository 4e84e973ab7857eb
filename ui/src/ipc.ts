// The page's command and event client.
//
// The only thing it uses of its host is `window.__QUOR_IPC__`, which the desktop shell
// installs before any page script runs (and which browser tests provide themselves):
//   invoke(cmd, args)        posts a call; resolves with the value, rejects with the failure
//                            value exactly as the core sent it (an error object or a string)
//   resolve(id, ok, value)   used by the host to settle calls (not by this client)
//   event(name, payload)     called by the host for every event; this client replaces it
//                            with its own dispatcher

export interface QuorIpc {
  invoke(cmd: string, args: unknown): Promise<unknown>;
  resolve?(id: number, ok: boolean, value: unknown): void;
  event?(name: string, payload: unknown): void;
}

declare global {
  interface Window {
    __QUOR_IPC__?: QuorIpc;
  }
}

export type Handler = (payload: unknown) => void;

const handlers = new Map<string, Set<Handler>>();

function host(): QuorIpc {
  const ipc = window.__QUOR_IPC__;
  if (!ipc || typeof ipc.invoke !== 'function') {
    throw new Error('the command channel is not available in this page');
  }
  return ipc;
}

function dispatch(name: string, payload: unknown): void {
  const set = handlers.get(name);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (e) {
      console.error(`handler of ${name} failed`, e);
    }
  }
}

let attached = false;

/** Makes the host deliver events to this client's handlers. Idempotent. */
export function attachEvents(): void {
  if (attached) return;
  const ipc = window.__QUOR_IPC__;
  if (!ipc) return;
  ipc.event = dispatch;
  attached = true;
}

/**
 * Calls a command of the core (or, for names holding ':', of the shell). Resolves with the
 * success value; rejects with the failure value unchanged. Only api.ts calls it: it holds the
 * names, arguments and results of every command.
 */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  let ipc: QuorIpc;
  try {
    ipc = host();
  } catch (e) {
    return Promise.reject(e instanceof Error ? e.message : String(e));
  }
  return ipc.invoke(cmd, args) as Promise<T>;
}

/** Registers a handler for an event; the returned function removes it again. */
export function listen(event: string, handler: Handler): () => void {
  attachEvents();
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  set.add(handler);
  return () => unlisten(event, handler);
}

export function unlisten(event: string, handler: Handler): void {
  const set = handlers.get(event);
  if (!set) return;
  set.delete(handler);
  if (set.size === 0) handlers.delete(event);
}

/** Paths of files dropped on the window. */
export function onDrop(handler: (paths: string[]) => void): () => void {
  return listen('window://drop', (payload) => {
    const paths = (payload as { paths?: unknown } | null)?.paths;
    if (Array.isArray(paths)) handler(paths.filter((p): p is string => typeof p === 'string'));
  });
}
