import {
  commands,
  type Catalog,
  type CatalogEntry,
  type DownloadProgress,
  type FitMode,
  type HardwareReport,
  type LibraryModel,
  type Operation,
  type Outcome,
  type Pick,
  type QuantFit,
  type QuantOption,
  type Recommendations,
} from './api';
import { h, clear, css } from './dom';
import { downloadProblem } from './format';
import { listen } from './ipc';
import { formatBytes } from './library';
import { errorLine } from './view';

const FIT_TEXT: Record<FitMode, string> = {
  gpuFull: 'Full GPU',
  gpuTight: 'Tight fit',
  partialOffload: 'Partial offload',
  cpu: 'CPU',
  exceeds: 'Exceeds memory',
};

/** The badge of a fit: its mode, with the offloaded share for a partial offload. */
function fitBadge(mode: FitMode, offloadPct: number | null): HTMLElement {
  const text = mode === 'partialOffload' && offloadPct !== null ? `${FIT_TEXT[mode]} ${offloadPct}%` : FIT_TEXT[mode];
  return h('span', { class: `badge fit fit-${mode}`, text });
}

/** "1 h 04 min", "3 min 05 s", "42 s". */
export function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  const two = (v: number) => String(v).padStart(2, '0');
  if (s >= 3600) return `${Math.floor(s / 3600)} h ${two(Math.floor((s % 3600) / 60))} min`;
  if (s >= 60) return `${Math.floor(s / 60)} min ${two(s % 60)} s`;
  return `${s} s`;
}

const ROLE_TEXT: Record<string, string> = { general: 'General', coding: 'Coding', reasoning: 'Reasoning', embedding: 'Embedding' };

const ACTIVE = new Set(['starting', 'downloading', 'verifying']);

/** The rank of a fit, best first; a quantisation without a verdict goes with the last. */
const FIT_RANK: Record<FitMode, number> = { gpuFull: 0, gpuTight: 1, partialOffload: 2, cpu: 3, exceeds: 4 };

type FitFilter = 'all' | 'fits' | 'gpu' | 'exceeds';
const FIT_FILTERS: [FitFilter, string][] = [
  ['all', 'Any fit'],
  ['fits', 'Fits this machine'],
  ['gpu', 'Runs on the GPU'],
  ['exceeds', 'Too large for this machine'],
];

/** Whether a fit passes the fit filter. */
function passesFit(filter: FitFilter, mode: FitMode | null): boolean {
  if (filter === 'all' || mode === null) return true;
  if (filter === 'fits') return mode !== 'exceeds';
  if (filter === 'gpu') return mode === 'gpuFull' || mode === 'gpuTight' || mode === 'partialOffload';
  return mode === 'exceeds';
}

/** One place where a file's download control is drawn: in the catalog or on a recommendation. */
interface Slot {
  el: HTMLElement;
  entry: CatalogEntry;
  quant: QuantOption;
}

/** What the screen knows of one file's download: the last event and what the core said about it. */
interface FileState {
  progress: DownloadProgress | null;
  /** The failed or cancelled operation "dl:{sha}" the core keeps, for its retry. */
  op: Operation | null;
}

/**
 * The Models screen: the recommendation for this machine first (the best pick with its fit
 * note, three alternatives, the best pick per role, the notes), then the whole catalog with a
 * fit badge, size and memory need per quantisation, each downloadable with its progress (bytes,
 * speed, time left), cancel and retry, and "Installed" once the model is in the library.
 */
