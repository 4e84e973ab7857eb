import { RowAnchor } from './anchor';
import { commands, type ImportSummary, type LibraryModel, type OllamaStatus, type Outcome, type Workspace } from './api';
import { h, clear } from './dom';
import { formatTime } from './format';
import { Latest } from './latest';
import { PagedList } from './paged';
import { isEmbeddingModel, onCatalogKnown } from './roles';
import { deleteButton, errorLine } from './view';

const SOURCES: Record<string, string> = { huggingface: 'Model hub', ollama: 'Ollama' };

/** A size in decimal units, as the catalog states model sizes. */
export function formatBytes(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${(bytes / 1e6).toFixed(1)} MB`;
  if (bytes >= 1e3) return `${(bytes / 1e3).toFixed(1)} kB`;
  return `${bytes} B`;
}

/**
 * The Library screen: the installed models (newest first, as the core lists them), each with
 * its delete (confirmed in place) and a choice for the active workspace, and the import from a
 * local Ollama store when the core finds one.
 */
export class LibraryScreen {
  readonly el: HTMLElement;
  /** Called with the workspace as the core answered after a model was chosen for it. */
  onWorkspaceChange: (ws: Workspace) => void = () => {};
  /** Called with every list of installed models the screen shows. */
  onListed: (models: LibraryModel[]) => void = () => {};

  private models: LibraryModel[] = [];
  private anchor: RowAnchor | null = null;
  /** The list's requests (the list, a deletion): only the newest answer is shown. */
  private readonly lists = new Latest();
  private workspace: Workspace | null = null;
  private readonly listEl: HTMLElement;
  private readonly rows: PagedList<LibraryModel>;
  private readonly listStatus: HTMLElement;
  private readonly importEl: HTMLElement;
  private readonly importInfo: HTMLElement;
  private readonly serviceInfo: HTMLElement;
  private readonly importRow: HTMLElement;
  private readonly importButton: HTMLButtonElement;
  private readonly importResult: HTMLElement;

  constructor() {
    this.listStatus = h('div', { class: 'list-status' });
    this.listEl = h('ul', { class: 'model-list', attrs: { 'aria-label': 'Installed models' } });
    this.rows = new PagedList(this.listEl, (m) => this.row(m));
    this.importInfo = h('p', { class: 'muted' });
    this.importButton = h('button', { class: 'primary', text: 'Import from Ollama', attrs: { type: 'button' } });
    this.importButton.addEventListener('click', () => void this.runImport());
    this.importResult = h('div', { class: 'import-result', attrs: { 'aria-live': 'polite' } });
    this.serviceInfo = h('p', { class: 'service-note' });
    this.importRow = h('div', { class: 'row' }, this.importButton);
    this.importEl = h(
      'section',
      { class: 'block ollama-import', attrs: { 'aria-label': 'Ollama import', hidden: '' } },
      h('h3', { text: 'Models from Ollama' }),
      this.serviceInfo,
      this.importInfo,
      this.importRow,
      this.importResult,
    );
    this.el = h('div', { class: 'library' }, this.listStatus, this.listEl, this.importEl);
    onCatalogKnown(() => this.render());
  }

  /**
   * Call once the screen is in the page: a row of the screen (a model, a benchmark action) keeps
   * its place while the lists and panels around it are drawn again.
   */
  placed(): void {
    const screen = this.el.parentElement;
    if (!screen) return;
    const anchor = new RowAnchor(screen, 'li[data-anchor]', 'data-anchor');
    anchor.attach();
    this.anchor = anchor;
  }

  /** The calls of the screen when the page opens: the list, then whether a store is there. */
  async load(): Promise<void> {
    await this.refresh();
    this.showStatus(await commands.get_ollama_status());
  }

  async refresh(): Promise<void> {
    const r = await this.lists.take(commands.list_library());
    if (r) this.loaded(r);
  }

  /** The active workspace, whose model the "Use" buttons set; drawn again when its model changed. */
  setWorkspace(ws: Workspace | null): void {
    const same = ws?.id === this.workspace?.id && ws?.activeModel === this.workspace?.activeModel && ws?.name === this.workspace?.name;
    this.workspace = ws;
    if (!same) this.render();
  }

  private loaded(outcome: Outcome<LibraryModel[]>): void {
    clear(this.listStatus);
    if (!outcome.ok) {
      this.listStatus.append(errorLine(outcome.error));
      return;
    }
    this.models = outcome.value;
    this.render();
    this.onListed(outcome.value);
  }

  private showStatus(outcome: Outcome<OllamaStatus>): void {
    const status = outcome.ok ? outcome.value : null;
    this.importEl.hidden = !(status && (status.available || status.service));
    if (!status) return;
    const { available, root, modelCount, service } = status;
    this.serviceInfo.hidden = !service;
    this.serviceInfo.textContent = service ? `Ollama is running at ${service}: it embeds your documents for search.` : '';
    this.importInfo.hidden = !available;
    this.importRow.hidden = !available;
    if (available) this.importInfo.textContent = `${modelCount} ${modelCount === 1 ? 'model' : 'models'} in the Ollama store at ${root ?? ''}.`;
  }

  private async runImport(): Promise<void> {
    clear(this.importResult);
    this.importButton.disabled = true;
    this.importButton.textContent = 'Importing…';
    const r = await commands.import_ollama();
    this.importButton.disabled = false;
    this.importButton.textContent = 'Import from Ollama';
    if (!r.ok) {
      this.importResult.append(errorLine(r.error));
      return;
    }
    this.importResult.append(...summaryView(r.value));
    await this.refresh();
  }

  /** Draws the list again (a new list, or the same one after a change), keeping the rows built so far. */
  private render(): void {
    this.rows.update(this.models, h('li', { class: 'muted empty', text: 'No models installed. Download one from Models, or import the models of a local Ollama.' }));
    this.anchor?.restore();
  }

  private row(m: LibraryModel): HTMLElement {
    const status = h('div', { class: 'card-status' });
    const show = (r: Outcome<unknown>) => {
      clear(status);
      if (!r.ok) status.append(errorLine(r.error));
    };
    const ws = this.workspace;
    const inUse = ws !== null && ws.activeModel === m.sha256;
    // An embedding model serves the documents' index; it cannot answer a chat.
    const embedding = isEmbeddingModel(m);
    const use = h('button', {
      text: ws ? `Use in ${ws.name}` : 'Use in workspace',
      attrs: ws ? { type: 'button' } : { type: 'button', disabled: '', title: 'No active workspace' },
      on: {
        click: async () => {
          if (!ws) return;
          const r = await commands.set_workspace_model({ id: ws.id, sha256: m.sha256 });
          show(r);
          if (r.ok) {
            this.workspace = r.value;
            this.onWorkspaceChange(r.value);
            this.render();
          }
        },
      },
    });
    const del = deleteButton(async () => {
      const fresh = this.lists.begin();
      const r = await commands.delete_model({ sha256: m.sha256 });
      if (!r.ok) show(r);
      else if (fresh()) this.loaded(r);
    });
    const facts = [
      m.quant ?? 'no quantisation label',
      formatBytes(m.sizeBytes),
      SOURCES[m.source] ?? (m.source || 'unknown source'),
      m.addedAt ? `added ${formatTime(m.addedAt)}` : 'added at an unknown time',
    ];
    return h(
      'li',
      { class: inUse ? 'card model active' : 'card model', attrs: { 'data-sha': m.sha256, 'data-anchor': `model:${m.sha256}` } },
      h(
        'div',
        { class: 'card-head' },
        h(
          'div',
          { class: 'card-title' },
          h('strong', { class: 'model-name', text: m.displayName }),
          h('span', { class: 'muted model-facts', text: facts.join(' · ') }),
        ),
        inUse ? h('span', { class: 'badge active-badge', text: 'In use' }) : null,
        embedding ? h('span', { class: 'badge role-badge', text: 'Embedding model' }) : null,
      ),
      h(
        'div',
        { class: 'row' },
        embedding ? h('span', { class: 'muted', text: 'Used to index documents, not for chats.' }) : null,
        h('span', { class: 'spacer' }),
        inUse || embedding ? null : use,
        del,
      ),
      status,
    );
  }
}

/** What an import did: the counts, then each model left out with its reason. */
function summaryView(s: ImportSummary): Node[] {
  const counts = h('p', {
    class: 'import-counts',
    text: `Imported ${s.imported} of ${s.found} · ${s.alreadyInLibrary} already in library · ${s.skipped.length} skipped`,
  });
  if (s.skipped.length === 0) return [counts];
  const ul = h('ul', { class: 'names skipped' });
  for (const msg of s.skipped) ul.append(h('li', { class: 'warn', text: msg }));
  return [counts, ul];
}
