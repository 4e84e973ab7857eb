import { RowAnchor } from './anchor';
import { commands, openDialog, type IndexedFile, type Outcome, type Workspace } from './api';
import { h, clear } from './dom';
import { waitsForEmbedder } from './embed_model';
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
  /** Called after a document was attached to the active workspace (the index is asked for there). */
  onAttached: (file: IndexedFile) => void = () => {};
  /** Brings the embedding model's download control into view and gives it the focus. */
  showEmbedModel: () => void = () => {};

  private files: IndexedFile[] = [];
  /** The list's requests (the list, a removal): only the newest answer is shown. */
  readonly lists = new Latest();
  private workspace: Workspace | null = null;
  /** Names of the workspaces by id, for saying which ones hold a document. */
  private workspaceNames = new Map<string, string>();
  /** Whether the library holds the embedding model (null: not known yet). */
  private embedder: boolean | null = null;
  /**
   * The rows built so far by document, with what they were built from: a row whose document
   * did not change is kept as it is (its place, its focus, its health line) when the list is
   * drawn again.
   */
  private readonly built = new Map<string, { key: string; el: HTMLElement }>();
  private readonly anchor: RowAnchor;
  private importing = 0;
  private readonly importStatus: HTMLElement = h('div', { class: 'import-status', attrs: { 'aria-live': 'polite' } });
  private readonly listStatus: HTMLElement = h('div', { class: 'list-status' });
  private readonly listEl: HTMLElement = h('ul', { class: 'document-list', attrs: { 'aria-label': 'Documents' } });
  private readonly rows = new PagedList<IndexedFile>(this.listEl, (f) => this.keptRow(f));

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
    this.anchor = new RowAnchor(this.listEl, 'li.document', 'data-sha');
    this.note('waiting…');
  }

  /** Call once the screen is in the page: rows keep their place from then on. */
  placed(): void {
    this.anchor.attach();
  }

  /** The workspaces, whose names say where a document is attached. */
  setWorkspaces(list: Workspace[]): void {
    const names = new Map(list.map((w) => [w.id, w.name] as [string, string]));
    const same = names.size === this.workspaceNames.size && [...names].every(([id, n]) => this.workspaceNames.get(id) === n);
    this.workspaceNames = names;
    if (!same) this.render();
  }

  /** Whether the library holds the embedding model: the note of a document waiting for it says so. */
  setEmbedder(installed: boolean): void {
    if (installed === this.embedder) return;
    this.embedder = installed;
    this.render();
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
    const listed = new Set(this.files.map((f) => f.sha256));
    for (const sha of this.built.keys()) if (!listed.has(sha)) this.built.delete(sha);
    // A control of a row that is built anew (Attach that became Detach) hands the focus on to
    // the control in its place.
    const active = document.activeElement;
    const from = active instanceof HTMLElement && this.listEl.contains(active) ? active.closest<HTMLElement>('li.document') : null;
    const controls = (li: Element) => Array.from(li.querySelectorAll<HTMLElement>('button, select'));
    const at = from ? controls(from).indexOf(active as HTMLElement) : -1;
    this.rows.update(this.files, h('li', { class: 'muted empty', text: 'No documents yet.' }));
    if (from && at >= 0 && !from.isConnected) {
      const now = this.built.get(from.getAttribute('data-sha') ?? '')?.el;
      if (now?.isConnected) controls(now)[at]?.focus({ preventScroll: true });
    }
    this.anchor.restore();
  }

  /** The row of a document: the one built before when nothing it shows has changed. */
  private keptRow(f: IndexedFile): HTMLElement {
    const names = f.attachedTo.map((id) => this.workspaceNames.get(id) ?? '');
    const key = JSON.stringify([f, this.workspace?.id, this.workspace?.name, names, this.embedder]);
    const kept = this.built.get(f.sha256);
    if (kept && kept.key === key) return kept.el;
    const el = this.row(f);
    this.built.set(f.sha256, { key, el });
    return el;
  }

  /** "Reading", "Reading and Books", "Reading, Books and Notes": the workspaces that hold a document. */
  private holders(f: IndexedFile): string {
    const names = f.attachedTo.map((id) => this.workspaceNames.get(id)).filter((n): n is string => Boolean(n));
    const unknown = f.attachedTo.length - names.length;
    if (unknown > 0) names.push(unknown === 1 && names.length === 0 ? 'a workspace' : `${unknown} other workspace${unknown === 1 ? '' : 's'}`);
    return names.length <= 1 ? (names[0] ?? '') : `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
  }

  /**
   * Remove for a document that workspaces hold: says which before anything is asked, and offers
   * to detach it from them and remove it in one step.
   */
  private removeAttached(f: IndexedFile, status: HTMLElement, show: (r: Outcome<unknown>) => void): HTMLButtonElement {
    const button = h('button', { text: 'Remove', attrs: { type: 'button' } });
    button.addEventListener('click', () => {
      clear(status);
      const n = f.attachedTo.length;
      const go = h('button', { class: 'danger', text: 'Detach and remove', attrs: { type: 'button' } });
      const keep = h('button', { text: 'Keep', attrs: { type: 'button' } });
      const offer = h(
        'div',
        { class: 'remove-offer', attrs: { role: 'group', 'aria-label': `Remove ${f.name}` } },
        h('p', { class: 'warn', text: `${f.name} is attached to ${this.holders(f)}. Detach it from ${n === 1 ? 'that workspace' : `those ${n} workspaces`} and remove it from the library?` }),
        h('div', { class: 'actions' }, go, keep),
      );
      keep.addEventListener('click', () => {
        clear(status);
        button.focus();
      });
      go.addEventListener('click', async () => {
        go.disabled = true;
        keep.disabled = true;
        for (const workspaceId of f.attachedTo) {
          const r = await commands.workspace_detach_file({ workspaceId, sha256: f.sha256 });
          if (!r.ok) {
            this.onWorkspaceFilesChange();
            show(r);
            return;
          }
        }
        this.onWorkspaceFilesChange();
        const fresh = this.lists.begin();
        const r = await commands.file_remove({ sha256: f.sha256 });
        show(r);
        if (r.ok && fresh()) this.loaded(r);
      });
      status.append(offer);
      go.focus();
    });
    return button;
  }

  /** The document's note: a plain sentence, and for a document waiting for the embedding model, the way to it. */
  private noteOf(f: IndexedFile): HTMLElement | null {
    if (!f.error) return null;
    if (!waitsForEmbedder(f)) return h('p', { class: 'warn doc-error', text: plainError(f.error) });
    if (this.embedder) {
      return h('p', { class: 'warn doc-error', text: 'Not indexed yet: it waited for the embedding model, which is installed now. Index it to use it in answers.' });
    }
    const go = h('button', { class: 'small', text: 'Go to the download', attrs: { type: 'button' } });
    go.addEventListener('click', () => this.showEmbedModel());
    return h(
      'div',
      { class: 'doc-error waiting' },
      h('p', { class: 'warn', text: 'Not indexed: the embedding model is not installed. Download it above; the document can be indexed then.' }),
      go,
    );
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
                if (!attached) this.onAttached(f);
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
    const remove =
      f.attachedTo.length > 0
        ? this.removeAttached(f, status, show)
        : deleteButton(async () => {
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
      this.noteOf(f),
      progress,
      h('div', { class: 'actions' }, attach, reveal, h('span', { class: 'spacer' }), remove),
      status,
    );
  }
}