export class ModelsScreen {
  readonly el: HTMLElement;
  /** Called after a download put a model into the library. */
  onInstalled: () => void = () => {};
  private readonly recBody = h('div', { class: 'block-body' }, h('p', { class: 'muted', text: 'waiting…' }));
  private readonly catalogBody = h('div', { class: 'block-body' }, h('p', { class: 'muted', text: 'waiting…' }));
  private readonly fitFilter = h('select', { attrs: { 'aria-label': 'Filter by fit', name: 'fit' } }, ...FIT_FILTERS.map(([v, t]) => h('option', { text: t, attrs: { value: v } })));
  private readonly roleFilter = h(
    'select',
    { attrs: { 'aria-label': 'Filter by role', name: 'role' } },
    h('option', { text: 'Any role', attrs: { value: 'all' } }),
    ...Object.entries(ROLE_TEXT).map(([v, t]) => h('option', { text: t, attrs: { value: v } })),
  );

  private catalog: Catalog | null = null;
  /**
   * Whether the screen has been opened: until then the catalog's cards are not built. The page
   * starts on another screen, and building the hidden cards at start (twice: with the catalog,
   * then with the machine's fits) cost the web view memory (2.5 MB) and work it did not need.
   */
  private opened = false;
  private recs: Recommendations | null = null;
  private installed = new Set<string>();
  private readonly files = new Map<string, FileState>();
  /** The rendered control areas of each file digest, refreshed in place on every event. */
  private readonly slots = new Map<string, Slot[]>();
  /** A start or retry that the core refused, shown next to the control until the next try. */
  private readonly refusals = new Map<string, unknown>();

  constructor() {
    this.el = h(
      'div',
      { class: 'models' },
      h('section', { class: 'block recommendation', attrs: { 'aria-label': 'Recommended for this machine', 'data-command': 'get_recommendations' } },
        h('h2', { text: 'Recommended for this machine' }),
        this.recBody,
      ),
      h('section', { class: 'block catalog', attrs: { 'aria-label': 'Model catalog', 'data-command': 'get_model_catalog' } },
        h('div', { class: 'row catalog-head' }, h('h2', { text: 'Model catalog' }), h('span', { class: 'spacer' }), this.fitFilter, this.roleFilter),
        h('p', { class: 'muted', text: 'Models that fit this machine come first.' }),
        this.catalogBody,
      ),
    );
    for (const f of [this.fitFilter, this.roleFilter]) f.addEventListener('change', () => this.renderCatalog());
  }

  /** The hardware report (or its failure): asks the core for the recommendations, and hands back its answer (null without a report). */
  async setHardware(report: Outcome<HardwareReport>): Promise<Outcome<Recommendations> | null> {
    clear(this.recBody);
    if (!report.ok) {
      this.recBody.append(h('p', { class: 'muted', text: 'The recommendation needs the hardware report, which is not available:' }), errorLine(report.error));
      return null;
    }
    const recs = await commands.get_recommendations({ report: report.value });
    clear(this.recBody);
    if (!recs.ok) {
      this.recBody.append(errorLine(recs.error));
      return recs;
    }
    this.recs = recs.value;
    this.recBody.append(this.renderRecommendations(recs.value));
    this.renderCatalog();
    return recs;
  }

  /** The screen is being shown: the first time, its catalog is built. */
  open(): void {
    if (this.opened) return;
    this.opened = true;
    this.renderCatalog();
  }

  setCatalog(catalog: Outcome<Catalog>): void {
    if (catalog.ok) {
      this.catalog = catalog.value;
      this.renderCatalog();
    } else {
      clear(this.catalogBody);
      this.catalogBody.append(errorLine(catalog.error));
    }
  }

  /** The installed models: their quantisations show "Installed". */
  setLibrary(library: Outcome<LibraryModel[]>): void {
    if (!library.ok || !Array.isArray(library.value)) return;
    this.installed = new Set(library.value.map((m) => m.sha256));
    // A model deleted since its download finished can be downloaded again.
    for (const [sha, st] of this.files) if (st.progress?.state === 'done' && !this.installed.has(sha)) st.progress = null;
    for (const sha of this.slots.keys()) this.refresh(sha);
  }

