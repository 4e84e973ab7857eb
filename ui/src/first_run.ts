import { commands, type DownloadProgress, type LibraryModel, type Operation, type Pick, type Recommendations, type Workspace, type WorkspaceList } from './api';
import { h, clear } from './dom';
import { listen } from './ipc';
import { progressView, type Transfer } from './models';
import { chatModels, onCatalogKnown } from './roles';
import { downloadProblem } from './format';
import { errorLine } from './view';

/** The states of a download's events while its transfer goes on. */
const TRANSFERRING = new Set<DownloadProgress['state']>(['starting', 'downloading', 'verifying']);


/**
 * The way from an empty machine to a first chat, shown while it is not yet walked: pick a
 * recommended model, download it (progress and cancel), use it in a workspace, open Chat.
 * It hides itself once a workspace has an installed model selected.
 */
export class FirstRun {
  readonly el: HTMLElement;
  /** Opens the Chat screen with the composer focused. */
  onChat: () => void = () => {};
  /** A workspace was created or its model changed. */
  onWorkspaceChange: () => void = () => {};
  /** A download ended (finished, failed or cancelled): the library is to be read again. */
  onDownloadEnded: () => void = () => {};

  private picks: Pick[] = [];
  private recommendationsError: unknown = null;
  private models: LibraryModel[] = [];
  private workspaces: WorkspaceList | null = null;
  private downloads: Operation[] = [];
  /** The last "download://progress" of each file, by its SHA-256: the card's figures. */
  private readonly progress = new Map<string, DownloadProgress>();
  private readonly body = h('div', { class: 'first-run-body' });
  private readonly step1 = h('div', { class: 'first-run-step-body' });
  private readonly step2 = h('div', { class: 'first-run-step-body' });
  /** Step 2's form, made once (see render). */
  private readonly form = this.useModel();

  constructor() {
    this.el = h(
      'section',
      { class: 'block first-run', attrs: { 'aria-label': 'Get started', hidden: '', 'data-tour': 'first-run' } },
      h('h2', { text: 'Get started' }),
      h('p', { class: 'muted', text: 'Three steps to a first chat: download a model that suits this machine, use it in a workspace, and start talking.' }),
      this.body,
    );
    onCatalogKnown(() => this.render());
  }

  /** The recommendations of the start-up (or why there are none). */
  setRecommendations(r: { ok: true; value: Recommendations } | { ok: false; error: unknown } | null): void {
    if (r?.ok) {
      const v = r.value;
      const seen = new Set<string>();
      this.picks = [v.best, ...v.alternates].filter((p): p is Pick => !!p && !seen.has(p.entryId) && !!seen.add(p.entryId)).slice(0, 3);
      this.recommendationsError = null;
    } else {
      this.picks = [];
      this.recommendationsError = r ? r.error : 'No hardware report, so no recommendation.';
    }
    this.render();
  }

  setLibrary(models: LibraryModel[]): void {
    this.models = models;
    this.render();
  }

  setWorkspaces(list: WorkspaceList): void {
    this.workspaces = list;
    this.render();
  }

  /** Follows downloads: their operations, and their progress events for the figures. */
  subscribe(): void {
    listen('download://progress', (payload) => {
      const p = payload as DownloadProgress;
      if (!p || typeof p.sha256 !== 'string') return;
      this.progress.set(p.sha256, p);
      // Between operation events only the figures change: they are redrawn in place.
      if (!TRANSFERRING.has(p.state)) return;
      const shown = [...this.body.querySelectorAll<HTMLElement>('li[data-op]')].find((li) => li.dataset.op === `dl:${p.sha256}`);
      shown?.querySelector('.progress')?.replaceWith(progressView(p));
    });
    listen('ops://changed', (payload) => {
      if (!Array.isArray(payload)) return;
      const before = this.downloads.length;
      this.downloads = (payload as Operation[]).filter((o) => o.kind === 'download');
      this.render();
      if (this.downloads.length < before) this.onDownloadEnded();
    });
  }

  private active(): Workspace | null {
    const l = this.workspaces;
    return l ? (l.workspaces.find((w) => w.id === l.activeId) ?? null) : null;
  }

  /** Done: some workspace has an installed model selected. */
  private done(): boolean {
    const shas = new Set(chatModels(this.models).map((m) => m.sha256));
    return !!this.workspaces?.workspaces.some((w) => w.activeModel && shas.has(w.activeModel));
  }

