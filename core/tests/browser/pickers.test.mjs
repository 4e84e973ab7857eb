// Where a chat model is chosen against the real core: an embedding model of the library is not
// offered or preselected (first-run card, Chat picker, Library, benchmark), whether the catalog
// says so or, for an import, the model file's own header; a model without a catalog entry whose
// file is no embedder is offered;
// the Library follows a model chosen in Chat; and a benchmark that cannot get past the engine's
// start (a release host on loopback that answers and then sends nothing) stays in its panel with
// progress and Cancel while the user goes elsewhere (harness.mjs has the set-up).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { artifacts, installModel, startSession } from './harness.mjs';

let session, core, page, ws, qwen, llama, host;

/** The start of a GGUF file (version 3, no tensors) holding the given text and u32 keys. */
function ggufHeader(texts, numbers = {}) {
  const parts = [];
  const u32 = (v) => {
    const b = Buffer.alloc(4);
    b.writeUInt32LE(v);
    return b;
  };
  const u64 = (v) => {
    const b = Buffer.alloc(8);
    b.writeBigUInt64LE(BigInt(v));
    return b;
  };
  const str = (t) => Buffer.concat([u64(Buffer.byteLength(t)), Buffer.from(t)]);
  for (const [k, v] of Object.entries(texts)) parts.push(str(k), u32(8), str(v));
  for (const [k, v] of Object.entries(numbers)) parts.push(str(k), u32(4), u32(v));
  const count = Object.keys(texts).length + Object.keys(numbers).length;
  return Buffer.concat([Buffer.from('GGUF'), u32(3), u64(0), u64(count), ...parts]);
}

/** A release host that answers every request with headers and then holds the body back until released. */
function startStallingHost() {
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': '1000000' });
    res.flushHeaders();
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        release: () => {
          for (const s of sockets) s.destroy();
        },
        close: () =>
          new Promise((done) => {
            for (const s of sockets) s.destroy();
            server.close(() => done());
          }),
      }),
    ),
  );
}

before(async () => {
  host = await startStallingHost();
  process.env.QUOR_RELEASE_BASE = host.url;
  process.env.QUOR_OLLAMA_BASE = 'http://127.0.0.1:9';
  session = await startSession({
    seed: (home) => {
      qwen = installModel(home, { file: 'Qwen3-8B-Q4_K_M.gguf', content: Buffer.from('GGUF qwen'), displayName: 'Qwen3 8B', entryId: 'qwen3-8b', quant: 'Q4_K_M', addedAt: '2026-03-03T10:00:00+00:00' }).sha;
      installModel(home, { file: 'nomic-embed-text-v1.5.f16.gguf', content: Buffer.from('GGUF nomic'), displayName: 'Nomic Embed Text v1.5', entryId: 'nomic-embed-text-v1.5', quant: 'F16', addedAt: '2026-03-02T10:00:00+00:00' });
      llama = installModel(home, { file: 'llama3-8b.gguf', content: Buffer.from('GGUF llama'), displayName: 'llama3:8b', source: 'ollama', addedAt: '2026-03-01T10:00:00+00:00' }).sha;
      // Imported from Ollama and the newest: only its file says it is an embedder.
      const bert = ggufHeader({ 'general.architecture': 'bert', 'tokenizer.ggml.model': 'bert' }, { 'bert.pooling_type': 1 });
      installModel(home, { file: 'all-minilm-latest.gguf', content: bert, displayName: 'all-minilm:latest', source: 'ollama', addedAt: '2026-03-04T10:00:00+00:00' });
    },
  });
  ({ core, page } = session);
  const created = await core.call('create_workspace', { name: 'Daily', purpose: 'Everyday questions', accentHue: 120, glyph: 'D' });
  assert.ok('ok' in created, JSON.stringify(created));
  ws = created.ok.id;
  await session.open();
  await page.waitForFunction(() => document.documentElement.dataset.started === 'true');
});

after(async () => {
  host?.release();
  await session?.stop();
  await host?.close();
  delete process.env.QUOR_RELEASE_BASE;
  delete process.env.QUOR_OLLAMA_BASE;
});

const show = (label) => page.locator('nav.rail').getByRole('button', { name: label, exact: true }).click();
const optionTexts = (select) => select.locator('option').allTextContents();
const libraryRow = (name) => page.locator('.model-list li.model').filter({ has: page.locator('.model-name', { hasText: name }) });

// An embedding model is not offered where a chat model is chosen, nor preselected; a model
// without a catalog entry whose file is no embedder is.
test('the first-run card offers and preselects only chat models', async () => {
  const card = page.locator('section.first-run');
  await card.locator('select[aria-label="Model"]').waitFor();
  assert.deepEqual(await optionTexts(card.locator('select[aria-label="Model"]')), ['Qwen3 8B', 'llama3:8b']);
  assert.equal(await card.locator('select[aria-label="Model"]').inputValue(), qwen);
  assert.equal(await card.locator('[data-step="1"] p').textContent(), 'Installed: Qwen3 8B, llama3:8b');
});

test('the Chat picker offers only chat models', async () => {
  await show('Chat');
  const picker = page.getByLabel('Model of this workspace');
  await page.waitForFunction(() => document.querySelectorAll('select[aria-label="Model of this workspace"] option').length >= 3);
  assert.deepEqual(await optionTexts(picker), ['No model selected', 'Qwen3 8B (Q4_K_M)', 'llama3:8b']);
  assert.equal(await picker.inputValue(), '');
});

