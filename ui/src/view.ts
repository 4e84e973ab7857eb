import { h } from './dom';
import { errorCode, formatError, FOLDER_SENTENCE, reworded } from './format';

/** A failure as a sentence; the error's code, when it has one, is its tooltip. */
export function errorLine(error: unknown, prefix = ''): HTMLElement {
  const code = errorCode(error);
  const sentence = formatError(error);
  const attrs: Record<string, string> = { role: 'alert' };
  // The core's own words stay at hand when the sentence is not them.
  const raw = typeof error === 'string' ? error : code ? (error as { message: string }).message : '';
  const said = raw && reworded(raw) ? raw : '';
  if (code) {
    attrs.title = said ? `Error code ${code}: ${said}` : `Error code ${code}`;
    attrs['data-code'] = code;
  } else if (said) {
    attrs.title = said;
  }
  const text = prefix + sentence;
  const at = text.indexOf(FOLDER_SENTENCE);
  if (at < 0 || !text.slice(at + FOLDER_SENTENCE.length).startsWith('/')) return h('p', { class: 'error', text, attrs });
  // A folder's path is broken only after a "/", never inside a name.
  const end = at + FOLDER_SENTENCE.length;
  return h('p', { class: 'error folder', attrs }, text.slice(0, end), ...pathPieces(text.slice(end)));
}

/**
 * A path whose lines break after a "/" only: each piece up to its "/" is kept on one line (not
 * broken at a hyphen or anywhere else), with a line-break opportunity after it.
 */
export function pathPieces(path: string): Node[] {
  const out: Node[] = [];
  for (const part of path.split(/(?<=\/)/)) out.push(h('span', { class: 'path-piece', text: part }), document.createElement('wbr'));
  out.pop();
  return out;
}

/** A compact, read-only rendering of any JSON value. */
export function jsonView(value: unknown): HTMLElement {
  return h('pre', { class: 'json', text: JSON.stringify(value, null, 2) ?? 'null' });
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
