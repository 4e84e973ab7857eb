// The Chat screen of the embedded page against the real core: conversation files seeded in the
// temporary data root are listed, searched, renamed, opened, exported and deleted through the
// page's controls (harness.mjs has the set-up).

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { artifacts, startSession, localTime, STEP_TIMEOUT } from './harness.mjs';

const LONG =
  'Im Sommer fahren die Schiffe öfter, im Winter seltener, und an Feiertagen gilt ein eigener Plan. ' +
  'Die erste Fähre legt um 7:10 in Svendborg ab und ist gegen 8:25 in Ærøskøbing; ' +
  'die letzte fährt abends um 21:30 zurück, wenn das Wetter es erlaubt und genug Fahrgäste da sind.';

function message(role, content) {
  return { role, content, ts: '2026-03-01T10:00:00+00:00', stats: null, sources: [], toolSteps: [] };
}

function conversation(workspaceId, id, title, updatedAt, messages) {
  return { schema: 1, id, workspaceId, title, modelSha: null, createdAt: '2026-01-01T00:00:00+00:00', updatedAt, messages };
}

let session, core, page, ws, chats, exportPath;
/** What the page asked of the save dialog, in order. */
const saveAsked = [];

before(async () => {
  session = await startSession({
    // The save dialog of the window, answered with a file in the temporary HOME.
    shell: (cmd, args) => {
      if (cmd !== 'dialog:save') return { err: `Command ${cmd} not found` };
      saveAsked.push(args);
      return { ok: exportPath };
    },
  });
  ({ core, page } = session);
  exportPath = path.join(session.home, 'export.json');

  const created = await core.call('create_workspace', { name: 'Reisen', purpose: 'Trips', accentHue: 30, glyph: 'R' });
  assert.ok('ok' in created, JSON.stringify(created));
  ws = created.ok.id;
  chats = path.join(session.home, '.local', 'share', 'com.quor.app', 'workspaces', ws, 'chats');
  fs.mkdirSync(chats, { recursive: true });
  const seed = [
    conversation(ws, 'c-ferry', 'Ferry times', '2026-03-02T10:00:00+00:00', [
      message('user', 'Wann fährt das Schiff?'),
      message('assistant', LONG),
    ]),
    conversation(ws, 'c-pack', 'Packing list', '2026-03-03T08:00:00+00:00', [message('user', 'Bring a coat.')]),
    conversation(ws, 'c-old', 'Old notes', '2026-01-01T00:00:00+00:00', []),
  ];
  for (const c of seed) fs.writeFileSync(path.join(chats, `${c.id}.json`), JSON.stringify(c, null, 2));

  await session.open();
  await page.getByRole('button', { name: 'Chat', exact: true }).click();
});

after(async () => {
  await session?.stop();
});

const rows = () => page.locator('.conversation-list li.conversation');
/** Unfolds a row's actions with its Actions button and answers them. */
async function actionsOf(row) {
  await row.getByRole('button', { name: 'Actions' }).click();
  const group = row.getByRole('group', { name: /^Actions for / });
  await group.waitFor();
  return group;
}
const titles = () => page.locator('.conversation-list li.conversation .conversation-title').allTextContents();

async function waitForTitles(expected) {
  await page.waitForFunction(
    (want) => JSON.stringify([...document.querySelectorAll('.conversation-list .conversation-title')].map((e) => e.textContent)) === want,
    JSON.stringify(expected),
  );
}

test('the active workspace’s conversations are listed newest first', async () => {
  await waitForTitles(['Packing list', 'Ferry times', 'Old notes']);
  // Times in the reader's locale, as everywhere on the page.
  assert.equal(await rows().nth(1).locator('.meta').textContent(), `2 messages · updated ${await localTime(page, '2026-03-02T10:00:00+00:00')}`);
  assert.equal(await rows().nth(0).locator('.meta').textContent(), `1 message · updated ${await localTime(page, '2026-03-03T08:00:00+00:00')}`);
  // A title the row shows whole has no tooltip to hang over the actions; a cut one has itself.
  const title = rows().nth(0).locator('.conversation-title');
  await title.hover();
  assert.equal(await title.getAttribute('title'), null);
  await title.evaluate((el) => el.style.setProperty('max-width', '40px'));
  await rows().nth(1).hover();
  await title.hover();
  assert.equal(await title.getAttribute('title'), 'Packing list');
  await title.evaluate((el) => el.style.removeProperty('max-width'));
});

