// The speed benchmark on the Library screen against the real core: stored results are listed
// fastest first; a run on an installed model that cannot get an engine (the release host and
// Ollama point at a closed port, see CMakeLists) shows the failure beside its button and in the
// operations drawer (harness.mjs has the set-up).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { artifacts, recordRowsUnder, startSession } from './harness.mjs';

const SHA = 'a'.repeat(64);
const OTHER = 'b'.repeat(64);

function result(modelSha, modelName, genTps, gpuActive) {
  return { schema: 1, modelSha, modelName, ttftMs: 42, genTps, promptTps: 300.25, gpuActive, prompts: 4, ranAt: '2026-03-01T10:00:00+00:00' };
}

let session, page;

before(async () => {
  session = await startSession({
    seed: (home) => {
      const root = path.join(home, '.local', 'share', 'com.quor.app');
      const dir = path.join(root, 'models', SHA);
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, 'tiny.gguf'), 'not really a model');
      const meta = {
        schema: 1, sha256: SHA, fileName: 'tiny.gguf', path: path.join(dir, 'tiny.gguf'), sizeBytes: 18,
        displayName: 'Tiny Chat', entryId: null, quant: null, source: 'huggingface', addedAt: '2026-01-01T00:00:00+00:00',
      };
      fs.writeFileSync(path.join(dir, 'metadata.json'), JSON.stringify(meta, null, 2));
      // More chat models, so that the Library is long enough to scroll.
      for (let i = 0; i < 30; i++) {
        const sha = String(i).padStart(2, '0').repeat(32);
        const d = path.join(root, 'models', sha);
        fs.mkdirSync(d, { recursive: true });
        fs.writeFileSync(path.join(d, `m${i}.gguf`), 'not a model either');
        const m = { ...meta, sha256: sha, fileName: `m${i}.gguf`, path: path.join(d, `m${i}.gguf`), displayName: `Model ${i}`, addedAt: '2025-06-01T00:00:00+00:00' };
        fs.writeFileSync(path.join(d, 'metadata.json'), JSON.stringify(m, null, 2));
      }
      const results = [result(OTHER, 'Slow One', 10.0, false), result(SHA, 'Tiny Chat', 25.5, true), result('c'.repeat(64), 'Slow Two', 10.0, false)];
      fs.writeFileSync(path.join(root, 'benchmarks.json'), JSON.stringify({ results }, null, 2));
    },
  });
  ({ page } = session);
  await session.open();
  await page.getByRole('button', { name: 'Library', exact: true }).click();
});

after(async () => {
  await session?.stop();
});

test('stored results are listed fastest first, equal speeds in stored order', async () => {
  const panel = page.locator('section.bench');
  await panel.locator('.bench-table tbody tr').first().waitFor();
  assert.deepEqual(await panel.locator('.bench-table tbody th').allTextContents(), ['Tiny Chat', 'Slow One', 'Slow Two']);
  const first = panel.locator('.bench-table tbody tr').first().locator('td');
  assert.deepEqual((await first.allTextContents()).slice(0, 4), ['25.5', '300.3', '42 ms', 'GPU']);
  assert.equal(await panel.locator('.bench-table tbody tr').nth(1).locator('td').nth(3).textContent(), 'CPU');
});

test('a run that fails shows the failure beside its button and in the drawer', async () => {
  const action = page.locator('.bench-action').filter({ has: page.locator(`button[data-model="${SHA}"]`) });
  await action.getByRole('button', { name: 'Benchmark' }).click();
  const alert = action.getByRole('alert');
  await alert.waitFor({ timeout: 60_000 });
  const text = await alert.textContent();
  // The sentence without its code, which the tooltip keeps.
  assert.doesNotMatch(text, /^[A-Z]+: /);
  assert.match(await alert.getAttribute('title'), /^Error code [A-Z]+$/);
  assert.equal(await action.getByRole('button', { name: 'Benchmark' }).isDisabled(), false);

  await page.locator('button.ops-toggle').click();
  const op = page.locator('aside.drawer[aria-label="Operations"] li.op[data-op="benchmark"]');
  await op.waitFor();
  assert.equal(await op.locator('.op-state').textContent(), 'failed');
  assert.equal(await op.locator('strong').textContent(), 'Benchmarking Tiny Chat');
  assert.equal(await op.locator('p.error').textContent(), text);
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'browser-benchmark.png'), fullPage: true });
});

test('the Library keeps its scroll position and the row under the pointer through a benchmark', async () => {
  const screen = page.locator('section.screen[data-screen="library"]');
  const action = page.locator('.bench-models li').filter({ has: page.locator(`button[data-model="${SHA}"]`) });
  // The row in the middle of the screen once the screen has settled: the point at the middle of
  // its Benchmark button is on that button.
  const point = await page.waitForFunction((sha) => {
    const button = document.querySelector(`.bench-models button[data-model="${sha}"]`);
    if (!button) return false;
    button.closest('li').scrollIntoView({ block: 'center' });
    const r = button.getBoundingClientRect();
    const [px, py] = [r.left + r.width / 2, r.top + r.height / 2];
    return button.contains(document.elementFromPoint(px, py)) ? [px, py] : false;
  }, SHA);
  const [x, y] = await point.jsonValue();
  const top = await screen.evaluate((el) => el.scrollTop);
  assert.ok(top > 300, `the screen scrolled: ${top}`);
  await page.mouse.move(x, y);
  const rows = await recordRowsUnder(page, x, y, 'li[data-anchor]', 'data-anchor');
  await page.mouse.click(x, y);
  await action.getByRole('alert').waitFor({ timeout: 60_000 });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const under = await rows.stop();
  // The same row throughout and at the end; a loaded machine may show one frame in which the
  // rows around it changed before the anchor put it back.
  assert.equal(under.at(-1), `bench:${SHA}`, JSON.stringify(under));
  assert.ok(under.filter((k) => k !== `bench:${SHA}`).length <= 1, JSON.stringify(under));
  assert.ok(Math.abs((await screen.evaluate((el) => el.scrollTop)) - top) < 2);
});
