// The Files screen's indexing controls against the real core (harness.mjs): a document indexed
// from its row with the run's progress shown in the row, its health and report, a run cancelled
// from the operations drawer, and a refused graph upgrade and a failed run worded once, as the
// document's note. The embedder is a scripted Ollama on loopback whose embedding answers the test
// releases one by one, so that the page can be seen mid-run.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startSession } from './harness.mjs';

let session, core, page, ollama, sha;
const held = []; // answers of /api/embed waiting for release()
let failEmbedding = false; // the next embedding answers are a failure

function vector(seed) {
  const v = Array.from({ length: 768 }, (_, i) => Math.sin(seed + i));
  const n = Math.hypot(...v);
  return v.map((x) => x / n);
}

function release() {
  const next = held.shift();
  if (next) next();
  return Boolean(next);
}

async function waitForHeld() {
  for (let i = 0; i < 300 && held.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(held.length > 0, 'no embedding request arrived');
}

before(async () => {
  ollama = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      const reply = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (req.url === '/api/tags') return reply(200, { models: [{ name: 'nomic-embed-text:latest' }] });
      if (req.url === '/api/embed') {
        const input = JSON.parse(body).input;
        const fail = failEmbedding;
        held.push(() => (fail ? reply(500, { error: 'embedder crashed' }) : reply(200, { model: 'nomic-embed-text', embeddings: input.map((_, i) => vector(i)) })));
        return;
      }
      reply(404, { error: 'not found' });
    });
  });
  await new Promise((resolve) => ollama.listen(0, '127.0.0.1', resolve));
  process.env.QUOR_OLLAMA_BASE = `http://127.0.0.1:${ollama.address().port}`;

  session = await startSession();
  ({ core, page } = session);
  const prefs = await core.call('set_preferences', { prefs: { ragAutoIndex: false } });
  assert.ok('ok' in prefs, JSON.stringify(prefs));
  const doc = path.join(session.home, 'guide.md');
  const section = (t) => `# ${t}\n\n${'Lorem ipsum dolor sit amet, consectetur. '.repeat(30)}\n\n`;
  fs.writeFileSync(doc, section('One') + section('Two') + section('Three'));
  const added = await core.call('file_add', { path: doc });
  assert.ok('ok' in added, JSON.stringify(added));
  sha = added.ok;

  await session.open();
  await page.getByRole('button', { name: 'Files', exact: true }).click();
});

after(async () => {
  for (const r of held.splice(0)) r();
  await session?.stop();
  ollama?.close();
  delete process.env.QUOR_OLLAMA_BASE;
});

const row = () => page.locator(`.document-list li.document[data-sha="${sha}"]`);
const state = async () => (await row().locator('.index-state').textContent()) ?? '';

// Lets every embedding request through until the row's state starts with `prefix`.
async function runUntil(prefix) {
  for (let i = 0; i < 200; i++) {
    release();
    if ((await state()).startsWith(prefix)) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`row state stayed ${await state()}`);
}

test('indexing from the row shows its progress, then the health and the report', async () => {
  await row().getByRole('button', { name: 'Index', exact: true }).click();
  await waitForHeld();
  await row().locator('.run-detail', { hasText: /^0\/\d+ chunks embedded$/ }).waitFor();
  assert.ok(await row().getByRole('button', { name: 'Index', exact: true }).isDisabled());
  await runUntil('Indexed');
  assert.match(await state(), /^Indexed · vector · \d+ chunks$/);
  await row().locator('.run-detail').waitFor({ state: 'detached' });
  const health = row().getByRole('button', { name: 'Healthy index' });
  assert.equal(await health.getAttribute('data-health'), 'green');
  await health.click();
  await row().locator('.index-report dt', { hasText: 'Chunks' }).waitFor();
  assert.match(await row().locator('.index-report').textContent(), /Tiervector/);
});

