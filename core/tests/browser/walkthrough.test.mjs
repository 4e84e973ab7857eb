// Walkthroughs and the first run, against the real core on an empty data root: a walkthrough
// starts by itself once, is stored as seen when finished or dismissed, and plays again after
// "Replay all walkthroughs"; a new user is shown the way to a first chat (harness.mjs has the
// set-up).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { WALKTHROUGH_IDS, artifacts, dataRoot, frames, startSession } from './harness.mjs';

let session, page;
const coachFile = () => path.join(dataRoot(session.home), 'coach.json');
const seen = () => (fs.existsSync(coachFile()) ? JSON.parse(fs.readFileSync(coachFile(), 'utf8')).seen : []);
const card = (id) => page.locator(`.coach-card[data-walkthrough="${id}"]`);
const anyCard = () => page.locator('.coach-card[data-walkthrough]');
const rail = (name) => page.locator('nav.rail').getByRole('button', { name, exact: true });

async function waitSeen(expected) {
  for (let i = 0; i < 50; i++) {
    if (JSON.stringify(seen()) === JSON.stringify(expected)) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual(seen(), expected);
}

before(async () => {
  session = await startSession({ walkthroughs: true });
  ({ page } = session);
  fs.mkdirSync(artifacts, { recursive: true });
  await session.open();
  await page.waitForFunction(() => document.documentElement.dataset.started === 'true');
});

after(async () => {
  await session?.stop();
});

test('a new user is shown the way from an empty machine to a first chat', async () => {
  const guide = page.getByRole('region', { name: 'Get started' });
  await guide.waitFor();
  assert.deepEqual(await guide.locator('.first-run-step h3').allTextContents(), ['1 Pick a model', '2 Use it in a workspace', '3 Chat']);
  // Step 1 offers what the recommendations picked (or says why there is nothing to pick).
  await page.waitForFunction(() => !document.querySelector('.first-run-step[data-step="1"]')?.textContent.includes('Looking at this machine'));
  await page.screenshot({ path: path.join(artifacts, 'page-first-run.png') });
});

test('a walkthrough starts once, is stored as seen, and plays again after "replay all"', async () => {
  await rail('Workspaces').click();
  const tour = card('workspaces');
  await tour.waitFor();
  await page.screenshot({ path: path.join(artifacts, 'page-walkthrough.png') });
  // Its steps point at the screen's controls, one after the other.
  await page.locator('.coach-target form.create-form, form.create-form.coach-target').waitFor();
  for (;;) {
    const next = tour.getByRole('button', { name: /^(Next|Done)$/ });
    const label = await next.textContent();
    await next.click();
    if (label === 'Done') break;
  }
  await tour.waitFor({ state: 'detached' });
  await waitSeen(['workspaces']);

  // Once seen, opening the screen again starts nothing.
  await rail('Files').click();
  await rail('Workspaces').click();
  await frames(page);
  assert.equal(await anyCard().count(), 0);

  // The settings sheet has its own; Escape dismisses it, which also counts as seen.
  await rail('Settings').click();
  await card('settings').waitFor();
  await page.keyboard.press('Escape');
  await card('settings').waitFor({ state: 'detached' });
  await waitSeen(['settings', 'workspaces']);
  assert.equal(await page.getByRole('complementary', { name: 'Settings' }).isVisible(), true);

  await page.getByRole('button', { name: 'Replay all walkthroughs' }).click();
  await waitSeen([]);
  await page.keyboard.press('Escape');
  await rail('Files').click();
  await rail('Workspaces').click();
  await card('workspaces').waitFor();
  await card('workspaces').getByRole('button', { name: 'Skip' }).click();
  await waitSeen(['workspaces']);
  assert.deepEqual(await session.pageViolations(), []);
});

/**
 * Where the running walkthrough's card and its control are, once the card shows step `step`:
 * the card, the control (and the part of it that shows), the content area (the window below its
 * title bar), and the controls, headings and texts beside the control that show: those within
 * 40 px of it, the screen's or sheet's heading, the Chat toolbar, and on the Chat screen its
 * composer.
 */
async function geometry(step) {
  await page.waitForFunction((n) => document.querySelector('.coach-card .muted')?.textContent.startsWith(`${n} of`), step);
  return page.evaluate(
    () =>
      new Promise((resolve) =>
        requestAnimationFrame(() => {
          const box = (el) => {
            const r = el.getBoundingClientRect();
            return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
          };
          // An element's box cut by what clips it and by the window; null when nothing of it shows.
          const shown = (el) => {
            const r = el.getBoundingClientRect();
            const b = { left: Math.max(r.left, 0), top: Math.max(r.top, 0), right: Math.min(r.right, innerWidth), bottom: Math.min(r.bottom, innerHeight) };
            for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
              const st = getComputedStyle(a);
              if (st.overflowX === 'visible' && st.overflowY === 'visible') continue;
              const c = a.getBoundingClientRect();
              b.left = Math.max(b.left, c.left);
              b.top = Math.max(b.top, c.top);
              b.right = Math.min(b.right, c.right);
              b.bottom = Math.min(b.bottom, c.bottom);
            }
            return b.right - b.left > 1 && b.bottom - b.top > 1 ? b : null;
          };
          const target = document.querySelector('.coach-target');
          const t = box(target);
          const close = (b) => b.left < t.right + 40 && b.right > t.left - 40 && b.top < t.bottom + 40 && b.bottom > t.top - 40;
          const things = 'button, input, select, textarea, h1, h2, h3, h4, p, label, strong, pre, td, .message-content';
          const beside = [...document.querySelectorAll(things)].filter((el) => !el.closest('.coach-layer') && close(box(el)));
          const always = [...document.querySelectorAll('.screen:not([hidden]) > h1, aside:not([hidden]) h2, .chat-settings button, .chat-settings select')];
          // On the Chat screen, the composer too.
          if (target.closest('[data-screen=chat]')) always.push(...document.querySelectorAll('form.composer textarea'));
          const neighbours = [...new Set([...beside, ...always])]
            .filter((el) => !target.contains(el) && !el.contains(target))
            .map((el) => ({ what: `${el.tagName.toLowerCase()} ${(el.getAttribute('aria-label') ?? el.textContent).trim().slice(0, 30)}`, box: shown(el) }))
            .filter((n) => n.box);
          const seen = shown(target);
          // What shows at the middle of the control's visible part: the control, not something over it.
          const hit = seen && document.elementFromPoint((seen.left + seen.right) / 2, (seen.top + seen.bottom) / 2);
          const frame = box(document.querySelector('.frame'));
          resolve({
            card: box(document.querySelector('.coach-card')),
            target: t,
            shown: !!seen,
            onTop: !!hit && target.contains(hit),
            neighbours,
            content: { left: Math.max(frame.left, 0), top: Math.max(frame.top, 0), right: Math.min(frame.right, innerWidth), bottom: Math.min(frame.bottom, innerHeight) },
          });
        }),
      ),
  );
}

