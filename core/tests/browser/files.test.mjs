// The Files screen of the embedded page against the real core: documents imported through the
// open dialog and by a drop on the window are stored and listed with their states (their text
// is read by the index run, so with indexing off it shows as not read yet);
// attach (which asks for the index of a document that has none), the removal of an attached
// document (named workspaces, detach offered) and reveal go through the page's controls; in a
// long list the row under the pointer stays there through Attach and Index (harness.mjs has the
// set-up). No embedding model can be had here: no Ollama answers and the library holds none.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { artifacts, dataRoot, recordRowsUnder, startSession, localTime } from './harness.mjs';

// A stand-in file manager for reveal, found first on the core's PATH. While the file
// "no-handler" exists beside it, it fails as xdg-open does when nothing can open a folder, after
// searching for a while (1.7 s) as on a desktop it does not know.
const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'quor-browser-bin-'));
const revealLog = path.join(bin, 'reveal.log');
const noHandler = path.join(bin, 'no-handler');
fs.writeFileSync(
  path.join(bin, 'xdg-open'),
  `#!/bin/sh\necho "$@" >> '${revealLog}'\nif [ -e '${noHandler}' ]; then sleep 1.7; echo "xdg-open: no method available for opening '$1'" >&2; exit 3; fi\n`,
  { mode: 0o755 },
);
const savedPath = process.env.PATH;
process.env.PATH = `${bin}:${savedPath}`;

let session, core, page, ws, inbox, dialogAnswer;

before(async () => {
  // No Ollama answers: without the embedding model in the library nothing can be embedded.
  process.env.QUOR_OLLAMA_BASE = 'http://127.0.0.1:9';
  session = await startSession({
    shell: (cmd) => (cmd === 'dialog:open' ? { ok: dialogAnswer } : { err: `Command ${cmd} not found` }),
  });
  process.env.PATH = savedPath;
  ({ core, page } = session);
  inbox = path.join(session.home, 'inbox');
  fs.mkdirSync(inbox);
  fs.writeFileSync(path.join(inbox, 'notes.md'), '# Reading list\n\nBöll, Fontane, Storm.\n');
  fs.writeFileSync(path.join(inbox, 'rows.csv'), 'a,b\n1,2\n3,4\n');
  fs.writeFileSync(path.join(inbox, 'script.py'), 'print(1)\n');

  // Indexing is asked for by the page itself here; the import alone is under test.
  const prefs = await core.call('set_preferences', { prefs: { ragAutoIndex: false } });
  assert.ok('ok' in prefs, JSON.stringify(prefs));
  const created = await core.call('create_workspace', { name: 'Reading', purpose: 'Books', accentHue: 120, glyph: 'B' });
  assert.ok('ok' in created, JSON.stringify(created));
  ws = created.ok.id;

  await session.open();
  await page.getByRole('button', { name: 'Files', exact: true }).click();
  await page.locator('.document-list li.empty', { hasText: 'No documents yet.' }).waitFor();
});

after(async () => {
  await session?.stop();
  fs.rmSync(bin, { recursive: true, force: true });
});

const row = (name) => page.locator('.document-list li.document', { has: page.locator('.doc-name', { hasText: name }) });

async function listed() {
  const r = await core.call('file_list');
  assert.ok('ok' in r, JSON.stringify(r));
  return r.ok;
}

test('a Markdown file chosen in the open dialog is imported and listed, its text not read yet', async () => {
  dialogAnswer = [path.join(inbox, 'notes.md')];
  await page.getByRole('button', { name: 'Import documents…' }).click();
  const notes = row('notes.md');
  await notes.locator('.extract-state[data-state="pending"]').waitFor();
  assert.equal(await notes.locator('.extract-state').textContent(), 'Text not read yet');
  assert.equal(await notes.locator('.index-state').textContent(), 'Not indexed');
  const size = fs.statSync(path.join(inbox, 'notes.md')).size;
  const [doc] = await listed();
  assert.equal(await notes.locator('.doc-meta').textContent(), `Markdown · ${size} B · added ${await localTime(page, doc.addedAt)}`);

  assert.equal(doc.name, 'notes.md');
  assert.equal(doc.extractStatus, 'pending');
  const stored = path.join(session.home, '.local', 'share', 'com.quor.app', 'files', doc.sha256);
  assert.equal(fs.readFileSync(path.join(stored, 'original.md'), 'utf8'), '# Reading list\n\nBöll, Fontane, Storm.\n');
  assert.ok(!fs.existsSync(path.join(stored, 'extracted.txt')));
});

