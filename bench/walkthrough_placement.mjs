// What placing a walkthrough's card costs the page, as bench/walkthrough_placement.sh runs it: the
// embedded page in the browser tests' Chromium with the real core behind it
// (core/tests/browser/harness.mjs) on an empty data root, every walkthrough due. For each case
// (a screen at a window size), the screen is opened from the rail until its walkthrough shows,
// then the window's resize event, which places the card afresh, is sent `repeats` times; the time
// each placement held the main thread is taken. Prints min/median/max per case and the number of
// elements on the page. Measures; asserts nothing.
//
//   node bench/walkthrough_placement.mjs <repeats>   (environment as the .sh sets it)

import { startSession } from '../core/tests/browser/harness.mjs';

const repeats = Number(process.argv[2] ?? 50);
const cases = [
  { width: 1280, height: 800, screen: 'Models', id: 'models' },
  { width: 1280, height: 800, screen: 'Chat', id: 'conversations' },
  { width: 900, height: 600, screen: 'Workspaces', id: 'workspaces' },
  { width: 900, height: 600, screen: 'Library', id: 'benchmark' },
];

const session = await startSession({ walkthroughs: true });
try {
  const { page } = session;
  await session.open();
  await page.waitForFunction(() => document.documentElement.dataset.started === 'true');
  for (const c of cases) {
    await page.setViewportSize({ width: c.width, height: c.height });
    await page.locator('nav.rail').getByRole('button', { name: c.screen, exact: true }).click();
    const card = page.locator(`.coach-card[data-walkthrough="${c.id}"]`);
    await card.waitFor();
    const r = await page.evaluate((n) => {
      const t = [];
      for (let i = 0; i < n; i++) {
        const a = performance.now();
        window.dispatchEvent(new Event('resize'));
        t.push(performance.now() - a);
      }
      t.sort((x, y) => x - y);
      return { min: t[0], median: t[Math.floor(n / 2)], max: t[n - 1], elements: document.querySelectorAll('*').length };
    }, repeats);
    const ms = (v) => v.toFixed(1);
    console.log(`${c.id} at ${c.width}x${c.height}: placement ${ms(r.min)} / ${ms(r.median)} / ${ms(r.max)} ms (min/median/max of ${repeats}), ${r.elements} elements`);
    await card.getByRole('button', { name: 'Skip' }).click();
    await card.waitFor({ state: 'detached' });
  }
} finally {
  await session.stop();
}
