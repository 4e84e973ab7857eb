/**
 * The page's keyboard: Escape closes what is on top (a walkthrough, a sheet, the drawer), and
 * the arrow keys, Home and End move between the screens of the rail. Everything else is
 * ordinary buttons and fields, reached with Tab.
 */
export function installKeyboard(opts: { rail: HTMLElement; closeTop: () => boolean }): void {
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || e.defaultPrevented) return;
    if (opts.closeTop()) e.preventDefault();
  });
  opts.rail.addEventListener('keydown', (e) => {
    const items = [...opts.rail.querySelectorAll<HTMLButtonElement>('button.rail-item')].filter((b) => !b.hidden);
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    if (at < 0) return;
    let to = -1;
    if (e.key === 'ArrowDown') to = (at + 1) % items.length;
    else if (e.key === 'ArrowUp') to = (at - 1 + items.length) % items.length;
    else if (e.key === 'Home') to = 0;
    else if (e.key === 'End') to = items.length - 1;
    if (to < 0) return;
    e.preventDefault();
    items[to].focus();
  });
}
