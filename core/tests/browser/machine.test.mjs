// The "Your machine" screen of the embedded page against the real core with its telemetry
// thread running: the hardware report, the live charts, the journal seeded in the temporary data
// root, and the sharing setting, one setting with the settings sheet's (harness.mjs has the
// set-up).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { artifacts, installModel, localTime, startSession } from './harness.mjs';

const HW = { gpu: null, vramGb: null, driver: null, cpu: 'Test CPU', ramGb: 16.0, os: 'Linux 12' };

function record(ts, sha, fields) {
  return {
    schema: 1,
    ts,
    event: 'generation',
    hw: HW,
    llamaBuild: 'b9902',
    appVersion: '0.1.5',
    modelSha: sha,
    ctx: 8192,
    gpuActive: false,
    ttftMs: null,
    promptN: null,
    promptPerSecond: null,
    predictedN: null,
    predictedPerSecond: null,
    vramAtLoadBytes: null,
    errorKind: null,
    ...fields,
  };
}

let session, core, page, metricsDir, tinySha;
/** A failure as long as the engine's own texts can be. */
const LONG_FAILURE = `chat error: engine returned HTTP 500 Internal Server Error: ${'the slot could not be restored from the cache file; '.repeat(6)}`.trim();

before(async () => {
  session = await startSession({
    coreArgs: ['--telemetry'],
    seed: (home) => {
      tinySha = installModel(home, { file: 'tiny.gguf', content: Buffer.from('GGUF tiny'), displayName: 'Tiny Chat 1B' }).sha;
      metricsDir = path.join(home, '.local', 'share', 'com.quor.app', 'metrics');
      fs.mkdirSync(metricsDir, { recursive: true });
      const lines = [
        record('2026-02-28T08:00:00+00:00', 'b'.repeat(64), { event: 'failure', ctx: 0, errorKind: LONG_FAILURE }),
        record('2026-03-01T09:16:00+00:00', tinySha, { ttftMs: 412, promptN: 58, promptPerSecond: 812.4, predictedN: 256, predictedPerSecond: 24.0 }),
        '{"not": "a record"}',
        record('2026-03-02T10:00:00+00:00', 'b'.repeat(64), { event: 'failure', ctx: 0, errorKind: 'chat error: model not in library' }),
      ];
      fs.writeFileSync(path.join(metricsDir, 'local.jsonl'), lines.map((l) => (typeof l === 'string' ? l : JSON.stringify(l))).join('\n') + '\n');
    },
  });
  ({ core, page } = session);
  await session.open();
});

after(async () => {
  await session?.stop();
});

const report = () => page.locator('[data-command="detect_hardware"]');

test('the screen shows this machine’s report', async () => {
  await report().locator('dl.facts').waitFor();
  const detected = (await core.call('detect_hardware', {})).ok;
  assert.ok(detected, 'detect_hardware answered');
  const rows = {};
  const dts = await report().locator('dl.facts > dt').allTextContents();
  const dds = await report().locator('dl.facts > dd').allTextContents();
  dts.forEach((k, i) => (rows[k] = dds[i]));
  assert.deepEqual(dts, ['CPU', 'Memory', 'GPUs', 'Operating system', 'Compute class', 'GPU memory budget', 'Disks']);
  assert.ok(rows.CPU.startsWith(`${detected.cpu.brand} — `), rows.CPU);
  assert.ok(rows.Memory.startsWith(`${(detected.memory.totalBytes / 2 ** 30).toFixed(1)} GB total`), rows.Memory);
  assert.ok(rows['Operating system'].startsWith(`Linux ${detected.os.version} on ${detected.os.hostname}`), rows['Operating system']);
  if (detected.gpus.length === 0) {
    assert.equal(rows.GPUs, 'None found');
    assert.equal(rows['Compute class'], 'CPU only (under 2 GB for the GPU)');
    assert.equal(rows['GPU memory budget'], 'none');
  }
  // One unit word for sizes on the whole first screen.
  assert.doesNotMatch(await page.locator('section.screen[data-screen="machine"]').innerText(), /GiB/);
  const mounts = await report().locator('table.disks tbody td:first-child').allTextContents();
  assert.deepEqual(mounts, detected.disks.map((d) => d.mount));
});

test('the CPU and memory charts follow the telemetry samples', async () => {
  // At least two samples reached each chart (one a second).
  await page.waitForFunction(() =>
    ['cpu', 'memory'].every((k) => Number(document.querySelector(`[data-chart="${k}"]`)?.getAttribute('data-samples')) >= 2),
  );
  const cpuNow = await page.locator('[data-chart="cpu"] .chart-now').textContent();
  assert.match(cpuNow, /^(\d|[1-9]\d|100) %$/);
  const memNow = await page.locator('[data-chart="memory"] .chart-now').textContent();
  assert.match(memNow, /^\d+\.\d GB of \d+\.\d GB$/);
  const points = (await page.locator('[data-chart="cpu"] polyline').getAttribute('points')).trim().split(' ');
  assert.ok(points.length >= 2, points.join(' '));
  for (const p of points) {
    const [x, y] = p.split(',').map(Number);
    assert.ok(x >= 0 && x <= 360 && y >= 0 && y <= 72, p);
  }
});

