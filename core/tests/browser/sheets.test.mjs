// The page around its screens, against the real core: the settings sheet (accent kept across a
// reload), the prompt library sheet (built-in prompt into the composer; a prompt of one's own
// saved, edited, deleted), keyboard-only use of the rail and the sheets, the minimum window
// size, and a picture of every screen with data in it (harness.mjs has the set-up).

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { artifacts, dataRoot, startSession } from './harness.mjs';

const SCREENS = [
  ['machine', 'Your machine'],
  ['models', 'Models'],
  ['library', 'Library'],
  ['files', 'Files'],
  ['chat', 'Chat'],
  ['workspaces', 'Workspaces'],
];

/** A model file and its record as a finished download leaves them. */
function installModel(home) {
  const content = Buffer.from('GGUF small instruct model');
  const sha = crypto.createHash('sha256').update(content).digest('hex');
  const dir = path.join(dataRoot(home), 'models', sha);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'small-instruct.Q4_K_M.gguf'), content);
  const record = {
    schema: 1,
    sha256: sha,
    fileName: 'small-instruct.Q4_K_M.gguf',
    path: path.join(dir, 'small-instruct.Q4_K_M.gguf'),
    sizeBytes: 4_920_000_000,
    displayName: 'Small Instruct 8B',
    entryId: 'small-instruct-8b',
    quant: 'Q4_K_M',
    source: 'huggingface',
    addedAt: '2026-03-01T09:00:00+00:00',
  };
  fs.writeFileSync(path.join(dir, 'metadata.json'), JSON.stringify(record, null, 2));
  return sha;
}

const message = (role, content, stats = null) => ({ role, content, ts: '2026-03-01T10:00:00+00:00', stats, sources: [], toolSteps: [] });

let session, core, page, modelSha, ws;
const started = () => page.waitForFunction(() => document.documentElement.dataset.started === 'true');
const screenShown = (id) => page.locator(`section.screen[data-screen="${id}"]:not([hidden])`).waitFor();

before(async () => {
  session = await startSession({
    seed: (home) => {
      modelSha = installModel(home);
    },
  });
  ({ core, page } = session);
  fs.mkdirSync(artifacts, { recursive: true });

  // A workspace using the model, a conversation in it, and a document attached to it.
  const created = await core.call('create_workspace', { name: 'Trip planning', purpose: 'Plan the summer trip to the islands', accentHue: 200, glyph: 'T' });
  assert.ok('ok' in created, JSON.stringify(created));
  ws = created.ok.id;
  assert.ok('ok' in (await core.call('set_workspace_model', { id: ws, sha256: modelSha })));
  const chats = path.join(dataRoot(session.home), 'workspaces', ws, 'chats');
  fs.mkdirSync(chats, { recursive: true });
  const stats = { ttftMs: 420, promptN: 180, predictedN: 96, promptPerSecond: 410.5, predictedPerSecond: 31.2, contextUsed: 276, gpuActive: false, cancelled: false };
  const conv = {
    schema: 1,
    id: 'c-ferries',
    workspaceId: ws,
    title: 'Ferry connections',
    modelSha,
    createdAt: '2026-03-01T10:00:00+00:00',
    updatedAt: '2026-03-01T10:01:00+00:00',
    messages: [
      message('user', 'Which ferry reaches the island first in the morning?'),
      message('assistant', 'The first ferry leaves the harbour at 7:10 and arrives at 8:25; on Sundays the first one leaves at 9:00.', stats),
    ],
  };
  fs.writeFileSync(path.join(chats, 'c-ferries.json'), JSON.stringify(conv, null, 2));
  assert.ok('ok' in (await core.call('set_preferences', { prefs: { ragAutoIndex: false } })));
  const doc = path.join(session.home, 'timetable.md');
  fs.writeFileSync(doc, '# Ferry timetable\n\nWeekdays: 7:10, 11:40, 16:20, 21:30.\nSundays: 9:00, 15:00, 21:30.\n');
  const added = await core.call('file_add', { path: doc });
  assert.ok('ok' in added, JSON.stringify(added));
  assert.ok('ok' in (await core.call('workspace_attach_file', { workspaceId: ws, sha256: added.ok })));

  await session.open();
  await started();
});

after(async () => {
  await session?.stop();
});