test('a search shows the matching conversations with the snippets as the core sent them', async () => {
  const expected = await core.call('search_conversations', { workspaceId: ws, query: 'FÄHRE' });
  assert.equal(expected.ok.length, 1, JSON.stringify(expected));
  const snippet = expected.ok[0].matches[0].snippet;
  assert.ok(snippet.startsWith('…'), snippet);
  assert.ok(snippet.endsWith('…'), snippet);

  await page.getByLabel('Search conversations').fill('FÄHRE');
  await waitForTitles(['Ferry times']);
  const shown = rows().first().locator('.snippets li');
  assert.equal(await shown.count(), 1);
  assert.equal(await shown.first().locator('.snippet').textContent(), snippet);
  assert.equal(await shown.first().locator('.role').textContent(), 'Assistant');
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'browser-chat-search.png'), fullPage: true });

  await page.getByLabel('Search conversations').fill('nothing like this');
  await page.locator('.conversation-list li.empty', { hasText: 'No conversation matches.' }).waitFor();

  await page.getByLabel('Search conversations').fill('  ');
  await waitForTitles(['Packing list', 'Ferry times', 'Old notes']);
});

test('a conversation is renamed in place and keeps its place in the list', async () => {
  const row = rows().filter({ hasText: 'Ferry times' });
  await (await actionsOf(row)).getByRole('button', { name: 'Rename' }).click();
  const field = row.getByLabel('New title');
  await field.fill('  Fähren nach Ærø  ');
  await field.press('Enter');
  await waitForTitles(['Packing list', 'Fähren nach Ærø', 'Old notes']);
  const stored = JSON.parse(fs.readFileSync(path.join(chats, 'c-ferry.json'), 'utf8'));
  assert.equal(stored.title, 'Fähren nach Ærø');
  assert.equal(stored.updatedAt, '2026-03-02T10:00:00+00:00');
});

test('an opened conversation shows its messages read-only and exports through the save dialog', async () => {
  await page.locator('.conversation-title', { hasText: 'Fähren nach Ærø' }).click();
  const viewer = page.locator('section.conversation-view');
  await viewer.locator('h2', { hasText: 'Fähren nach Ærø' }).waitFor();
  assert.deepEqual(await viewer.locator('.message .message-head strong').allTextContents(), ['You', 'Assistant']);
  assert.equal(await viewer.locator('.message-content').nth(1).textContent(), LONG);
  assert.equal(await viewer.locator('textarea, input').count(), 0);

  const row = rows().filter({ hasText: 'Fähren nach Ærø' });
  await (await actionsOf(row)).getByRole('button', { name: 'Export JSON' }).click();
  await row.locator('.card-status', { hasText: `Exported to ${exportPath}` }).waitFor();
  assert.equal(fs.readFileSync(exportPath, 'utf8'), fs.readFileSync(path.join(chats, 'c-ferry.json'), 'utf8'));
});

test("an export is offered under the conversation's title, without a fork's mark or a second dot", async () => {
  const rename = async (from, to) => {
    const row = rows().filter({ hasText: from });
    const group = row.getByRole('group', { name: /^Actions for / });
    if (!(await group.isVisible())) await row.getByRole('button', { name: 'Actions' }).click();
    await group.getByRole('button', { name: 'Rename' }).click();
    await row.getByLabel('New title').fill(to);
    await row.getByLabel('New title').press('Enter');
    await rows().filter({ hasText: to }).waitFor();
  };
  await rename('Fähren nach Ærø', '\u21b3 Give me a soup recipe...');
  const row = rows().filter({ hasText: 'Give me a soup recipe' });
  await (await actionsOf(row)).getByRole('button', { name: 'Export Markdown' }).click();
  await row.locator('.card-status', { hasText: 'Exported to' }).waitFor();
  assert.equal(saveAsked.at(-1).defaultPath, 'Give me a soup recipe.md');
  await rename('Give me a soup recipe', 'Fähren nach Ærø');
});