  private render(): void {
    if (!this.workspaces) return; // not before the start-up has read the workspaces
    this.el.hidden = this.done();
    if (this.el.hidden) return;
    // Step 1 is drawn anew on every operations event (its downloads change): focus stays on the
    // control it was on. Step 2 is a form the person types in: it is kept, and only brought up
    // to date, so that a name being typed, the model chosen and the focus survive the updates.
    const focused = document.activeElement instanceof HTMLElement && this.step1.contains(document.activeElement) ? document.activeElement.getAttribute('aria-label') || document.activeElement.textContent : null;
    const chat = chatModels(this.models);
    const haveModel = chat.length > 0;
    if (!this.body.firstChild) {
      this.body.append(
        this.step(1, 'Pick a model', this.step1),
        this.step(2, 'Use it in a workspace', this.step2),
        this.step(3, 'Chat', h('p', { class: 'muted', text: 'Then open Chat and write your first message.' })),
      );
    }
    this.markDone(1, haveModel);
    // A download that runs or ended badly stays in view until it is over or put aside, also
    // once another model is installed.
    this.step1.replaceChildren(
      ...(haveModel ? [h('p', { class: 'muted', text: `Installed: ${chat.map((m) => m.displayName).join(', ')}` }), ...this.downloadCards()] : [this.pickList()]),
    );
    if (haveModel) {
      this.syncUseForm(chat);
      if (this.step2.firstChild !== this.form.el) this.step2.replaceChildren(this.form.el);
    } else {
      this.step2.replaceChildren(h('p', { class: 'muted', text: 'Once a model is installed, choose it for a workspace here.' }));
    }
    if (focused) [...this.step1.querySelectorAll<HTMLElement>('button, select, input')].find((el) => (el.getAttribute('aria-label') || el.textContent) === focused)?.focus();
  }

  /** The downloads that are not a pick's, as cards (after a model is installed: every one). */
  private downloadCards(): Node[] {
    return this.downloads.length ? [h('ul', { class: 'pick-list' }, ...this.downloads.map((op) => this.downloadCard(op, null)))] : [];
  }

  private markDone(n: number, done: boolean): void {
    const step = this.body.querySelector<HTMLElement>(`.first-run-step[data-step="${n}"]`);
    if (!step) return;
    step.classList.toggle('done', done);
    const number = step.querySelector('.step-number');
    if (number) number.textContent = done ? '✓' : String(n);
  }

  private step(n: number, title: string, content: Node): HTMLElement {
    return h(
      'div',
      { class: 'first-run-step', attrs: { 'data-step': String(n) } },
      h('h3', {}, h('span', { class: 'step-number', text: String(n), attrs: { 'aria-hidden': 'true' } }), ' ', title),
      content,
    );
  }

  /**
   * The recommended picks, each with its Download or, while its file downloads or after that
   * failed, its progress or failure in place; the other picks stay offered. A download started
   * elsewhere (a model that is not among the picks) is shown above them.
   */
  private pickList(): Node {
    const box = h('div', { class: 'pick-box' });
    const shown = new Set<string>();
    const list = h('ul', { class: 'pick-list' });
    for (const p of this.picks) {
      const op = this.downloads.find((o) => o.retry?.entry_id === p.entryId && o.retry.quant === p.quant) ?? this.downloads.find((o) => o.label.includes(p.name)) ?? null;
      if (op) shown.add(op.id);
      list.append(this.pickCard(p, op));
    }
    for (const op of this.downloads) if (!shown.has(op.id)) box.append(h('ul', { class: 'pick-list' }, this.downloadCard(op, null)));
    if (this.picks.length === 0 && this.downloads.length === 0) {
      box.append(
        this.recommendationsError !== null ? errorLine(this.recommendationsError) : h('p', { class: 'muted', text: 'Looking at this machine…' }),
      );
    }
    box.append(list);
    return box;
  }

  private pickCard(p: Pick, op: Operation | null): HTMLElement {
    if (op) return this.downloadCard(op, p);
    const status = h('div', { class: 'field-status' });
    const download = h('button', { class: 'primary', text: 'Download', attrs: { type: 'button', 'aria-label': `Download ${p.name} ${p.quant}` } });
    download.disabled = this.downloads.some((o) => o.state === 'running');
    if (download.disabled) download.title = 'One download at a time here';
    download.addEventListener('click', async () => {
      download.disabled = true;
      clear(status);
      const r = await commands.start_download({ entryId: p.entryId, quant: p.quant });
      download.disabled = false;
      if (!r.ok) status.append(errorLine(r.error));
    });
    return h(
      'li',
      { class: 'card pick', attrs: { 'data-entry': p.entryId } },
      h('div', { class: 'row' }, h('strong', { text: `${p.name} · ${p.quant}` }), h('span', { class: 'spacer' }), download),
      h('p', { class: 'muted', text: `${p.fileGb.toFixed(1)} GB download · ${p.note || p.blurb}` }),
      status,
    );
  }

