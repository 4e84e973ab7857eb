// The speed benchmark on the Library screen: an action that measures one installed model (its
// progress shows in the operations drawer, its failure as a sentence beside the button) and
// the table of stored results, fastest first.
import { commands, type BenchResult, type LibraryModel, type Outcome } from './api';
import { h, clear } from './dom';
import { errorLine } from './view';

type BenchModel = Pick<LibraryModel, 'sha256' | 'displayName'>;

/** "12.3" for a rate in tokens per second. */
export function formatRate(tps: number): string {
  return Number.isFinite(tps) ? tps.toFixed(1) : '–';
}

/** When a result was measured, in the reader's local time; the stored text when it does not parse. */
export function formatRanAt(ranAt: string): string {
  const t = new Date(ranAt);
  return Number.isNaN(t.getTime()) ? ranAt : t.toLocaleString();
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
        h('td', { text: formatRanAt(r.ranAt), attrs: { title: r.ranAt } }),
      ),
    );
    this.body.append(h('table', { class: 'bench-table' }, h('thead', {}, head), h('tbody', {}, ...rows)));
  }
}

/**
 * The benchmark button for one installed model. While the run lasts the button is disabled (the
 * drawer shows its progress and offers the cancel); a failure is shown beside the button.
 * `onDone` runs after every run that answered a result.
 */
export function benchmarkAction(model: BenchModel, onDone: (result: BenchResult) => void): HTMLElement {
  const status = h('span', { class: 'bench-status', attrs: { 'aria-live': 'polite' } });
  const button = h('button', {
    class: 'bench-run',
    text: 'Benchmark',
    attrs: { type: 'button', 'data-model': model.sha256, title: `Measure how fast ${model.displayName} runs here` },
  });
  button.addEventListener('click', async () => {
    button.disabled = true;
    clear(status);
    status.append(h('span', { class: 'muted', text: 'Benchmarking…' }));
    const r = await commands.run_benchmark({ modelSha: model.sha256, modelName: model.displayName });
    button.disabled = false;
    clear(status);
    if (r.ok) {
      status.append(h('span', { class: 'muted', text: `${formatRate(r.value.genTps)} tok/s` }));
      onDone(r.value);
    } else {
      status.append(errorLine(r.error));
    }
  });
  return h('span', { class: 'bench-action' }, button, status);
}

/** The Library screen's "Speed benchmark" panel: one action per installed model and the results. */
export class BenchmarkPanel {
  readonly el: HTMLElement;
  readonly results = new BenchmarkResults();
  private readonly actions = h('ul', { class: 'bench-models' });

  constructor() {
    this.el = h(
      'section',
      { class: 'block bench', attrs: { 'aria-label': 'Speed benchmark' } },
      h('h3', { text: 'Speed benchmark' }),
      this.actions,
      this.results.el,
    );
  }

  /** The installed models and the stored results, as the core lists them now. */
  async load(): Promise<void> {
    const [models] = await Promise.all([commands.list_library(), this.results.refresh()]);
    this.setModels(models);
  }

  setModels(models: Outcome<LibraryModel[]>): void {
    clear(this.actions);
    if (!models.ok) return;
    for (const m of models.value) {
      this.actions.append(h('li', {}, h('span', { class: 'bench-model', text: m.displayName }), benchmarkAction(m, () => void this.results.refresh())));
    }
  }
}