test('a conversation is deleted after a confirmation', async () => {
  const row = rows().filter({ hasText: 'Packing list' });
  await (await actionsOf(row)).getByRole('button', { name: 'Delete' }).click();
  assert.equal(await row.getByRole('button', { name: 'Confirm delete' }).count(), 1);
  assert.ok(fs.existsSync(path.join(chats, 'c-pack.json')));
  await row.getByRole('button', { name: 'Confirm delete' }).click();
  await waitForTitles(['Fähren nach Ærø', 'Old notes']);
  assert.equal(fs.existsSync(path.join(chats, 'c-pack.json')), false);
  const listed = await core.call('list_conversations', { workspaceId: ws });
  assert.deepEqual(listed.ok.map((m) => m.id), ['c-ferry', 'c-old']);
});

test('a failure is shown as the core answered it', async () => {
  await page.screenshot({ path: path.join(artifacts, 'browser-chat.png'), fullPage: true });

  const row = rows().filter({ hasText: 'Old notes' });
  await (await actionsOf(row)).getByRole('button', { name: 'Fork' }).click();
  const alert = row.getByRole('alert');
  await alert.waitFor();
  assert.equal(await alert.textContent(), 'Nothing to branch from');
  assert.equal(await alert.getAttribute('title'), 'Error code CHAT');
  assert.deepEqual(await session.pageViolations(), []);
});

test('a list answer that arrives after a newer one is dropped', async () => {
  // The core answers lists from its blocking pool, so answers can overtake each other. Here the
  // list asked for after a fork is held back until a rename (sent later) has been answered and
  // shown: the held answer is the older one and must not bring the old title back.
  let heldArrived;
  const arrived = new Promise((resolve) => (heldArrived = resolve));
  let release;
  const released = new Promise((resolve) => (release = resolve));
  session.gate = (cmd, _args, answer) => {
    if (cmd !== 'list_conversations') return answer;
    session.gate = null;
    return answer.then((a) => {
      heldArrived(a);
      return released.then(() => a);
    });
  };
  try {
    const ferry = rows().filter({ hasText: 'Fähren nach Ærø' });
    await (await actionsOf(ferry)).getByRole('button', { name: 'Fork' }).click();
    let timer;
    const held = await Promise.race([arrived, new Promise((_, reject) => (timer = setTimeout(() => reject(new Error('the list was never asked for')), STEP_TIMEOUT)))]);
    clearTimeout(timer);
    assert.deepEqual(held.ok.map((m) => m.title), ['↳ Fähren nach Ærø', 'Fähren nach Ærø', 'Old notes']);

    const old = rows().filter({ hasText: 'Old notes' });
    // Its actions are still unfolded from the fork tried above.
    const group = old.getByRole('group', { name: /^Actions for / });
    if (!(await group.isVisible())) await old.getByRole('button', { name: 'Actions' }).click();
    await group.getByRole('button', { name: 'Rename' }).click();
    await old.getByLabel('New title').fill('Alte Notizen');
    await old.getByLabel('New title').press('Enter');
    await waitForTitles(['↳ Fähren nach Ærø', 'Fähren nach Ærø', 'Alte Notizen']);
  } finally {
    session.gate = null;
    release();
  }
  // The fork opens once its list answer has been handled: the stale list was not shown.
  await page.locator('section.conversation-view h2', { hasText: '↳ Fähren nach Ærø' }).waitFor();
  assert.deepEqual(await titles(), ['↳ Fähren nach Ærø', 'Fähren nach Ærø', 'Alte Notizen']);
});