const apart = (a, b) => a.top >= b.bottom || a.bottom <= b.top || a.left >= b.right || a.right <= b.left;

/**
 * Goes through the running walkthrough `id` step by step; at each, its control shows, and its card
 * lies inside the content area, off the control and off the controls and texts beside it.
 */
async function walkBesideTargets(id, size) {
  const tour = card(id);
  await tour.waitFor();
  for (let step = 1; ; step++) {
    const geo = await geometry(step);
    const { card: c, target: t } = geo;
    const where = `${id} step ${step} at ${size.width}×${size.height}: card ${JSON.stringify(c)}, control ${JSON.stringify(t)}`;
    assert.ok(geo.shown && geo.onTop, `its control is hidden: ${where}`);
    assert.ok(c.left >= geo.content.left && c.top >= geo.content.top && c.right <= geo.content.right && c.bottom <= geo.content.bottom, `outside the content area ${JSON.stringify(geo.content)}: ${where}`);
    assert.ok(apart(c, t), `over its control: ${where}`);
    const over = geo.neighbours.filter(({ box: n }) => !apart(c, n)).map((n) => n.what);
    if (over.length) await page.screenshot({ path: path.join(artifacts, `page-walkthrough-${id}-${step}-${size.width}x${size.height}-fault.png`) });
    assert.deepEqual(over, [], `over the controls and texts beside it: ${where}`);
    if (step === 1) await page.screenshot({ path: path.join(artifacts, `page-walkthrough-${id}-${size.width}x${size.height}.png`) });
    const next = tour.getByRole('button', { name: /^(Next|Done)$/ });
    const label = await next.textContent();
    await next.click();
    if (label === 'Done') break;
  }
  await tour.waitFor({ state: 'detached' });
}