test('a run cancelled from the operations drawer leaves the document not indexed', async () => {
  await row().getByRole('button', { name: 'Re-index', exact: true }).click();
  await waitForHeld();
  await page.getByRole('button', { name: /^Operations/ }).click();
  const drawer = page.locator('aside.drawer');
  await drawer.getByText('Indexing · guide.md').waitFor();
  await drawer.getByRole('button', { name: 'Stop' }).click();
  await runUntil('Not indexed');
  await row().locator('.doc-error', { hasText: 'cancelled' }).waitFor();
  await page.getByRole('button', { name: /^Operations/ }).click();
});

test('a refused graph upgrade is worded next to the control; the graph tier takes effect at the next run', async () => {
  await row().getByRole('button', { name: 'Index', exact: true }).click();
  await runUntil('Indexed');
  await row().getByRole('button', { name: 'Upgrade to graph' }).click();
  // The refusal is also the document's note: it is shown once, as that note.
  await row().locator('.doc-error', { hasText: 'Deep indexing needs the chat engine running — load a model first' }).waitFor();
  await new Promise((r) => setTimeout(r, 500));
  assert.deepEqual(await row().locator('.error, .warn').allTextContents(), ['Deep indexing needs the chat engine running — load a model first']);

  await row().getByLabel('Tier of the next run').selectOption('graph');
  for (let i = 0; i < 100 && !session.calls.includes('file_set_tier'); i++) await new Promise((r) => setTimeout(r, 50));
  await row().getByRole('button', { name: 'Re-index', exact: true }).click();
  await waitForHeld();
  await runUntil('Indexed');
  // The graph pass ran and could not reach a chat engine: the document stays on vectors.
  await row().locator('.doc-error', { hasText: 'deep indexing needs the chat engine running' }).waitFor();
  assert.deepEqual(await session.pageViolations(), []);
});

test('a one-chunk document reads “1 chunk”, and the row’s button labels stay on one line at 900 × 600', async () => {
  const doc = path.join(session.home, 'short.md');
  fs.writeFileSync(doc, '# Short\n\nOne line of text.\n');
  const added = await core.call('file_add', { path: doc });
  assert.ok('ok' in added, JSON.stringify(added));
  const short = page.locator(`.document-list li.document[data-sha="${added.ok}"]`);
  await short.getByRole('button', { name: 'Index', exact: true }).click();
  for (let i = 0; i < 200 && !((await short.locator('.index-state').textContent()) ?? '').startsWith('Indexed'); i++) {
    release();
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(await short.locator('.index-state').textContent(), 'Indexed · vector · 1 chunk');

  await page.setViewportSize({ width: 900, height: 600 });
  try {
    await row().getByRole('button', { name: 'Upgrade to graph' }).waitFor();
    // The number of lines a button's label takes, by the distinct tops of its text boxes.
    const lines = await page.locator('.document-list li.document button').evaluateAll((buttons) =>
      buttons.map((b) => {
        const range = document.createRange();
        range.selectNodeContents(b);
        return [b.textContent, new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size];
      }),
    );
    const labels = lines.map(([t]) => t);
    assert.ok(labels.includes('Re-index') && labels.includes('Upgrade to graph'), labels.join(', '));
    assert.deepEqual(lines.filter(([, n]) => n > 1), []);
  } finally {
    await page.setViewportSize({ width: 1280, height: 800 });
  }
});

test('a failed run shows its error once, as the document’s note without the error kind', async () => {
  failEmbedding = true;
  await row().getByRole('button', { name: 'Re-index', exact: true }).click();
  await waitForHeld();
  await runUntil('Indexing failed');
  failEmbedding = false;
  // The command's answer comes just after the list that carries the note: give it time to show.
  await new Promise((r) => setTimeout(r, 500));
  const shown = await row().locator('.error, .warn').allTextContents();
  assert.equal(shown.length, 1, JSON.stringify(shown));
  assert.ok(!shown[0].includes('workspace error'), shown[0]);
  assert.match(shown[0], /500/);
});
