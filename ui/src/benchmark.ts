// The speed benchmark on the Library screen: an action that measures one installed model (its
// progress shows in the panel and in the operations drawer, its failure as a sentence beside the
// button) and the table of stored results, fastest first.
import { commands, type BenchResult, type LibraryModel, type Operation, type Outcome } from './api';
import { h, clear, css } from './dom';
import { formatTime } from './format';
import { listen } from './ipc';
import { PagedList } from './paged';
import { chatModels } from './roles';
import { errorLine } from './view';

type BenchModel = Pick<LibraryModel, 'sha256' | 'displayName'>;

/** "12.3" for a rate in tokens per second. */
export function formatRate(tps: number): string {
  return Number.isFinite(tps) ? tps.toFixed(1) : '–';
}


/** The stored results as the core lists them (highest generation speed first). */
export class BenchmarkResults {
  readonly el: HTMLElement;
  private readonly body = h('div', { class: 'block-body' }, h('p', { class: 'muted', text: 'waiting…' }));

  constructor() {
    this.el = h('div', { class: 'bench-results', attrs: { 'data-tour': 'benchmark-results' } }, this.body);
  }

  async refresh(): Promise<void> {
    this.show(await commands.list_benchmarks());
  }

  show(outcome: Outcome<BenchResult[]>): void {
    clear(this.body);
    if (!outcome.ok) {
      this.body.append(errorLine(outcome.error));
      return;
    }
    if (outcome.value.length === 0) {
      this.body.append(h('p', { class: 'muted', text: 'No model has been benchmarked yet.' }));
      return;
    }
    const head = h(
      'tr',
      {},
      ...[
        ['Model', ''],
        ['Generated tok/s', 'num'],
        ['Prompt tok/s', 'num'],
        ['First token', 'num'],
        ['Ran on', ''],
        ['When', ''],
      ].map(([t, cls]) => h('th', { class: cls, text: t, attrs: { scope: 'col' } })),
    );
    const rows = outcome.value.map((r) =>
      h(
        'tr',
        { attrs: { 'data-model': r.modelSha } },
        h('th', { text: r.modelName, attrs: { scope: 'row' } }),
        h('td', { class: 'num', text: formatRate(r.genTps) }),
        h('td', { class: 'num', text: formatRate(r.promptTps) }),
        h('td', { class: 'num', text: `${r.ttftMs} ms` }),
        h('td', { text: r.gpuActive ? 'GPU' : 'CPU' }),
        h('td', { text: formatTime(r.ranAt), attrs: { title: r.ranAt } }),
      ),
    );
    this.body.append(h('table', { class: 'bench-table' }, h('thead', {}, head), h('tbody', {}, ...rows)));
  }
}

/** What the panel knows of one model's last run in this session: its result or its failure. */
type RunOutcome = Outcome<BenchResult>;

/**
 * The Library screen's "Speed benchmark" panel: one action per installed chat model and the
 * results. A running benchmark (the operation "benchmark", however it was started) is shown in
 * the panel with its progress and Cancel, and every Benchmark button waits until it ends; the
 * panel follows "ops://changed", so it shows the run again after the screen was left.
 */
export class BenchmarkPanel {
  readonly el: HTMLElement;
  readonly results = new BenchmarkResults();
  private readonly actions = h('ul', { class: 'bench-models' });
  /** Drawn again at every change of the operations: a hundred rows at a time. */
  private readonly actionRows = new PagedList<BenchModel>(this.actions, (m) => this.action(m));
  private readonly running = h('div', { class: 'bench-running', attrs: { 'aria-live': 'polite', hidden: '' } });
  private models: BenchModel[] = [];
  private op: Operation | null = null;
  /** The model whose run this page started and has not seen answered yet. */
  private pending: string | null = null;
  private readonly outcomes = new Map<string, RunOutcome>();
  private cancelling = false;

