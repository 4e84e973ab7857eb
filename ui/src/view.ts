import type { CommandName, Outcome } from './api';
import { h, clear } from './dom';
import { errorCode, formatError } from './format';

/** A failure as a sentence; the error's code, when it has one, is its tooltip. */
export function errorLine(error: unknown, prefix = ''): HTMLElement {
  const code = errorCode(error);
  const attrs: Record<string, string> = { role: 'alert' };
  if (code) {
    attrs.title = `Error code ${code}`;
    attrs['data-code'] = code;
  }
  return h('p', { class: 'error', text: prefix + formatError(error), attrs });
}

/**
 * A titled block that shows what one command answered: a waiting note, the rendered value,
 * or the failure exactly as the core sent it.
 */
export class Block {
  readonly el: HTMLElement;
  private readonly body: HTMLElement;

  constructor(title: string, command: CommandName) {
    this.body = h('div', { class: 'block-body' }, h('p', { class: 'muted', text: 'waiting…' }));
    this.el = h(
      'section',
      { class: 'block', attrs: { 'data-command': command } },
      h('h3', {}, title, ' ', h('code', { class: 'cmd', text: command })),
      this.body,
    );
  }

  note(text: string): void {
    clear(this.body);
    this.body.append(h('p', { class: 'muted', text }));
  }

  show<T>(outcome: Outcome<T>, render: (value: T) => Node): void {
    clear(this.body);
    this.body.append(outcome.ok ? render(outcome.value) : errorLine(outcome.error));
  }
}

/** A compact, read-only rendering of any JSON value. */
export function jsonView(value: unknown): HTMLElement {
  return h('pre', { class: 'json', text: JSON.stringify(value, null, 2) ?? 'null' });
}

/** A list of names taken from the records of an array answer. */
export function namedList(value: unknown, keys: string[], empty: string): HTMLElement {
  if (!Array.isArray(value)) return jsonView(value);
  if (value.length === 0) return h('p', { class: 'muted', text: empty });
  const ul = h('ul', { class: 'names' });
  for (const item of value) {
    let name: string | undefined;
    if (item && typeof item === 'object') {
      for (const k of keys) {
        const v = (item as Record<string, unknown>)[k];
        if (typeof v === 'string' && v) {
          name = v;
          break;
        }
      }
    }
    ul.append(h('li', { text: name ?? JSON.stringify(item) }));
  }
  return ul;
}

/**
 * A "Delete" button (or another word) that asks once more: the first click turns it into
 * "Confirm delete", the second runs `remove`.
 */
export function deleteButton(remove: () => Promise<void>, label = 'Delete'): HTMLButtonElement {
  let armed = false;
  const del = h('button', { text: label, attrs: { type: 'button' } });
  del.addEventListener('click', async () => {
    if (!armed) {
      armed = true;
      del.textContent = `Confirm ${label.toLowerCase()}`;
      del.classList.add('danger');
      return;
    }
    await remove();
  });
  return del;
}

/** A sheet beside the screen: its heading with a close button, then its content. Starts hidden. */
export function sheet(id: string, title: string, close: () => void, ...content: Node[]): HTMLElement {
  const closeButton = h('button', { class: 'icon', text: '×', attrs: { type: 'button', 'aria-label': `Close ${title.toLowerCase()}`, title: 'Close (Escape)' } });
  closeButton.addEventListener('click', close);
  return h(
    'aside',
    { class: `drawer sheet ${id}`, attrs: { 'aria-label': title, hidden: '', 'data-sheet': id } },
    h('div', { class: 'row sheet-head' }, h('h2', { text: title }), h('span', { class: 'spacer' }), closeButton),
    ...content,
  );
}