  subscribe(): void {
    listen('download://progress', (payload) => {
      const p = payload as DownloadProgress;
      if (!p || typeof p.sha256 !== 'string') return;
      this.state(p.sha256).progress = p;
      if (p.state === 'done') {
        this.installed.add(p.sha256);
        this.onInstalled();
      }
      this.refresh(p.sha256);
    });
    listen('ops://changed', (payload) => {
      if (Array.isArray(payload)) this.setOperations(payload as Operation[]);
    });
  }

  /** The download operations the core lists: a failed or cancelled one keeps its retry. */
  setOperations(ops: Operation[]): void {
    const seen = new Set<string>();
    for (const op of ops) {
      if (op.kind !== 'download' || !op.id.startsWith('dl:')) continue;
      const sha = op.id.slice(3);
      seen.add(sha);
      this.state(sha).op = op;
      this.refresh(sha);
    }
    for (const [sha, st] of this.files) {
      if (st.op && !seen.has(sha)) {
        st.op = null;
        this.refresh(sha);
      }
    }
  }

  private state(sha: string): FileState {
    let st = this.files.get(sha);
    if (!st) {
      st = { progress: null, op: null };
      this.files.set(sha, st);
    }
    return st;
  }

  private fitOf(entryId: string, quant: string): QuantFit | undefined {
    return this.recs?.fits.find((f) => f.entryId === entryId && f.quant === quant);
  }

  private renderRecommendations(r: Recommendations): HTMLElement {
    const box = h('div', { class: 'rec' });
    const budget = r.mode === 'gpuFull' ? `${r.budgetGb.toFixed(1)} GB GPU memory` : `${r.ramBudgetGb.toFixed(1)} GB memory (CPU)`;
    box.append(h('p', { class: 'muted', text: `Working with ${budget}; ${r.defaultCtx.toLocaleString('en')} tokens of context.` }));
    if (r.best) {
      box.append(h('div', { class: 'best-pick' }, h('h3', { text: 'Best pick' }), this.pickCard(r.best, true)));
    } else {
      box.append(h('p', { class: 'muted', text: 'No model in the catalog fits this machine.' }));
    }
    if (r.alternates.length) {
      const list = h('ul', { class: 'picks alternates', attrs: { 'aria-label': 'Alternatives' } });
      for (const p of r.alternates.slice(0, 3)) list.append(h('li', {}, this.pickCard(p, false)));
      box.append(h('h3', { text: 'Alternatives' }), list);
    }
    if (r.byRole.length) {
      const list = h('ul', { class: 'by-role', attrs: { 'aria-label': 'Best per role' } });
      for (const rp of r.byRole) {
        list.append(
          h('li', {}, h('span', { class: 'role', text: ROLE_TEXT[rp.role] ?? rp.role }), h('span', { text: `${rp.pick.name} · ${rp.pick.quant}` }), fitBadge(rp.pick.fitMode, rp.pick.gpuOffloadPct)),
        );
      }
      box.append(h('h3', { text: 'Best per role' }), list);
    }
    if (r.notes.length) {
      const notes = h('ul', { class: 'notes' });
      for (const n of r.notes) notes.append(h('li', { class: 'muted', text: n }));
      box.append(notes);
    }
    return box;
  }

  private pickCard(p: Pick, withNote: boolean): HTMLElement {
    const control = h('div', { class: 'dl pick-dl' });
    const entry = this.catalog?.entries.find((e) => e.id === p.entryId);
    const quant = entry?.quants.find((q) => q.label === p.quant);
    const file = quant?.files.length === 1 ? quant.files[0] : null;
    if (entry && quant && file) this.addSlot(file.sha256, { el: control, entry, quant });
    return h(
      'div',
      { class: 'pick', attrs: { 'data-entry': p.entryId, 'data-quant': p.quant } },
      h('div', { class: 'pick-head' }, h('strong', { class: 'pick-name', text: p.name }), h('span', { class: 'muted', text: p.quant }), fitBadge(p.fitMode, p.gpuOffloadPct), h('span', { class: 'spacer' }), control),
      h('p', { class: 'muted', text: `${p.fileGb.toFixed(1)} GB file · needs about ${p.estMemGb.toFixed(1)} GB${p.maxCtx > 0 ? ` · up to ${p.maxCtx.toLocaleString('en')} tokens on the GPU` : ''}` }),
      withNote ? h('p', { class: 'fit-note', text: p.note }) : null,
    );
  }

