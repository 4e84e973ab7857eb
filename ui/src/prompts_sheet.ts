import { commands, type CuratedPrompt, type Outcome, type UserPrompt, type Workspace } from './api';
import { h, clear } from './dom';
import { deleteButton, errorLine, sheet } from './view';

/** Groups records by their category, keeping the order in which categories first appear. */
function byCategory<T extends { category: string }>(items: T[], unnamed: string): Map<string, T[]> {
  const groups = new Map<string, T[]>();
  for (const item of items) {
    const key = item.category.trim() || unnamed;
    const list = groups.get(key) ?? [];
    list.push(item);
    groups.set(key, list);
  }
  return groups;
}

/** Whether a prompt's title, category or text holds `query` (already lower-cased), in any case. */
function matches(p: { title: string; category: string; body: string }, query: string): boolean {
  return query === '' || [p.title, p.category, p.body].some((t) => t.toLowerCase().includes(query));
}

/**
 * The prompt library sheet: the user's own prompts, which can be written, edited and deleted
 * here, and the built-in ones by category, both filtered by a search. "Use" makes a prompt the
 * active workspace's system prompt, and the sheet says which prompt that workspace uses;
 * "Insert" puts a prompt's text into the Chat composer.
 */
export class PromptsSheet {
  readonly el: HTMLElement;
  /** Puts a prompt's text into the composer. */
  onInsert: (text: string) => void = () => {};
  /** Called with the workspace whose system prompt a "Use" set. */
  onWorkspaceChange: (ws: Workspace) => void = () => {};

  private curated: CuratedPrompt[] = [];
  private mine: UserPrompt[] = [];
  private editing: string | null = null;
  private workspace: Workspace | null = null;
  /** The built-in categories the user opened. */
  private readonly openGroups = new Set<string>();
  private readonly search: HTMLInputElement;
  private readonly inUseWhere = h('p', { class: 'in-use-where' });
  private readonly inUseText = h('p', { class: 'muted in-use-text' });
  private readonly useStatus = h('div', { class: 'field-status use-status' });
  private readonly curatedEl = h('div', { class: 'prompt-groups', attrs: { 'aria-label': 'Built-in prompts' } });
  private readonly mineEl = h('ul', { class: 'prompt-list', attrs: { 'aria-label': 'Your prompts' } });
  private readonly curatedStatus = h('div', { class: 'field-status' });
  private readonly mineStatus = h('div', { class: 'field-status' });
  private readonly formStatus = h('div', { class: 'field-status' });
  private readonly formTitle = h('h3', { text: 'New prompt' });
  private readonly title: HTMLInputElement;
  private readonly category: HTMLInputElement;
  private readonly body: HTMLTextAreaElement;
  private readonly submit: HTMLButtonElement;
  private readonly cancelEdit: HTMLButtonElement;

