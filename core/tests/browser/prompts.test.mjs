// The prompt library sheet against the real core (harness.mjs): "Use" makes a prompt, built-in
// or the user's own, the active workspace's system prompt and the sheet says where it went and
// which prompt is in use; the search filters both libraries; "Insert" keeps the text exactly.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { artifacts, dataRoot, startSession } from './harness.mjs';

// The library as the file may hold it: bodies are kept as written, a trailing space included.
const MINE = [
  { id: '0b7e4d0c-5a43-4c39-9a53-8f6b2a9e1c01', title: 'Vegetable list', category: 'Garden', body: 'List these vegetables: ', createdAt: '2026-03-02T08:00:00+00:00' },
  { id: '0b7e4d0c-5a43-4c39-9a53-8f6b2a9e1c02', title: 'Carrots', category: 'Garden', body: 'carrots', createdAt: '2026-03-01T08:00:00+00:00' },
  { id: '0b7e4d0c-5a43-4c39-9a53-8f6b2a9e1c03', title: 'Trip days', category: 'Travel', body: 'Plan {days} days on the islands.', createdAt: '2026-02-01T08:00:00+00:00' },
];

let session, core, page, curated, garden, other;

before(async () => {
  session = await startSession({
    seed: (home) => {
      fs.mkdirSync(dataRoot(home), { recursive: true });
      fs.writeFileSync(path.join(dataRoot(home), 'prompts.json'), JSON.stringify({ prompts: MINE }, null, 2));
    },
  });
  ({ core, page } = session);
  other = (await core.call('create_workspace', { name: 'Tax papers', purpose: '', accentHue: 40, glyph: 'T' })).ok;
  garden = (await core.call('create_workspace', { name: 'Kitchen garden', purpose: 'What to sow when', accentHue: 120, glyph: 'K' })).ok;
  assert.ok(other && garden);
  curated = (await core.call('get_curated_prompts')).ok.prompts;
  await session.open();
  await page.waitForFunction(() => document.documentElement.dataset.started === 'true');
});

after(async () => {
  await session?.stop();
});

const sheet = () => page.getByRole('complementary', { name: 'Prompt library' });
const openSheet = async () => {
  if (await sheet().isHidden()) await page.locator('nav.rail').getByRole('button', { name: 'Prompts', exact: true }).click();
  await sheet().waitFor();
};
const inUse = () => sheet().getByRole('region', { name: 'Prompt in use' });
const systemPrompt = async (id) => (await core.call('list_workspaces')).ok.workspaces.find((w) => w.id === id).systemPrompt;