test('files dropped on the window are imported; a refused type is named with the core’s reason', async () => {
  await page.evaluate((paths) => window.__QUOR_IPC__.event('window://drop', { paths }), [
    path.join(inbox, 'rows.csv'),
    path.join(inbox, 'script.py'),
  ]);
  await row('rows.csv').locator('.extract-state[data-state="pending"]').waitFor();
  const refusal = page.locator('.import-status [role="alert"]');
  await refusal.waitFor();
  assert.equal(
    await refusal.textContent(),
    'script.py: Unsupported file type .py — v1 accepts txt, md, code files, csv, json, pdf (text layer), and docx',
  );
  assert.deepEqual((await listed()).map((d) => d.name).sort(), ['notes.md', 'rows.csv']);
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'browser-files.png'), fullPage: true });
});

test('a document attached with automatic indexing off is indexed; without an embedder its note leads to the download', async () => {
  const notes = row('notes.md');
  await notes.getByRole('button', { name: 'Attach' }).click();
  await notes.locator('.badge', { hasText: 'In this workspace' }).waitFor();
  const sha = (await listed()).find((d) => d.name === 'notes.md').sha256;
  const workspaces = await core.call('list_workspaces');
  assert.deepEqual(workspaces.ok.workspaces.find((w) => w.id === ws).fileRefs, [sha]);
  // The page asked for the index: the run read the text and found no embedding model.
  await notes.locator('.doc-error', { hasText: 'Not indexed: the embedding model is not installed.' }).waitFor();
  assert.ok(session.calls.includes('index_file'));
  assert.equal(await notes.locator('.extract-state').textContent(), 'Text extracted');
  assert.equal((await listed()).find((d) => d.name === 'notes.md').indexStatus, 'index_failed');

  await notes.getByRole('button', { name: 'Go to the download' }).click();
  const download = page.locator('section.embed-model').getByRole('button', { name: 'Download embedding model' });
  await page.waitForFunction(() => document.activeElement?.classList.contains('embed-download'));
  assert.ok(await download.isVisible());
  const box = await download.boundingBox();
  assert.ok(box && box.y >= 0 && box.y + box.height <= 800, JSON.stringify(box));
});

test('remove says first which workspaces hold a document and offers to detach it there', async () => {
  const notes = row('notes.md');
  const sha = (await listed()).find((d) => d.name === 'notes.md').sha256;
  await notes.getByRole('button', { name: 'Remove' }).click();
  const offer = notes.getByRole('group', { name: 'Remove notes.md' });
  await offer.waitFor();
  assert.equal(
    await offer.locator('p').textContent(),
    'notes.md is attached to Reading. Detach it from that workspace and remove it from the library?',
  );
  await offer.getByRole('button', { name: 'Keep' }).click();
  await offer.waitFor({ state: 'detached' });
  assert.equal((await listed()).length, 2);
  assert.ok(!session.calls.includes('file_remove'), 'nothing was asked of the core');

  await notes.getByRole('button', { name: 'Remove' }).click();
  await offer.getByRole('button', { name: 'Detach and remove' }).click();
  await notes.waitFor({ state: 'detached' });
  const workspaces = await core.call('list_workspaces');
  assert.deepEqual(workspaces.ok.workspaces.find((w) => w.id === ws).fileRefs, []);
  assert.deepEqual((await listed()).map((d) => d.name), ['rows.csv']);
  const trash = fs.readdirSync(path.join(session.home, '.local', 'share', 'com.quor.app', '.trash'));
  assert.equal(trash.length, 1);
  assert.match(trash[0], new RegExp(`^file-${sha}-\\d+$`));
});

