import {
  commands,
  type Catalog,
  type CatalogEntry,
  type LibraryModel,
  type Outcome,
  type Recommendations,
  type TemplateSet,
  type Workspace,
  type WorkspaceList,
  type WorkspaceTemplate,
} from './api';
import { h, clear, css } from './dom';
import { modelForRole } from './template_model';
import { deleteButton, errorLine } from './view';

/** The name of a workspace's retrieval switch, as the Chat screen names it too. */
export const RAG_LABEL = 'Answer from documents';

/** The hue of a new workspace that starts blank. */
const DEFAULT_HUE = 262;

/** A workspace's glyph: the first character of its trimmed name, upper-cased. */
export function glyphOf(name: string): string {
  const first = Array.from(name.trim())[0] ?? '';
  return Array.from(first.toUpperCase())[0] ?? '';
}

/**
 * The Workspaces screen: list, create (blank or from a setup), activate, delete, system prompt
 * and retrieval switch. Every failure is shown where it happened, as the core sent it.
 */
export class WorkspacesScreen {
  readonly el: HTMLElement;
  /** Called with the active workspace id whenever a listing or activation changes it. */
  onActiveChange: (id: string | null, ws: Workspace | null) => void = () => {};
  /** Called with every list the screen shows. */
  onListed: (list: WorkspaceList) => void = () => {};

  private data: WorkspaceList = { workspaces: [], activeId: null, damaged: [] };
  private readonly listEl: HTMLElement;
  private readonly listStatus: HTMLElement;
  private readonly damagedEl: HTMLElement = h('div', { class: 'damaged' });
  private readonly formStatus: HTMLElement;
  private readonly setups: HTMLFieldSetElement;
  private readonly setupList: HTMLElement;
  private readonly blank: HTMLInputElement;
  private readonly name: HTMLInputElement;
  private readonly purpose: HTMLInputElement;
  private readonly hue: HTMLInputElement;
  private readonly swatch: HTMLElement;
  private templates: WorkspaceTemplate[] = [];
  /** The setup whose name, purpose and hue the form was last filled with. */
  private filledFrom: WorkspaceTemplate | null = null;
  private catalog: CatalogEntry[] | null = null;
  private recommendations: Recommendations | null = null;
  private lastActive: string | null | undefined = undefined;

