import { clear, h } from './dom';

/** How many rows of a long list are built at a time. */
export const PAGE_ROWS = 100;

/**
 * A list whose rows are built a page at a time. A row holds a dozen controls: thousands of
 * conversations, documents or models built at once would take the page seconds and a hundred
 * megabytes, most of it for rows nobody scrolls to. The first page is built at once, the next
 * when the list's last row comes into view or its button is pressed.
 */
export class PagedList<T> {
  private items: readonly T[] = [];
  private built = 0;
  private readonly moreRow: HTMLElement;
  private readonly moreButton: HTMLButtonElement = h('button', { attrs: { type: 'button' } });

  constructor(
    private readonly listEl: HTMLElement,
    private readonly row: (item: T) => HTMLElement,
  ) {
    this.moreRow = h('li', { class: 'list-more' }, this.moreButton);
    this.moreButton.addEventListener('click', () => this.buildNext());
    const inView = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting) && this.moreRow.isConnected) this.buildNext();
    });
    inView.observe(this.moreRow);
  }

  /** How many rows are built now. */
  get rowsBuilt(): number {
    return this.built;
  }

  /**
   * Empties the list and builds the rows of `items` afresh: the first page, or as many pages
   * as hold `rows` of them (a list drawn again keeps the rows that were built before).
   */
  show(items: readonly T[], rows = 0): void {
    clear(this.listEl);
    this.items = items;
    this.built = 0;
    this.buildNext();
    while (this.built < Math.min(rows, items.length)) this.buildNext();
  }

  private buildNext(): void {
    const end = Math.min(this.items.length, this.built + PAGE_ROWS);
    const rows: HTMLElement[] = [];
    for (let i = this.built; i < end; i++) rows.push(this.row(this.items[i]));
    // A button that has the focus (pressed from the keyboard, or reached with Tab, which scrolls
    // it into view) hands it on to the first row built rather than losing it with its row.
    const focused = document.activeElement === this.moreButton;
    this.moreRow.remove();
    this.listEl.append(...rows);
    if (focused) rows[0]?.querySelector<HTMLElement>('button, input, select, textarea, a[href]')?.focus();
    this.built = end;
    if (end < this.items.length) {
      const left = this.items.length - end;
      this.moreButton.textContent = `Show ${Math.min(left, PAGE_ROWS)} more (${left} not shown)`;
      this.listEl.append(this.moreRow);
    }
  }
}