test('"Use" makes a prompt the active workspace’s system prompt, and the sheet says where it went and which is in use', async () => {
  await openSheet();
  assert.equal(await inUse().locator('.in-use-where').textContent(), 'System prompt of “Kitchen garden”');
  assert.match(await inUse().locator('.in-use-text').textContent(), /^None\./);

  // A built-in prompt.
  const concise = curated.find((p) => p.id === 'concise');
  await sheet().locator(`details[data-category="${concise.category}"] summary`).click();
  const row = sheet().locator(`li.prompt[data-id="${concise.id}"]`);
  await row.getByRole('button', { name: `Use “${concise.title}”` }).click();
  await inUse().getByRole('status').filter({ hasText: `“${concise.title}” is now the system prompt of “Kitchen garden”.` }).waitFor();
  assert.equal(await systemPrompt(garden.id), concise.body);
  assert.equal(await systemPrompt(other.id), null);
  assert.equal(await inUse().locator('.in-use-text').textContent(), `${concise.title}: ${concise.body}`);
  assert.equal(await row.locator('.in-use-badge').textContent(), 'In use');
  assert.equal(await row.getByRole('button', { name: `Use “${concise.title}”` }).count(), 0);

  // One of the user's own; the workspace keeps it trimmed, and it is still known as in use.
  const mine = sheet().getByRole('list', { name: 'Your prompts' }).locator(`li.prompt[data-id="${MINE[0].id}"]`);
  await mine.getByRole('button', { name: 'Use “Vegetable list”' }).click();
  await inUse().getByRole('status').filter({ hasText: '“Vegetable list” is now the system prompt of “Kitchen garden”.' }).waitFor();
  assert.equal(await systemPrompt(garden.id), 'List these vegetables:');
  assert.equal(await inUse().locator('.in-use-text').textContent(), 'Vegetable list: List these vegetables:');
  assert.equal(await row.locator('.in-use-badge').count(), 0);
  assert.equal(await mine.locator('.in-use-badge').count(), 1);

  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'prompts-sheet-1280x800.png') });
  await page.setViewportSize({ width: 900, height: 600 });
  await page.screenshot({ path: path.join(artifacts, 'prompts-sheet-900x600.png') });
  await page.setViewportSize({ width: 1280, height: 800 });

  // The Workspaces screen shows the prompt the sheet set.
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: 'Workspaces', exact: true }).click();
  const card = page.locator(`.workspace-list li.card[data-id="${garden.id}"]`);
  await page.waitForFunction((id) => document.querySelector(`.workspace-list li.card[data-id="${id}"] textarea`)?.value === 'List these vegetables:', garden.id);
  assert.equal(await card.locator('textarea').inputValue(), 'List these vegetables:');
});

test('the search filters both libraries by title, category and text, in any case', async () => {
  await openSheet();
  const search = sheet().getByRole('searchbox', { name: 'Search prompts' });
  const shown = async () => [
    await sheet().getByRole('list', { name: 'Your prompts' }).locator('li.prompt').evaluateAll((l) => l.map((e) => e.dataset.id)),
    await sheet().locator('.prompt-groups li.prompt').evaluateAll((l) => l.map((e) => e.dataset.id)),
  ];
  const cases = [
    // titles and a category, typed in capitals
    ['ANALYS', [], ['researcher', 'data-analyst', 'summarizer']],
    // the text alone
    ['rhythm', [], ['editor']],
    // the user's own by category and by text
    ['garden', [MINE[0].id, MINE[1].id], []],
    ['Islands', [MINE[2].id], []],
  ];
  for (const [query, mine, builtIn] of cases) {
    await search.fill(query);
    assert.deepEqual(await shown(), [mine, builtIn], query);
    // What is found is shown: its groups are open.
    for (const id of builtIn) assert.equal(await sheet().locator(`li.prompt[data-id="${id}"]`).isVisible(), true, `${query}: ${id}`);
  }
  await search.fill('rhythm');
  assert.equal(await sheet().getByRole('list', { name: 'Your prompts' }).textContent(), 'None of your prompts matches “rhythm”.');
  await search.fill('garden');
  assert.equal(await sheet().locator('.prompt-groups').textContent(), 'No built-in prompt matches “garden”.');
  await search.fill('');
  assert.deepEqual((await shown())[0], MINE.map((p) => p.id));
  await page.keyboard.press('Escape');
});

test('"Insert" puts a prompt’s text into the composer exactly, its trailing space kept', async () => {
  await page.getByRole('button', { name: 'Chat', exact: true }).click();
  const composer = page.getByLabel('Message', { exact: true });
  await composer.fill('');
  await page.locator('form.composer').getByRole('button', { name: 'Prompts' }).click();
  const mine = sheet().getByRole('list', { name: 'Your prompts' });
  await mine.getByRole('button', { name: 'Insert “Vegetable list”' }).click();
  assert.equal(await composer.inputValue(), 'List these vegetables: ');
  await mine.getByRole('button', { name: 'Insert “Carrots”' }).click();
  assert.equal(await composer.inputValue(), 'List these vegetables: carrots');
  await composer.fill('');
  assert.deepEqual(await session.pageViolations(), []);
});
