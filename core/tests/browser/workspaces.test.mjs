// The embedded page in Chromium, under the policy the core sends with it, with its command
// channel answered by the real core (quor-headless, temporary HOME): see harness.mjs.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { artifacts, startSession } from './harness.mjs';

let session, core, page, calls;

before(async () => {
  session = await startSession();
  ({ core, page, calls } = session);
});

after(async () => {
  await session?.stop();
});

test('the page loads under its policy and makes its start-up calls in order', async () => {
  // Whether the rail of the built page existed when the hardware report first entered the page,
  // and how long the report took to come.
  await session.context.addInitScript(() => {
    const ipc = window.__QUOR_IPC__;
    const invoke = ipc.invoke;
    ipc.invoke = (cmd, args) => {
      const sent = performance.now();
      const answer = invoke(cmd, args);
      if (cmd === 'detect_hardware') answer.finally(() => (window.__reportMs = performance.now() - sent));
      return answer;
    };
    new MutationObserver((_, seen) => {
      if (!document.querySelector('[data-command="detect_hardware"] .report')) return;
      window.__railWhenReport = document.querySelectorAll('nav.rail [data-screen]').length;
      // The web fonts: each face's state, and how long the files took to arrive.
      window.__facesWhenReport = [...document.fonts].map((f) => `${f.family} ${f.status}`);
      const files = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('.woff2'));
      window.__fontFilesMs = files.length ? Math.max(...files.map((e) => e.responseEnd)) - Math.min(...files.map((e) => e.startTime)) : null;
      seen.disconnect();
    }).observe(document, { childList: true, subtree: true });
  });
  const response = await session.open();
  const csp = response.headers()['content-security-policy'] ?? '';
  assert.match(csp, /^default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; style-src 'self' 'unsafe-inline' 'nonce-[^']+'; /);

  // the one inline style element was admitted by its nonce
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--boot').trim()), '1');

  // The rail is built after the first screen has painted.
  await page.locator('nav.rail [data-screen]').nth(5).waitFor();
  const rail = await page.locator('nav.rail [data-screen]').allTextContents();
  assert.deepEqual(rail, ['Your machine', 'Models', 'Library', 'Files', 'Chat', 'Workspaces']);

  await page.waitForFunction(() => document.documentElement.dataset.started === 'true');
  const order = [
    'detect_hardware',
    'get_model_catalog',
    'get_recommendations',
    'list_workspaces',
    'list_library',
    'list_operations',
    'file_list',
    'list_conversations',
    'get_preferences',
    'get_coach_state',
    'get_templates',
  ];
  const seen = calls.filter((c) => order.includes(c));
  assert.equal(seen[0], 'detect_hardware');
  assert.deepEqual(seen, order.filter((c) => seen.includes(c)), `calls out of order: ${seen.join(', ')}`);
  assert.ok(seen.includes('list_workspaces') && seen.includes('get_templates'));

  // a command that fails is shown as the core answered it, not swallowed
  const hardware = await page.locator('[data-command="detect_hardware"] .block-body').textContent();
  assert.ok(hardware && hardware !== 'waiting…');
  // the first screen showed its report before the other screens were built (when the report
  // came well within the time the page waits for it)
  const [railWhenReport, reportMs] = await page.evaluate(() => [window.__railWhenReport, window.__reportMs]);
  if (reportMs < 150) assert.equal(railWhenReport, 0, `report after ${reportMs} ms`);
  // ... and in its web fonts: all nine faces had loaded (when their files came well within the
  // time the page waits for them), so no text was first set in stand-in fonts. No file timing
  // at all means that none had arrived by then: a machine too busy to say anything.
  const [faces, fontFilesMs] = await page.evaluate(() => [window.__facesWhenReport, window.__fontFilesMs]);
  assert.equal(faces.length, 9, faces.join(', '));
  if (fontFilesMs !== null && fontFilesMs < 100) assert.ok(faces.every((f) => f.endsWith(' loaded')), `${faces.join(', ')} (files in ${fontFilesMs} ms)`);
  assert.equal(await page.locator('h1').first().evaluate((el) => getComputedStyle(el).fontFamily.split(',')[0]), '"Outfit Variable"');
});

