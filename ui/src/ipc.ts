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
 * success value; rejects with the failure value unchanged.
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

// --- the shell's own commands the page uses ---------------------------------------------

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  title?: string;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** The chosen path(s), or null when the user cancelled. */
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke('dialog:open', { ...options });
}

export function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke('dialog:save', { ...options });
}

export function startDragging(): Promise<unknown> {
  return invoke('window:start_dragging');
}

export function toggleMaximize(): Promise<unknown> {
  return invoke('window:internal_toggle_maximize');
}

const interactive = 'button, input, textarea, select, a, label, [role="button"]';

/**
 * Turns presses on elements marked `data-drag-region` into window moves: a primary-button
 * press starts dragging, a double click toggles maximize. Controls inside the strip keep
 * their clicks.
 */
export function installDragRegion(root: Document = document): void {
  root.addEventListener('mousedown', (e: MouseEvent) => {
    if (e.button !== 0) return;
    const target = e.target instanceof Element ? e.target : null;
    if (!target || !target.closest('[data-drag-region]') || target.closest(interactive)) return;
    e.preventDefault();
    const call = e.detail === 2 ? toggleMaximize() : startDragging();
    call.catch(() => {
      /* a host without a window (tests) has nothing to move */
    });
  });
}

/** Paths of files dropped on the window. */
export function onDrop(handler: (paths: string[]) => void): () => void {
  return listen('window://drop', (payload) => {
    const paths = (payload as { paths?: unknown } | null)?.paths;
    if (Array.isArray(paths)) handler(paths.filter((p): p is string => typeof p === 'string'));
  });
}