test('every screen with data in it is kept as a picture', async () => {
  for (const [id, label] of SCREENS) {
    await page.getByRole('button', { name: label, exact: true }).click();
    await screenShown(id);
    if (id === 'chat') {
      await page.locator('.conversation-title', { hasText: 'Ferry connections' }).click();
      await page.locator('.conversation-view h2', { hasText: 'Ferry connections' }).waitFor();
    }
    if (id === 'files') await page.locator('.document-list li.document').first().waitFor();
    if (id === 'library') await page.locator('.model-list li.model').first().waitFor();
    await page.screenshot({ path: path.join(artifacts, `page-screen-${id}.png`) });
  }
  // With a workspace that has an installed model, the first-run guide is done and hidden.
  assert.equal(await page.locator('section.first-run').isHidden(), true);
  assert.deepEqual(await session.pageViolations(), []);
});

test('the accent changes the page’s colours at once and is kept across a reload', async () => {
  const accentOf = () => page.evaluate(() => getComputedStyle(document.querySelector('nav.rail [aria-current="page"]')).boxShadow);
  const before = await accentOf();
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const sheet = page.getByRole('complementary', { name: 'Settings' });
  await sheet.waitFor();
  assert.equal(await sheet.getByRole('radio', { name: 'Violet' }).isChecked(), true);
  await sheet.getByRole('radio', { name: 'Rose' }).check();
  await page.waitForFunction((b) => getComputedStyle(document.querySelector('nav.rail [aria-current="page"]')).boxShadow !== b, before);
  const rose = await accentOf();
  assert.match(rose, /rgb\(239, 111, 148\)/);
  const prefsFile = path.join(dataRoot(session.home), 'preferences.json');
  // The file exists from the start (the set-up wrote a preference): wait for the accent's write.
  const storedAccent = () => (fs.existsSync(prefsFile) ? JSON.parse(fs.readFileSync(prefsFile, 'utf8')).accent : null);
  for (let i = 0; i < 50 && storedAccent() !== 'rose'; i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal(JSON.parse(fs.readFileSync(prefsFile, 'utf8')).accent, 'rose');

  // The indexing switch writes only its own field.
  const autoIndex = sheet.getByLabel('Index new documents as soon as they are added');
  assert.equal(await autoIndex.isChecked(), false);
  await autoIndex.check();
  for (let i = 0; i < 50 && !JSON.parse(fs.readFileSync(prefsFile, 'utf8')).ragAutoIndex; i++) await new Promise((r) => setTimeout(r, 100));
  const stored = JSON.parse(fs.readFileSync(prefsFile, 'utf8'));
  assert.deepEqual([stored.accent, stored.ragAutoIndex, stored.ragK], ['rose', true, 8]);
  await page.screenshot({ path: path.join(artifacts, 'page-settings.png') });

  await session.open();
  await started();
  assert.equal(await accentOf(), rose);
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  assert.equal(await page.getByRole('radio', { name: 'Rose' }).isChecked(), true);
  await page.keyboard.press('Escape');
  await page.getByRole('complementary', { name: 'Settings' }).waitFor({ state: 'hidden' });
});

test('the data folder’s path in the settings sheet breaks only after a separator', async () => {
  await page.locator('nav.rail').getByRole('button', { name: 'Settings', exact: true }).click();
  const sheet = page.getByRole('complementary', { name: 'Settings' });
  const shown = sheet.locator('code.path');
  await shown.filter({ hasText: /^\// }).waitFor();
  const root = (await core.call('get_data_root', {})).ok;
  assert.equal(await shown.textContent(), root);
  // The characters that begin a new line, by the tops of their boxes.
  const starts = await shown.evaluate((el) => {
    const out = [];
    let top = null;
    let text = '';
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.data.length; i++) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const t = Math.round(range.getBoundingClientRect().top);
        if (top !== null && t > top) out.push(text.length);
        top = t;
        text += node.data[i];
      }
    }
    return out;
  });
  // The sheet is narrower than the path: it wraps, each line but the last ending with "/".
  assert.ok(starts.length > 0, `${root} on one line`);
  for (const at of starts) assert.equal(root[at - 1], '/', `line break after “${root.slice(0, at)}”`);
  await page.keyboard.press('Escape');
  await sheet.waitFor({ state: 'hidden' });
});