test('reveal opens the document’s folder in the file manager', async () => {
  const csv = (await listed()).find((d) => d.name === 'rows.csv');
  await row('rows.csv').getByRole('button', { name: 'Reveal' }).click();
  const dir = path.join(session.home, '.local', 'share', 'com.quor.app', 'files', csv.sha256);
  const until = Date.now() + 10_000;
  while (!(fs.existsSync(revealLog) && fs.readFileSync(revealLog, 'utf8').includes('\n')) && Date.now() < until) {
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(fs.readFileSync(revealLog, 'utf8'), `${dir}\n`);
  assert.equal(await row('rows.csv').getByRole('alert').count(), 0);
  assert.deepEqual(await session.pageViolations(), []);
});

test('when nothing can open a folder, reveal says so with the folder’s path, on the Files screen and in Settings', async () => {
  fs.writeFileSync(noHandler, '');
  try {
    const csv = (await listed()).find((d) => d.name === 'rows.csv');
    const dir = path.join(dataRoot(session.home), 'files', csv.sha256);
    await row('rows.csv').getByRole('button', { name: 'Reveal' }).click();
    const alert = row('rows.csv').getByRole('alert');
    await alert.waitFor();
    assert.equal(await alert.textContent(), `Nothing on this system could open the folder; it is at ${dir}`);
    await page.screenshot({ path: path.join(artifacts, 'browser-files-reveal-failed.png') });

    await page.locator('nav.rail').getByRole('button', { name: 'Settings', exact: true }).click();
    const sheet = page.getByRole('complementary', { name: 'Settings' });
    await sheet.getByRole('button', { name: 'Reveal' }).click();
    const rootAlert = sheet.getByRole('alert');
    await rootAlert.waitFor();
    assert.equal(await rootAlert.textContent(), `Nothing on this system could open the folder; it is at ${dataRoot(session.home)}`);
    // In a narrow column the path breaks after a "/" only, never inside a name.
    await rootAlert.evaluate((el) => (el.parentElement.style.width = '9em'));
    const pathBreaks = await rootAlert.evaluate((el) => {
      // The characters that end a line within the path (the text after the sentence's own).
      const out = [];
      const range = document.createRange();
      let lastTop = null;
      let prev = null;
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      const nodes = [];
      for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n);
      nodes.shift(); // the sentence before the path
      for (const node of nodes) {
        for (let i = 0; i < node.data.length; i++) {
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          const rect = range.getClientRects()[0];
          if (lastTop !== null && rect.top > lastTop + 1) out.push(prev);
          lastTop = rect.top;
          prev = node.data[i];
        }
      }
      return out;
    });
    assert.ok(pathBreaks.length > 0, 'the path was not wrapped');
    assert.deepEqual(pathBreaks.filter((c) => c !== '/'), [], `a line ends inside a name: ${JSON.stringify(pathBreaks)}`);
    await rootAlert.evaluate((el) => (el.parentElement.style.width = ''));
    await page.keyboard.press('Escape');
  } finally {
    fs.rmSync(noHandler, { force: true });
  }
});

test('after Attach and Index the row under the pointer stays under it, in a list long enough to scroll', async () => {
  for (let i = 0; i < 40; i++) {
    const doc = path.join(inbox, `doc-${String(i).padStart(2, '0')}.md`);
    fs.writeFileSync(doc, `# Document ${i}\n\nText of document ${i}.\n`);
    const added = await core.call('file_add', { path: doc });
    assert.ok('ok' in added, JSON.stringify(added));
  }
  await page.locator('.document-list li.document').nth(40).waitFor();
  const screen = page.locator('section.screen[data-screen="files"]');

  for (const [name, button, done] of [
    ['doc-20.md', 'Attach', 'Detach'],
    ['doc-12.md', 'Index', null],
  ]) {
    const target = row(name);
    const sha = await target.getAttribute('data-sha');
    // The row in the middle of the screen, with rows above and below it.
    await target.evaluate((el) => el.scrollIntoView({ block: 'center' }));
    const box = await target.getByRole('button', { name: button, exact: true }).boundingBox();
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    await page.mouse.move(x, y);
    const top = await screen.evaluate((el) => el.scrollTop);
    assert.ok(top > 300, `the screen scrolled: ${top}`);
    const rows = await recordRowsUnder(page, x, y, 'li.document', 'data-sha');
    await page.mouse.click(x, y);
    if (done) await target.getByRole('button', { name: done, exact: true }).waitFor();
    // The index run (asked for by Attach, or by Index) found no embedding model; it may wait its
    // turn behind the runs of the forty imports on a busy machine.
    await target.locator('.doc-error', { hasText: 'Not indexed: the embedding model is not installed.' }).waitFor({ timeout: 60_000 });
    await target.locator('.health-toggle[data-health="amber"]').waitFor();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const under = await rows.stop();
    assert.ok(under.length > 0);
    assert.deepEqual([...new Set(under)], [sha], `${name}: rows under the pointer ${JSON.stringify([...new Set(under)])}`);
  }
  await page.screenshot({ path: path.join(artifacts, 'browser-files-long-list.png') });
});
