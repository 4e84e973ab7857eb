import { commands, type Outcome, type TemplateSet, type Workspace, type WorkspaceList } from './api';
import { h, clear, css } from './dom';
import { deleteButton, errorLine } from './view';

/** The name of a workspace's retrieval switch, as the Chat screen names it too. */
export const RAG_LABEL = 'Answer from documents';

/**
 * The Workspaces screen: list, create, activate, delete, system prompt and retrieval switch.
 * Every failure is shown where it happened, as the core sent it.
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
  private readonly templateSelect: HTMLSelectElement;
  private readonly name: HTMLInputElement;
  private readonly purpose: HTMLInputElement;
  private readonly hue: HTMLInputElement;
  private readonly glyph: HTMLInputElement;
  private readonly swatch: HTMLElement;
  private lastActive: string | null | undefined = undefined;

  constructor() {
    this.name = h('input', { attrs: { name: 'name', type: 'text', autocomplete: 'off', placeholder: 'Research notes' } });
    this.purpose = h('input', { attrs: { name: 'purpose', type: 'text', autocomplete: 'off', placeholder: 'What this workspace is for' } });
    this.hue = h('input', { attrs: { name: 'accentHue', type: 'range', min: '0', max: '359', step: '1', value: '262', 'aria-label': 'Hue' } });
    this.glyph = h('input', { attrs: { name: 'glyph', type: 'text', autocomplete: 'off', maxlength: '2', value: '◆' } });
    this.swatch = h('span', { class: 'glyph', attrs: { 'aria-hidden': 'true' } });
    this.templateSelect = h('select', { attrs: { name: 'templateId' } }, h('option', { text: 'No template', attrs: { value: '' } }));
    const sync = () => this.paintSwatch(this.swatch, Number(this.hue.value) || 0, this.glyph.value);
    this.hue.addEventListener('input', sync);
    this.glyph.addEventListener('input', sync);
    sync();

    this.formStatus = h('div', { class: 'form-status' });
    const form = h(
      'form',
      { class: 'create-form', attrs: { 'aria-label': 'New workspace' } },
      h('h3', { text: 'New workspace' }),
      h('label', {}, 'Name', this.name),
      h('label', {}, 'Purpose', this.purpose),
      h('div', { class: 'row' }, h('label', {}, 'Hue', this.hue), h('label', {}, 'Glyph', this.glyph), this.swatch),
      h('label', {}, 'Template', this.templateSelect),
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

  setTemplates(outcome: Outcome<TemplateSet>): void {
    if (!outcome.ok) return; // without templates a new workspace starts blank
    const templates = outcome.value?.templates;
    if (!Array.isArray(templates)) return;
    for (const t of templates) {
      if (typeof t?.id !== 'string') continue;
      this.templateSelect.append(h('option', { text: typeof t.name === 'string' ? t.name : t.id, attrs: { value: t.id } }));
    }
  }

  async refresh(): Promise<void> {
    this.loaded(await commands.list_workspaces());
  }

  private async create(): Promise<void> {
    clear(this.formStatus);
    const hue = Math.trunc(Number(this.hue.value));
    const r = await commands.create_workspace({
      name: this.name.value,
      purpose: this.purpose.value,
      accentHue: Number.isFinite(hue) && hue >= 0 ? hue % 65536 : 0,
      glyph: this.glyph.value,
      templateId: this.templateSelect.value || null,
    });
    if (!r.ok) {
      this.formStatus.append(errorLine(r.error));
      return;
    }
    this.name.value = '';
    this.purpose.value = '';
    this.formStatus.append(h('p', { class: 'muted', text: `Created “${r.value.name}”.` }));
    await this.refresh();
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
