// The Files screen's indexing controls: per document the progress of its index run (from the
// operations the core sends), its health colour and report, the index / re-index / upgrade
// actions and the tier for the next run; above the list, the offer to re-index every document
// when the index was rebuilt or its embedding model changed. A run is cancelled from the
// operations drawer like any other operation.

import { commands, type IndexedFile, type IndexReport, type Operation, type TierChoice } from './api';
import { h, clear, css } from './dom';
import { embedderMissing, waitsForEmbedder } from './embed_model';
import type { FilesScreen } from './files';
import { formatError, plainError } from './format';
import { listen } from './ipc';
import { errorLine } from './view';

/** Notes the core leaves on a document whose vectors are missing or stale. */
const REBUILT_NOTE_START = 'the index was rebuilt';
const STALE_NOTE_START = 'embedded with ';

const INDEXED = new Set(['vector', 'graph']);
const BUSY = new Set(['extracted', 'embedding', 'enriching']);

/** Whether the document's vectors are missing or stale, so that "re-index all" takes it. */
export function needsReindex(f: IndexedFile): boolean {
  const note = f.error ?? '';
  return note.startsWith(REBUILT_NOTE_START) || note.startsWith(STALE_NOTE_START);
}

const HEALTH_TEXT: Record<IndexReport['health'], string> = {
  green: 'Healthy index',
  amber: 'Index needs attention',
  grey: 'Not indexed yet',
};

export class IndexControls {
  /**
   * Above the document list: the re-index offer when some document needs it, and the indexing
   * of the documents that waited for the embedding model once it is installed.
   */
  readonly banner: HTMLElement;
  private readonly staleEl: HTMLElement = h('div', { class: 'reindex-banner', attrs: { hidden: '', role: 'status' } });
  private readonly waitingEl: HTMLElement = h('div', { class: 'reindex-banner waiting-banner', attrs: { hidden: '', role: 'status' } });
  private readonly ops = new Map<string, Operation>();
  /** The last health report drawn per document: a row drawn again shows it at once. */
  private readonly reports = new Map<string, IndexReport>();
  /** Whether the library holds the embedding model (null: not known yet). */
  private embedder: boolean | null = null;
  /** The documents whose index was asked for because the embedding model arrived (once each). */
  private readonly resumed = new Set<string>();
  /** The documents that waited for the embedding model being indexed now, and how many were done. */
  private resuming: { total: number; done: number } | null = null;
  private readonly slots = new Map<string, HTMLElement>();
  private readonly tiers = new Map<string, TierChoice>();
  /**
   * The last refusal of an action per document (its line and the error's own text): the row is
   * drawn afresh while it runs.
   */
  private readonly refusals = new Map<string, { text: string; message: string }>();
  private files: IndexedFile[] = [];
  private reindexing = false;

  constructor(screen: FilesScreen) {
    this.banner = h('div', { class: 'index-banners' }, this.staleEl, this.waitingEl);
    screen.renderProgress = (f, slot) => this.renderSlot(f, slot);
    screen.onAttached = (f) => this.indexAttached(f);
  }

  subscribe(): void {
    listen('ops://changed', (payload) => {
      if (!Array.isArray(payload)) return;
      this.ops.clear();
      for (const op of payload as Operation[]) if (op.id.startsWith('idx:')) this.ops.set(op.id.slice(4), op);
      for (const [sha, slot] of this.slots) {
        // The rows are drawn synchronously: one not in the page now was replaced or removed.
        if (!slot.isConnected) {
          this.slots.delete(sha);
          continue;
        }
        this.drawProgress(sha, slot.querySelector<HTMLElement>('.run-progress'));
        const running = this.ops.get(sha)?.state === 'running';
        slot.querySelectorAll<HTMLButtonElement>('.index-actions button').forEach((b) => (b.disabled = running));
      }
    });
    listen('rag://files', (p) => {
      if (Array.isArray(p)) this.showBanner(p as IndexedFile[]);
    });
  }