test('recent generations are listed newest first with speed and first-token time, by the model’s name', async () => {
  const rows = page.locator('table.history tbody tr');
  await rows.first().waitFor();
  assert.equal(await rows.count(), 3);
  // A long failure is said as a sentence, shown whole within its row, with the engine's words as its tooltip.
  const long = rows.nth(2).locator('td.error-kind');
  assert.equal(await long.textContent(), 'The engine failed while writing this reply. Try again; if it fails again, stop and start the engine, or choose another model.');
  assert.equal(await long.getAttribute('title'), LONG_FAILURE);
  assert.equal(await long.evaluate((el) => el.scrollWidth <= el.clientWidth && el.scrollHeight <= el.clientHeight), true, 'not cut');
  // An installed model by its display name; one no longer installed by the start of its digest.
  await rows.nth(1).locator('td', { hasText: 'Tiny Chat 1B' }).waitFor();
  const [newer, older] = [await localTime(page, '2026-03-02T10:00:00+00:00'), await localTime(page, '2026-03-01T09:16:00+00:00')];
  // A failure is worded as every error on the page: without the kind's prefix.
  assert.deepEqual(await rows.nth(0).locator('td').allTextContents(), [newer, 'b'.repeat(12), 'Model not in library']);
  assert.deepEqual(await rows.nth(1).locator('td').allTextContents(), [older, 'Tiny Chat 1B', '24.0 tok/s', '412 ms', '812.4 tok/s', 'no']);
  assert.equal(await rows.nth(1).locator('td').nth(1).getAttribute('title'), tinySha);
  // One time format on the screen: the report's detection time too.
  const detected = (await page.locator('.detected').textContent()) ?? '';
  assert.doesNotMatch(detected, /UTC|\d{4}-\d\d-\d\d/);
  // A record of the journal is the newest generation, not the example: no example note.
  assert.equal(await page.locator('.sample-note').count(), 0);
});

const machineScreen = () => page.locator('section.screen[data-screen="machine"]');
const settingsSheet = () => page.getByRole('complementary', { name: 'Settings' });
const shareEnabled = () => page.waitForFunction(() => [...document.querySelectorAll('input[name="share"]')].every((i) => !i.disabled));

test('the sharing setting is stored, and the record is shown as sharing would send it', async () => {
  const share = machineScreen().getByLabel('Share performance records');
  await shareEnabled();
  assert.equal(await share.isChecked(), false);
  const sample = (await core.call('get_metrics_sample', {})).ok;
  assert.equal(sample.ts, '2026-03-02');
  const shown = await machineScreen().locator('pre.sample').textContent();
  assert.deepEqual(JSON.parse(shown), sample);
  assert.deepEqual(Object.keys(JSON.parse(shown)), Object.keys(sample).sort());
  assert.match(shown, /\n {4}"ramGb": 16\.0,\n/); // whole floats keep their fraction, as sent

  await share.check();
  await shareEnabled();
  assert.deepEqual((await core.call('get_metrics_settings', {})).ok, { schema: 1, share: true });
  assert.equal(fs.readFileSync(path.join(metricsDir, 'settings.json'), 'utf8'), '{\n  "schema": 1,\n  "share": true\n}');
  assert.equal(await share.isChecked(), true);

  fs.mkdirSync(artifacts, { recursive: true });
  await page.setViewportSize({ width: 1280, height: 2000 });
  await page.screenshot({ path: path.join(artifacts, 'browser-machine.png'), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 800 });
  assert.deepEqual(await session.pageViolations(), []);
});

test('the settings sheet’s sharing control is the same setting under the same name, in step whichever is used', async () => {
  const onScreen = machineScreen().getByLabel('Share performance records');
  const stored = async () => (await core.call('get_metrics_settings', {})).ok.share;
  assert.equal(await stored(), true); // as the test before left it
  await page.locator('nav.rail').getByRole('button', { name: 'Settings', exact: true }).click();
  const inSheet = settingsSheet().getByLabel('Share performance records');
  await inSheet.waitFor();
  await shareEnabled();
  // One name: the page labels no control of the setting otherwise.
  assert.equal(await page.getByLabel(/sharing/i).count(), 0);
  assert.equal(await page.locator('input[name="share"]').count(), 2);
  assert.equal(await inSheet.isChecked(), true);

  await inSheet.uncheck();
  await shareEnabled();
  assert.equal(await stored(), false);
  assert.deepEqual([await inSheet.isChecked(), await onScreen.isChecked()], [false, false]);

  await page.keyboard.press('Escape');
  await settingsSheet().waitFor({ state: 'hidden' });
  await onScreen.check();
  await shareEnabled();
  assert.equal(await stored(), true);
  assert.equal(await onScreen.isChecked(), true);
  await page.locator('nav.rail').getByRole('button', { name: 'Settings', exact: true }).click();
  assert.equal(await inSheet.isChecked(), true);
  // The sheet shows the same record as the screen.
  assert.equal(await settingsSheet().locator('pre.sample').textContent(), await machineScreen().locator('pre.sample').textContent());
  // And says the same of it, in one wording: what sharing would send, and that nothing leaves
  // the machine unless the user shares.
  const words = async (where) => ({
    note: await where.locator('.share-control + p').textContent(),
    heading: await where.locator('.share-control ~ h4').textContent(),
  });
  const wording = { note: 'Nothing leaves this machine unless you share it: the journal and this choice are kept here.', heading: 'An example of what sharing would send' };
  assert.deepEqual(await words(machineScreen()), wording);
  assert.deepEqual(await words(settingsSheet()), wording);
  await page.keyboard.press('Escape');
});