test('a built-in prompt is inserted into the Chat composer', async () => {
  const curated = await core.call('get_curated_prompts', {});
  const first = curated.ok.prompts[0];
  await page.getByRole('button', { name: 'Chat', exact: true }).click();
  const composer = page.getByLabel('Message', { exact: true });
  await composer.fill('Please: ');
  await page.locator('form.composer').getByRole('button', { name: 'Prompts' }).click();
  const sheet = page.getByRole('complementary', { name: 'Prompt library' });
  await sheet.locator(`details[data-category="${first.category}"] summary`).click();
  await sheet.locator(`li.prompt[data-id="${first.id}"]`).getByRole('button', { name: /^Insert/ }).click();
  // The prompt follows the draft as it stands, its blank kept.
  assert.equal(await composer.inputValue(), `Please: ${first.body}`);
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Message');
  await page.screenshot({ path: path.join(artifacts, 'page-prompts.png') });
  // Into an empty composer it goes as it is, and it keeps a line of its own where it would touch
  // a word of the draft.
  await composer.fill('');
  await sheet.locator(`li.prompt[data-id="${first.id}"]`).getByRole('button', { name: /^Insert/ }).click();
  assert.equal(await composer.inputValue(), first.body);
  await composer.fill('Thanks.');
  await composer.evaluate((el) => el.setSelectionRange(0, 0));
  await sheet.locator(`li.prompt[data-id="${first.id}"]`).getByRole('button', { name: /^Insert/ }).click();
  assert.equal(await composer.inputValue(), `${first.body}\nThanks.`);
  await composer.fill('Please:');
  await sheet.locator(`li.prompt[data-id="${first.id}"]`).getByRole('button', { name: /^Insert/ }).click();
  assert.equal(await composer.inputValue(), `Please:\n${first.body}`);
  await composer.fill('');
});

test('a prompt of one’s own is saved, edited and deleted', async () => {
  const sheet = page.getByRole('complementary', { name: 'Prompt library' });
  if (await sheet.isHidden()) await page.locator('nav.rail').getByRole('button', { name: 'Prompts', exact: true }).click();
  const stored = () => JSON.parse(fs.readFileSync(path.join(dataRoot(session.home), 'prompts.json'), 'utf8')).prompts;
  const form = sheet.getByRole('form', { name: 'Prompt editor' });

  // An empty title is a sentence next to the form, and nothing is stored.
  await form.getByRole('button', { name: 'Save prompt' }).click();
  assert.equal(await form.getByRole('alert').textContent(), 'The prompt needs a title.');

  await form.getByLabel('Title').fill('Packing list');
  await form.getByLabel('Category').fill('Travel');
  await form.getByLabel('Text').fill('Make a packing list for {days} days on an island.');
  await form.getByRole('button', { name: 'Save prompt' }).click();
  const mine = sheet.getByRole('list', { name: 'Your prompts' });
  await mine.locator('li.prompt', { hasText: 'Packing list' }).waitFor();
  const [saved] = stored();
  assert.deepEqual([saved.title, saved.category, saved.body], ['Packing list', 'Travel', 'Make a packing list for {days} days on an island.']);

  await mine.getByRole('button', { name: 'Edit “Packing list”' }).click();
  assert.equal(await form.getByLabel('Title').inputValue(), 'Packing list');
  await form.getByLabel('Title').fill('Island packing list');
  await form.getByRole('button', { name: 'Save changes' }).click();
  await mine.locator('li.prompt', { hasText: 'Island packing list' }).waitFor();
  const edited = stored();
  assert.deepEqual(edited.map((p) => [p.id, p.title, p.createdAt]), [[saved.id, 'Island packing list', saved.createdAt]]);

  const row = mine.locator(`li.prompt[data-id="${saved.id}"]`);
  await row.getByRole('button', { name: 'Delete' }).click();
  assert.equal(stored().length, 1); // asks once more first
  await row.getByRole('button', { name: 'Confirm delete' }).click();
  await mine.locator('li.empty').waitFor();
  assert.deepEqual(stored(), []);
  await page.keyboard.press('Escape');
  await sheet.waitFor({ state: 'hidden' });
});

test('the keyboard alone reaches every screen of the rail and opens and closes a sheet', async () => {
  await session.open();
  await started();
  await page.evaluate(() => document.activeElement?.blur());
  // Tab from the top of the page reaches the rail first.
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Your machine');
  for (const [i, [id]] of SCREENS.entries()) {
    if (i > 0) await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await screenShown(id);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-screen')), id);
  }
  // Settings is the last item of the rail; Escape closes the sheet and gives focus back.
  await page.keyboard.press('End');
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Settings');
  await page.keyboard.press('Enter');
  await page.getByRole('complementary', { name: 'Settings' }).waitFor();
  const focusVisible = await page.evaluate(() => document.activeElement?.matches(':focus-visible') && getComputedStyle(document.activeElement).outlineStyle);
  assert.equal(focusVisible, 'solid');
  await page.keyboard.press('Escape');
  await page.getByRole('complementary', { name: 'Settings' }).waitFor({ state: 'hidden' });
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Settings');
});