test('a workspace is created through the Workspaces screen and listed', async () => {
  await page.getByRole('button', { name: 'Workspaces', exact: true }).click();
  const form = page.locator('form.create-form');
  await form.locator('input[name="name"]').fill('  Field notes  ');
  await form.locator('input[name="purpose"]').fill('Notes from the field');
  await form.locator('input[name="accentHue"]').fill('200');
  await form.getByRole('button', { name: 'Create workspace' }).click();

  const card = page.locator('.workspace-list li.card', { hasText: 'Field notes' });
  await card.waitFor();
  assert.equal(await card.locator('.ws-name').textContent(), 'Field notes');
  assert.equal(await card.locator('.active-badge').textContent(), 'Active');
  assert.equal(await card.locator('.glyph').evaluate((el) => el.style.getPropertyValue('--hue')), '200');

  const listed = await core.call('list_workspaces', {});
  assert.ok('ok' in listed, JSON.stringify(listed));
  assert.equal(listed.ok.workspaces.length, 1);
  const ws = listed.ok.workspaces[0];
  assert.deepEqual([ws.name, ws.purpose, ws.accentHue, ws.glyph, listed.ok.activeId], ['Field notes', 'Notes from the field', 200, 'F', ws.id]);

  // the card's own controls reach the core
  await card.locator('textarea').fill('Answer briefly.');
  await card.getByRole('button', { name: 'Save prompt' }).click();
  await card.getByLabel('Answer from documents').uncheck();
  await page.waitForFunction(() => !document.querySelector('.workspace-list input[type="checkbox"]')?.checked);
  const after = await core.call('list_workspaces', {});
  assert.equal(after.ok.workspaces[0].systemPrompt, 'Answer briefly.');
  assert.equal(after.ok.workspaces[0].ragOn, false);
});

