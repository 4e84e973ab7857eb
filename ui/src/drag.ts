import { startDragging, toggleMaximize } from './api';

const interactive = 'button, input, textarea, select, a, label, [role="button"]';

/**
 * Turns presses on elements marked `data-drag-region` into window moves: a primary-button
 * press starts dragging, a double click toggles maximize. Controls inside the strip keep
 * their clicks. A host without a window (tests) answers with a failure, which is ignored.
 */
export function installDragRegion(root: Document = document): void {
  root.addEventListener('mousedown', (e: MouseEvent) => {
    if (e.button !== 0) return;
    const target = e.target instanceof Element ? e.target : null;
    if (!target || !target.closest('[data-drag-region]') || target.closest(interactive)) return;
    e.preventDefault();
    void (e.detail === 2 ? toggleMaximize() : startDragging());
  });
}
