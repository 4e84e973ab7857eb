// The engine panel on a machine with a GPU that cannot be used, against the real core: the
// hardware tree shows GPUs (QUOR_HARDWARE_ROOT), and the Vulkan runtime in the data root lists a
// device but its server dies while it starts. The panel says why the engine runs on the CPU;
// with "Run the engine on the CPU" set in the settings, the next start does not try the GPU.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { dataRoot, installModel, startReleaseHost, startSession } from './harness.mjs';

const peersBin = process.env.QUOR_ENGINE_PEERS;
assert.ok(peersBin && fs.existsSync(peersBin), `peer helper missing: ${peersBin}`);
const peers = JSON.parse(execFileSync(peersBin, { encoding: 'utf8' }));
const START_TIMEOUT = 120_000;
const here = path.dirname(fileURLToPath(import.meta.url));

let session, core, page, release, starts;

before(async () => {
  release = await startReleaseHost(peers);
  process.env.QUOR_HARDWARE_ROOT = path.join(here, '..', 'data', 'hardware', 'linux-box');
  session = await startSession({
    seed: (home) => {
      const sha = installModel(home, { file: 'tiny.gguf', content: fs.readFileSync(peers.model), displayName: 'Tiny Chat' }).sha;
      fs.writeFileSync(path.join(home, 'model.sha'), sha);
      // A Vulkan runtime whose server answers --version and lists a device, then dies at start.
      starts = path.join(home, 'vulkan-starts');
      const exe = path.join(dataRoot(home), 'runtimes', 'b9902-vulkan-x64', 'llama-b9902', 'llama-server');
      fs.mkdirSync(path.dirname(exe), { recursive: true });
      fs.writeFileSync(
        exe,
        [
          '#!/bin/sh',
          'case "$1" in',
          '  --version) echo "version: 9902 (fake)"; exit 0 ;;',
          '  --list-devices) printf "Available devices:\\n  Vulkan0: Broken GPU (8192 MiB, 8000 MiB free)\\n"; exit 0 ;;',
          'esac',
          `echo start >> '${starts}'`,
          'exit 3',
          '',
        ].join('\n'),
        { mode: 0o755 },
      );
    },
  });
  ({ core, page } = session);
  const created = await core.call('create_workspace', { name: 'Engine', purpose: 'Runs', accentHue: 120, glyph: 'E' });
  assert.ok('ok' in created, JSON.stringify(created));
  const sha = fs.readFileSync(path.join(session.home, 'model.sha'), 'utf8');
  assert.ok('ok' in (await core.call('set_workspace_model', { id: created.ok.id, sha256: sha })));
  await session.open();
  await page.getByRole('button', { name: 'Chat', exact: true }).click();
});

after(async () => {
  await core?.call('stop_engine');
  await session?.stop();
  await release?.close();
  delete process.env.QUOR_HARDWARE_ROOT;
});

const panel = () => page.locator('section.screen[data-screen="chat"] section.engine');
const stateText = () => panel().locator('.engine-state').textContent();
const startAndWait = async () => {
  await panel().getByRole('button', { name: 'Start engine' }).click();
  await page.waitForFunction(() => document.querySelector('[data-screen="chat"] .engine-state')?.textContent.startsWith('Ready:'), null, {
    timeout: START_TIMEOUT,
  });
};

test('a GPU whose server dies at start: the engine runs on the CPU and the panel says why', async () => {
  await startAndWait();
  const info = await core.call('get_api_info');
  const port = info.ok.baseUrl.split(':').at(-1);
  assert.equal(
    await stateText(),
    `Ready: Tiny Chat on port ${port} (CPU) — GPU not usable: llama-server exited during startup (exit status: 3); running on the CPU`,
  );
  assert.equal(fs.readFileSync(starts, 'utf8'), 'start\n');
});

test('with the CPU forced in the settings, the next start does not try the GPU', async () => {
  await panel().getByRole('button', { name: 'Stop engine' }).click();
  await page.waitForFunction(() => document.querySelector('[data-screen="chat"] .engine-state')?.textContent === 'Stopped: no model loaded');
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const sheet = page.getByRole('complementary', { name: 'Settings' });
  const force = sheet.getByLabel('Run the engine on the CPU, even where a GPU is usable');
  await force.check();
  // The stored preferences carry the switch.
  for (let i = 0; i < 50 && !(await core.call('get_preferences')).ok.forceCpuRuntime; i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal((await core.call('get_preferences')).ok.forceCpuRuntime, true);
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await sheet.waitFor({ state: 'hidden' });

  await startAndWait();
  const port = (await core.call('get_api_info')).ok.baseUrl.split(':').at(-1);
  assert.equal(await stateText(), `Ready: Tiny Chat on port ${port} (CPU)`);
  assert.equal(fs.readFileSync(starts, 'utf8'), 'start\n');
  assert.deepEqual(await session.pageViolations(), []);
});
