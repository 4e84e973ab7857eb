import { commands, type LibraryModel, type Operation, type Pick, type Recommendations, type Workspace, type WorkspaceList } from './api';
import { h, clear, css } from './dom';
import { listen } from './ipc';
import { errorLine } from './view';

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
  private readonly body = h('div', { class: 'first-run-body' });

  constructor() {
    this.el = h(
      'section',
      { class: 'block first-run', attrs: { 'aria-label': 'Get started', hidden: '', 'data-tour': 'first-run' } },
      h('h2', { text: 'Get started' }),
      h('p', { class: 'muted', text: 'Three steps to a first chat: download a model that suits this machine, use it in a workspace, and start talking.' }),
      this.body,
    );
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

  /** Follows downloads. */
  subscribe(): void {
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
    const shas = new Set(this.models.map((m) => m.sha256));
    return !!this.workspaces?.workspaces.some((w) => w.activeModel && shas.has(w.activeModel));
  }

  private render(): void {
    if (!this.workspaces) return; // not before the start-up has read the workspaces
    this.el.hidden = this.done();
    if (this.el.hidden) return;
    clear(this.body);
    const haveModel = this.models.length > 0;
    this.body.append(
      this.step(1, 'Pick a model', haveModel, haveModel ? h('p', { class: 'muted', text: `Installed: ${this.models.map((m) => m.displayName).join(', ')}` }) : this.pickList()),
      this.step(2, 'Use it in a workspace', false, haveModel ? this.useModel() : h('p', { class: 'muted', text: 'Once a model is installed, choose it for a workspace here.' })),
      this.step(3, 'Chat', false, h('p', { class: 'muted', text: 'Then open Chat and write your first message.' })),
    );
  }

  private step(n: number, title: string, done: boolean, content: Node): HTMLElement {
    return h(
      'div',
      { class: done ? 'first-run-step done' : 'first-run-step', attrs: { 'data-step': String(n) } },
      h('h3', {}, h('span', { class: 'step-number', text: done ? '✓' : String(n), attrs: { 'aria-hidden': 'true' } }), ' ', title),
      content,
    );
  }

  private pickList(): Node {
    if (this.downloads.length > 0) return this.progress();
    if (this.picks.length === 0) {
      return this.recommendationsError !== null
        ? errorLine(this.recommendationsError)
        : h('p', { class: 'muted', text: 'Looking at this machine…' });
    }
    const list = h('ul', { class: 'pick-list' });
    for (const p of this.picks) {
      const status = h('div', { class: 'field-status' });
      const download = h('button', { class: 'primary', text: 'Download', attrs: { type: 'button', 'aria-label': `Download ${p.name} ${p.quant}` } });
      download.addEventListener('click', async () => {
        download.disabled = true;
        clear(status);
        const r = await commands.start_download({ entryId: p.entryId, quant: p.quant });
        download.disabled = false;
        if (!r.ok) status.append(errorLine(r.error));
      });
      list.append(
        h(
          'li',
          { class: 'card pick', attrs: { 'data-entry': p.entryId } },
          h('div', { class: 'row' }, h('strong', { text: `${p.name} · ${p.quant}` }), h('span', { class: 'spacer' }), download),
          h('p', { class: 'muted', text: `${p.fileGb.toFixed(1)} GB download · ${p.note || p.blurb}` }),
          status,
        ),
      );
    }
    return list;
  }

  private progress(): Node {
    const list = h('ul', { class: 'pick-list' });
    for (const op of this.downloads) {
      const status = h('div', { class: 'field-status' });
      const total = op.progressTotal ?? 0;
      const share = total > 0 ? Math.min(1, (op.progressCurrent ?? 0) / total) : 0;
      const fill = h('div', { class: 'bar-fill' });
      css(fill, { width: `${(share * 100).toFixed(1)}%` });
      const cancel = h('button', { text: 'Cancel', attrs: { type: 'button' } });
      cancel.disabled = !op.cancellable || op.state !== 'running';
      cancel.addEventListener('click', async () => {
        const r = await commands.cancel_operation({ id: op.id });
        if (!r.ok) status.append(errorLine(r.error));
      });
      list.append(
        h(
          'li',
          { class: 'card pick' },
          h('div', { class: 'row' }, h('strong', { text: op.label }), h('span', { class: 'spacer' }), cancel),
          h('div', { class: 'bar', attrs: { role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': String(Math.round(share * 100)) } }, fill),
          op.error ? errorLine(op.error) : h('p', { class: 'muted', text: op.detail ?? 'Downloading…' }),
          status,
        ),
      );
    }
    return list;
  }

  private useModel(): Node {
    const status = h('div', { class: 'field-status' });
    const model = h('select', { attrs: { 'aria-label': 'Model' } }, ...this.models.map((m) => h('option', { text: m.displayName, attrs: { value: m.sha256 } })));
    const ws = this.active();
    const name = h('input', { attrs: { type: 'text', 'aria-label': 'Workspace name', placeholder: 'My first workspace', autocomplete: 'off' } });
    const go = h('button', { class: 'primary', text: ws ? `Use in “${ws.name}”` : 'Create workspace and use it', attrs: { type: 'button' } });
    go.addEventListener('click', async () => {
      clear(status);
      let id = ws?.id;
      if (!id) {
        const created = await commands.create_workspace({ name: name.value.trim() || 'My first workspace', purpose: 'Everyday questions', accentHue: 262, glyph: '◆' });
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
    });
    return h('div', { class: 'row wrap' }, model, ws ? null : name, go, status);
  }
}
