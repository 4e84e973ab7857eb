// The Files screen's embedding-model panel: whether the model the document index embeds with
// (the library entry "nomic-embed-text-v1.5", F16) is installed, a button that downloads it
// from the catalog, and the one-time notice the core sends while Ollama pulls its own copy.

import { commands, type LibraryModel, type Outcome } from './api';
import { h, clear } from './dom';
import { listen } from './ipc';
import { errorLine } from './view';

export const EMBED_ENTRY_ID = 'nomic-embed-text-v1.5';
export const EMBED_QUANT = 'F16';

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
    listen('ops://changed', () => {
      if (this.shown) void this.refresh();
    });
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
    if (model) clear(this.feedback);
  }

  private async startDownload(): Promise<void> {
    this.download.disabled = true;
    clear(this.feedback);
    const r = await commands.start_download({ entryId: EMBED_ENTRY_ID, quant: EMBED_QUANT });
    this.download.disabled = false;
    this.feedback.append(
      r.ok ? h('p', { class: 'muted', text: 'Download started: its progress is under Operations.' }) : errorLine(r.error),
    );
  }
}
