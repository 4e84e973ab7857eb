import { commands, type CuratedPrompt, type Outcome, type UserPrompt } from './api';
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

/**
 * The prompt library sheet: the built-in prompts by category and the user's own, which can be
 * written, edited and deleted here; any prompt's text goes into the Chat composer with "Insert".
 */
export class PromptsSheet {
  readonly el: HTMLElement;
  /** Puts a prompt's text into the composer. */
  onInsert: (text: string) => void = () => {};

  private curated: CuratedPrompt[] = [];
  private mine: UserPrompt[] = [];
  private editing: string | null = null;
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

    this.el = sheet(
      'prompts',
      'Prompt library',
      close,
      h('section', { class: 'setting', attrs: { 'data-tour': 'my-prompts' } }, h('h3', { text: 'Your prompts' }), this.mineStatus, this.mineEl),
      form,
      h('section', { class: 'setting', attrs: { 'data-tour': 'curated' } }, h('h3', { text: 'Built-in prompts' }), this.curatedStatus, this.curatedEl),
    );
    this.renderMine();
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
    return true;
  }

  private insertButton(text: string, title: string): HTMLButtonElement {
    return h('button', {
      class: 'small',
      text: 'Insert',
      attrs: { type: 'button', 'aria-label': `Insert “${title}”`, title: 'Put this text into the chat composer' },
      on: { click: () => this.onInsert(text) },
    });
  }

  private renderCurated(): void {
    clear(this.curatedEl);
    if (this.curated.length === 0) {
      this.curatedEl.append(h('p', { class: 'muted', text: 'No built-in prompts.' }));
      return;
    }
    for (const [category, prompts] of byCategory(this.curated, 'Other')) {
      this.curatedEl.append(
        h(
          'details',
          { class: 'prompt-group', attrs: { 'data-category': category } },
          h('summary', {}, category, ' ', h('span', { class: 'badge', text: String(prompts.length) })),
          h(
            'ul',
            { class: 'prompt-list' },
            ...prompts.map((p) =>
              h(
                'li',
                { class: 'prompt', attrs: { 'data-id': p.id } },
                h('div', { class: 'row' }, h('strong', { class: 'prompt-title', text: p.title }), h('span', { class: 'spacer' }), this.insertButton(p.body, p.title)),
                h('p', { class: 'muted prompt-body', text: p.body }),
              ),
            ),
          ),
        ),
      );
    }
  }

  private renderMine(): void {
    clear(this.mineEl);
    if (this.mine.length === 0) {
      this.mineEl.append(h('li', { class: 'muted empty', text: 'No prompts of your own yet. Write one below and save it to reuse it in any chat.' }));
      return;
    }
    for (const p of this.mine) {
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
          { class: 'prompt', attrs: { 'data-id': p.id } },
          h(
            'div',
            { class: 'row' },
            h('strong', { class: 'prompt-title', text: p.title }),
            p.category ? h('span', { class: 'badge', text: p.category }) : null,
            h('span', { class: 'spacer' }),
            this.insertButton(p.body, p.title),
            edit,
            del,
          ),
          h('p', { class: 'muted prompt-body', text: p.body }),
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
