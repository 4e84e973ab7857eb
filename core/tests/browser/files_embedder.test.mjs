// Documents added while no embedding model can be had, on the Files screen against the real core
// (harness.mjs): each waits with one entry saying what is missing and leading to the download;
// a failed download of the model says so; once the model is there the documents that waited are
// indexed (automatic indexing on) or offered for indexing (off), and their stale failures go.
// The embedder that arrives is a scripted Ollama on loopback, started on a port that refused
// connections until then, beside the model installed in the library.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { artifacts, dataRoot, startSession } from './harness.mjs';

let session, core, page, port, ollama, ws;
const names = ['a.md', 'b.md', 'c.md', 'd.md', 'e.md'];

function vector(seed) {
  const v = Array.from({ length: 768 }, (_, i) => Math.sin(seed + i));
  const n = Math.hypot(...v);
  return v.map((x) => x / n);
}

/** Ollama answering on `port`: it lists the embedder and embeds whatever it is sent. */
async function startOllama() {
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      res.writeHead(req.url === '/api/tags' || req.url === '/api/embed' ? 200 : 404, { 'Content-Type': 'application/json' });
      if (req.url === '/api/tags') return res.end(JSON.stringify({ models: [{ name: 'nomic-embed-text:latest' }] }));
      if (req.url === '/api/embed') return res.end(JSON.stringify({ embeddings: JSON.parse(body).input.map((_, i) => vector(i)) }));
      res.end('{}');
    });
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return server;
}

const modelDir = (sha) => path.join(dataRoot(session.home), 'models', sha);

/** Installs the embedding model in the library, the way a finished download leaves it. */
function installEmbedModel() {
  const bytes = Buffer.from('embedding model bytes');
  const sha = crypto.createHash('sha256').update(bytes).digest('hex');
  fs.mkdirSync(modelDir(sha), { recursive: true });
  const file = path.join(modelDir(sha), 'nomic-embed-text-v1.5.f16.gguf');
  fs.writeFileSync(file, bytes);
  const record = {
    schema: 1, sha256: sha, fileName: 'nomic-embed-text-v1.5.f16.gguf', path: file, sizeBytes: bytes.length,
    displayName: 'Nomic Embed Text v1.5', entryId: 'nomic-embed-text-v1.5', quant: 'F16', source: 'huggingface', addedAt: '2026-01-01T00:00:00+00:00',
  };
  fs.writeFileSync(path.join(modelDir(sha), 'metadata.json'), JSON.stringify(record, null, 2));
  return sha;
}

/** Sends the page the operations as the core lists them, as when a download has ended. */
async function opsChanged() {
  const ops = await core.call('list_operations');
  await page.evaluate((p) => window.__QUOR_IPC__.event('ops://changed', p), ops.ok);
}

before(async () => {
  // A port that refuses connections until the scripted Ollama takes it.
  const probe = http.createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  port = probe.address().port;
  await new Promise((resolve) => probe.close(resolve));
  process.env.QUOR_OLLAMA_BASE = `http://127.0.0.1:${port}`;
  process.env.QUOR_HUB_BASE = 'http://127.0.0.1:9';

  session = await startSession();
  ({ core, page } = session);
  const created = await core.call('create_workspace', { name: 'Reading', purpose: 'Books', accentHue: 120, glyph: 'B' });
  assert.ok('ok' in created, JSON.stringify(created));
  ws = created.ok.id;
  await session.open();
  await page.getByRole('button', { name: 'Files', exact: true }).click();
});

after(async () => {
  await session?.stop();
  ollama?.close();
  delete process.env.QUOR_OLLAMA_BASE;
  delete process.env.QUOR_HUB_BASE;
});

const row = (name) => page.locator('.document-list li.document', { has: page.locator('.doc-name', { hasText: name }) });
const drawer = () => page.locator('aside.drawer[aria-label="Operations"]');

