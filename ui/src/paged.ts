import { clear, h } from './dom';

/** How many rows of a long list are built at a time. */
const PAGE_ROWS = 100;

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
  /** The button of the last row that builds the next page (a screen may take it out of the Tab order). */
  readonly moreButton: HTMLButtonElement = h('button', { attrs: { type: 'button' } });

  constructor(
    private readonly listEl: HTMLElement,
    private readonly row: (item: T) => HTMLElement,
  ) {
    this.moreRow = h('li', { class: 'list-more' }, this.moreButton);
    this.moreButton.addEventListener('click', () => this.buildTo(this.built + PAGE_ROWS));
    const inView = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting) && this.moreRow.isConnected) this.buildTo(this.built + PAGE_ROWS);
    });
    inView.observe(this.moreRow);
  }

  /**
   * Empties the list and builds the first page of `items`; `empty` stands in the list when there
   * are none.
   */
  show(items: readonly T[], empty?: HTMLElement): void {
    this.draw(items, 0, empty);
  }

  /**
   * Draws the list again with `items` (the same list after a change), as many pages as were
   * built before, so a row far down stays where the person was.
   */
  update(items: readonly T[], empty?: HTMLElement): void {
    this.draw(items, this.built, empty);
  }

  private draw(items: readonly T[], rows: number, empty?: HTMLElement): void {
    clear(this.listEl);
    this.items = items;
    this.built = 0;
    if (items.length === 0 && empty) this.listEl.append(empty);
    this.buildTo(Math.max(rows, PAGE_ROWS));
  }

  /** Builds the rows after those built, up to the `upTo`th. */
  private buildTo(upTo: number): void {
    const end = Math.min(this.items.length, upTo);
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
