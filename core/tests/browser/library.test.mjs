// The Library screen of the embedded page against the real core: models installed in the
// temporary data root are listed, one is chosen for the active workspace, one is deleted after
// the confirmation, and a local Ollama store built by the test is imported (harness.mjs has the
// set-up).

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { artifacts, startSession, ISO_LIKE, localTime } from './harness.mjs';

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

/** Installs a model file and its record the way a finished download leaves them. */
function installModel(home, { file, content, displayName, quant, sizeBytes, addedAt }) {
  const sha = sha256(content);
  const dir = path.join(home, '.local', 'share', 'com.quor.app', 'models', sha);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, file), content);
  const record = {
    schema: 1,
    sha256: sha,
    fileName: file,
    path: path.join(dir, file),
    sizeBytes,
    displayName,
    entryId: displayName.toLowerCase().replace(/ /g, '-'),
    quant,
    source: 'huggingface',
    addedAt,
  };
  fs.writeFileSync(path.join(dir, 'metadata.json'), JSON.stringify(record, null, 2));
  return { sha, dir };
}

/** An Ollama store in its usual layout, with one GGUF model and one that is not. */
function buildStore(home) {
  const store = path.join(home, '.ollama', 'models');
  const add = (model, tag, content) => {
    const digest = sha256(content);
    const manifest = { schemaVersion: 2, layers: [{ mediaType: 'application/vnd.ollama.image.model', digest: `sha256:${digest}`, size: content.length }] };
    const dir = path.join(store, 'manifests', 'registry.ollama.ai', 'library', model);
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, tag), JSON.stringify(manifest));
    fs.mkdirSync(path.join(store, 'blobs'), { recursive: true });
    fs.writeFileSync(path.join(store, 'blobs', `sha256-${digest}`), content);
  };
  add('llama3', '8b', Buffer.from('GGUF tiny llama weights'));
  add('st', 'latest', Buffer.from('PK\x03\x04 not a gguf'));
}

let session, core, page, older, newer;

before(async () => {
  session = await startSession({
    seed: (home) => {
      older = installModel(home, {
        file: 'small-llama.Q8_0.gguf',
        content: Buffer.from('GGUF small llama'),
        displayName: 'Small Llama',
        quant: 'Q8_0',
        sizeBytes: 1_200_000,
        addedAt: '2026-01-05T08:00:00+00:00',
      });
      newer = installModel(home, {
        file: 'tiny-qwen.Q4_K_M.gguf',
        content: Buffer.from('GGUF tiny qwen'),
        displayName: 'Tiny Qwen',
        quant: 'Q4_K_M',
        sizeBytes: 4_370_000_000,
        addedAt: '2026-03-02T10:30:00.25+00:00',
      });
      buildStore(home);
    },
  });
  ({ core, page } = session);
  const created = await core.call('create_workspace', { name: 'Reisen', purpose: 'Trips', accentHue: 30, glyph: 'R' });
  assert.ok('ok' in created, JSON.stringify(created));

  await session.open();
  await page.getByRole('button', { name: 'Library', exact: true }).click();
});

after(async () => {
  await session?.stop();
});

const rows = () => page.locator('.model-list li.model');
const names = () => page.locator('.model-list .model-name').allTextContents();

test('the installed models are listed newest first with their facts', async () => {
  await rows().nth(1).waitFor();
  assert.deepEqual(await names(), ['Tiny Qwen', 'Small Llama']);
  assert.equal(await rows().nth(0).locator('.model-facts').textContent(), `Q4_K_M · 4.4 GB · Model hub · added ${await localTime(page, '2026-03-02T10:30:00.25+00:00')}`);
  assert.equal(await rows().nth(1).locator('.model-facts').textContent(), `Q8_0 · 1.2 MB · Model hub · added ${await localTime(page, '2026-01-05T08:00:00+00:00')}`);
});

test('a model is chosen for the active workspace', async () => {
  const row = rows().filter({ hasText: 'Small Llama' });
  await row.getByRole('button', { name: 'Use in Reisen' }).click();
  await row.locator('.active-badge').waitFor();
  assert.equal(await row.locator('.active-badge').textContent(), 'In use');
  const listed = await core.call('list_workspaces', {});
  assert.equal(listed.ok.workspaces[0].activeModel, older.sha);
});

test('a model is deleted only after the confirmation', async () => {
  const row = rows().filter({ hasText: 'Tiny Qwen' });
  await row.getByRole('button', { name: 'Delete' }).click();
  await row.getByRole('button', { name: 'Confirm delete' }).waitFor();
  assert.ok(fs.existsSync(newer.dir), 'the first click removed the model');

  await row.getByRole('button', { name: 'Confirm delete' }).click();
  await page.waitForFunction(() => document.querySelectorAll('.model-list li.model').length === 1);
  assert.deepEqual(await names(), ['Small Llama']);
  assert.ok(!fs.existsSync(newer.dir));
  const listed = await core.call('list_library', {});
  assert.deepEqual(listed.ok.map((m) => m.displayName), ['Small Llama']);
});

test('the Ollama store is offered, imported, and its summary shown', async () => {
  const section = page.locator('section.ollama-import');
  await section.waitFor();
  assert.match(await section.locator('p.muted').textContent(), /^2 models in the Ollama store at .*\.ollama\/models\.$/);

  await section.getByRole('button', { name: 'Import from Ollama' }).click();
  await section.locator('.import-counts').waitFor();
  assert.equal(await section.locator('.import-counts').textContent(), 'Imported 1 of 2 · 0 already in library · 1 skipped');
  assert.deepEqual(await section.locator('.skipped li').allTextContents(), ['st:latest: not a GGUF (safetensors or other format)']);
  await page.waitForFunction(() => document.querySelectorAll('.model-list li.model').length === 2);
  const imported = rows().filter({ hasText: 'llama3:8b' });
  const facts = await imported.locator('.model-facts').textContent();
  assert.match(facts, /^no quantisation label · 23 B · Ollama · added /);
  assert.doesNotMatch(facts, ISO_LIKE);

  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'browser-library.png'), fullPage: true });
  assert.deepEqual(await session.pageViolations(), []);
});
