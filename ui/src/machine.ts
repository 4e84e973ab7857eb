import { commands, type ComputeClass, type HardwareReport, type LibraryModel, type MetricsRecord, type Outcome } from './api';
import { h, clear } from './dom';
import { listen } from './ipc';
import { formatTime, plainError } from './format';
import { SAMPLE_HEADING, SHARE_NOTE, sharing } from './sharing';
import { errorLine } from './view';

/** How many journal records the screen lists. */
const HISTORY_LIMIT = 50;
/** Telemetry arrives once a second: the charts keep the last three minutes. */
const CHART_SAMPLES = 180;

const SVG_NS = 'http://www.w3.org/2000/svg';
const CHART_W = 360;
const CHART_H = 72;

const GiB = 1024 ** 3;

const CLASS_LABELS: Record<ComputeClass, string> = {
  cpuOnly: 'CPU only (under 2 GB for the GPU)',
  vramLow: 'Low GPU memory (2 to 6 GB)',
  vramMid: 'Mid GPU memory (6 to 16 GB)',
  vramHigh: 'High GPU memory (16 to 32 GB)',
  vramWorkstation: 'Workstation (32 GB or more for the GPU)',
};

/** The payload of "telemetry://sample". */
interface TelemetrySample {
  tsMs: number;
  cpuUsagePct: number;
  memTotalBytes: number;
  memUsedBytes: number;
  gpus: { index: number; name: string; vramTotalBytes: number; vramUsedBytes: number }[];
}

function isSample(p: unknown): p is TelemetrySample {
  const s = p as Partial<TelemetrySample> | null;
  return !!s && typeof s.tsMs === 'number' && typeof s.cpuUsagePct === 'number' && typeof s.memUsedBytes === 'number' && typeof s.memTotalBytes === 'number';
}

/**
 * Memory in GB as the page writes every size: reckoned in units of 2^30 bytes, as the model fits
 * on the Models screen and the classes above are.
 */
function gib(bytes: number): string {
  return `${(bytes / GiB).toFixed(1)} GB`;
}

/** Disk sizes: GB for the large ones, as disks are sold. */
function diskSize(bytes: number): string {
  return bytes >= 1e12 ? `${(bytes / 1e12).toFixed(2)} TB` : `${(bytes / 1e9).toFixed(1)} GB`;
}

function rate(v: number | null): string {
  return v === null ? '—' : `${v.toFixed(1)} tok/s`;
}


/** A definition list of label/value rows; values may be nodes. */
function facts(rows: [string, string | Node][]): HTMLElement {
  const dl = h('dl', { class: 'facts' });
  for (const [k, v] of rows) dl.append(h('dt', { text: k }), h('dd', {}, v));
  return dl;
}

function svg<K extends keyof SVGElementTagNameMap>(tag: K, attrs: Record<string, string> = {}): SVGElementTagNameMap[K] {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
  return el;
}

/**
 * A small line chart of the last samples of one figure, 0 to `max`, with its current value in
 * words beside the title.
 */
class LiveChart {
  readonly el: HTMLElement;
  private readonly values: number[] = [];
  private readonly line = svg('polyline', { class: 'chart-line', fill: 'none' });
  private readonly area = svg('polygon', { class: 'chart-area' });
  private readonly now = h('span', { class: 'chart-now', text: 'waiting for a sample…' });

  constructor(title: string, key: string) {
    const plot = svg('svg', { viewBox: `0 0 ${CHART_W} ${CHART_H}`, preserveAspectRatio: 'none', role: 'img', 'aria-label': title });
    for (const y of [0.25, 0.5, 0.75]) {
      plot.append(svg('line', { class: 'chart-grid', x1: '0', x2: String(CHART_W), y1: String(CHART_H * y), y2: String(CHART_H * y) }));
    }
    plot.append(this.area, this.line);
    this.el = h(
      'figure',
      { class: 'chart', attrs: { 'data-chart': key, 'data-samples': '0' } },
      h('figcaption', {}, h('span', { class: 'chart-title', text: title }), this.now),
      plot,
    );
  }

  /**
   * Shows `text` where the current value goes, with no plot: for a figure nothing on this
   * machine measures. The samples drawn so far are dropped.
   */
  unmeasured(text: string): void {
    this.values.length = 0;
    this.line.setAttribute('points', '');
    this.area.setAttribute('points', '');
    this.now.textContent = text;
    this.el.setAttribute('data-samples', '0');
    this.el.setAttribute('data-measured', 'false');
  }