  constructor(close: () => void) {
    this.title = h('input', { attrs: { type: 'text', name: 'title', maxlength: '80', autocomplete: 'off', placeholder: 'Summarise for a newcomer' } });
    this.category = h('input', { attrs: { type: 'text', name: 'category', maxlength: '32', autocomplete: 'off', placeholder: 'Writing' } });
    this.body = h('textarea', { attrs: { name: 'body', rows: '4', maxlength: '4000', placeholder: 'The prompt text' } });
    this.submit = h('button', { class: 'primary', text: 'Save prompt', attrs: { type: 'submit' } });
    this.cancelEdit = h('button', { text: 'Cancel', attrs: { type: 'button', hidden: '' } });
    this.cancelEdit.addEventListener('click', () => this.resetForm());
    const form = h(
      'form',
      { class: 'prompt-form', attrs: { 'aria-label': 'Prompt editor', 'data-tour': 'prompt-form' } },
      this.formTitle,
      h('label', {}, 'Title', this.title),
      h('label', {}, 'Category', this.category),
      h('label', {}, 'Text', this.body),
      h('div', { class: 'row' }, this.submit, this.cancelEdit),
      this.formStatus,
    );
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      void this.save();
    });
    this.search = h('input', { attrs: { type: 'search', name: 'search', autocomplete: 'off', 'aria-label': 'Search prompts', placeholder: 'Search titles, categories and text' } });
    this.search.addEventListener('input', () => {
      this.renderMine();
      this.renderCurated();
    });

    this.el = sheet(
      'prompts',
      'Prompt library',
      close,
      h('section', { class: 'setting prompt-in-use', attrs: { 'aria-label': 'Prompt in use' } }, h('h3', { text: 'In use' }), this.inUseWhere, this.inUseText, this.useStatus),
      this.search,
      h('section', { class: 'setting', attrs: { 'data-tour': 'my-prompts' } }, h('h3', { text: 'Your prompts' }), this.mineStatus, this.mineEl),
      form,
      h('section', { class: 'setting', attrs: { 'data-tour': 'curated' } }, h('h3', { text: 'Built-in prompts' }), this.curatedStatus, this.curatedEl),
    );
    this.renderInUse();
    this.renderMine();
  }

  /** The active workspace, whose system prompt "Use" sets; null when there is none. */
  setWorkspace(ws: Workspace | null): void {
    if (ws?.id !== this.workspace?.id) clear(this.useStatus);
    this.workspace = ws;
    this.renderInUse();
    this.renderMine();
    this.renderCurated();
  }

  /** Reads both libraries afresh. */
  async load(): Promise<void> {
    const [curated, mine] = await Promise.all([commands.get_curated_prompts(), commands.list_user_prompts()]);
    clear(this.curatedStatus);
    if (curated.ok) this.curated = curated.value.prompts;
    else this.curatedStatus.append(errorLine(curated.error));
    this.renderCurated();
    this.listed(mine);
  }

  private listed(r: Outcome<UserPrompt[]>): boolean {
    clear(this.mineStatus);
    if (!r.ok) {
      this.mineStatus.append(errorLine(r.error));
      return false;
    }
    this.mine = r.value;
    this.renderMine();
    this.renderInUse();
    return true;
  }

  private get query(): string {
    return this.search.value.trim().toLowerCase();
  }

  /** Whether `body` is the active workspace's system prompt (which the workspace keeps trimmed). */
  private inUse(body: string): boolean {
    const prompt = this.workspace?.systemPrompt;
    return typeof prompt === 'string' && prompt !== '' && prompt === body.trim();
  }

  private renderInUse(): void {
    const ws = this.workspace;
    if (!ws) {
      this.inUseWhere.textContent = 'No workspace is active: create or activate one to give it a system prompt.';
      this.inUseText.textContent = '';
      return;
    }
    this.inUseWhere.textContent = `System prompt of “${ws.name}”`;
    const prompt = ws.systemPrompt;
    if (prompt === null || prompt.trim() === '') {
      this.inUseText.textContent = 'None. Choose “Use” on a prompt below to give the workspace one.';
      return;
    }
    const named = this.mine.find((p) => this.inUse(p.body)) ?? this.curated.find((p) => this.inUse(p.body));
    this.inUseText.textContent = named ? `${named.title}: ${prompt}` : prompt;
  }

  /** Makes `body` the active workspace's system prompt, and says where it went. */
  private async use(body: string, title: string): Promise<void> {
    const ws = this.workspace;
    clear(this.useStatus);
    if (!ws) return;
    const r = await commands.set_workspace_system_prompt({ id: ws.id, prompt: body });
    if (!r.ok) {
      this.useStatus.append(errorLine(r.error));
      return;
    }
    this.workspace = r.value;
    this.renderInUse();
    this.renderMine();
    this.renderCurated();
    this.useStatus.append(h('p', { class: 'muted', attrs: { role: 'status' }, text: `“${title}” is now the system prompt of “${r.value.name}”.` }));
    this.onWorkspaceChange(r.value);
  }

  /** "Use" and "Insert" of one prompt, and its "In use" mark. */
  private actions(body: string, title: string): (HTMLElement | null)[] {
    const use = h('button', {
      class: 'small primary',
      text: 'Use',
      attrs: {
        type: 'button',
        'aria-label': `Use “${title}”`,
        title: this.workspace ? `Make this the system prompt of “${this.workspace.name}”` : 'No workspace is active',
      },
      on: { click: () => void this.use(body, title) },
    });
    use.disabled = !this.workspace;
    const insert = h('button', {
      class: 'small',
      text: 'Insert',
      attrs: { type: 'button', 'aria-label': `Insert “${title}”`, title: 'Put this text into the chat composer' },
      on: { click: () => this.onInsert(body) },
    });
    return [this.inUse(body) ? h('span', { class: 'badge in-use-badge', text: 'In use' }) : use, insert];
  }

  private renderCurated(): void {
    clear(this.curatedEl);
    if (this.curated.length === 0) {
      this.curatedEl.append(h('p', { class: 'muted', text: 'No built-in prompts.' }));
      return;
    }
    const query = this.query;
    const shown = this.curated.filter((p) => matches(p, query));
    if (shown.length === 0) {
      this.curatedEl.append(h('p', { class: 'muted empty', text: `No built-in prompt matches “${this.search.value.trim()}”.` }));
      return;
    }
    for (const [category, prompts] of byCategory(shown, 'Other')) {
      const group = h(
        'details',
        { class: 'prompt-group', attrs: { 'data-category': category } },
        h('summary', {}, category, ' ', h('span', { class: 'badge', text: String(prompts.length) })),
        h(
          'ul',
          { class: 'prompt-list' },
          ...prompts.map((p) =>
            h(
              'li',
              { class: this.inUse(p.body) ? 'prompt in-use' : 'prompt', attrs: { 'data-id': p.id } },
              h('strong', { class: 'prompt-title', text: p.title }),
              h('p', { class: 'muted prompt-body', text: p.body }),
              h('div', { class: 'row prompt-actions' }, ...this.actions(p.body, p.title)),
            ),
          ),
        ),
      );
      // A search shows what it found; otherwise a group stays as the user left it.
      group.open = query !== '' || this.openGroups.has(category);
      group.addEventListener('toggle', () => {
        if (query !== '') return;
        if (group.open) this.openGroups.add(category);
        else this.openGroups.delete(category);
      });
      this.curatedEl.append(group);
    }
  }

  private renderMine(): void {
    clear(this.mineEl);
    if (this.mine.length === 0) {
      this.mineEl.append(h('li', { class: 'muted empty', text: 'No prompts of your own yet. Write one below and save it to reuse it in any chat.' }));
      return;
    }
    const query = this.query;
    const shown = this.mine.filter((p) => matches(p, query));
    if (shown.length === 0) {
      this.mineEl.append(h('li', { class: 'muted empty', text: `None of your prompts matches “${this.search.value.trim()}”.` }));
      return;
    }
    for (const p of shown) {
      const status = h('div', { class: 'field-status' });
      const edit = h('button', { class: 'small', text: 'Edit', attrs: { type: 'button', 'aria-label': `Edit “${p.title}”` } });
      edit.addEventListener('click', () => this.startEdit(p));
      const del = deleteButton(async () => {
        const r = await commands.delete_user_prompt({ id: p.id });
        if (!r.ok) {
          clear(status);
          status.append(errorLine(r.error));
          return;
        }
        if (this.editing === p.id) this.resetForm();
        this.listed(r);
      });
      del.classList.add('small');
      this.mineEl.append(
        h(
          'li',
          { class: this.inUse(p.body) ? 'prompt in-use' : 'prompt', attrs: { 'data-id': p.id } },
          h('div', { class: 'row' }, h('strong', { class: 'prompt-title', text: p.title }), p.category ? h('span', { class: 'badge', text: p.category }) : null),
          h('p', { class: 'muted prompt-body', text: p.body }),
          h('div', { class: 'row prompt-actions' }, ...this.actions(p.body, p.title), edit, del),
          status,
        ),
      );
    }
  }

  private startEdit(p: UserPrompt): void {
    this.editing = p.id;
    this.title.value = p.title;
    this.category.value = p.category;
    this.body.value = p.body;
    this.formTitle.textContent = 'Edit prompt';
    this.submit.textContent = 'Save changes';
    this.cancelEdit.hidden = false;
    clear(this.formStatus);
    this.title.focus();
  }

  private resetForm(): void {
    this.editing = null;
    this.title.value = '';
    this.category.value = '';
    this.body.value = '';
    this.formTitle.textContent = 'New prompt';
    this.submit.textContent = 'Save prompt';
    this.cancelEdit.hidden = true;
    clear(this.formStatus);
  }

  private async save(): Promise<void> {
    clear(this.formStatus);
    const title = this.title.value.trim();
    const body = this.body.value.trim();
    if (!title || !body) {
      this.formStatus.append(errorLine(title ? 'The prompt needs some text.' : 'The prompt needs a title.'));
      (title ? this.body : this.title).focus();
      return;
    }
    const r = await commands.save_user_prompt({ id: this.editing, title, category: this.category.value, body });
    if (!r.ok) {
      this.formStatus.append(errorLine(r.error));
      return;
    }
    this.resetForm();
    this.listed(r);
  }
}