test('a walkthrough’s card sits beside its control, never over it, at 1280 × 800 and 900 × 600', async () => {
  for (const size of [
    { width: 1280, height: 800 },
    { width: 900, height: 600 },
  ]) {
    await page.setViewportSize(size);
    // Every walkthrough is due again; the settings sheet's own comes first.
    await rail('Settings').click();
    if (await card('settings').count()) await walkBesideTargets('settings', size);
    await page.getByRole('button', { name: 'Replay all walkthroughs' }).click();
    await waitSeen([]);
    await page.keyboard.press('Escape');
    await page.getByRole('complementary', { name: 'Settings' }).waitFor({ state: 'hidden' });
    for (const [screen, id] of [
      ['Models', 'models'],
      ['Workspaces', 'workspaces'],
      ['Library', 'benchmark'],
      ['Chat', 'conversations'],
    ]) {
      await rail(screen).click();
      await walkBesideTargets(id, size);
    }
    // The prompt library's sheet has its own.
    await rail('Prompts').click();
    await walkBesideTargets('prompts', size);
    await page.keyboard.press('Escape');
    await page.getByRole('complementary', { name: 'Prompt library' }).waitFor({ state: 'hidden' });
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  assert.deepEqual(await session.pageViolations(), []);
});

test('a walkthrough’s card moves with its control when the screen scrolls, and hides while the control is out of view', async () => {
  await page.setViewportSize({ width: 1280, height: 800 });
  if (await anyCard().count()) await anyCard().getByRole('button', { name: 'Skip' }).click();
  if (!(await page.getByRole('complementary', { name: 'Settings' }).isVisible())) await rail('Settings').click();
  if (await card('settings').count()) await card('settings').getByRole('button', { name: 'Skip' }).click();
  await page.getByRole('button', { name: 'Replay all walkthroughs' }).click();
  await waitSeen([]);
  await page.getByRole('button', { name: 'Close settings' }).click();
  await page.getByRole('complementary', { name: 'Settings' }).waitFor({ state: 'hidden' });
  await rail('Models').click();
  const tour = card('models');
  await tour.waitFor();
  const screen = page.locator('section.screen[data-screen="models"]');
  assert.ok(await screen.evaluate((s) => s.scrollHeight > s.clientHeight + 300), 'the Models screen scrolls');
  const where = () =>
    page.evaluate(() => {
      const c = document.querySelector('.coach-card');
      const t = document.querySelector('.coach-target').getBoundingClientRect();
      const r = c.getBoundingClientRect();
      return { card: { top: r.top, left: r.left }, target: { top: t.top, left: t.left, bottom: t.bottom }, visible: getComputedStyle(c).visibility === 'visible' };
    });
  // Until the card has followed its control (the scroll event comes with a frame): its place
  // from the control's corner is `offset` again, and it shows or hides as the control does.
  const followed = (offset) =>
    page.waitForFunction((o) => {
      const c = document.querySelector('.coach-card');
      const t = document.querySelector('.coach-target').getBoundingClientRect();
      const r = c.getBoundingClientRect();
      const inView = t.bottom > 0 && t.top < innerHeight;
      return Math.abs(r.top - t.top - o.y) <= 1 && Math.abs(r.left - t.left - o.x) <= 1 && (getComputedStyle(c).visibility === 'visible') === inView;
    }, offset);
  await geometry(1);
  const before = await where();
  assert.ok(before.visible);
  const offset = { x: before.card.left - before.target.left, y: before.card.top - before.target.top };
  for (const by of [120, -60]) {
    const last = await where();
    await screen.evaluate((s, d) => s.scrollBy(0, d), by);
    await followed(offset);
    const now = await where();
    const moved = now.target.top - last.target.top;
    assert.ok(Math.abs(moved + by) <= 1, `the control moved by ${moved} for a scroll of ${by}`);
    assert.ok(Math.abs(now.card.top - last.card.top - moved) <= 1 && now.card.left === last.card.left, `the card moved with its control: ${JSON.stringify({ last, now })}`);
  }
  // Scrolled far away, the control is out of view and so is its card; back, both show again.
  await screen.evaluate((s) => s.scrollBy(0, 5000));
  await followed(offset);
  const away = await where();
  assert.ok(away.target.bottom < 0, `scrolled out of view: ${JSON.stringify(away)}`);
  assert.equal(away.visible, false);
  await screen.evaluate((s) => (s.scrollTop = 0));
  await followed(offset);
  assert.equal((await where()).visible, true);
  await page.screenshot({ path: path.join(artifacts, 'page-walkthrough-models-scrolled.png') });
  await tour.getByRole('button', { name: 'Skip' }).click();
  await tour.waitFor({ state: 'detached' });
  assert.deepEqual(await session.pageViolations(), []);
});

test('a step whose control folds away as the window narrows points at the control that shows it instead', async () => {
  await page.setViewportSize({ width: 1280, height: 800 });
  await session.core.call('coach_reset');
  for (const id of WALKTHROUGH_IDS.filter((x) => x !== 'conversations')) await session.core.call('coach_mark_seen', { id });
  await session.open();
  await page.waitForFunction(() => document.documentElement.dataset.started === 'true');
  await rail('Chat').click();
  const tour = card('conversations');
  await tour.waitFor();
  await geometry(1);
  assert.equal(await page.locator('.coach-target').getAttribute('type'), 'search');
  // Narrowed, the screen folds its list and search away behind the Conversations button.
  await page.setViewportSize({ width: 900, height: 600 });
  await page.locator('.coach-target.list-toggle').waitFor();
  const geo = await geometry(1);
  assert.ok(geo.shown && geo.onTop, `the step points at a control that shows: ${JSON.stringify(geo)}`);
  assert.ok(apart(geo.card, geo.target), 'the card is off it');
  assert.equal(await tour.locator('strong').first().textContent(), 'Conversations');
  await page.screenshot({ path: path.join(artifacts, 'page-walkthrough-folded-900x600.png') });
  await tour.getByRole('button', { name: 'Skip' }).click();
  await tour.waitFor({ state: 'detached' });
  await waitSeen(WALKTHROUGH_IDS);
  await session.core.call('coach_reset');
  await page.setViewportSize({ width: 1280, height: 800 });
  assert.deepEqual(await session.pageViolations(), []);
});

test('the tour of an opened conversation keeps off the Chat toolbar and the controls beside its steps, at 1280 × 800 and 900 × 600', async () => {
  const ws = (await session.core.call('create_workspace', { name: 'Tour', purpose: 'Walkthroughs', accentHue: 60, glyph: 'T' })).ok.id;
  assert.ok((await session.core.call('activate_workspace', { id: ws })).ok);
  const chats = path.join(dataRoot(session.home), 'workspaces', ws, 'chats');
  fs.mkdirSync(chats, { recursive: true });
  const turn = (role, content) => ({ role, content, ts: '2026-03-01T10:00:00+00:00', stats: null, sources: [], toolSteps: [] });
  const c = { schema: 1, id: 'c-tour', workspaceId: ws, title: 'Lighthouses', modelSha: null, createdAt: '2026-03-01T10:00:00+00:00', updatedAt: '2026-03-01T10:00:00+00:00', messages: [turn('user', 'Where is the nearest lighthouse?'), turn('assistant', 'On the northern cape.')] };
  fs.writeFileSync(path.join(chats, 'c-tour.json'), JSON.stringify(c, null, 2));
  for (const size of [
    { width: 1280, height: 800 },
    { width: 900, height: 600 },
  ]) {
    await page.setViewportSize(size);
    for (const id of WALKTHROUGH_IDS.filter((x) => x !== 'chatactions')) await session.core.call('coach_mark_seen', { id });
    await session.open();
    await page.waitForFunction(() => document.documentElement.dataset.started === 'true');
    await rail('Chat').click();
    if (size.width < 1000) await page.getByRole('button', { name: 'Conversations' }).click();
    await page.locator('.conversation-title', { hasText: 'Lighthouses' }).click();
    await walkBesideTargets('chatactions', size);
    await session.core.call('coach_reset');
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  assert.deepEqual(await session.pageViolations(), []);
});