test('the Library offers “Use in” only for chat models and marks the embedders', async () => {
  await show('Library');
  for (const name of ['Nomic Embed Text v1.5', 'all-minilm:latest']) {
    await libraryRow(name).waitFor();
    assert.equal(await libraryRow(name).getByRole('button', { name: /^Use in/ }).count(), 0, name);
    assert.equal(await libraryRow(name).locator('.role-badge').textContent(), 'Embedding model', name);
  }
  for (const name of ['Qwen3 8B', 'llama3:8b']) {
    assert.equal(await libraryRow(name).getByRole('button', { name: 'Use in Daily' }).isEnabled(), true, name);
  }
});

test('the benchmark offers only chat models', async () => {
  await show('Library');
  await page.locator('section.bench .bench-model').first().waitFor();
  assert.deepEqual(await page.locator('section.bench .bench-model').allTextContents(), ['Qwen3 8B', 'llama3:8b']);
});

test('the Library’s “In use” and “Use in” follow a model chosen in Chat', async () => {
  for (const [sha, name, other] of [
    [qwen, 'Qwen3 8B', 'llama3:8b'],
    [llama, 'llama3:8b', 'Qwen3 8B'],
  ]) {
    await show('Chat');
    await page.getByLabel('Model of this workspace').selectOption(sha);
    for (let i = 0; i < 100 && (await core.call('list_workspaces', {})).ok.workspaces[0].activeModel !== sha; i++) await new Promise((r) => setTimeout(r, 50));
    await show('Library');
    await libraryRow(name).locator('.active-badge').waitFor();
    assert.equal(await libraryRow(name).getByRole('button', { name: /^Use in/ }).count(), 0);
    assert.equal(await libraryRow(other).locator('.active-badge').count(), 0);
    assert.equal(await libraryRow(other).getByRole('button', { name: 'Use in Daily' }).isEnabled(), true);
  }
});

test('a running benchmark stays in its panel with progress and Cancel after the Library was left', async () => {
  await show('Library');
  const panel = page.locator('section.bench');
  await panel.locator(`button.bench-run[data-model="${qwen}"]`).click();
  const running = panel.locator('.bench-running');
  await running.getByText('prompt 1/4').waitFor();
  assert.equal(await running.locator('strong').textContent(), 'Benchmarking Qwen3 8B');

  // Away and back: the run is still shown, and no second run can be asked for.
  await show('Models');
  await show('Library');
  await running.getByText('prompt 1/4').waitFor();
  assert.equal(await running.getByRole('progressbar').getAttribute('aria-valuenow'), '0');
  for (const b of await panel.locator('button.bench-run').all()) assert.equal(await b.isDisabled(), true);
  assert.equal(await panel.locator('.bench-action').getByRole('alert').count(), 0);
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'browser-benchmark-running.png') });

  await running.getByRole('button', { name: 'Cancel' }).click();
  await running.getByRole('button', { name: 'Cancelling…' }).waitFor();
  assert.ok(session.calls.includes('cancel_operation'));

  // The engine's start fails once the host lets go: the panel drops the run and says why.
  host.release();
  await running.waitFor({ state: 'hidden', timeout: 30_000 });
  await panel.locator('.bench-action').filter({ has: page.locator(`button[data-model="${qwen}"]`) }).getByRole('alert').waitFor();
  assert.equal(await panel.locator(`button.bench-run[data-model="${qwen}"]`).isEnabled(), true);
  assert.deepEqual(await session.pageViolations(), []);
});

test('on every screen a select’s text ends before its arrow, and a clipped choice is named whole in its tooltip', async () => {
  for (const screen of ['Your machine', 'Models', 'Library', 'Files', 'Chat', 'Workspaces']) {
    await show(screen);
    await page.locator(`section.screen[aria-label="${screen}"]`).waitFor();
    const selects = await page.locator('section.screen:not([hidden]) select').evaluateAll((all) =>
      all
        .filter((s) => s.getBoundingClientRect().width > 0)
        .map((s) => {
          const c = getComputedStyle(s);
          // The arrow is drawn as background images set off from the right edge.
          const offsets = [...c.backgroundPosition.matchAll(/100% - ([\d.]+)px/g)].map((m) => Number(m[1]));
          const sizes = [...c.backgroundSize.matchAll(/([\d.]+)px [\d.]+px/g)].map((m) => Number(m[1]));
          const arrowFromRight = Math.max(0, ...offsets.map((o, i) => o + (sizes[i] ?? 0)));
          return { label: s.getAttribute('aria-label') ?? s.name, paddingRight: parseFloat(c.paddingRight), arrowFromRight };
        }),
    );
    for (const s of selects) assert.ok(s.paddingRight >= s.arrowFromRight + 2, `${screen}: the text of ${s.label} runs under its arrow: ${JSON.stringify(s)}`);
  }
  await show('Chat');
  const picker = page.getByLabel('Model of this workspace');
  await picker.selectOption(qwen);
  assert.equal(await picker.getAttribute('title'), 'Qwen3 8B (Q4_K_M)');
  assert.deepEqual(await picker.locator('option').evaluateAll((os) => os.map((o) => o.title)), ['No model selected', 'Qwen3 8B (Q4_K_M)', 'llama3:8b']);
});
