// The page in the smallest window it supports, 900 × 600, against the real core (harness.mjs):
// the Workspaces screen shows its list before the creation form, the open conversation's header
// keeps off its first message, and the journal's Recent generations fit their card with the
// Operations drawer open beside the screen. Screenshots go to the artifacts.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { artifacts, dataRoot, installModel, startSession } from './harness.mjs';

const SMALL = { width: 900, height: 600 };
const TITLE = 'How much sun do tomatoes need when they grow against a south-facing wall in a cool and wet summer by the sea';
let session, core, page, ws;

/** A journal record of a generation (or a failure) of the model `sha`. */
function record(ts, sha, fields) {
  const hw = { gpu: null, vramGb: null, driver: null, cpu: 'Test CPU', ramGb: 16.0, os: 'Linux 12' };
  const none = { ttftMs: null, promptN: null, promptPerSecond: null, predictedN: null, predictedPerSecond: null, vramAtLoadBytes: null, errorKind: null };
  return { schema: 1, ts, event: 'generation', hw, llamaBuild: 'b9902', appVersion: '0.1.5', modelSha: sha, ctx: 8192, gpuActive: false, ...none, ...fields };
}

before(async () => {
  session = await startSession({
    seed: (home) => {
      const { sha } = installModel(home, { file: 'long.gguf', content: Buffer.from('GGUF long'), displayName: 'Mistral Small Instruct 24B 2501 (Q4_K_M)' });
      const metrics = path.join(dataRoot(home), 'metrics');
      fs.mkdirSync(metrics, { recursive: true });
      const lines = [
        record('2026-03-01T09:16:00+00:00', sha, { ttftMs: 41234, promptN: 5800, promptPerSecond: 1812.4, predictedN: 2560, predictedPerSecond: 124.5 }),
        record('2026-03-02T10:00:00+00:00', 'b'.repeat(64), { event: 'failure', ctx: 0, errorKind: 'chat error: model not in library' }),
      ];
      fs.writeFileSync(path.join(metrics, 'local.jsonl'), lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
    },
  });
  ({ core, page } = session);
  ws = (await core.call('create_workspace', { name: 'Garden', purpose: 'Vegetables', accentHue: 120, glyph: 'G' })).ok.id;
  assert.ok((await core.call('activate_workspace', { id: ws })).ok);
  await core.call('create_workspace', { name: 'Letters', purpose: 'Correspondence', accentHue: 30, glyph: 'L' });
  assert.ok((await core.call('activate_workspace', { id: ws })).ok);
  const chats = path.join(dataRoot(session.home), 'workspaces', ws, 'chats');
  fs.mkdirSync(chats, { recursive: true });
  const turn = (role, content) => ({ role, content, ts: '2026-03-01T10:00:00+00:00', stats: null, sources: [], toolSteps: [] });
  const messages = Array.from({ length: 12 }, (_, i) => turn(i % 2 ? 'assistant' : 'user', `Line ${i} of the talk about the garden. `.repeat(6)));
  const c = { schema: 1, id: 'c-sun', workspaceId: ws, title: TITLE, modelSha: null, createdAt: '2026-03-01T10:00:00+00:00', updatedAt: '2026-03-01T10:00:00+00:00', messages };
  fs.writeFileSync(path.join(chats, 'c-sun.json'), JSON.stringify(c, null, 2));
  await page.setViewportSize(SMALL);
  fs.mkdirSync(artifacts, { recursive: true });
  await session.open();
  await page.waitForFunction(() => document.documentElement.dataset.started === 'true');
});

after(async () => {
  await session?.stop();
});

const rail = (name) => page.locator('nav.rail').getByRole('button', { name, exact: true });
const box = (locator) => locator.evaluate((el) => el.getBoundingClientRect().toJSON());
const shot = (name) => page.screenshot({ path: path.join(artifacts, `small-window-${name}.png`) });

test('at 900 × 600 the Workspaces screen shows its workspaces first, the creation form after them', async () => {
  await rail('Workspaces').click();
  const list = page.locator('section.screen[data-screen="workspaces"] .workspace-list');
  await list.locator('li').first().waitFor();
  const [l, f] = [await box(list), await box(page.locator('section.screen[data-screen="workspaces"] form.create-form'))];
  assert.ok(l.top < f.top, `the list (top ${l.top}) comes before the form (top ${f.top})`);
  assert.ok(l.top < SMALL.height - 100, `the list starts in view: ${l.top}`);
  await shot('workspaces');
});

/** Opens the conversation `id` (its title `title`) from the folded list of the Chat screen. */
async function openConversation(title) {
  await rail('Chat').click();
  const pane = page.locator('.conversation-pane');
  if (!(await page.locator('.conversation-column').isVisible())) await pane.getByRole('button', { name: 'Conversations' }).click();
  await page.locator('.conversation-title', { hasText: title }).click();
  await page.locator('.viewer-head h2', { hasText: title.slice(0, 20) }).waitFor();
}

/**
 * The open conversation's header and its messages: the header's box, the bottom of its title's
 * text, the title's line height, the scrolling pane's box and the first message's box.
 */
const viewerGeometry = () =>
  page.evaluate(() => {
    const h2 = document.querySelector('.viewer-head h2');
    const range = document.createRange();
    range.selectNodeContents(h2);
    const ink = [...range.getClientRects()].reduce((b, r) => Math.max(b, r.bottom), 0);
    const rect = (el) => el.getBoundingClientRect().toJSON();
    return {
      head: rect(document.querySelector('.viewer-head')),
      title: rect(h2),
      visibleTitleBottom: Math.min(ink, h2.getBoundingClientRect().bottom),
      lineHeight: parseFloat(getComputedStyle(h2).lineHeight),
      scroller: rect(document.querySelector('.conversation-scroll')),
      first: rect(document.querySelector('.conversation-scroll li.message')),
      tooltip: h2.title,
    };
  });

test('at 900 × 600 an open conversation’s header keeps to two lines and off its first message, with the Operations drawer shut or open', async () => {
  await openConversation(TITLE);
  const drawer = page.getByRole('button', { name: /^Operations/ });
  for (const opened of [false, true]) {
    if (opened) await drawer.click();
    await page.getByRole('complementary', { name: 'Operations' }).waitFor({ state: opened ? 'visible' : 'hidden' });
    const scroller = page.locator('.conversation-scroll');
    for (const where of ['end', 'top']) {
      await scroller.evaluate((s, w) => (s.scrollTop = w === 'top' ? 0 : s.scrollHeight), where);
      const g = await viewerGeometry();
      const at = `drawer ${opened ? 'open' : 'shut'}, scrolled to the ${where}: ${JSON.stringify(g)}`;
      assert.ok(g.title.height <= 2 * g.lineHeight + 1, `the title takes more than two lines: ${at}`);
      // A line scrolled up to the header is set off from the title by a visible gap.
      assert.ok(g.scroller.top - g.visibleTitleBottom >= 8, `the title runs into the messages: ${at}`);
      if (where === 'top') assert.ok(g.first.top >= g.head.bottom, `the header overlaps the first message: ${at}`);
      assert.equal(g.tooltip, TITLE, 'the whole title is the tooltip');
      await shot(`chat-${opened ? 'drawer' : 'alone'}-${where}`);
    }
  }
  await drawer.click();
});

test('at 900 × 600 with the Operations drawer open, Recent generations fit their card', async () => {
  await rail('Your machine').click();
  const card = page.locator('section.block[data-command="get_metrics_history"]');
  await card.locator('table.history tbody tr').first().waitFor();
  const drawer = page.getByRole('button', { name: /^Operations/ });
  if ((await drawer.getAttribute('aria-expanded')) !== 'true') await drawer.click();
  await page.getByRole('complementary', { name: 'Operations' }).waitFor();
  await card.scrollIntoViewIfNeeded();
  const fit = await card.evaluate((block) => {
    const b = block.getBoundingClientRect();
    const inner = { left: b.left + parseFloat(getComputedStyle(block).paddingLeft) - 1, right: b.right - parseFloat(getComputedStyle(block).paddingRight) + 1 };
    const out = [...block.querySelectorAll('table, td, th')]
      .filter((el) => el.getBoundingClientRect().width > 1)
      .map((el) => ({ what: `${el.tagName} ${el.textContent.slice(0, 24)}`, ...el.getBoundingClientRect().toJSON() }))
      .filter((r) => r.left < inner.left || r.right > inner.right);
    return { out, inner, wide: block.scrollWidth > block.clientWidth };
  });
  assert.deepEqual(fit.out, [], `cells past the card's edge ${JSON.stringify(fit.inner)}`);
  assert.equal(fit.wide, false);
  // Each value still says what it is.
  assert.deepEqual(await card.locator('tbody tr').nth(1).locator('td').evaluateAll((tds) => tds.map((td) => td.dataset.label)), ['When', 'Model', 'Speed', 'First token', 'Prompt', 'GPU']);
  await shot('machine-drawer');
  await drawer.click();
  assert.deepEqual(await session.pageViolations(), []);
});