  private addSlot(sha: string, slot: Slot): void {
    const list = (this.slots.get(sha) ?? []).filter((s) => s.el.isConnected);
    list.push(slot);
    this.slots.set(sha, list);
  }

  /** The best fit among an entry's quantisations; null before the recommendations are known. */
  private bestFit(e: CatalogEntry): FitMode | null {
    let best: FitMode | null = null;
    for (const q of e.quants) {
      const f = this.fitOf(e.id, q.label);
      if (f && (best === null || FIT_RANK[f.fitMode] < FIT_RANK[best])) best = f.fitMode;
    }
    return best;
  }

  /** The catalog, those that fit first (document order among equals), through the filters. */
  private renderCatalog(): void {
    if (!this.catalog || !this.opened) return;
    clear(this.catalogBody);
    for (const [sha, list] of this.slots) this.slots.set(sha, list.filter((s) => s.el.isConnected));
    const fit = this.fitFilter.value as FitFilter;
    const role = this.roleFilter.value;
    const entries = this.catalog.entries
      .map((e, i) => ({ e, i, fit: this.bestFit(e) }))
      .filter(({ e, fit: f }) => passesFit(fit, f) && (role === 'all' || e.roles.includes(role as CatalogEntry['roles'][number])))
      .sort((a, b) => (a.fit === null ? 5 : FIT_RANK[a.fit]) - (b.fit === null ? 5 : FIT_RANK[b.fit]) || a.i - b.i);
    if (entries.length === 0) {
      this.catalogBody.append(h('p', { class: 'muted empty', text: 'No model in the catalog matches these filters.' }));
      return;
    }
    const list = h('ul', { class: 'catalog-list' });
    for (const { e } of entries) list.append(this.entryCard(e));
    this.catalogBody.append(list);
    for (const sha of this.slots.keys()) this.refresh(sha);
  }

  private entryCard(e: CatalogEntry): HTMLElement {
    const roles = e.roles.map((r) => ROLE_TEXT[r] ?? r).join(', ');
    const quants = h('ul', { class: 'quants' });
    for (const q of e.quants) quants.append(this.quantRow(e, q));
    return h(
      'li',
      { class: 'card model', attrs: { 'data-entry': e.id } },
      h('div', { class: 'card-head' }, h('div', { class: 'card-title' }, h('span', { class: 'model-name', text: e.name }), h('span', { class: 'muted', text: `${e.family} · ${e.paramsB}B parameters · ${roles} · ${e.contextLength.toLocaleString('en')} tokens` }))),
      h('p', { class: 'blurb', text: e.blurb }),
      h('p', { class: 'muted licence', text: `Licence: ${e.license}` }),
      quants,
    );
  }

  private quantRow(e: CatalogEntry, q: QuantOption): HTMLElement {
    const fit = this.fitOf(e.id, q.label);
    const control = h('div', { class: 'dl', attrs: fit ? { 'data-fit': fit.fitMode } : {} });
    const row = h(
      'li',
      { class: 'quant', attrs: { 'data-quant': q.label } },
      h('span', { class: 'quant-label', text: q.label }),
      fit ? fitBadge(fit.fitMode, fit.gpuOffloadPct) : null,
      h('span', { class: 'muted', text: `${q.fileGb.toFixed(1)} GB file · needs ${(fit?.estMemGb ?? q.minMemGb).toFixed(1)} GB memory` }),
      control,
    );
    const file = q.files.length === 1 ? q.files[0] : null;
    if (!file) {
      control.append(h('span', { class: 'muted not-downloadable', text: 'Not downloadable' }));
    } else {
      this.addSlot(file.sha256, { el: control, entry: e, quant: q });
    }
    return row;
  }

