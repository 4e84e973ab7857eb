import { css } from './dom';

/**
 * Keeps the row under the pointer (else the first row in view) where it is on the screen while
 * the screen changes around it: the list drawn again after an action, rows above it growing or
 * shrinking as their states arrive, a panel above it filled in. Without it a second click meant
 * for the same row lands on another row's button.
 *
 * Rows are found again by their key (an attribute), so a row that was built anew keeps its place
 * too. The person's own scrolling moves the anchor with it. The screen's scrolling element is the
 * area itself or its nearest ancestor that scrolls; the browser's own scroll anchoring is turned off there, as it
 * would pick another row.
 */
export class RowAnchor {
  private pointer: { x: number; y: number } | null = null;
  private anchor: { key: string; top: number } | null = null;
  private scroller: HTMLElement | null = null;
  private lastTop = 0;
  private readonly observer = new ResizeObserver(() => this.restore());
  /**
   * Rows put in another order, or one growing while another shrinks by as much, change no size
   * the resize observer sees: a change of the rows themselves puts the anchor back too, before
   * the frame is painted.
   */
  private readonly mutations = new MutationObserver(() => this.restore());

  constructor(
    private readonly area: HTMLElement,
    private readonly rowSelector: string,
    private readonly keyAttr: string,
  ) {
    area.addEventListener('pointermove', (e) => {
      this.pointer = { x: e.clientX, y: e.clientY };
      this.record();
    });
    area.addEventListener('pointerleave', () => {
      this.pointer = null;
    });
  }

  /** Call once the area is in the page: finds the scrolling element and watches what it holds. */
  attach(): void {
    let el: HTMLElement | null = this.area;
    while (el && !/(auto|scroll)/.test(getComputedStyle(el).overflowY)) el = el.parentElement;
    if (!el || el === this.scroller) return;
    this.scroller = el;
    css(el, { 'overflow-anchor': 'none' });
    el.addEventListener('scroll', () => this.scrolled(), { passive: true });
    for (const child of Array.from(el.children)) this.observer.observe(child);
    if (this.area !== el) this.observer.observe(this.area);
    this.mutations.observe(this.area, { childList: true, subtree: true, characterData: true });
  }

  /** Puts the anchor row back where it was (after the area was drawn again). */
  restore(): void {
    const scroller = this.scroller;
    if (!scroller || !this.anchor || scroller.offsetParent === null) return;
    const row = this.find(this.anchor.key);
    if (!row) {
      this.record();
      return;
    }
    const shift = this.topOf(row, scroller) - this.anchor.top;
    if (Math.abs(shift) >= 1) scroller.scrollTop += shift;
    this.lastTop = scroller.scrollTop;
  }

  /**
   * The person scrolled (the anchor moves with them), or the screen's content got shorter for a
   * moment and the browser pulled the position up to its new end: that is no reason to move the
   * anchor, which is put back once the content is there again.
   */
  private scrolled(): void {
    const scroller = this.scroller;
    if (!scroller) return;
    const top = scroller.scrollTop;
    const pulledUp = top < this.lastTop && top >= scroller.scrollHeight - scroller.clientHeight - 1;
    this.lastTop = top;
    if (!pulledUp) this.record();
  }

  private find(key: string): HTMLElement | null {
    for (const row of this.area.querySelectorAll<HTMLElement>(this.rowSelector)) {
      if (row.getAttribute(this.keyAttr) === key) return row;
    }
    return null;
  }

  private topOf(row: HTMLElement, scroller: HTMLElement): number {
    return row.getBoundingClientRect().top - scroller.getBoundingClientRect().top;
  }

  /** Notes the row under the pointer, else the first one in view, and where it is. */
  private record(): void {
    const scroller = this.scroller;
    if (!scroller || scroller.offsetParent === null) return;
    let row: HTMLElement | null = null;
    if (this.pointer) {
      const at = document.elementFromPoint(this.pointer.x, this.pointer.y);
      row = at && this.area.contains(at) ? at.closest<HTMLElement>(this.rowSelector) : null;
    }
    if (!row) {
      const top = scroller.getBoundingClientRect().top;
      row = Array.from(this.area.querySelectorAll<HTMLElement>(this.rowSelector)).find((r) => r.getBoundingClientRect().bottom > top) ?? null;
    }
    const key = row?.getAttribute(this.keyAttr);
    this.anchor = row && key ? { key, top: this.topOf(row, scroller) } : null;
  }
}
