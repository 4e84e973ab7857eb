// The engine panel of the embedded page against the real core: Start on the Chat screen
// provisions the runtime from a loopback release host (the peer kit's archive of the real
// llama-server), shows the progress and then the ready model and port on both panels; Stop
// shows the stopped state; a model file the server cannot load shows the failure under the
// buttons (harness.mjs has the set-up).

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { installModel, startReleaseHost, startSession } from './harness.mjs';

const peersBin = process.env.QUOR_ENGINE_PEERS;
assert.ok(peersBin && fs.existsSync(peersBin), `peer helper missing: ${peersBin}`);
const peers = JSON.parse(execFileSync(peersBin, { encoding: 'utf8' }));
const START_TIMEOUT = 120_000; // bound of a whole start: download, unpack, model load

let session, core, page, release, ws, tinySha, brokenSha;
const events = [];

before(async () => {
  release = await startReleaseHost(peers);

  session = await startSession({
    seed: (home) => {
      tinySha = installModel(home, { file: 'tiny.gguf', content: fs.readFileSync(peers.model), displayName: 'Tiny Chat' }).sha;
      brokenSha = installModel(home, { file: 'broken.gguf', content: Buffer.from('GGUF and nothing else'), displayName: 'Broken' }).sha;
    },
  });
  ({ core, page } = session);
  core.onEvent((name, payload) => {
    if (name === 'runtime://server') events.push(payload);
  });
  const created = await core.call('create_workspace', { name: 'Engine', purpose: 'Runs', accentHue: 120, glyph: 'E' });
  assert.ok('ok' in created, JSON.stringify(created));
  ws = created.ok.id;
  assert.ok('ok' in (await core.call('set_workspace_model', { id: ws, sha256: tinySha })));

  await session.open();
  await page.getByRole('button', { name: 'Chat', exact: true }).click();
});

after(async () => {
  await core?.call('stop_engine');
  await session?.stop();
  await release?.close();
});

const chatPanel = () => page.locator('section.screen[data-screen="chat"] section.engine');
const libraryPanel = () => page.locator('section.screen[data-screen="library"] section.engine');

test('the panel starts with the engine stopped', async () => {
  await page.waitForFunction(() => document.querySelector('[data-screen="chat"] .engine-state')?.textContent === 'Stopped: no model loaded');
  assert.equal(await chatPanel().getByRole('button', { name: 'Start engine' }).isEnabled(), true);
  // Nothing to stop while nothing runs.
  assert.equal(await chatPanel().getByRole('button', { name: 'Stop engine' }).isDisabled(), true);
  // The Library screen is not shown: its panel's buttons are found by their text.
  assert.equal(await libraryPanel().locator('button', { hasText: 'Stop engine' }).isDisabled(), true);
});

test('Start shows the progress, then the ready model and port on both panels', async () => {
  // Every text the state line shows, recorded in the page as it changes.
  await page.evaluate(() => {
    window.__engineTexts = [];
    const line = document.querySelector('[data-screen="chat"] .engine-state');
    let last = line.textContent;
    new MutationObserver(() => {
      if (line.textContent !== last) window.__engineTexts.push((last = line.textContent));
    }).observe(line, { childList: true, characterData: true, subtree: true });
  });
  await chatPanel().getByRole('button', { name: 'Start engine' }).click();
  await page.waitForFunction(() => document.querySelector('[data-screen="chat"] .engine-state')?.textContent.startsWith('Ready:'), null, {
    timeout: START_TIMEOUT,
  });

  const ready = events.at(-1);
  assert.equal(ready.phase, 'ready');
  assert.equal(ready.modelSha, tinySha);
  const expected = `Ready: Tiny Chat on port ${ready.port} (CPU)`;
  assert.equal(await chatPanel().locator('.engine-state').textContent(), expected);
  assert.equal(await libraryPanel().locator('.engine-state').textContent(), expected);

  const shown = await page.evaluate(() => window.__engineTexts);
  assert.deepEqual(shown, [
    'Starting Tiny Chat: preparing llama.cpp runtime…',
    'Starting Tiny Chat: downloading llama.cpp runtime…',
    'Starting Tiny Chat: verifying runtime checksum…',
    'Starting Tiny Chat: extracting runtime…',
    'Starting Tiny Chat: starting llama-server (loading model)…',
    expected,
  ]);
  const health = await fetch(`http://127.0.0.1:${ready.port}/health`);
  assert.equal(health.status, 200);
  // While the engine runs, Start is not offered again on either panel, and Stop is.
  for (const panel of [chatPanel(), libraryPanel()]) {
    assert.equal(await panel.locator('button', { hasText: 'Start engine' }).isDisabled(), true);
    assert.equal(await panel.locator('button', { hasText: 'Stop engine' }).isEnabled(), true);
  }
});

test('Stop shows the stopped state', async () => {
  await chatPanel().getByRole('button', { name: 'Stop engine' }).click();
  await page.waitForFunction(() => document.querySelector('[data-screen="chat"] .engine-state')?.textContent === 'Stopped: no model loaded');
  assert.equal((await core.call('get_api_info')).ok.running, false);
  assert.equal(await chatPanel().getByRole('button', { name: 'Start engine' }).isEnabled(), true);
  assert.equal(await chatPanel().getByRole('button', { name: 'Stop engine' }).isDisabled(), true);
});

test('a model the server cannot load shows the failure under the buttons', async () => {
  assert.ok('ok' in (await core.call('set_workspace_model', { id: ws, sha256: brokenSha })));
  await chatPanel().getByRole('button', { name: 'Start engine' }).click();
  const problem = chatPanel().locator('.engine-error [role="alert"]');
  await problem.waitFor({ timeout: START_TIMEOUT });
  assert.equal(await problem.textContent(), 'llama-server exited during startup (exit status: 1)');
  assert.equal(await problem.getAttribute('title'), 'Error code RUNTIME');
  assert.equal(await chatPanel().locator('.engine-state').textContent(), 'Failed');
  // The Library screen's panel saw the same start and must not stay on its last progress text.
  assert.equal(await libraryPanel().locator('.engine-state').textContent(), 'Failed');
  assert.deepEqual(await session.pageViolations(), []);
});