  constructor() {
    this.el = h(
      'section',
      { class: 'block bench', attrs: { 'aria-label': 'Speed benchmark', 'data-tour': 'benchmark' } },
      h('h3', { text: 'Speed benchmark' }),
      this.running,
      this.actions,
      this.results.el,
    );
    listen('ops://changed', (payload) => {
      if (Array.isArray(payload)) this.setOperations(payload as Operation[]);
    });
  }

  /** The installed models; embedding models answer no chat, so they are not offered. */
  setModels(models: Outcome<LibraryModel[]>): void {
    if (!models.ok) return;
    this.models = chatModels(models.value);
    this.render();
  }

  /** The operations the core lists: the benchmark's among them, when one runs. */
  setOperations(ops: Operation[]): void {
    const op = ops.find((o) => o.id === 'benchmark' && o.kind === 'benchmark' && o.state === 'running') ?? null;
    const ended = this.op !== null && op === null;
    this.op = op;
    if (!op) this.cancelling = false;
    this.render();
    if (ended) void this.results.refresh();
  }

  private busy(): boolean {
    return this.op !== null || this.pending !== null;
  }

  private render(): void {
    this.renderRunning();
    this.actionRows.update(this.models);
  }

  private renderRunning(): void {
    const op = this.op;
    this.running.hidden = op === null;
    if (!op) {
      clear(this.running);
      return;
    }
    const total = op.progressTotal ?? 0;
    const share = total > 0 ? Math.max(0, Math.min(1, (op.progressCurrent ?? 0) / total)) : 0;
    const bar = h('div', { class: 'bar', attrs: { role: 'progressbar', 'aria-label': 'Benchmark progress', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': String(Math.round(share * 100)) } }, h('div', { class: 'bar-fill' }));
    css(bar, { '--progress': String(share) });
    const cancel = h('button', { class: 'bench-cancel', text: this.cancelling ? 'Cancelling…' : 'Cancel', attrs: { type: 'button' } });
    cancel.disabled = this.cancelling || !op.cancellable;
    const status = h('div', { class: 'field-status' });
    cancel.addEventListener('click', async () => {
      this.cancelling = true;
      this.renderRunning();
      const r = await commands.cancel_operation({ id: op.id });
      if (!r.ok) {
        this.cancelling = false;
        this.renderRunning();
        this.running.append(errorLine(r.error));
      }
    });
    const detail = this.cancelling ? 'stops after the prompt under way' : op.detail || 'starting…';
    this.running.replaceChildren(
      h('div', { class: 'row' }, h('strong', { text: op.label }), h('span', { class: 'muted bench-detail', text: detail }), h('span', { class: 'spacer' }), cancel),
      bar,
      status,
    );
  }

  /** The benchmark button for one model, with what its last run in this session gave. */
  private action(model: BenchModel): HTMLElement {
    const status = h('span', { class: 'bench-status', attrs: { 'aria-live': 'polite' } });
    const button = h('button', {
      class: 'bench-run',
      text: 'Benchmark',
      attrs: { type: 'button', 'data-model': model.sha256, title: `Measure how fast ${model.displayName} runs here` },
    });
    button.disabled = this.busy();
    const outcome = this.outcomes.get(model.sha256);
    if (this.pending === model.sha256 || (this.op !== null && this.op.label === `Benchmarking ${model.displayName}`)) {
      status.append(h('span', { class: 'muted', text: 'Benchmarking…' }));
    } else if (outcome?.ok) {
      status.append(h('span', { class: 'muted', text: `${formatRate(outcome.value.genTps)} tok/s` }));
    } else if (outcome) {
      status.append(errorLine(outcome.error));
    }
    button.addEventListener('click', async () => {
      if (this.busy()) return;
      this.pending = model.sha256;
      this.outcomes.delete(model.sha256);
      this.render();
      const r = await commands.run_benchmark({ modelSha: model.sha256, modelName: model.displayName });
      this.pending = null;
      this.outcomes.set(model.sha256, r);
      this.render();
      if (r.ok) void this.results.refresh();
    });
    return h('li', { attrs: { 'data-anchor': `bench:${model.sha256}` } }, h('span', { class: 'bench-model', text: model.displayName }), h('span', { class: 'bench-action' }, button, status));
  }
}