  /** Takes the operations the page loaded at start. */
  loadedOps(ops: Operation[]): void {
    for (const op of ops) if (op.id.startsWith('idx:')) this.ops.set(op.id.slice(4), op);
  }

  /**
   * A document attached to the workspace is used in its answers only once indexed: one that has
   * no index yet (never indexed, or its run failed) is indexed now, unless a run of it is under way.
   */
  private indexAttached(f: IndexedFile): void {
    if (f.indexStatus !== 'imported' && f.indexStatus !== 'index_failed') return;
    if (this.ops.get(f.sha256)?.state === 'running') return;
    void commands.index_file({ sha256: f.sha256 });
  }

  /**
   * Whether the library holds the embedding model. When it does, the documents whose run failed
   * for want of it lose that stale failure, and they are indexed (with automatic indexing on) or
   * offered for indexing.
   */
  setEmbedder(installed: boolean): void {
    const arrived = installed && this.embedder !== true;
    this.embedder = installed;
    if (arrived) void this.embedderArrived();
  }

  private async embedderArrived(): Promise<void> {
    const waiting = this.files.filter(waitsForEmbedder);
    for (const f of waiting) {
      const op = this.ops.get(f.sha256);
      if (op && op.state !== 'running' && embedderMissing(op.error)) void commands.dismiss_operation({ id: `idx:${f.sha256}` });
    }
    const prefs = await commands.get_preferences();
    if (prefs.ok && prefs.value.ragAutoIndex) await this.indexWaiting(waiting);
    else this.showWaiting();
  }

  /** Indexes the documents that waited for the embedding model, one after another. */
  private async indexWaiting(docs: IndexedFile[]): Promise<void> {
    const todo = docs.filter((f) => !this.resumed.has(f.sha256) && this.ops.get(f.sha256)?.state !== 'running');
    if (todo.length === 0 || this.resuming) return;
    for (const f of todo) this.resumed.add(f.sha256);
    this.resuming = { total: todo.length, done: 0 };
    const failures: string[] = [];
    this.showWaiting();
    for (const f of todo) {
      const r = await commands.index_file({ sha256: f.sha256 });
      if (!r.ok) failures.push(`${f.name}: ${formatError(r.error)}`);
      this.resuming.done++;
      this.showWaiting();
    }
    this.resuming = null;
    this.showWaiting(failures);
  }

  /** The banner of the documents that waited for the embedding model: their indexing, or its offer. */
  private showWaiting(failures: string[] = []): void {
    clear(this.waitingEl);
    const waiting = this.embedder ? this.files.filter(waitsForEmbedder) : [];
    const n = (k: number) => `${k} document${k === 1 ? '' : 's'}`;
    if (this.resuming) {
      const { total, done } = this.resuming;
      this.waitingEl.append(h('p', { class: 'muted', text: `The embedding model is installed: indexing the ${n(total)} that waited for it (${done} of ${total} done)…` }));
    } else if (waiting.length > 0) {
      const button = h('button', { class: 'primary index-waiting', text: `Index ${waiting.length === 1 ? 'it' : `all ${waiting.length}`}`, attrs: { type: 'button' } });
      button.addEventListener('click', () => {
        for (const f of waiting) this.resumed.delete(f.sha256);
        void this.indexWaiting(waiting);
      });
      this.waitingEl.append(
        h('p', { class: 'warn', text: `The embedding model is installed: ${n(waiting.length)} waited for it and ${waiting.length === 1 ? 'is' : 'are'} not indexed yet.` }),
        h('div', { class: 'actions' }, button),
      );
    }
    for (const text of failures) this.waitingEl.append(h('p', { class: 'error', text }));
    this.waitingEl.hidden = this.waitingEl.childElementCount === 0;
  }