test("a stored reply is drawn from its Markdown without the model's markup, with its statistics and sources", async () => {
  const reply = message(
    'assistant',
    '**Bold** and `code` and [a link](https://example.invalid/x)\n\n<img src=x onerror="window.__pwned=1">\n\n- one\n- two\n\n```\n<b>not bold</b>\n```',
  );
  reply.stats = { ttftMs: 1234, promptN: 300, predictedN: 21, promptPerSecond: 200.5, predictedPerSecond: 12.46, contextUsed: 321, gpuActive: false, cancelled: false };
  reply.sources = [
    { docId: 'a'.repeat(64), docName: 'guide.pdf \u203a Setup \u203a Tools', chunkIndex: 3, score: 0.75, excerpt: 'Take the <script> tool.', pageStart: 2, pageEnd: 3, fileName: 'guide.pdf' },
    // An excerpt as long as the core makes them was cut from its chunk, here inside "screwdriver" (240 characters).
    { docId: 'b'.repeat(64), docName: 'tools.txt', chunkIndex: 0, score: 0.5, excerpt: `${'Hold the board steady. '.repeat(10)}Then screw`, pageStart: null, pageEnd: null, fileName: 'tools.txt' },
  ];
  const md = conversation(ws, 'c-md', 'Markdown reply', '2026-03-04T08:00:00+00:00', [message('user', 'Show me'), reply]);
  fs.writeFileSync(path.join(chats, 'c-md.json'), JSON.stringify(md, null, 2));
  await session.open();
  await page.getByRole('button', { name: 'Chat', exact: true }).click();
  await page.locator('.conversation-title', { hasText: 'Markdown reply' }).click();

  const content = page.locator('section.conversation-view li.message.role-assistant .message-content');
  await content.locator('strong', { hasText: 'Bold' }).waitFor();
  assert.equal(await content.locator('code').first().textContent(), 'code');
  assert.equal(await content.locator('img, a, script, b').count(), 0);
  assert.equal(await content.locator('p').nth(1).textContent(), '<img src=x onerror="window.__pwned=1">');
  assert.deepEqual(await content.locator('ul li').allTextContents(), ['one', 'two']);
  assert.equal(await content.locator('pre code').textContent(), '<b>not bold</b>');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  const item = page.locator('section.conversation-view li.message.role-assistant');
  assert.equal(await item.locator('.stats').textContent(), 'first token 1.2 s · 12.5 tok/s · 321 ctx · CPU');
  const source = item.locator('.sources li.source');
  // The document and its heading are one control: the button that reveals the document.
  assert.equal(await source.first().getByRole('button').count(), 1);
  assert.equal(await source.first().locator('button.source-doc .source-file').textContent(), 'guide.pdf');
  assert.equal(await source.first().locator('button.source-doc .source-heading').textContent(), 'Setup \u203a Tools');
  assert.equal(await source.first().locator('.source-pages').textContent(), 'pp. 2–3');
  assert.equal(await source.first().locator('.source-excerpt').textContent(), 'Take the <script> tool.');
  // A cut excerpt ends at a word, with an ellipsis.
  assert.equal(await source.nth(1).locator('.source-excerpt').textContent(), `${'Hold the board steady. '.repeat(10)}Then…`);
  // The statistics say what they are in their tooltip.
  assert.match(await item.locator('.stats').getAttribute('title'), /^The first token came 1\.2 s after sending; /);
  // The last turns offer regenerate and edit; the composer takes an inserted prompt at the caret.
  assert.equal(await item.getByRole('button', { name: 'Regenerate' }).count(), 1);
  assert.equal(await page.locator('section.conversation-view li.message.role-user').getByRole('button', { name: 'Edit' }).count(), 1);
  assert.deepEqual(await session.pageViolations(), []);
});