test('five documents added without an embedder show one entry each, saying what is missing and leading to it', async () => {
  const paths = names.map((n) => {
    const p = path.join(session.home, n);
    fs.writeFileSync(p, `# ${n}\n\nSome text of ${n} to index.\n`);
    return p;
  });
  await page.evaluate((p) => window.__QUOR_IPC__.event('window://drop', { paths: p }), paths);
  for (const n of names) await row(n).locator('.doc-error', { hasText: 'Not indexed: the embedding model is not installed.' }).waitFor();
  // The imports themselves succeeded: nothing is noted against them.
  assert.equal(await page.locator('.import-status [role="alert"]').count(), 0);
  for (const n of names) assert.equal(await row(n).locator('.extract-state').textContent(), 'Text extracted');

  await page.locator('button.ops-toggle').click();
  const entries = drawer().locator('li.op');
  await drawer().locator('li.op[data-op^="idx:"]').nth(4).waitFor();
  const listed = await entries.evaluateAll((lis) => lis.map((li) => [li.dataset.op.slice(0, 4), li.querySelector('.op-state').textContent, li.querySelector('p.error')?.textContent]));
  assert.deepEqual(listed, Array(5).fill(['idx:', 'failed', 'Not indexed: the embedding model is not installed.']));
  await page.screenshot({ path: path.join(artifacts, 'browser-files-embedder-missing.png') });

  // On another screen, the entry's button brings the download control into view.
  await page.getByRole('button', { name: 'Chat', exact: true }).click();
  await entries.first().getByRole('button', { name: 'Go to the download' }).click();
  await page.locator('section.screen[data-screen="files"]').waitFor();
  await page.waitForFunction(() => document.activeElement?.classList.contains('embed-download'));
  await page.locator('button.ops-toggle').click();
});

test('a download of the embedding model that fails says so where it was started', async () => {
  const panel = page.locator('section.embed-model');
  await panel.getByRole('button', { name: 'Download embedding model' }).click();
  const failure = panel.locator('.embed-feedback [role="alert"]');
  await failure.waitFor();
  assert.match(await failure.textContent(), /^The embedding model could not be downloaded\b.*: .*Download embedding model/);
  assert.equal(await panel.locator('.embed-feedback').getByText('Downloading').count(), 0);
});

test('once the embedder is there, the documents that waited are indexed and their failures cleared', async () => {
  ollama = await startOllama();
  installEmbedModel();
  await opsChanged();
  for (const n of names) await row(n).locator('.index-state', { hasText: /^Indexed/ }).waitFor();
  for (const n of names) assert.equal(await row(n).locator('.doc-error').count(), 0);
  const ops = await core.call('list_operations');
  assert.deepEqual(ops.ok.filter((o) => o.kind === 'index'), []);
  assert.equal(await drawer().locator('li.op[data-op^="idx:"]').count(), 0);
});

test('with automatic indexing off the arrival of the embedder offers the indexing of what waited for it', async () => {
  const prefs = await core.call('set_preferences', { prefs: { ragAutoIndex: false } });
  assert.ok('ok' in prefs, JSON.stringify(prefs));
  // The embedder goes away again.
  await new Promise((resolve) => ollama.close(resolve));
  ollama = null;
  const sha = (await core.call('list_library')).ok.find((m) => m.entryId === 'nomic-embed-text-v1.5').sha256;
  fs.rmSync(modelDir(sha), { recursive: true });
  await opsChanged();
  await page.locator('section.embed-model .embed-status', { hasText: 'Not installed.' }).waitFor();

  const late = path.join(session.home, 'late.md');
  fs.writeFileSync(late, '# Late\n\nA document added later.\n');
  await page.evaluate((p) => window.__QUOR_IPC__.event('window://drop', { paths: [p] }), late);
  await row('late.md').getByRole('button', { name: 'Attach' }).click();
  await row('late.md').locator('.doc-error', { hasText: 'Not indexed: the embedding model is not installed.' }).waitFor();

  ollama = await startOllama();
  installEmbedModel();
  await opsChanged();
  const offer = page.locator('.waiting-banner');
  await offer.getByText('The embedding model is installed: 1 document waited for it and is not indexed yet.').waitFor();
  assert.equal(await drawer().locator('li.op[data-op^="idx:"]').count(), 0);
  await offer.getByRole('button', { name: 'Index it' }).click();
  await row('late.md').locator('.index-state', { hasText: /^Indexed/ }).waitFor();
  await offer.waitFor({ state: 'hidden' });
  const workspaces = await core.call('list_workspaces');
  assert.equal(workspaces.ok.workspaces.find((w) => w.id === ws).fileRefs.length, 1);
  assert.deepEqual(await session.pageViolations(), []);
});