  /** Takes a document list (the screen's first load). */
  showBanner(files: IndexedFile[]): void {
    this.files = files;
    if (!this.resuming) this.showWaiting();
    const stale = files.filter(needsReindex);
    clear(this.staleEl);
    this.staleEl.hidden = stale.length === 0 && !this.reindexing;
    if (this.staleEl.hidden) return;
    const rebuilt = stale.some((f) => (f.error ?? '').startsWith(REBUILT_NOTE_START));
    const text = rebuilt
      ? `The document index was damaged and has been rebuilt: ${stale.length} document${stale.length === 1 ? '' : 's'} must be indexed again.`
      : `The embedding model changed: ${stale.length} document${stale.length === 1 ? ' has' : 's have'} stale vectors.`;
    const button = h('button', { class: 'primary reindex-all', text: 'Re-index all', attrs: { type: 'button' } });
    button.disabled = this.reindexing;
    const status = h('div', { class: 'reindex-status' });
    button.addEventListener('click', () => void this.reindexAll(stale, button, status));
    this.staleEl.append(h('p', { class: 'warn', text }), h('div', { class: 'actions' }, button), status);
  }

  private async reindexAll(docs: IndexedFile[], button: HTMLButtonElement, status: HTMLElement): Promise<void> {
    this.reindexing = true;
    button.disabled = true;
    clear(status);
    const failures: HTMLElement[] = [];
    for (const f of docs) {
      const r = await commands.reindex_file({ sha256: f.sha256 });
      if (!r.ok) failures.push(h('p', { class: 'error', text: `${f.name}: ${formatError(r.error)}` }));
    }
    this.reindexing = false;
    this.showBanner(this.files);
    if (failures.length > 0) {
      this.staleEl.hidden = false;
      this.staleEl.append(...failures);
    }
  }

  /** Whether the document's own note (as the last list showed it) says this error already. */
  private noted(sha: string, message: string): boolean {
    const note = this.files.find((f) => f.sha256 === sha)?.error;
    return note !== null && note !== undefined && plainError(note) === message;
  }

  private renderSlot(f: IndexedFile, slot: HTMLElement): void {
    this.slots.set(f.sha256, slot);
    const progress = h('div', { class: 'run-progress' });
    const health = h('div', { class: 'index-health' });
    const feedback = h('div', { class: 'index-feedback' });
    const refusal = this.refusals.get(f.sha256);
    if (refusal && !this.noted(f.sha256, refusal.message)) feedback.append(h('p', { class: 'error', text: refusal.text, attrs: { role: 'alert' } }));
    slot.append(progress, health, this.actions(f, feedback), feedback);
    this.drawProgress(f.sha256, progress);
    if (!BUSY.has(f.indexStatus)) void this.drawHealth(f.sha256, health);
  }

  private drawProgress(sha: string, el: HTMLElement | null): void {
    if (!el) return;
    clear(el);
    const op = this.ops.get(sha);
    if (!op || op.state !== 'running') return;
    const text = op.detail || op.label;
    el.append(h('span', { class: 'muted run-detail', text }));
    if (op.progressTotal) {
      const bar = h('div', { class: 'bar' }, h('div', { class: 'bar-fill' }));
      css(bar, { '--progress': String(Math.min(1, (op.progressCurrent ?? 0) / op.progressTotal)) });
      el.append(bar);
    }
  }

  /**
   * The health line: the last report known at once (so that a row drawn again keeps its height),
   * then the one the core answers now when it differs.
   */
  private async drawHealth(sha: string, el: HTMLElement): Promise<void> {
    const known = this.reports.get(sha);
    if (known) this.healthLine(known, el);
    const r = await commands.file_index_report({ sha256: sha });
    if (!r.ok) {
      clear(el);
      el.append(errorLine(r.error));
      return;
    }
    const report = r.value;
    if (!report) {
      this.reports.delete(sha);
      clear(el);
      return;
    }
    this.reports.set(sha, report);
    if (known && JSON.stringify(known) === JSON.stringify(report)) return;
    this.healthLine(report, el);
  }