test('a long list builds its rows a page at a time, and a rename far down keeps them', async () => {
  const bulk = [];
  for (let i = 0; i < 250; i++) {
    const at = new Date(Date.UTC(2025, 0, 1) + i * 60_000).toISOString().slice(0, 19) + '+00:00';
    const title = `Leuchtturm ${String(i).padStart(3, '0')}`;
    bulk.push(conversation(ws, `c-bulk-${i}`, title, at, [message('user', `Wo steht der Leuchtturm Nummer ${i}?`)]));
  }
  for (const c of bulk) fs.writeFileSync(path.join(chats, `${c.id}.json`), JSON.stringify(c, null, 2));
  const list = page.locator('.conversation-list');
  const more = list.locator('li.list-more button');
  const scrollToEnd = () => list.evaluate((el) => (el.scrollTop = el.scrollHeight));

  // The hits of a search: a page of rows, the next page as the list's end scrolls into view,
  // the rest at the press of the button.
  await page.getByLabel('Search conversations').fill('Leuchtturm');
  await page.waitForFunction(() => document.querySelectorAll('.conversation-list li.conversation').length === 100);
  assert.equal(await more.textContent(), 'Show 100 more (150 not shown)');
  await scrollToEnd();
  await page.waitForFunction(() => document.querySelectorAll('.conversation-list li.conversation').length === 200);
  // Pressed from the keyboard, the button hands the focus to the first row it built.
  await more.evaluate((b) => b.focus({ preventScroll: true }));
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('.conversation-list li.conversation').length === 250);
  assert.equal(await page.evaluate(() => document.activeElement?.closest('li.conversation')?.dataset.id), (await rows().nth(200).getAttribute('data-id')));
  assert.equal(await more.count(), 0);
  const hits = (await core.call('search_conversations', { workspaceId: ws, query: 'Leuchtturm' })).ok.map((c) => c.title);
  assert.deepEqual(await titles(), hits);

  // The whole list, listed afresh by a rename: a rename far down keeps the rows built so far.
  // Enter runs the cleared search at once: no search is left to run later.
  await page.getByLabel('Search conversations').fill('');
  await page.getByLabel('Search conversations').press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('.conversation-list li.conversation').length < 100);
  const first = rows().first();
  await (await actionsOf(first)).getByRole('button', { name: 'Rename' }).click();
  await first.getByLabel('New title').press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('.conversation-list li.conversation').length === 100);
  await scrollToEnd();
  await page.waitForFunction(() => document.querySelectorAll('.conversation-list li.conversation').length === 200);
  const far = rows().nth(150);
  const before = await far.locator('.conversation-title').textContent();
  await (await actionsOf(far)).getByRole('button', { name: 'Rename' }).click();
  await far.getByLabel('New title').fill(`${before} (renamed)`);
  await far.getByLabel('New title').press('Enter');
  await page.locator('.conversation-list .conversation-title', { hasText: `${before} (renamed)` }).waitFor();
  assert.equal(await rows().count(), 200);
  const listed = (await core.call('list_conversations', { workspaceId: ws })).ok.map((c) => c.title);
  assert.deepEqual(await titles(), listed.slice(0, 200));
  assert.deepEqual(await session.pageViolations(), []);
});

/** Writes `n` conversations into a workspace's chats directory with the benches' generator. */
function generateConversations(workspaceId, n) {
  const script = `
import json, os, random, sys
sys.path.insert(0, sys.argv[1])
from datagen import conversation, write_atomic
chats, ws, n = sys.argv[2], sys.argv[3], int(sys.argv[4])
os.makedirs(chats, exist_ok=True)
rnd = random.Random(2000)
for i in range(n):
    c = conversation(rnd, ws, i, ["Which ferry reaches the island %d?" % i, "The morning one."], "Harbour question %04d" % i)
    write_atomic(os.path.join(chats, c["id"] + ".json"), json.dumps(c, indent=2))
`;
  const bench = path.join(import.meta.dirname, '..', '..', '..', 'bench');
  const dir = path.join(session.home, '.local', 'share', 'com.quor.app', 'workspaces', workspaceId, 'chats');
  execFileSync('python3', ['-c', script, bench, dir, workspaceId, String(n)], { timeout: 60_000 });
}

/** How many rows of the conversation list show whole in its scrolling box. */
const rowsInView = () =>
  page.evaluate(() => {
    const list = document.querySelector('.conversation-list').getBoundingClientRect();
    return [...document.querySelectorAll('.conversation-list li.conversation')].filter((li) => {
      const r = li.getBoundingClientRect();
      return r.height > 0 && r.top >= list.top - 0.5 && r.bottom <= list.bottom + 0.5;
    }).length;
  });

/** Where the focus is: in the list, the conversation, the composer, or elsewhere. */
const focusRegion = () =>
  page.evaluate(() => {
    const a = document.activeElement;
    if (a?.closest('.conversation-list')) return 'list';
    if (a?.closest('section.conversation-view')) return 'conversation';
    if (a?.closest('form.composer')) return 'composer';
    return 'other';
  });

