import { commands, type CoachState, type Outcome, type Preferences } from './api';
import { h, clear } from './dom';
import { SHORTCUTS } from './keyboard';
import { SAMPLE_HEADING, SHARE_NOTE, sharing } from './sharing';
import { errorLine, sheet } from './view';

/** The page's colour themes, in the order the sheet offers them. */
export const ACCENTS = [
  ['violet', 'Violet'],
  ['rose', 'Rose'],
  ['indigo', 'Indigo'],
  ['orchid', 'Orchid'],
] as const;

/** Paints the page in one of its themes (the stylesheet keys the colours on this attribute). */
export function applyAccent(accent: string): void {
  document.documentElement.dataset.accent = accent;
}

/**
 * A path that wraps only after its separators: each part up to a "/" is kept whole (the
 * stylesheet does not wrap inside it), with a line-break opportunity after it.
 */
function pathParts(path: string): Node[] {
  return path.split(/(?<=\/)/).flatMap((part, i) => [...(i === 0 ? [] : [h('wbr')]), h('span', { text: part })]);
}

/**
 * The settings sheet: the accent theme (applied at once, stored through `set_accent`),
 * automatic indexing of new documents, whether the engine may use the GPU, where the data root
 * lives, whether the performance journal may be shared (with the record it would share), and
 * replaying the walkthroughs.
 */
export class SettingsSheet {
  readonly el: HTMLElement;
  /** Called with the fresh state after "Replay all walkthroughs". */
  onCoachReset: (state: CoachState) => void = () => {};
  /** The preferences as last answered by the core (null until loaded). */
  prefs: Preferences | null = null;

  private readonly swatches = new Map<string, HTMLInputElement>();
  private readonly accentStatus = h('div', { class: 'field-status' });
  private readonly autoIndex: HTMLInputElement;
  private readonly autoIndexStatus = h('div', { class: 'field-status' });
  private readonly forceCpu: HTMLInputElement;
  private readonly forceCpuStatus = h('div', { class: 'field-status' });
  private readonly rootPath = h('code', { class: 'path', text: '…' });
  private readonly rootStatus = h('div', { class: 'field-status' });
  private readonly replayStatus = h('div', { class: 'field-status' });