  /** Redraws the download control of one file from what is known of it. */
  private refresh(sha: string): void {
    for (const slot of this.slots.get(sha) ?? []) this.draw(sha, slot);
  }

  private draw(sha: string, { el, entry, quant }: Slot): void {
    const st = this.state(sha);
    const p = st.progress;
    clear(el);
    const refused = this.refusals.get(sha);
    const button = (text: string, run: () => Promise<Outcome<null>>, cls = '') =>
      h('button', {
        class: cls,
        text,
        attrs: { type: 'button' },
        on: {
          click: async () => {
            this.refusals.delete(sha);
            const r = await run();
            if (!r.ok) this.refusals.set(sha, r.error);
            this.refresh(sha);
          },
        },
      });
    const start = () => commands.start_download({ entryId: entry.id, quant: quant.label });

    if (this.installed.has(sha) || p?.state === 'done') {
      el.append(h('span', { class: 'badge installed', text: 'Installed' }));
    } else if (p && ACTIVE.has(p.state)) {
      el.append(progressView(p), button('Cancel', () => commands.cancel_download({ sha256: sha })));
    } else if (p?.state === 'failed' || st.op?.state === 'failed') {
      const error = p?.error ?? st.op?.error ?? null;
      el.append(
        h('p', { class: 'error', text: downloadProblem(error), attrs: { role: 'alert', title: error ?? '' } }),
        button('Retry', () => (st.op?.retry ? commands.retry_operation({ id: `dl:${sha}` }) : start()), 'primary'),
      );
    } else if (p?.state === 'cancelled' || st.op?.state === 'cancelled') {
      el.append(h('span', { class: 'muted', text: 'Cancelled; the bytes so far are kept.' }), button('Resume', start, 'primary'));
    } else if (el.dataset.fit === 'exceeds') {
      // Offered, but not pressed on anyone: this machine has too little memory for it.
      const b = button('Download', start, 'quiet');
      b.title = 'Needs more memory than this machine has';
      el.append(b);
    } else {
      el.append(button('Download', start, 'primary'));
    }
    if (refused !== undefined) el.append(errorLine(refused));
  }

}

/** What a download's figures are made of: its state, its byte counts and its rate. */
export type Transfer = Omit<DownloadProgress, 'sha256' | 'entryId' | 'quant' | 'fileName' | 'error'>;

/**
 * Where a download stands, in words: "Starting…", "Verifying…", or the bytes so far of the
 * whole, with the speed and the time left once a rate is known ("1.0 GB of 5.8 GB · 41.0 MB/s ·
 * 1 min 55 s left").
 */
export function downloadFigures(p: Transfer): string {
  if (p.state === 'starting') return 'Starting…';
  if (p.state === 'verifying') return 'Verifying…';
  const rate = p.bytesPerSec > 0 ? ` · ${formatBytes(p.bytesPerSec)}/s · ${formatDuration((p.totalBytes - p.receivedBytes) / p.bytesPerSec)} left` : '';
  return `${formatBytes(p.receivedBytes)} of ${formatBytes(p.totalBytes)}${rate}`;
}

/** A running download: its bar and its figures, the same on the Models screen and the first-run card. */
export function progressView(p: Transfer): HTMLElement {
  const total = p.totalBytes || 1;
  const bar = h('div', { class: 'bar', attrs: { role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': String(p.totalBytes), 'aria-valuenow': String(p.receivedBytes) } }, h('div', { class: 'bar-fill' }));
  css(bar, { '--progress': String(Math.max(0, Math.min(1, p.receivedBytes / total))) });
  return h('div', { class: 'progress' }, bar, h('span', { class: 'progress-text', text: downloadFigures(p) }));
}