test('with 2,000 conversations a dozen rows show; the list is one stop of the Tab order, its arrows move between rows and its actions open from the keyboard', async () => {
  const created = await core.call('create_workspace', { name: 'Hafen', purpose: 'Ferries', accentHue: 200, glyph: 'H' });
  const harbour = created.ok.id;
  assert.ok((await core.call('activate_workspace', { id: harbour })).ok);
  generateConversations(harbour, 2000);
  const listed = (await core.call('list_conversations', { workspaceId: harbour })).ok;
  assert.equal(listed.length, 2000);

  await page.setViewportSize({ width: 1280, height: 800 });
  await session.open();
  await page.getByRole('button', { name: 'Chat', exact: true }).click();
  await page.waitForFunction(() => document.querySelectorAll('.conversation-list li.conversation').length === 100);
  const shown = await rowsInView();
  assert.ok(shown >= 12, `${shown} rows show at 1280×800`);
  await page.screenshot({ path: path.join(artifacts, 'browser-chat-2000-1280x800.png') });

  // From the search field, Tab reaches the list at one row; the arrows move between the rows.
  await page.getByLabel('Search conversations').focus();
  await page.keyboard.press('Tab');
  const focusedTitle = () => page.evaluate(() => (document.activeElement?.classList.contains('conversation-title') ? document.activeElement.textContent : null));
  assert.equal(await focusedTitle(), listed[0].title);
  for (const [key, at] of [
    ['ArrowDown', 1],
    ['ArrowDown', 2],
    ['ArrowUp', 1],
    ['End', 99],
    ['Home', 0],
    ['ArrowDown', 1],
  ]) {
    await page.keyboard.press(key);
    assert.equal(await focusedTitle(), listed[at].title, `${key} to row ${at}`);
  }
  await page.keyboard.press('Enter');
  await page.locator('section.conversation-view h2', { hasText: listed[1].title }).waitFor();

  // Tab goes on from the list to the conversation and then to the composer, through no other row.
  await page.locator('.conversation-list li.conversation.open .conversation-title').focus();
  const regions = [];
  for (let i = 0; i < 30 && regions.at(-1) !== 'composer'; i++) {
    await page.keyboard.press('Tab');
    regions.push(await focusRegion());
  }
  const order = regions.filter((r, i) => r !== 'other' && r !== regions[i - 1]);
  assert.deepEqual(order, ['conversation', 'composer'], `Tab visited ${regions.join(', ')}`);

  // Shift+F10 opens a row's actions at Rename; Escape folds them back onto the row.
  const row = rows().filter({ hasText: listed[1].title });
  await row.locator('.conversation-title').focus();
  await page.keyboard.press('Shift+F10');
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Rename');
  await page.keyboard.press('Escape');
  assert.equal(await row.getByRole('group').isVisible(), false);
  assert.equal(await focusedTitle(), listed[1].title);
  // The right arrow reaches the Actions button; a rename from the keyboard is stored.
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Actions');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Rename');
  await page.keyboard.press('Enter');
  await page.keyboard.press('End');
  await page.keyboard.type(' (by keyboard)');
  await page.keyboard.press('Enter');
  await page.locator('.conversation-list .conversation-title', { hasText: `${listed[1].title} (by keyboard)` }).waitFor();
  const stored = (await core.call('get_conversation', { workspaceId: harbour, conversationId: listed[1].id })).ok;
  assert.equal(stored.title, `${listed[1].title} (by keyboard)`);

  // In a 900 × 600 window the list opens over the conversation with many rows in view.
  await page.setViewportSize({ width: 900, height: 600 });
  const toggle = page.getByRole('button', { name: 'Conversations' });
  await page.waitForFunction(() => document.querySelector('.list-toggle')?.getAttribute('aria-expanded') === 'false');
  await toggle.click();
  await page.locator('.conversation-column').waitFor();
  const narrow = await rowsInView();
  assert.ok(narrow >= 6, `${narrow} rows show in the 900×600 overlay`);
  await page.screenshot({ path: path.join(artifacts, 'browser-chat-2000-900x600.png') });
  await toggle.click();
  await page.setViewportSize({ width: 1280, height: 800 });
  assert.deepEqual(await session.pageViolations(), []);
});