  /** Adds one value (0..max) and redraws; `text` is the current value in words. */
  push(value: number, max: number, text: string): void {
    this.el.removeAttribute('data-measured');
    this.values.push(max > 0 ? Math.min(1, Math.max(0, value / max)) : 0);
    if (this.values.length > CHART_SAMPLES) this.values.shift();
    const step = CHART_W / (CHART_SAMPLES - 1);
    const x0 = CHART_W - (this.values.length - 1) * step;
    const pts = this.values.map((v, i) => `${(x0 + i * step).toFixed(1)},${(CHART_H - v * (CHART_H - 2) - 1).toFixed(1)}`);
    this.line.setAttribute('points', pts.join(' '));
    this.area.setAttribute('points', `${x0.toFixed(1)},${CHART_H} ${pts.join(' ')} ${CHART_W},${CHART_H}`);
    this.now.textContent = text;
    this.el.setAttribute('data-samples', String(this.values.length));
  }
}

/**
 * "Your machine": the hardware report, live CPU, memory and GPU memory charts from the telemetry
 * events, the journal of recent generations, and the sharing setting with the record as it would
 * be sent. Every failure is shown where it happened, as the core sent it.
 */
export class MachineScreen {
  readonly el: HTMLElement;

  private readonly report = h('div', { class: 'block-body' }, h('p', { class: 'muted', text: 'waiting…' }));
  private readonly cpuChart = new LiveChart('CPU', 'cpu');
  private readonly memChart = new LiveChart('Memory in use', 'memory');
  /** Shown once a sample says the machine has GPU memory. */
  private readonly gpuChart = new LiveChart('GPU memory in use', 'gpu-memory');
  private readonly history = h('div', { class: 'block-body' }, h('p', { class: 'muted', text: 'waiting…' }));
  private loaded = false;
  /** Display names of the installed models by digest, for the journal's rows. */
  private names = new Map<string, string>();
  private lastHistory: Outcome<MetricsRecord[]> | null = null;

  constructor() {
    this.gpuChart.el.hidden = true;
    this.el = h(
      'div',
      { class: 'machine' },
      h('section', { class: 'block', attrs: { 'data-command': 'detect_hardware' } }, h('h3', { text: 'This machine' }), this.report),
      h(
        'section',
        { class: 'block', attrs: { 'aria-label': 'Live load' } },
        h('h3', { text: 'Live load' }),
        h('div', { class: 'charts' }, this.cpuChart.el, this.memChart.el, this.gpuChart.el),
      ),
      h('section', { class: 'block', attrs: { 'data-command': 'get_metrics_history' } }, h('h3', { text: 'Recent generations' }), this.history),
      h(
        'section',
        { class: 'block', attrs: { 'data-command': 'get_metrics_settings' } },
        h('h3', { text: 'Sharing' }),
        sharing.control(),
        h('p', { class: 'muted', text: SHARE_NOTE }),
        h('h4', { text: SAMPLE_HEADING }),
        h('div', { class: 'block-body' }, sharing.sampleView()),
      ),
    );
  }

  /** The installed models: the journal names them. */
  setLibrary(models: LibraryModel[]): void {
    this.names = new Map(models.map((m) => [m.sha256, m.displayName]));
    if (this.lastHistory) this.showHistory(this.lastHistory);
  }

  /** Shows the report detect_hardware answered. */
  showReport(outcome: Outcome<HardwareReport>): void {
    clear(this.report);
    this.report.append(outcome.ok ? renderReport(outcome.value) : errorLine(outcome.error));
  }

  /** Starts the charts and reads the journal, the setting and the sample. */
  async load(): Promise<void> {
    if (!this.loaded) {
      this.loaded = true;
      listen('telemetry://sample', (p) => {
        if (isSample(p)) this.addSample(p);
      });
    }
    const [history] = await Promise.all([commands.get_metrics_history({ limit: HISTORY_LIMIT }), sharing.load()]);
    this.showHistory(history);
  }

  /** Reads the journal, the setting and the sample again (after the first load only). */
  refresh(): void {
    if (this.loaded) void this.load();
  }

  private addSample(s: TelemetrySample): void {
    const cpu = Math.min(100, Math.max(0, s.cpuUsagePct));
    this.cpuChart.push(cpu, 100, `${cpu.toFixed(0)} %`);
    this.memChart.push(s.memUsedBytes, s.memTotalBytes, `${gib(s.memUsedBytes)} of ${gib(s.memTotalBytes)}`);
    // GPU memory: its total is known when the machine has a GPU; a figure in use of 0 is what
    // the core sends where nothing measures it, so it is said as such rather than drawn.
    const gpu = Array.isArray(s.gpus) ? s.gpus[0] : undefined;
    const total = typeof gpu?.vramTotalBytes === 'number' ? gpu.vramTotalBytes : 0;
    const used = typeof gpu?.vramUsedBytes === 'number' ? gpu.vramUsedBytes : 0;
    this.gpuChart.el.hidden = total <= 0;
    if (total <= 0) return;
    if (used > 0) this.gpuChart.push(used, total, `${gib(Math.min(used, total))} of ${gib(total)}`);
    else this.gpuChart.unmeasured(`not measured on this system (${gib(total)} in all)`);
  }