  constructor(close: () => void) {
    const accentGroup = h('div', { class: 'swatches', attrs: { role: 'radiogroup', 'aria-label': 'Accent colour', 'data-tour': 'accent' } });
    for (const [id, label] of ACCENTS) {
      const input = h('input', { attrs: { type: 'radio', name: 'accent', value: id, 'aria-label': label } });
      input.addEventListener('change', () => {
        if (input.checked) void this.setAccent(id);
      });
      this.swatches.set(id, input);
      accentGroup.append(h('label', { class: 'swatch', attrs: { 'data-accent': id, title: label } }, input, h('span', { class: 'swatch-dot', attrs: { 'aria-hidden': 'true' } }), label));
    }

    this.autoIndex = h('input', { attrs: { type: 'checkbox', name: 'ragAutoIndex' } });
    this.autoIndex.addEventListener('change', () => void this.setPreference({ ragAutoIndex: this.autoIndex.checked }, this.autoIndexStatus));

    this.forceCpu = h('input', { attrs: { type: 'checkbox', name: 'forceCpuRuntime' } });
    this.forceCpu.addEventListener('change', () => void this.setPreference({ forceCpuRuntime: this.forceCpu.checked }, this.forceCpuStatus));

    const reveal = h('button', { text: 'Reveal', attrs: { type: 'button', 'data-tour': 'reveal-root' } });
    reveal.addEventListener('click', async () => {
      const r = await commands.reveal_data_root();
      this.status(this.rootStatus, r);
    });

    const replay = h('button', { text: 'Replay all walkthroughs', attrs: { type: 'button', 'data-tour': 'replay' } });
    replay.addEventListener('click', async () => {
      const r = await commands.coach_reset();
      this.status(this.replayStatus, r);
      if (r.ok) {
        this.replayStatus.append(h('p', { class: 'muted', text: 'Each walkthrough plays again the next time its screen opens.' }));
        this.onCoachReset(r.value);
      }
    });

    this.el = sheet(
      'settings',
      'Settings',
      close,
      h('section', { class: 'setting' }, h('h3', { text: 'Accent colour' }), accentGroup, this.accentStatus),
      h(
        'section',
        { class: 'setting' },
        h('h3', { text: 'Documents' }),
        h('label', { class: 'check', attrs: { 'data-tour': 'auto-index' } }, this.autoIndex, 'Index new documents as soon as they are added'),
        this.autoIndexStatus,
      ),
      h(
        'section',
        { class: 'setting' },
        h('h3', { text: 'Engine' }),
        h('label', { class: 'check' }, this.forceCpu, 'Run the engine on the CPU, even where a GPU is usable'),
        h('p', { class: 'muted', text: 'For a GPU that misbehaves. Takes effect at the next engine start.' }),
        this.forceCpuStatus,
      ),
      h('section', { class: 'setting' }, h('h3', { text: 'Data folder' }), h('div', { class: 'row' }, this.rootPath, reveal), this.rootStatus),
      h(
        'section',
        { class: 'setting' },
        h('h3', { text: 'Performance journal' }),
        sharing.control({ 'data-tour': 'share' }),
        h('p', { class: 'muted', text: SHARE_NOTE }),
        h('h4', { text: SAMPLE_HEADING }),
        h('div', { class: 'sample' }, sharing.sampleView()),
      ),
      h('section', { class: 'setting' }, h('h3', { text: 'Walkthroughs' }), replay, this.replayStatus),
      h(
        'section',
        { class: 'setting shortcuts' },
        h('h3', { text: 'Keyboard shortcuts' }),
        h('dl', { class: 'shortcut-list' }, ...SHORTCUTS.flatMap(({ keys, action }) => [h('dt', {}, h('kbd', { text: keys })), h('dd', { text: action })])),
      ),
    );
  }

  /** Shows the preferences read at start and paints the page in their accent. */
  loaded(r: Outcome<Preferences>): void {
    this.status(this.accentStatus, r);
    if (!r.ok) return;
    this.prefs = r.value;
    this.showPrefs();
  }

  /** The parts that are read when the sheet is first opened. */
  async load(): Promise<void> {
    const [root] = await Promise.all([commands.get_data_root(), sharing.load()]);
    this.status(this.rootStatus, root);
    if (root.ok) this.rootPath.replaceChildren(...pathParts(root.value));
  }

  private showPrefs(): void {
    const p = this.prefs;
    if (!p) return;
    applyAccent(p.accent);
    for (const [id, input] of this.swatches) input.checked = id === p.accent;
    this.autoIndex.checked = p.ragAutoIndex;
    this.forceCpu.checked = p.forceCpuRuntime;
  }

  private async setAccent(accent: string): Promise<void> {
    applyAccent(accent); // at once; the stored answer follows
    const r = await commands.set_accent({ accent });
    this.status(this.accentStatus, r);
    if (r.ok) this.prefs = r.value;
    this.showPrefs();
  }

  private async setPreference(change: Partial<Preferences>, statusEl: HTMLElement): Promise<void> {
    // The whole record is written back: read it afresh so that only this switch changes.
    const current = await commands.get_preferences();
    if (!current.ok) {
      this.status(statusEl, current);
      this.showPrefs();
      return;
    }
    const r = await commands.set_preferences({ prefs: { ...current.value, ...change } });
    this.status(statusEl, r);
    if (r.ok) this.prefs = r.value;
    this.showPrefs();
  }

  private status(el: HTMLElement, r: Outcome<unknown>): void {
    clear(el);
    if (!r.ok) el.append(errorLine(r.error));
  }
}