  constructor() {
    this.name = h('input', { attrs: { name: 'name', type: 'text', autocomplete: 'off', placeholder: 'Research notes' } });
    this.purpose = h('input', { attrs: { name: 'purpose', type: 'text', autocomplete: 'off', placeholder: 'What this workspace is for' } });
    this.hue = h('input', { attrs: { name: 'accentHue', type: 'range', min: '0', max: '359', step: '1', value: String(DEFAULT_HUE), 'aria-label': 'Hue' } });
    this.swatch = h('span', { class: 'glyph', attrs: { 'aria-hidden': 'true', 'data-preview': '' } });
    const sync = () => this.paintSwatch(this.swatch, Number(this.hue.value) || 0, glyphOf(this.name.value));
    this.hue.addEventListener('input', sync);
    this.name.addEventListener('input', sync);
    sync();

    this.blank = h('input', { attrs: { type: 'radio', name: 'setup', value: '' } });
    this.blank.checked = true;
    this.blank.addEventListener('change', () => this.choose(null));
    this.setupList = h('div', { class: 'setup-list' }, this.setupChoice(this.blank, h('span', { class: 'glyph blank', attrs: { 'aria-hidden': 'true' } }), 'Start blank', 'Name it and pick its model yourself.', false));
    this.setups = h('fieldset', { class: 'setups', attrs: { hidden: '' } }, h('legend', { text: 'Start from a setup' }), this.setupList);

    this.formStatus = h('div', { class: 'form-status' });
    const form = h(
      'form',
      { class: 'create-form', attrs: { 'aria-label': 'New workspace' } },
      h('h3', { text: 'New workspace' }),
      this.setups,
      h('label', {}, 'Name', this.name),
      h('label', {}, 'Purpose', this.purpose),
      h('div', { class: 'row' }, h('label', { class: 'hue' }, 'Hue', this.hue), this.swatch),
      h('button', { class: 'primary', text: 'Create workspace', attrs: { type: 'submit' } }),
      this.formStatus,
    );
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      void this.create();
    });

    this.listStatus = h('div', { class: 'list-status' });
    this.listEl = h('ul', { class: 'workspace-list', attrs: { 'aria-label': 'Workspaces' } });
    this.el = h('div', { class: 'workspaces' }, form, h('div', { class: 'workspace-column' }, this.listStatus, this.damagedEl, this.listEl));
  }

  /** Shows a `list_workspaces` (or `delete_workspace`) answer. */
  loaded(outcome: Outcome<WorkspaceList>): void {
    clear(this.listStatus);
    if (!outcome.ok) {
      this.listStatus.append(errorLine(outcome.error));
      return;
    }
    this.data = outcome.value;
    this.render();
    this.onListed(outcome.value);
  }

  /** The setups of the gallery; without them (a failed `get_templates`) a workspace starts blank. */
  setTemplates(outcome: Outcome<TemplateSet>): void {
    if (!outcome.ok) return;
    const templates = outcome.value?.templates;
    if (!Array.isArray(templates)) return;
    this.templates = templates.filter((t) => typeof t?.id === 'string' && typeof t.name === 'string');
    for (const t of this.templates) {
      const radio = h('input', { attrs: { type: 'radio', name: 'setup', value: t.id } });
      radio.addEventListener('change', () => this.choose(t));
      const mono = h('span', { class: 'glyph', text: t.glyph, attrs: { 'aria-hidden': 'true' } });
      css(mono, { '--hue': String(((t.accentHue % 360) + 360) % 360) });
      this.setupList.append(this.setupChoice(radio, mono, t.name, t.description, t.ragEnabled === true, t.id));
    }
    this.setups.hidden = this.templates.length === 0;
  }

  /** The catalog: which roles each entry serves, and its quality. */
  setCatalog(catalog: Catalog): void {
    this.catalog = catalog.entries;
  }

  /** The recommendations for this machine, or why there are none. */
  setRecommendations(outcome: Outcome<Recommendations> | null): void {
    this.recommendations = outcome?.ok ? outcome.value : null;
  }

  async refresh(): Promise<void> {
    this.loaded(await commands.list_workspaces());
  }

  /** One choice of the gallery: its monogram, name, line and whether it uses the documents. */
  private setupChoice(radio: HTMLInputElement, mono: HTMLElement, name: string, description: string, rag: boolean, id = ''): HTMLElement {
    return h(
      'label',
      { class: 'setup', attrs: { 'data-template': id } },
      radio,
      mono,
      h(
        'span',
        { class: 'setup-text' },
        h('strong', { class: 'setup-name', text: name }),
        h('span', { class: 'muted setup-line', text: description }),
        rag ? h('span', { class: 'badge setup-tag', text: 'uses your documents' }) : null,
      ),
    );
  }

  /** Fills the form from a setup; starting blank again empties what the last setup filled in. */
  private choose(t: WorkspaceTemplate | null): void {
    const was = this.filledFrom;
    if (t) {
      this.name.value = t.name;
      this.purpose.value = t.purpose;
      this.hue.value = String(((t.accentHue % 360) + 360) % 360);
    } else if (was) {
      if (this.name.value === was.name) this.name.value = '';
      if (this.purpose.value === was.purpose) this.purpose.value = '';
      if (Number(this.hue.value) === ((was.accentHue % 360) + 360) % 360) this.hue.value = String(DEFAULT_HUE);
    }
    this.filledFrom = t;
    this.paintSwatch(this.swatch, Number(this.hue.value) || 0, glyphOf(this.name.value));
  }

  private chosenTemplate(): WorkspaceTemplate | null {
    const checked = this.setupList.querySelector<HTMLInputElement>('input[name="setup"]:checked');
    return this.templates.find((t) => t.id === checked?.value) ?? null;
  }

  private async create(): Promise<void> {
    clear(this.formStatus);
    const template = this.chosenTemplate();
    const hue = Math.trunc(Number(this.hue.value));
    const r = await commands.create_workspace({
      name: this.name.value,
      purpose: this.purpose.value,
      accentHue: Number.isFinite(hue) && hue >= 0 ? hue % 65536 : 0,
      glyph: glyphOf(this.name.value),
      templateId: template?.id ?? null,
    });
    if (!r.ok) {
      this.formStatus.append(errorLine(r.error));
      return;
    }
    let note = `Created “${r.value.name}”.`;
    if (template) {
      // The setup's kind of model, when one is installed; a refused choice leaves it without one.
      const model = await this.installedModelFor(template);
      if (model) {
        const set = await commands.set_workspace_model({ id: r.value.id, sha256: model.sha256 });
        if (set.ok) note = `Created “${r.value.name}” with ${model.displayName}.`;
      }
    }
    this.name.value = '';
    this.purpose.value = '';
    this.hue.value = String(DEFAULT_HUE);
    this.blank.checked = true;
    this.filledFrom = null;
    this.paintSwatch(this.swatch, DEFAULT_HUE, '');
    this.formStatus.append(h('p', { class: 'muted', attrs: { role: 'status' }, text: note }));
    await this.refresh();
  }

  private async installedModelFor(t: WorkspaceTemplate): Promise<LibraryModel | null> {
    const installed = await commands.list_library();
    if (!installed.ok || installed.value.length === 0) return null;
    if (!this.catalog) {
      const catalog = await commands.get_model_catalog();
      if (catalog.ok) this.catalog = catalog.value.entries;
    }
    return modelForRole(t.modelRole, installed.value, this.catalog ?? [], this.recommendations);
  }

  private render(): void {
    clear(this.listEl);
    const { workspaces, activeId, damaged } = this.data;
    if (workspaces.length === 0) {
      this.listEl.append(h('li', { class: 'muted empty', text: 'No workspaces yet. Create one with the form to start chatting in it.' }));
    }
    for (const ws of workspaces) this.listEl.append(this.card(ws, ws.id === activeId));
    clear(this.damagedEl);
    if (damaged.length) {
      this.damagedEl.append(h('p', { class: 'warn', text: `Unreadable workspace folders: ${damaged.join(', ')}` }));
    }
    if (activeId !== this.lastActive) {
      this.lastActive = activeId;
      this.onActiveChange(activeId, workspaces.find((w) => w.id === activeId) ?? null);
    }
  }

  private paintSwatch(el: HTMLElement, hue: number, glyph: string): void {
    el.textContent = Array.from(glyph)[0] ?? '';
    css(el, { '--hue': String(((hue % 360) + 360) % 360) });
  }

  private card(ws: Workspace, active: boolean): HTMLElement {
    const status = h('div', { class: 'card-status' });
    const show = (r: Outcome<unknown>) => {
      clear(status);
      if (!r.ok) status.append(errorLine(r.error));
    };
    const swatch = h('span', { class: 'glyph', attrs: { 'aria-hidden': 'true' } });
    this.paintSwatch(swatch, ws.accentHue, ws.glyph);

    const prompt = h('textarea', { attrs: { rows: '3', placeholder: 'System prompt (empty for none)', 'aria-label': 'System prompt' } });
    prompt.value = ws.systemPrompt ?? '';
    const rag = h('input', { attrs: { type: 'checkbox' } });
    rag.checked = ws.ragOn;

    const replace = (updated: Workspace) => {
      const i = this.data.workspaces.findIndex((w) => w.id === updated.id);
      if (i >= 0) this.data.workspaces[i] = updated;
      this.render();
    };

    const del = deleteButton(async () => {
      const r = await commands.delete_workspace({ id: ws.id });
      if (r.ok) this.loaded(r);
      else show(r);
    });

    const li = h(
      'li',
      { class: active ? 'card active' : 'card', attrs: { 'data-id': ws.id } },
      h(
        'div',
        { class: 'card-head' },
        swatch,
        h('div', { class: 'card-title' }, h('strong', { class: 'ws-name', text: ws.name }), h('span', { class: 'muted', text: ws.purpose })),
        active ? h('span', { class: 'badge active-badge', text: 'Active' }) : null,
      ),
      h(
        'div',
        { class: 'card-body' },
        prompt,
        h(
          'div',
          { class: 'row' },
          h('button', {
            text: 'Save prompt',
            attrs: { type: 'button' },
            on: {
              click: async () => {
                const r = await commands.set_workspace_system_prompt({ id: ws.id, prompt: prompt.value.trim() ? prompt.value : null });
                show(r);
                if (r.ok) replace(r.value);
              },
            },
          }),
          h('label', { class: 'check' }, rag, RAG_LABEL),
          h('span', { class: 'spacer' }),
          active
            ? null
            : h('button', {
                text: 'Activate',
                attrs: { type: 'button' },
                on: {
                  click: async () => {
                    const r = await commands.activate_workspace({ id: ws.id });
                    show(r);
                    if (r.ok) await this.refresh();
                  },
                },
              }),
          del,
        ),
        status,
      ),
    );
    rag.addEventListener('change', async () => {
      const r = await commands.set_workspace_rag({ workspaceId: ws.id, on: rag.checked });
      show(r);
      if (r.ok) replace(r.value);
      else rag.checked = !rag.checked;
    });
    return li;
  }
}