  private showHistory(outcome: Outcome<MetricsRecord[]>): void {
    this.lastHistory = outcome;
    clear(this.history);
    if (!outcome.ok) {
      this.history.append(errorLine(outcome.error));
      return;
    }
    if (outcome.value.length === 0) {
      this.history.append(h('p', { class: 'muted', text: 'No generations recorded yet.' }));
      return;
    }
    this.history.append(table('history', ['When', 'Model', 'Speed', 'First token', 'Prompt', 'GPU'], outcome.value.map((r) => historyRow(r, this.names))));
  }
}

/** A table with a heading row. */
function table(cls: string, headings: string[], rows: HTMLElement[]): HTMLElement {
  const head = h('tr', {}, ...headings.map((t) => h('th', { text: t, attrs: { scope: 'col' } })));
  return h('table', { class: cls }, h('thead', {}, head), h('tbody', {}, ...rows));
}

/** A journal row; the model by its display name when it is installed, else by its digest's start. */
function historyRow(r: MetricsRecord, names: Map<string, string>): HTMLElement {
  const name = names.get(r.modelSha);
  // Each cell carries its column's heading: a narrow card shows it beside the value.
  const model = name
    ? h('td', { class: 'model', text: name, attrs: { title: r.modelSha, 'data-label': 'Model' } })
    : h('td', { class: 'sha', text: r.modelSha.slice(0, 12), attrs: { title: `${r.modelSha} (no longer installed)`, 'data-label': 'Model' } });
  const when = h('td', { text: formatTime(r.ts), attrs: { title: r.ts, 'data-label': 'When' } });
  if (r.event === 'failure') {
    return h('tr', { class: 'failure' }, when, model, h('td', { class: 'error-kind', text: r.errorKind ? plainError(r.errorKind) : 'Failed', attrs: { colspan: '4', 'data-label': 'Failed', ...(r.errorKind ? { title: r.errorKind } : {}) } }));
  }
  return h(
    'tr',
    {},
    when,
    model,
    h('td', { class: 'num', text: rate(r.predictedPerSecond), attrs: { 'data-label': 'Speed' } }),
    h('td', { class: 'num', text: r.ttftMs === null ? '—' : `${r.ttftMs} ms`, attrs: { 'data-label': 'First token' } }),
    h('td', { class: 'num', text: rate(r.promptPerSecond), attrs: { 'data-label': 'Prompt' } }),
    h('td', { text: r.gpuActive ? 'yes' : 'no', attrs: { 'data-label': 'GPU' } }),
  );
}

function renderReport(r: HardwareReport): HTMLElement {
  const cores = r.cpu.physicalCores === null ? `${r.cpu.logicalCores} threads` : `${r.cpu.physicalCores} cores, ${r.cpu.logicalCores} threads`;
  const freq = r.cpu.baseFrequencyMhz > 0 ? `, up to ${(r.cpu.baseFrequencyMhz / 1000).toFixed(2)} GHz` : '';

  const gpus =
    r.gpus.length === 0
      ? h('span', { class: 'muted', text: 'None found' })
      : h(
          'ul',
          { class: 'plain' },
          ...r.gpus.map((g) => h('li', { text: `${g.name} (${g.vendor}${g.vramTotalBytes === null ? '' : `, ${gib(g.vramTotalBytes)}`})` })),
        );

  const disks =
    r.disks.length === 0
      ? h('span', { class: 'muted', text: 'None listed' })
      : table(
          'disks',
          ['Mount', 'Device', 'Kind', 'Free', 'Size'],
          r.disks.map((d) =>
            h(
              'tr',
              {},
              h('td', { text: d.mount }),
              h('td', { text: d.name }),
              h('td', { text: d.kind }),
              h('td', { class: 'num', text: diskSize(d.availableBytes) }),
              h('td', { class: 'num', text: diskSize(d.totalBytes) }),
            ),
          ),
        );

  const budget = r.isUnifiedMemory ? `${gib(r.gpuMemoryBudgetBytes)} of unified memory` : r.gpuMemoryBudgetBytes > 0 ? gib(r.gpuMemoryBudgetBytes) : 'none';

  return h(
    'div',
    { class: 'report' },
    facts([
      ['CPU', `${r.cpu.brand} — ${cores}${freq} (${r.cpu.arch})`],
      ['Memory', `${gib(r.memory.totalBytes)} total, ${gib(r.memory.availableBytes)} available`],
      ['GPUs', gpus],
      ['Operating system', `${r.os.name} ${r.os.version} on ${r.os.hostname} (${r.os.arch})`],
      ['Compute class', CLASS_LABELS[r.computeClass] ?? r.computeClass],
      ['GPU memory budget', budget],
      ['Disks', disks],
    ]),
    h('p', { class: 'muted detected', text: `Detected ${formatTime(r.detectedAt)}` }),
  );
}
