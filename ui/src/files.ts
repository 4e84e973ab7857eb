import { commands, openDialog, type IndexedFile, type Outcome, type Workspace } from './api';
import { h, clear } from './dom';
import { plainError } from './format';
import { listen, onDrop } from './ipc';
import { Latest } from './latest';
import { PagedList } from './paged';
import { counted, formatTime } from './format';
import { deleteButton, errorLine } from './view';

/** The extensions the document store takes, for the open dialog's filter. */
const IMPORT_EXTENSIONS = ['md', 'markdown', 'txt', 'text', 'log', 'csv', 'json', 'pdf', 'htm', 'html', 'docx'];

const TYPE_LABELS: Record<string, string> = {
  'text/markdown': 'Markdown',
  'text/plain': 'Text',
  'text/csv': 'CSV',
  'application/json': 'JSON',
  'application/pdf': 'PDF',
  'text/html': 'HTML',
  'application/vnd.openxmlformats-officedocument.wordprocessingml.document': 'Word',
};

const EXTRACT_LABELS: Record<string, string> = {
  pending: 'Text not read yet',
  ok: 'Text extracted',
  empty: 'No text found',
  failed: 'Text extraction failed',
};

const INDEX_LABELS: Record<string, string> = {
  imported: 'Not indexed',
  extract_failed: 'Not indexed',
  extracted: 'Extracted',
  embedding: 'Embedding',
  enriching: 'Building graph',
  vector: 'Indexed',
  graph: 'Indexed with graph',
  index_failed: 'Indexing failed',
};

/** Sizes as the document store words them: decimal units (1 MB = 1,000,000 bytes). */
export function formatBytes(n: number): string {
  if (n < 1000) return `${n} B`;
  const units = ['KB', 'MB', 'GB'];
  let v = n / 1000;
  let i = 0;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i++;
  }
  return `${v.toFixed(1)} ${units[i]}`;
}

/** The file name at the end of a path, for the import notes. */
function baseName(path: string): string {
  const parts = path.split('/').filter((p) => p && p !== '.');
  return parts[parts.length - 1] ?? path;
}

/**
 * The Files screen: the documents of the library with their type, size, import time and the
 * states of their text and index; import through the open dialog or by dropping files on the
 * window; per document attach to or detach from the active workspace, reveal in the file
 * manager and remove (refused by the core while a workspace holds it). The list follows
 * "rag://files". Every failure is shown where it happened, as the core sent it.
 */
export class FilesScreen {
  readonly el: HTMLElement;
  /**
   * Where the embedding model's state is shown (its download, readiness and errors); empty and
   * hidden until that block is filled in.
   */
  readonly embedModelSlot: HTMLElement = h('section', { class: 'block embed-model', attrs: { 'aria-label': 'Embedding model', hidden: '' } });
  /** Called after a document was attached or detached, so that other views can reload. */
  onWorkspaceFilesChange: () => void = () => {};
  /**
   * Fills a document's progress element (its index run) each time the row is drawn; the list is
   * drawn afresh on every "rag://files". Draws nothing by default.
   */
  renderProgress: (file: IndexedFile, slot: HTMLElement) => void = () => {};

  private files: IndexedFile[] = [];
  /** The list's requests (the list, a removal): only the newest answer is shown. */
  readonly lists = new Latest();
  private workspace: Workspace | null = null;
  private importing = 0;
  private readonly importStatus: HTMLElement = h('div', { class: 'import-status', attrs: { 'aria-live': 'polite' } });
  private readonly listStatus: HTMLElement = h('div', { class: 'list-status' });
  private readonly listEl: HTMLElement = h('ul', { class: 'document-list', attrs: { 'aria-label': 'Documents' } });
  private readonly rows = new PagedList<IndexedFile>(this.listEl, (f) => this.row(f));

  constructor() {
    const pick = h('button', { class: 'primary', text: 'Import documents…', attrs: { type: 'button' } });
    pick.addEventListener('click', () => void this.pickAndImport());
    this.el = h(
      'div',
      { class: 'files', attrs: { 'data-command': 'file_list' } },
      this.embedModelSlot,
      h(
        'div',
        { class: 'import-bar' },
        pick,
        h('span', { class: 'muted', text: 'or drop files on the window. Markdown, text, CSV, JSON, PDF, HTML and Word, up to 200 MB each.' }),
      ),
      this.importStatus,
      this.listStatus,
      this.listEl,
    );
    this.note('waiting…');
  }

  /** Follows the document list the core pushes, and imports files dropped on the window. */
  subscribe(): void {
    listen('rag://files', (p) => {
      if (Array.isArray(p)) this.loaded({ ok: true, value: p as IndexedFile[] });
    });
    onDrop((paths) => void this.importPaths(paths));
  }

  /** Shows a `file_list` (or `file_remove`) answer. */
  loaded(outcome: Outcome<IndexedFile[]>): void {
    clear(this.listStatus);
    if (!outcome.ok) {
      this.listStatus.append(errorLine(outcome.error));
      return;
    }
    this.files = outcome.value;
    this.render();
  }

