// The live load band of "Your machine" on a machine with a GPU, against the real core with its
// telemetry thread running on the captured hardware tree (QUOR_HARDWARE_ROOT): GPU memory stands
// beside CPU and memory, and where nothing measures the memory in use the page says so instead
// of drawing a figure.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { artifacts, startSession } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const GiB = 2 ** 30;

let session, core, page, tree;

before(async () => {
  // The captured machine with its AMD card alone: the sampler reports the first GPU's memory,
  // and in the capture the integrated GPU without memory of its own comes first.
  tree = fs.mkdtempSync(path.join(os.tmpdir(), 'quor-hardware-'));
  fs.cpSync(path.join(here, '..', 'data', 'hardware', 'linux-box'), tree, { recursive: true, verbatimSymlinks: true });
  for (const card of ['card0', 'card0-HDMI-A-1', 'card1']) fs.rmSync(path.join(tree, 'sys', 'class', 'drm', card), { recursive: true });
  process.env.QUOR_HARDWARE_ROOT = tree;
  session = await startSession({ coreArgs: ['--telemetry'] });
  ({ core, page } = session);
  await session.open();
});

after(async () => {
  await session?.stop();
  delete process.env.QUOR_HARDWARE_ROOT;
  if (tree) fs.rmSync(tree, { recursive: true, force: true });
});

const chart = () => page.locator('[data-chart="gpu-memory"]');

test('GPU memory stands beside CPU and memory, said to be unmeasured where the core sends 0 in use', async () => {
  const gpus = (await core.call('detect_hardware')).ok.gpus;
  const total = gpus[0]?.vramTotalBytes ?? 0;
  assert.ok(total > 0, `the tree's first GPU has memory: ${JSON.stringify(gpus)}`);
  const samples = [];
  core.onEvent((name, payload) => name === 'telemetry://sample' && samples.push(payload));
  await chart().locator('.chart-now', { hasText: 'not measured' }).waitFor();
  assert.deepEqual(await page.locator('.charts figure.chart:visible .chart-title').allTextContents(), ['CPU', 'Memory in use', 'GPU memory in use']);
  assert.equal(await chart().locator('.chart-now').textContent(), `not measured on this system (${(total / GiB).toFixed(1)} GB in all)`);
  assert.equal(await chart().locator('svg').isVisible(), false);
  fs.mkdirSync(artifacts, { recursive: true });
  await page.locator('section[aria-label="Live load"]').screenshot({ path: path.join(artifacts, 'live-load-gpu.png') });
  // What the core sent: the GPU's total, and 0 in use.
  for (let i = 0; i < 50 && samples.length === 0; i++) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual([samples[0].gpus[0].vramTotalBytes, samples[0].gpus[0].vramUsedBytes], [total, 0]);

  // A sample that carries GPU memory in use (as a machine that measures it sends) is drawn; one
  // without GPU memory hides the figure. Each is read before the next real sample comes.
  const after = (sample) =>
    page.evaluate((s) => {
      window.__QUOR_IPC__.event('telemetry://sample', s);
      const el = document.querySelector('[data-chart="gpu-memory"]');
      return { hidden: el.hidden, now: el.querySelector('.chart-now').textContent, points: el.querySelector('polyline').getAttribute('points') };
    }, sample);
  const base = { ...samples[0], gpus: [{ ...samples[0].gpus[0] }] };
  const measured = await after({ ...base, gpus: [{ ...base.gpus[0], vramTotalBytes: 8 * GiB, vramUsedBytes: 3 * GiB }] });
  assert.deepEqual([measured.hidden, measured.now], [false, '3.0 GB of 8.0 GB']);
  assert.ok(measured.points.trim().length > 0);
  const none = await after({ ...base, gpus: [{ ...base.gpus[0], vramTotalBytes: 0, vramUsedBytes: 0 }] });
  assert.equal(none.hidden, true);
  assert.deepEqual(await session.pageViolations(), []);
});
