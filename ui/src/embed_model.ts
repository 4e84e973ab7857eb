// The Files screen's embedding-model panel: whether the model the document index embeds with
// (the library entry "nomic-embed-text-v1.5", F16) is installed, a button that downloads it
// from the catalog, and the one-time notice the core sends while Ollama pulls its own copy.

import { commands, type IndexedFile, type LibraryModel, type Operation, type Outcome } from './api';
import { h, clear } from './dom';
import { isUnreachable, plainError } from './format';
import { listen } from './ipc';
import { errorLine } from './view';

export const EMBED_ENTRY_ID = 'nomic-embed-text-v1.5';
export const EMBED_QUANT = 'F16';

/** The start of the core's refusal to embed without the model (no Ollama, nothing in the library). */
const EMBEDDER_MISSING = 'embedding model not downloaded';

/** Whether an error's text is the refusal to embed for want of the embedding model. */
export function embedderMissing(error: string | null): boolean {
  return (error ?? '').includes(EMBEDDER_MISSING);
}

/** Whether a document's last index run failed for want of the embedding model. */
export function waitsForEmbedder(f: IndexedFile): boolean {
  return f.indexStatus === 'index_failed' && embedderMissing(f.error);
}

/** A failed download of the model in one sentence: what failed, why, and what to do. */
function downloadFailure(error: string | null): string {
  if (error && isUnreachable(error)) {
    return 'The embedding model could not be downloaded because the model host could not be reached: check that this computer is online, then press Download embedding model again.';
  }
  const why = error ? plainError(error).replace(/[.\s]+$/, '') : '';
  return `The embedding model could not be downloaded${why ? ` (${why})` : ''}: press Download embedding model to try again.`;
}

/** Whether an operation is the catalog download of the embedding model. */
function isEmbedDownload(op: Operation): boolean {
  return op.kind === 'download' && op.retry?.entry_id === EMBED_ENTRY_ID && op.retry?.quant === EMBED_QUANT;
}

/** The installed embedding model, if the library holds it. */
export function installedEmbedModel(models: LibraryModel[]): LibraryModel | undefined {
  return models.find((m) => m.entryId === EMBED_ENTRY_ID && m.quant === EMBED_QUANT);
}

export class EmbedModelPanel {
  readonly el: HTMLElement;
  private readonly status = h('p', { class: 'embed-status muted', text: 'Checking the embedding model…' });
  private readonly download = h('button', { class: 'embed-download', text: 'Download embedding model', attrs: { type: 'button', hidden: '' } });
  private readonly feedback = h('div', { class: 'embed-feedback' });
  private readonly notice = h('p', { class: 'embed-notice', attrs: { role: 'status', hidden: '' } });
  private refreshing = false;
  private shown = false;
  /** Whether the library holds the model, as last read (null: not read yet). */
  private installed: boolean | null = null;
  /** The download of the model as the operations last showed it (null: none listed). */
  private op: Operation | null = null;
  /** Whether this panel started a download whose outcome it has not shown yet. */
  private started = false;
  /** Whether the operations have listed that download since it was started. */
  private seen = false;
  /** Called with every reading of whether the library holds the model. */
  onState: (installed: boolean) => void = () => {};

  constructor() {
    this.download.addEventListener('click', () => void this.startDownload());
    this.el = h(
      'section',
      { class: 'block embed-model', attrs: { 'aria-label': 'Embedding model' } },
      h('h3', { text: 'Embedding model' }),
      this.status,
      h('div', { class: 'embed-actions' }, this.download, this.feedback),
      this.notice,
    );
  }

  /** Reads the library again and shows whether the model is installed (the Files screen calls it when shown). */
  async refresh(): Promise<void> {
    this.shown = true;
    if (this.refreshing) return;
    this.refreshing = true;
    try {
      this.show(await commands.list_library());
    } finally {
      this.refreshing = false;
    }
  }

  /** The core's notice of a one-time pull, and, once shown, library changes as operations end. */
  subscribe(): void {
    listen('rag://embed-model', (payload) => {
      this.notice.textContent = typeof payload === 'string' ? payload : JSON.stringify(payload);
      this.notice.hidden = false;
    });
    listen('ops://changed', (payload) => {
      if (Array.isArray(payload)) this.setOperations(payload as Operation[]);
      if (this.shown) void this.refresh();
    });
  }

  /** The operations the core lists: the model's download among them, when there is one. */
  setOperations(ops: Operation[]): void {
    this.op = ops.find(isEmbedDownload) ?? null;
    this.showDownload();
  }

  /** Brings the download control (or, once installed, the model's state) into view and focuses it. */
  focus(): void {
    const target = this.download.hidden ? this.el : this.download;
    if (target === this.el && !this.el.hasAttribute('tabindex')) this.el.setAttribute('tabindex', '-1');
    target.scrollIntoView({ block: 'nearest' });
    target.focus({ preventScroll: true });
  }

  /** Shows a `list_library` answer. */
  show(outcome: Outcome<LibraryModel[]>): void {
    clear(this.status);
    if (!outcome.ok) {
      this.status.className = 'embed-status';
      this.status.append(errorLine(outcome.error));
      this.download.hidden = true;
      return;
    }
    const model = installedEmbedModel(outcome.value);
    this.status.className = 'embed-status' + (model ? '' : ' muted');
    this.status.textContent = model
      ? `Installed: ${model.displayName} (${EMBED_QUANT}). Documents are embedded on this machine.`
      : 'Not installed. Documents can be indexed once the embedding model is downloaded (or when Ollama is running).';
    this.download.hidden = Boolean(model);
    if (model) {
      this.started = false;
      clear(this.feedback);
    }
    this.installed = Boolean(model);
    this.onState(this.installed);
  }

  private async startDownload(): Promise<void> {
    this.download.disabled = true;
    clear(this.feedback);
    const r = await commands.start_download({ entryId: EMBED_ENTRY_ID, quant: EMBED_QUANT });
    this.download.disabled = false;
    if (!r.ok) {
      this.feedback.append(errorLine(r.error));
      return;
    }
    this.started = true;
    this.seen = false;
    // The operation may have ended (failed at once) before this answer came.
    this.showDownload();
  }

  /** What became of the download this panel started: under way, or why it failed. */
  private showDownload(): void {
    if (!this.started || this.installed) return;
    const op = this.op;
    clear(this.feedback);
    if (op) this.seen = true;
    if (!op && this.seen) {
      // Dismissed, or ended without the model: nothing to follow any more.
      this.started = false;
      this.seen = false;
      return;
    }
    if (op?.state === 'failed') {
      this.feedback.append(
        h('p', { class: 'error', text: downloadFailure(op.error), attrs: { role: 'alert' } }),
      );
    } else if (op?.state === 'cancelled') {
      this.feedback.append(h('p', { class: 'muted', text: 'The download of the embedding model was cancelled.' }));
    } else {
      const total = op?.progressTotal ?? 0;
      const share = total > 0 ? ` (${Math.floor(((op?.progressCurrent ?? 0) / total) * 100)}%)` : '';
      this.feedback.append(h('p', { class: 'muted', text: `Downloading the embedding model${share}: its progress is also under Operations.` }));
    }
  }
}
