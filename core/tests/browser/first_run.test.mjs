// The first-run card of "Your machine" on a machine that cannot reach the model host (the hub is
// at a loopback port that refuses connections): a failed download is said as a sentence in the
// card with Retry and another choice, the other picks stay offered, and the Operations badge
// counts the failure (harness.mjs has the set-up).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { artifacts, startSession } from './harness.mjs';

let session, core, page;

before(async () => {
  process.env.QUOR_HUB_BASE = 'http://127.0.0.1:9'; // nothing listens there
  session = await startSession();
  ({ core, page } = session);
  await session.open();
  await page.waitForFunction(() => document.documentElement.dataset.started === 'true');
});

after(async () => {
  await session?.stop();
  delete process.env.QUOR_HUB_BASE;
});

const card = () => page.locator('section.first-run');
const badge = () => page.locator('button.ops-toggle .badge');

test('an unreachable model host is said plainly in the card, with Retry and another choice; the other picks stay', async () => {
  const picks = card().locator('.pick-list li.pick');
  await picks.first().waitFor();
  const entries = await picks.evaluateAll((els) => els.map((e) => e.dataset.entry));
  assert.ok(entries.length >= 2, `the machine gets at least two picks: ${entries}`);
  assert.equal(await badge().textContent(), '0');

  await picks.first().getByRole('button', { name: /^Download / }).click();
  const failed = card().locator(`li.pick.download-failed[data-entry="${entries[0]}"]`);
  await failed.waitFor({ timeout: 30_000 });
  const sentence = await failed.getByRole('alert').textContent();
  assert.equal(sentence, 'No connection to the model host. Check that this computer is online, then try again.');
  assert.doesNotMatch(sentence, /download error|Failed to connect|Could not resolve/);
  // What the core said stays at hand as the sentence's tooltip.
  assert.match(await failed.getByRole('alert').getAttribute('title'), /^download error: /);

  // In the card: Retry and another choice; no Cancel for a download that is over.
  assert.equal(await failed.getByRole('button', { name: 'Retry' }).isEnabled(), true);
  assert.equal(await failed.getByRole('button', { name: 'Choose another model' }).isEnabled(), true);
  assert.equal(await failed.getByRole('button', { name: 'Cancel' }).count(), 0);
  // The other picks are still offered with their Download.
  assert.deepEqual(await picks.evaluateAll((els) => els.map((e) => e.dataset.entry)), entries);
  for (const entry of entries.slice(1)) {
    assert.equal(await card().locator(`li.pick[data-entry="${entry}"]`).getByRole('button', { name: /^Download / }).isEnabled(), true);
  }

  // The failure waits for the user: the drawer's badge counts it.
  assert.equal(await badge().textContent(), '1');
  assert.equal(await badge().getAttribute('title'), '0 running, 1 failed');
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'browser-first-run-offline.png') });

  // The Models screen says the same of the same download.
  await page.locator('nav.rail').getByRole('button', { name: 'Models', exact: true }).click();
  const row = page.locator(`.catalog-list li.model[data-entry="${entries[0]}"]`).getByRole('alert');
  await row.waitFor();
  assert.equal(await row.textContent(), sentence);
  await page.locator('nav.rail').getByRole('button', { name: 'Your machine', exact: true }).click();
});

test('Retry tries the same download again in the card', async () => {
  const first = (await core.call('list_operations', {})).ok;
  assert.equal(first.length, 1);
  await card().locator('li.pick.download-failed').getByRole('button', { name: 'Retry' }).click();
  // The same operation runs again (a new start time) and fails again: still offline.
  let ops = first;
  for (let i = 0; i < 300 && (ops[0]?.startedAt === first[0].startedAt || ops[0]?.state !== 'failed'); i++) {
    await new Promise((r) => setTimeout(r, 50));
    ops = (await core.call('list_operations', {})).ok;
  }
  assert.deepEqual(ops.map((o) => [o.id, o.state]), [[first[0].id, 'failed']]);
  assert.notEqual(ops[0].startedAt, first[0].startedAt);
  await card().locator('li.pick.download-failed').getByRole('alert').waitFor();
  assert.equal(await badge().textContent(), '1');
});

test('“Choose another model” puts the failure aside and offers the picks again', async () => {
  await card().locator('li.pick.download-failed').getByRole('button', { name: 'Choose another model' }).click();
  await card().locator('li.pick.download-failed').waitFor({ state: 'detached' });
  assert.deepEqual((await core.call('list_operations', {})).ok, []);
  await page.waitForFunction(() => document.querySelector('button.ops-toggle .badge')?.textContent === '0');
  const downloads = card().locator('.pick-list li.pick').getByRole('button', { name: /^Download / });
  assert.ok((await downloads.count()) >= 2);
  // Focus is on a Download of the list, ready for the next choice.
  assert.match(await page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? ''), /^Download /);
  assert.deepEqual(await session.pageViolations(), []);
});

test('with an empty journal the sharing sample says it is an example of the format, on the screen and in the settings sheet', async () => {
  const sample = (await core.call('get_metrics_sample', {})).ok;
  assert.equal(sample.modelSha, 'example');
  await page.locator('nav.rail').getByRole('button', { name: 'Settings', exact: true }).click();
  const places = [page.locator('section.screen[data-screen="machine"]'), page.getByRole('complementary', { name: 'Settings' })];
  for (const place of places) {
    const note = place.locator('.sample-note');
    await note.waitFor();
    assert.match(await note.textContent(), /example of the format with made-up figures/);
    assert.match(await note.textContent(), /not this machine’s/);
    // The record itself is shown as the core answers it.
    const shown = JSON.parse(await place.locator('pre.sample').textContent());
    assert.deepEqual([shown.modelSha, shown.predictedPerSecond, shown.vramAtLoadBytes], ['example', sample.predictedPerSecond, sample.vramAtLoadBytes]);
  }
  await page.keyboard.press('Escape');
});
