// The Files screen's embedding-model panel against the real core (harness.mjs): the model's
// absence and the download button, which starts the catalog download of the embedder's file,
// the one-time notice of an Ollama pull, and the installed state once the library holds the model.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startSession } from './harness.mjs';

let session, page;

before(async () => {
  // Downloads, should one start, go to a port nothing listens on.
  process.env.QUOR_HUB_BASE = 'http://127.0.0.1:9';
  session = await startSession();
  ({ page } = session);
  await session.open();
  await page.getByRole('button', { name: 'Files', exact: true }).click();
});

after(async () => {
  await session?.stop();
});

const panel = () => page.locator('section.embed-model');
// The digest of the catalog's "nomic-embed-text-v1.5.f16.gguf".
const EMBED_FILE_SHA = 'f7af6f66802f4df86eda10fe9bbcfc75c39562bed48ef6ace719a251cf1c2fdb';

// Installs a file as the library's embedding model, the way a finished download leaves it.
function installEmbedModel(home) {
  const bytes = Buffer.from('embedding model bytes');
  const sha = crypto.createHash('sha256').update(bytes).digest('hex');
  const dir = path.join(home, '.local', 'share', 'com.quor.app', 'models', sha);
  fs.mkdirSync(dir, { recursive: true });
  fs.mkdirSync(path.join(home, '.local', 'share', 'com.quor.app', 'models', '.partial'), { recursive: true });
  const file = path.join(dir, 'nomic-embed-text-v1.5.f16.gguf');
  fs.writeFileSync(file, bytes);
  const record = {
    schema: 1,
    sha256: sha,
    fileName: 'nomic-embed-text-v1.5.f16.gguf',
    path: file,
    sizeBytes: bytes.length,
    displayName: 'Nomic Embed Text v1.5',
    entryId: 'nomic-embed-text-v1.5',
    quant: 'F16',
    source: 'huggingface',
    addedAt: '2026-01-01T00:00:00+00:00',
  };
  fs.writeFileSync(path.join(dir, 'metadata.json'), JSON.stringify(record, null, 2));
}

test('without the model the panel offers its download, which starts the catalog download of its file', async () => {
  await assert.doesNotReject(panel().locator('.embed-status', { hasText: 'Not installed.' }).waitFor());
  const button = panel().getByRole('button', { name: 'Download embedding model' });
  assert.ok(await button.isVisible());
  await button.click();
  // The hub is unreachable: the download fails, and the panel says so.
  const feedback = panel().locator('.embed-feedback');
  await feedback.locator('[role="alert"]').waitFor();
  assert.equal(
    await feedback.textContent(),
    'The embedding model could not be downloaded because the model host could not be reached: check that this computer is online, then press Download embedding model again.',
  );
  assert.ok(await button.isEnabled());
  // The core runs (or has already failed, the hub being unreachable) the download of the
  // catalog's F16 file of the embedder, under that file's digest.
  const ops = await session.core.call('list_operations', {});
  assert.ok(
    ops.ok.some((op) => op.id === `dl:${EMBED_FILE_SHA}`),
    JSON.stringify(ops),
  );
  assert.deepEqual(await session.pageViolations(), []);
});

test('the one-time pull notice appears when the core sends it', async () => {
  const notice = panel().locator('.embed-notice');
  assert.ok(await notice.isHidden());
  await page.evaluate(() => window.__QUOR_IPC__.event('rag://embed-model', 'Downloading the embedding model into ollama (one-time)…'));
  await notice.waitFor();
  assert.equal(await notice.textContent(), 'Downloading the embedding model into ollama (one-time)…');
  assert.equal(await notice.getAttribute('role'), 'status');
});

test('once the library holds the model, the panel says so and hides the button', async () => {
  installEmbedModel(session.home);
  // An operation change makes the panel read the library again.
  await page.evaluate(() => window.__QUOR_IPC__.event('ops://changed', []));
  await panel().locator('.embed-status', { hasText: 'Installed: Nomic Embed Text v1.5 (F16).' }).waitFor();
  assert.ok(await panel().getByRole('button', { name: 'Download embedding model' }).isHidden());
});
