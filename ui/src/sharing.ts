import { commands, type MetricsSettings, type Outcome } from './api';
import { h, clear } from './dom';
import { errorLine } from './view';

/** The one name of the journal's sharing choice, wherever the page offers it. */
export const SHARE_LABEL = 'Share performance records';

/** What the choice means, in the one wording every place that offers it shows under it. */
export const SHARE_NOTE = 'Nothing leaves this machine unless you share it: the journal and this choice are kept here.';

/** The heading of the record shown with the choice. */
export const SAMPLE_HEADING = 'An example of what sharing would send';

/** The members of a journal record that are floating-point numbers. */
const FLOAT_KEYS = new Set(['vramGb', 'ramGb', 'promptPerSecond', 'predictedPerSecond']);

/**
 * A record as the core writes it, pretty-printed: like JSON.stringify with a two-space indent,
 * except that whole floats keep their fraction ("ramGb": 16.0), as in the journal's lines.
 */
function recordText(value: unknown, indent = ''): string {
  if (Array.isArray(value)) {
    if (value.length === 0) return '[]';
    const inner = indent + '  ';
    return `[\n${value.map((v) => inner + recordText(v, inner)).join(',\n')}\n${indent}]`;
  }
  if (value && typeof value === 'object') {
    const entries = Object.entries(value as Record<string, unknown>);
    if (entries.length === 0) return '{}';
    const inner = indent + '  ';
    const members = entries.map(([k, v]) => {
      const text = FLOAT_KEYS.has(k) && typeof v === 'number' && Number.isInteger(v) ? v.toFixed(1) : recordText(v, inner);
      return `${inner}${JSON.stringify(k)}: ${text}`;
    });
    return `{\n${members.join(',\n')}\n${indent}}`;
  }
  return JSON.stringify(value) ?? 'null';
}

/** One control of the setting: its checkbox and the line under it for a failure. */
interface ShareControl {
  input: HTMLInputElement;
  status: HTMLElement;
}

/**
 * The performance journal's sharing choice and the record it would share, for the whole page:
 * "Your machine" and the settings sheet each show a control and the sample made here, and every
 * control shows the stored value after each answer of the core, whichever control was used.
 */
class Sharing {
  /** The value the core last answered (null until it has). */
  private stored: boolean | null = null;
  /** The value asked for while the core writes it: every control shows it until the answer. */
  private pending: boolean | null = null;
  private readonly controls: ShareControl[] = [];
  private readonly samples: HTMLElement[] = [];
  private sample: Outcome<unknown> | null = null;

  /** A new checkbox of the setting, labelled with its one name, with its status line. */
  control(attrs: Record<string, string> = {}): HTMLElement {
    const input = h('input', { attrs: { type: 'checkbox', name: 'share' } });
    const status = h('div', { class: 'field-status share-status' });
    const c = { input, status };
    this.controls.push(c);
    input.addEventListener('change', () => void this.set(input.checked));
    this.paint();
    return h('div', { class: 'share-control' }, h('label', { class: 'check', attrs }, input, SHARE_LABEL), status);
  }

  /**
   * The record as it would be shared. With an empty journal the core answers a fixed example
   * (model "example"): a note says that its figures are made up, not this machine's.
   */
  sampleView(): HTMLElement {
    const el = h('div', { class: 'share-sample' });
    this.samples.push(el);
    this.paintSample(el);
    return el;
  }

  /** Reads the stored choice and the sample again, and shows them everywhere. */
  async load(): Promise<void> {
    const [settings, sample] = await Promise.all([commands.get_metrics_settings(), commands.get_metrics_sample()]);
    this.sample = sample;
    for (const el of this.samples) this.paintSample(el);
    this.answered(settings);
  }

  private async set(on: boolean): Promise<void> {
    this.pending = on;
    this.paint();
    const r = await commands.set_metrics_share({ share: on });
    // A write that failed leaves the stored value as it was: read it back to show it.
    this.answered(r.ok ? r : await commands.get_metrics_settings(), r.ok ? null : r.error);
  }

  private answered(r: Outcome<MetricsSettings>, failure: unknown = null): void {
    this.pending = null;
    if (r.ok) this.stored = r.value.share;
    const error = failure ?? (r.ok ? null : r.error);
    for (const { status } of this.controls) status.replaceChildren(...(error === null ? [] : [errorLine(error)]));
    this.paint();
  }

  private paint(): void {
    for (const { input } of this.controls) {
      input.checked = this.pending ?? this.stored ?? false;
      input.disabled = this.pending !== null || this.stored === null;
    }
  }

  private paintSample(el: HTMLElement): void {
    clear(el);
    const r = this.sample;
    if (!r) {
      el.append(h('p', { class: 'muted', text: 'waiting…' }));
      return;
    }
    if (!r.ok) {
      el.append(errorLine(r.error));
      return;
    }
    const example = !!r.value && typeof r.value === 'object' && (r.value as { modelSha?: unknown }).modelSha === 'example';
    if (example) {
      el.append(
        h('p', {
          class: 'sample-note',
          text: 'No generation has been recorded yet, so this is an example of the format with made-up figures, not this machine’s. After your first reply it shows that reply’s record.',
        }),
      );
    }
    el.append(h('pre', { class: 'json sample', text: recordText(r.value) }));
  }
}

/** The page's one sharing setting. */
export const sharing = new Sharing();