  /** A download in the card: its progress and Cancel while it runs; its failure with Retry and another choice after. */
  private downloadCard(op: Operation, pick: Pick | null): HTMLElement {
    const status = h('div', { class: 'field-status' });
    const act = (label: string, run: () => Promise<{ ok: true } | { ok: false; error: unknown }>, cls = '') => {
      const b = h('button', { class: cls, text: label, attrs: { type: 'button' } });
      b.addEventListener('click', async () => {
        b.disabled = true;
        const r = await run();
        if (r.ok) return;
        clear(status);
        status.append(errorLine(r.error));
        b.disabled = false;
      });
      return b;
    };
    const title = pick ? `${pick.name} · ${pick.quant}` : op.label;
    const head = h('div', { class: 'row' }, h('strong', { text: title }), h('span', { class: 'spacer' }));
    const li = h('li', { class: `card pick download-${op.state}`, attrs: { 'data-op': op.id, ...(pick ? { 'data-entry': pick.entryId } : {}) } }, head);
    if (op.state === 'running') {
      if (op.cancellable) head.append(act('Cancel', () => commands.cancel_operation({ id: op.id })));
      li.append(progressView(this.transfer(op)));
    } else {
      const failed = op.state === 'failed';
      const sentence = failed ? downloadProblem(op.error) : 'Download cancelled; the bytes so far are kept.';
      li.append(h('p', { class: failed ? 'error' : 'muted', text: sentence, attrs: failed ? { role: 'alert', title: op.error ?? '' } : {} }));
      const actions = h('div', { class: 'row actions' });
      if (op.retry) actions.append(act(failed ? 'Retry' : 'Resume', () => commands.retry_operation({ id: op.id }), 'primary'));
      actions.append(act('Choose another model', () => this.chooseAnother(op)));
      li.append(actions);
    }
    li.append(status);
    return li;
  }

  /**
   * Where a running download stands: its last progress event, or (before one came, as after a
   * reload) the byte counts of its operation.
   */
  private transfer(op: Operation): Transfer {
    const p = op.id.startsWith('dl:') ? this.progress.get(op.id.slice(3)) : undefined;
    if (p && TRANSFERRING.has(p.state)) return p;
    const received = op.progressCurrent ?? 0;
    return { state: received > 0 ? 'downloading' : 'starting', receivedBytes: received, totalBytes: op.progressTotal ?? 0, bytesPerSec: 0 };
  }

  /** Puts a failed or cancelled download aside: the picks are offered again, focus on the first. */
  private async chooseAnother(op: Operation): Promise<{ ok: true } | { ok: false; error: unknown }> {
    const r = await commands.dismiss_operation({ id: op.id });
    if (!r.ok) return r;
    // The drawer's list arrives with "ops://changed"; the card does not wait for it.
    this.downloads = this.downloads.filter((o) => o.id !== op.id);
    this.render();
    this.el.querySelector<HTMLButtonElement>('.pick-list button.primary:not(:disabled)')?.focus();
    return { ok: true };
  }

  /**
   * Step 2's form: the model to use and, without an active workspace, the name of the one to
   * create. Made once; syncUseForm brings it up to date.
   */
  private useModel(): { el: HTMLElement; model: HTMLSelectElement; name: HTMLInputElement; go: HTMLButtonElement } {
    const status = h('div', { class: 'field-status' });
    const model = h('select', { attrs: { 'aria-label': 'Model' } });
    const name = h('input', { attrs: { type: 'text', 'aria-label': 'Workspace name', placeholder: 'My first workspace', autocomplete: 'off' } });
    const go = h('button', { class: 'primary', text: 'Create workspace and use it', attrs: { type: 'button' } });
    go.addEventListener('click', async () => {
      clear(status);
      if (!model.value) return;
      go.disabled = true;
      try {
        let id = this.active()?.id;
        if (!id) {
          const wsName = name.value.trim() || 'My first workspace';
          const created = await commands.create_workspace({ name: wsName, purpose: 'Everyday questions', accentHue: 262, glyph: glyphOf(wsName) });
          if (!created.ok) {
            status.append(errorLine(created.error));
            return;
          }
          id = created.value.id;
        }
        const r = await commands.set_workspace_model({ id, sha256: model.value });
        if (!r.ok) {
          status.append(errorLine(r.error));
          return;
        }
        this.onWorkspaceChange();
        this.onChat();
      } finally {
        go.disabled = false;
      }
    });
    return { el: h('div', { class: 'row wrap' }, model, name, go, status), model, name, go };
  }

  /**
   * The form against the installed chat models and the active workspace: the options change
   * only when the models do, and the person's choice stays chosen while it is offered.
   */
  private syncUseForm(chat: LibraryModel[]): void {
    const { model, name, go } = this.form;
    const offered = [...model.options].map((o) => o.value).join(' ');
    if (offered !== chat.map((m) => m.sha256).join(' ')) {
      const chosen = model.value;
      model.replaceChildren(...chat.map((m) => h('option', { text: m.displayName, attrs: { value: m.sha256 } })));
      if (chat.some((m) => m.sha256 === chosen)) model.value = chosen;
    }
    const ws = this.active();
    name.hidden = !!ws;
    go.textContent = ws ? `Use in “${ws.name}”` : 'Create workspace and use it';
  }
}

/** A workspace's glyph: the first character of its trimmed name, upper-cased. */
export function glyphOf(name: string): string {
  const first = [...name.trim()][0] ?? '';
  return first.toUpperCase();
}