  /** The workspace that attach and detach act on (none: those controls are not offered). */
  setWorkspace(ws: Workspace | null): void {
    this.workspace = ws;
    this.render();
  }

  async refresh(): Promise<void> {
    const r = await this.lists.take(commands.file_list());
    if (r) this.loaded(r);
  }

  private note(text: string): void {
    clear(this.listStatus);
    this.listStatus.append(h('p', { class: 'muted', text }));
  }

  private async pickAndImport(): Promise<void> {
    const r = await openDialog({ multiple: true, title: 'Import documents', filters: [{ name: 'Documents', extensions: IMPORT_EXTENSIONS }] });
    if (!r.ok) {
      clear(this.importStatus);
      this.importStatus.append(errorLine(r.error));
      return;
    }
    if (r.value === null) return; // cancelled
    await this.importPaths(Array.isArray(r.value) ? r.value : [r.value]);
  }

  /** Imports the files one after another, noting each failure by its file name. */
  async importPaths(paths: string[]): Promise<void> {
    if (paths.length === 0) return;
    if (this.importing === 0) clear(this.importStatus);
    this.importing++;
    try {
      for (const path of paths) {
        const line = h('p', { class: 'muted', text: `Importing ${baseName(path)}…` });
        this.importStatus.append(line);
        const r = await commands.file_add({ path });
        if (r.ok) {
          line.remove();
        } else {
          line.replaceWith(errorLine(r.error, `${baseName(path)}: `));
        }
      }
    } finally {
      this.importing--;
    }
    // Content the library held already changes nothing, and so pushes no list.
    await this.refresh();
  }

  /** Draws the list again (a new list, or the same one after a change), keeping the rows built so far. */
  private render(): void {
    this.rows.update(this.files, h('li', { class: 'muted empty', text: 'No documents yet.' }));
  }

  private row(f: IndexedFile): HTMLElement {
    const status = h('div', { class: 'card-status' });
    const show = (r: Outcome<unknown>) => {
      clear(status);
      if (!r.ok) status.append(errorLine(r.error));
    };
    const type = TYPE_LABELS[f.mime] ?? f.mime;
    const added = f.addedAt ? `added ${formatTime(f.addedAt)}` : '';
    const progress = h('div', { class: 'index-progress' });
    this.renderProgress(f, progress);

    const ws = this.workspace;
    const attached = ws !== null && f.attachedTo.includes(ws.id);
    const attach = ws
      ? h('button', {
          text: attached ? 'Detach' : 'Attach',
          attrs: { type: 'button', title: attached ? `Detach from ${ws.name}` : `Attach to ${ws.name}` },
          on: {
            click: async () => {
              const args = { workspaceId: ws.id, sha256: f.sha256 };
              const r = attached ? await commands.workspace_detach_file(args) : await commands.workspace_attach_file(args);
              show(r);
              if (r.ok) {
                this.onWorkspaceFilesChange();
                await this.refresh();
              }
            },
          },
        })
      : null;
    const reveal = h('button', {
      text: 'Reveal',
      attrs: { type: 'button' },
      on: { click: async () => show(await commands.file_reveal({ sha256: f.sha256 })) },
    });
    const remove = deleteButton(async () => {
      const fresh = this.lists.begin();
      const r = await commands.file_remove({ sha256: f.sha256 });
      show(r);
      if (r.ok && fresh()) this.loaded(r);
    }, 'Remove');

    const tier = f.indexTier && f.indexTier !== 'none' ? ` · ${f.indexTier}` : '';
    const chunks = f.chunkCount > 0 ? ` · ${counted(f.chunkCount, 'chunk')}` : '';
    return h(
      'li',
      { class: 'card document', attrs: { 'data-sha': f.sha256 } },
      h(
        'div',
        { class: 'card-head' },
        h(
          'div',
          { class: 'card-title' },
          h('strong', { class: 'doc-name', text: f.name }),
          h('span', { class: 'muted doc-meta', text: [type, formatBytes(f.bytes), added].filter(Boolean).join(' · ') }),
        ),
        attached ? h('span', { class: 'badge active-badge', text: 'In this workspace' }) : null,
      ),
      h(
        'div',
        { class: 'doc-states' },
        h('span', { class: 'badge state extract-state', text: EXTRACT_LABELS[f.extractStatus] ?? f.extractStatus, attrs: { 'data-state': f.extractStatus } }),
        h('span', { class: 'badge state index-state', text: (INDEX_LABELS[f.indexStatus] ?? f.indexStatus) + tier + chunks, attrs: { 'data-state': f.indexStatus } }),
        f.attachedTo.length > 0 ? h('span', { class: 'muted', text: `in ${f.attachedTo.length} workspace${f.attachedTo.length === 1 ? '' : 's'}` }) : null,
      ),
      f.error ? h('p', { class: 'warn doc-error', text: plainError(f.error) }) : null,
      progress,
      h('div', { class: 'actions' }, attach, reveal, h('span', { class: 'spacer' }), remove),
      status,
    );
  }
}