  private healthLine(report: IndexReport, el: HTMLElement): void {
    clear(el);
    const details = h(
      'dl',
      { class: 'index-report', attrs: { hidden: '' } },
      ...reportLines(report).flatMap(([k, v]) => [h('dt', { text: k }), h('dd', { text: v })]),
    );
    const toggle = h('button', {
      class: 'small health-toggle',
      text: HEALTH_TEXT[report.health],
      attrs: { type: 'button', 'data-health': report.health, 'aria-expanded': 'false' },
    });
    toggle.addEventListener('click', () => {
      details.hidden = !details.hidden;
      toggle.setAttribute('aria-expanded', String(!details.hidden));
    });
    el.append(h('span', { class: 'health-dot', attrs: { 'data-health': report.health, 'aria-hidden': 'true' } }), toggle, details);
  }

  private actions(f: IndexedFile, feedback: HTMLElement): HTMLElement {
    const running = this.ops.get(f.sha256)?.state === 'running';
    const run = async (label: string, call: () => Promise<{ ok: boolean; error?: unknown }>) => {
      this.refusals.delete(f.sha256);
      clear(feedback);
      const r = await call();
      if (r.ok) return;
      const message = formatError(r.error);
      const text = `${label} failed: ${message}`;
      this.refusals.set(f.sha256, { text, message });
      // The row may have been drawn again meanwhile: write into the one on the page.
      const slot = this.slots.get(f.sha256);
      const target = slot?.querySelector<HTMLElement>('.index-feedback') ?? feedback;
      clear(target);
      // A failed run leaves its error as the document's note, which the row shows already.
      if (!this.noted(f.sha256, message)) target.append(h('p', { class: 'error', text, attrs: { role: 'alert' } }));
    };
    const button = (text: string, onClick: () => void) => {
      const b = h('button', { class: 'small', text, attrs: { type: 'button' } });
      b.disabled = running;
      b.addEventListener('click', onClick);
      return b;
    };
    const indexed = INDEXED.has(f.indexStatus);
    const primary = indexed
      ? button('Re-index', () => void run('Re-index', () => commands.reindex_file({ sha256: f.sha256 })))
      : button('Index', () => void run('Index', () => commands.index_file({ sha256: f.sha256 })));
    const upgrade =
      indexed && f.chunkCount > 0 && f.indexTier !== 'graph'
        ? button('Upgrade to graph', () => void run('Upgrade to graph', () => commands.upgrade_file_to_graph({ sha256: f.sha256 })))
        : null;
    const tier = h(
      'select',
      { class: 'tier-choice', attrs: { 'aria-label': 'Tier of the next run' } },
      ...(['auto', 'vector', 'graph'] as TierChoice[]).map((t) => h('option', { text: `Tier: ${t}`, attrs: { value: t } })),
    );
    tier.value = this.tiers.get(f.sha256) ?? 'auto';
    tier.addEventListener('change', () => {
      const choice = tier.value as TierChoice;
      void run('Tier', async () => {
        const r = await commands.file_set_tier({ sha256: f.sha256, tier: choice });
        if (r.ok) this.tiers.set(f.sha256, choice);
        return r;
      });
    });
    return h('div', { class: 'actions index-actions' }, primary, upgrade, tier);
  }

}

function reportLines(r: IndexReport): [string, string][] {
  const lines: [string, string][] = [
    ['Status', r.indexStatus],
    ['Tier', r.indexTier],
    ['Graph', r.graphStatus],
    ['Characters', String(r.extractedChars)],
    ['Chunks', `${r.totalChunks} (${r.badChunks} too short)`],
    ['Extraction', `${r.extractMs} ms`],
    ['Embedding', `${r.embedMs} ms`],
  ];
  if (r.error) lines.push(['Note', plainError(r.error)]);
  return lines;
}