test('Enter sends from the composer and Shift+Enter starts a new line', async () => {
  await page.getByRole('button', { name: 'Chat', exact: true }).click();
  const composer = page.getByLabel('Message', { exact: true });
  await composer.fill('first line');
  await composer.press('Shift+Enter');
  await composer.type('second line');
  assert.equal(await composer.inputValue(), 'first line\nsecond line');
  // Without a model the send fails at once, whatever engine the core has.
  assert.ok('ok' in (await core.call('set_workspace_model', { id: ws, sha256: null })));
  const sent = session.calls.length;
  await composer.press('Enter');
  // No engine runs in this test: the sentence of the failure stands next to the composer.
  const alert = page.locator('form.composer [role="alert"]');
  await alert.waitFor();
  assert.ok(session.calls.slice(sent).includes('chat_send'));
  assert.ok(!(await alert.textContent()).startsWith('CHAT:'), await alert.textContent());
  assert.equal(await composer.inputValue(), 'first line\nsecond line'); // nothing lost
  assert.ok('ok' in (await core.call('set_workspace_model', { id: ws, sha256: modelSha })));
});

test('drop-downs are drawn in the page’s dark colours, and a disabled button looks disabled', async () => {
  await page.getByRole('button', { name: 'Chat', exact: true }).click();
  await screenShown('chat');
  const looks = await page.evaluate(() => {
    const page = getComputedStyle(document.documentElement).getPropertyValue('--bg').trim();
    return [...document.querySelectorAll('select')]
      .filter((s) => s.getBoundingClientRect().width > 0)
      .map((s) => {
        const st = getComputedStyle(s);
        const opt = s.options[0] ? getComputedStyle(s.options[0]) : null;
        return { label: s.getAttribute('aria-label'), appearance: st.appearance, scheme: st.colorScheme, bg: st.backgroundColor, option: opt?.backgroundColor, page };
      });
  });
  assert.ok(looks.length > 0);
  const hex = (rgb) => '#' + rgb.match(/\d+/g).slice(0, 3).map((n) => Number(n).toString(16).padStart(2, '0')).join('');
  for (const l of looks) {
    assert.equal(l.appearance, 'none', l.label);
    assert.equal(l.scheme, 'dark', l.label);
    assert.equal(hex(l.bg), l.page, l.label);
    assert.notEqual(hex(l.option), '#ffffff', l.label);
  }
  // A disabled button looks it: the engine is stopped, so its Stop is faded and not a pointer.
  const stop = page.locator('section.screen[data-screen="chat"] section.engine').getByRole('button', { name: 'Stop engine' });
  assert.equal(await stop.isDisabled(), true);
  const look = await stop.evaluate((b) => [Number(getComputedStyle(b).opacity), getComputedStyle(b).cursor]);
  assert.ok(look[0] <= 0.5, `opacity ${look[0]}`);
  assert.equal(look[1], 'not-allowed');
});

test('at 900 × 600 no control is cut off at the side', async () => {
  await page.setViewportSize({ width: 900, height: 600 });
  const clipped = () =>
    page.evaluate(() => {
      const out = [];
      if (document.documentElement.scrollWidth > innerWidth) out.push(`page scrolls sideways: ${document.documentElement.scrollWidth}`);
      for (const el of document.querySelectorAll('button, input, select, textarea, summary, a[href]')) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 || r.height === 0 || getComputedStyle(el).opacity === '0') continue;
        const name = `${el.tagName.toLowerCase()} “${(el.getAttribute('aria-label') ?? el.textContent ?? '').trim().slice(0, 30)}”`;
        if (r.left < -0.5 || r.right > innerWidth + 0.5) out.push(`${name} outside the window (${r.left}–${r.right})`);
        for (let a = el.parentElement; a; a = a.parentElement) {
          const ox = getComputedStyle(a).overflowX;
          if (ox === 'visible') continue;
          const ar = a.getBoundingClientRect();
          if (r.left < ar.left - 0.5 || r.right > ar.right + 0.5) out.push(`${name} cut by ${a.className || a.tagName}`);
          break;
        }
      }
      return out;
    });
  for (const [id, label] of SCREENS) {
    await page.getByRole('button', { name: label, exact: true }).click();
    await screenShown(id);
    assert.deepEqual(await clipped(), [], id);
    await page.screenshot({ path: path.join(artifacts, `page-900x600-${id}.png`) });
  }
  for (const sheet of ['Settings', 'Prompts']) {
    await page.locator('nav.rail').getByRole('button', { name: sheet, exact: true }).click();
    await page.locator('aside.sheet:not([hidden])').waitFor();
    assert.deepEqual(await clipped(), [], sheet);
    await page.screenshot({ path: path.join(artifacts, `page-900x600-${sheet.toLowerCase()}.png`) });
    await page.keyboard.press('Escape');
  }
  await page.setViewportSize({ width: 1280, height: 800 });
});