test('the retrieval switch has one name on Workspaces and Chat, and both show the stored value whichever is used', async () => {
  const ws = (await core.call('list_workspaces', {})).ok.workspaces[0];
  const ragOn = async () => (await core.call('list_workspaces', {})).ok.workspaces.find((w) => w.id === ws.id).ragOn;
  const card = page.locator(`.workspace-list li.card[data-id="${ws.id}"]`);
  const onCard = card.getByLabel('Answer from documents', { exact: true });
  const chatToggle = page.locator('.chat-settings label.chat-rag input[type="checkbox"]');
  const show = async (name, id) => {
    await page.locator('nav.rail').getByRole('button', { name, exact: true }).click();
    await page.locator(`section.screen[data-screen="${id}"]:not([hidden])`).waitFor();
  };
  assert.equal(await ragOn(), false); // as the test before left it

  await show('Chat', 'chat');
  await page.waitForFunction(() => {
    const t = document.querySelector('.chat-settings label.chat-rag input');
    return t && !t.disabled && !t.checked;
  });
  assert.equal((await page.locator('.chat-settings label.chat-rag').textContent()).trim(), 'Answer from documents');
  await chatToggle.check();
  for (let i = 0; i < 50 && !(await ragOn()); i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal(await ragOn(), true);

  await show('Workspaces', 'workspaces');
  assert.equal((await card.locator('label.check', { has: page.locator('input[type="checkbox"]') }).textContent()).trim(), 'Answer from documents');
  await page.waitForFunction((id) => document.querySelector(`.workspace-list li.card[data-id="${id}"] input[type="checkbox"]`)?.checked, ws.id);
  await onCard.uncheck();
  for (let i = 0; i < 50 && (await ragOn()); i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal(await ragOn(), false);

  await show('Chat', 'chat');
  await page.waitForFunction(() => document.querySelector('.chat-settings label.chat-rag input')?.checked === false);
  assert.equal(await chatToggle.isChecked(), false);
  await show('Workspaces', 'workspaces');
});

test('an empty name is refused with the core’s message', async () => {
  const form = page.locator('form.create-form');
  await form.locator('input[name="name"]').fill('');
  await form.getByRole('button', { name: 'Create workspace' }).click();
  const alert = form.getByRole('alert');
  await alert.waitFor();
  assert.equal(await alert.textContent(), 'Workspace name cannot be empty');
  assert.equal((await core.call('list_workspaces', {})).ok.workspaces.length, 1);
});

test('the operations drawer replaces its list on every ops://changed', async () => {
  await page.locator('button.ops-toggle').click();
  const drawer = page.locator('aside.drawer[aria-label="Operations"]');
  const op = {
    id: 'dl:' + 'a'.repeat(64),
    kind: 'download',
    state: 'failed',
    label: 'Downloading a model',
    detail: null,
    progressCurrent: 10,
    progressTotal: 100,
    resourceNote: null,
    startedAt: '2026-01-01T00:00:00+00:00',
    error: 'download error: connection reset',
    cancellable: false,
    retry: null,
  };
  const send = (list) => page.evaluate((l) => window.__QUOR_IPC__.event('ops://changed', l), list);
  await send([op, { ...op, id: 'benchmark', kind: 'benchmark', state: 'running', label: 'Benchmark', error: null, cancellable: true }]);
  assert.deepEqual(await drawer.locator('.op strong').allTextContents(), ['Downloading a model', 'Benchmark']);
  // A running operation is stopped with "Stop"; one that failed waits for its dismissal.
  const buttons = (id) => drawer.locator(`li.op[data-op="${id}"] .actions button`).allTextContents();
  assert.deepEqual(await buttons('benchmark'), ['Stop']);
  assert.deepEqual(await buttons(op.id), ['Dismiss']);
  // A stopped reply stays listed until it is dismissed, like any cancelled operation.
  const stopped = { ...op, id: 'gen:c-1', kind: 'generation', state: 'cancelled', label: 'Generating · Soup', error: null, progressCurrent: null, progressTotal: null };
  await send([op, stopped]);
  assert.deepEqual(await drawer.locator('.op strong').allTextContents(), ['Downloading a model', 'Generating · Soup']);
  assert.deepEqual(await buttons('gen:c-1'), ['Dismiss']);
  assert.ok(!session.calls.includes('dismiss_operation'), 'nothing was dismissed for the user');
  await send([op]);
  assert.deepEqual(await drawer.locator('.op strong').allTextContents(), ['Downloading a model']);
  await send([]);
  assert.equal(await drawer.locator('.op').count(), 0);
  assert.equal(await drawer.locator('.ops-list').textContent(), 'Nothing is running.');
  await page.locator('button.ops-toggle').click();
});

test('no policy violation, and the check would have seen one', async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  await page.getByRole('button', { name: 'Workspaces', exact: true }).click();
  await page.screenshot({ path: path.join(artifacts, 'browser-workspaces.png'), fullPage: true });

  assert.deepEqual(await session.pageViolations(), []);

  // an inline style attribute is refused under the nonce: the listener does report violations
  await page.evaluate(() => {
    const d = document.createElement('div');
    d.innerHTML = '<span style="color: red">x</span>';
    document.body.append(d);
  });
  await page.waitForFunction(() => window.__violations.length > 0);
  assert.match((await page.evaluate(() => window.__violations))[0], /^style-src/);
});

test('a hardware report that is slow to come holds back neither the other screens nor itself', async () => {
  // From here on every load of the page gets its report three seconds late.
  await session.context.addInitScript(() => {
    const ipc = window.__QUOR_IPC__;
    const invoke = ipc.invoke;
    ipc.invoke = (cmd, args) =>
      cmd === 'detect_hardware' ? new Promise((r) => setTimeout(r, 3000)).then(() => invoke(cmd, args)) : invoke(cmd, args);
  });
  await page.reload({ waitUntil: 'load' });
  await page.locator('nav.rail [data-screen="workspaces"]').waitFor();
  assert.equal(await page.locator('[data-command="detect_hardware"] .report').count(), 0);
  assert.equal(await page.locator('[data-command="detect_hardware"] .block-body').textContent(), 'waiting…');
  await page.locator('[data-command="detect_hardware"] .report').waitFor();
  await page.waitForFunction(() => document.documentElement.dataset.started === 'true');
});
