// The Models screen of the embedded page against the real core: the recommendation for this
// machine and the built-in catalog as the core answers them, and a download from a model hub
// stand-in on loopback whose bytes cannot match the catalog's digest: progress, the checksum
// failure with its retry, nothing partial left behind, and a cancel; the first-run card of "Your
// machine" shows the same download with the same figures and the same words (harness.mjs has
// the set-up).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import os from 'node:os';
import { STEP_TIMEOUT, artifacts, installModel, startCore, startSession } from './harness.mjs';

const ENTRY = 'nomic-embed-text-v1.5';
const QUANT = 'F16';
const REPO_PATH = '/nomic-ai/nomic-embed-text-v1.5-GGUF/resolve/main/nomic-embed-text-v1.5.f16.gguf';

/**
 * The hub: answers every file path with `size` zero bytes, in 1 MiB pieces spread over about
 * three seconds so that the page sees the transfer go on; from the second request on it sends a
 * piece every 100 ms and stalls after 8 MiB until the client goes, or, while `trickle` is set,
 * sends 64 KiB every 150 ms without end. Records each request.
 */
function startHub(size) {
  const requests = [];
  const open = new Set();
  const hub = { trickle: false };
  const server = http.createServer(async (req, res) => {
    requests.push({ url: req.url, userAgent: req.headers['user-agent'], range: req.headers.range ?? null });
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(size) });
    const piece = Buffer.alloc(hub.trickle ? 64 << 10 : 1 << 20);
    const first = requests.length === 1;
    const pause = first ? Math.max(1, Math.floor(3000 / Math.ceil(size / piece.length))) : hub.trickle ? 150 : 100;
    const stallAt = first || hub.trickle ? size : 8 << 20;
    let sent = 0;
    while (sent < stallAt && !res.destroyed) {
      const n = Math.min(piece.length, size - sent);
      if (!res.write(n === piece.length ? piece : piece.subarray(0, n))) {
        await new Promise((resolve) => {
          const done = () => {
            res.off('drain', done);
            res.off('close', done);
            resolve();
          };
          res.on('drain', done);
          res.on('close', done);
        });
      }
      sent += n;
      await new Promise((resolve) => setTimeout(resolve, pause));
    }
    if (sent < size && !res.destroyed) await new Promise((resolve) => res.once('close', resolve));
    res.end();
  });
  server.on('connection', (s) => {
    open.add(s);
    s.on('close', () => open.delete(s));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () =>
      resolve(Object.assign(hub, {
        url: `http://127.0.0.1:${server.address().port}`,
        requests,
        stop: () =>
          new Promise((done) => {
            for (const s of open) s.destroy();
            server.close(() => done());
          }),
      })),
    );
  });
}

let session, core, page, hub, file, partialDir;

before(async () => {
  // The file the page will ask for, as the built-in catalog gives it.
  const probeHome = fs.mkdtempSync(path.join(os.tmpdir(), 'quor-browser-home-'));
  const probe = startCore(probeHome);
  let catalog;
  try {
    catalog = await probe.call('get_model_catalog');
  } finally {
    await probe.stop();
    fs.rmSync(probeHome, { recursive: true, force: true });
  }
  assert.ok('ok' in catalog, JSON.stringify(catalog));
  file = catalog.ok.entries.find((e) => e.id === ENTRY).quants.find((q) => q.label === QUANT).files[0];

  hub = await startHub(file.sizeBytes);
  process.env.QUOR_HUB_BASE = hub.url; // the core reads it from its environment at first use
  session = await startSession();
  ({ core, page } = session);
  partialDir = path.join(session.home, '.local', 'share', 'com.quor.app', 'models', '.partial');
  await session.open();
  await page.getByRole('button', { name: 'Models', exact: true }).click();
});

after(async () => {
  await session?.stop();
  await hub?.stop();
});

const modelsScreen = () => page.locator('section.screen[data-screen="models"]');
const firstRunCard = () => page.locator(`section.first-run li.pick[data-op="dl:${file.sha256}"]`);
const showScreen = async (name, id) => {
  await page.locator('nav.rail').getByRole('button', { name, exact: true }).click();
  await page.locator(`section.screen[data-screen="${id}"]:not([hidden])`).waitFor();
};
const quantRow = () => modelsScreen().locator(`li.model[data-entry="${ENTRY}"] li.quant[data-quant="${QUANT}"]`);

test('the recommendation for this machine comes first, then the whole catalog', async () => {
  const report = await core.call('detect_hardware');
  assert.ok('ok' in report, JSON.stringify(report));
  const recs = await core.call('get_recommendations', { report: report.ok });
  assert.ok('ok' in recs, JSON.stringify(recs));
  const rec = modelsScreen().getByRole('region', { name: 'Recommended for this machine' });
  if (recs.ok.best) {
    await rec.locator('.best-pick .pick-name').filter({ hasText: recs.ok.best.name }).waitFor();
    assert.equal(await rec.locator('.best-pick .fit-note').textContent(), recs.ok.best.note);
    const alternates = await rec.locator('.alternates .pick-name').allTextContents();
    assert.deepEqual(alternates, recs.ok.alternates.slice(0, 3).map((p) => p.name));
  } else {
    await rec.getByText('No model in the catalog fits this machine.').waitFor();
  }

  // Recommendation before the catalog, and every entry of the catalog in its order.
  const order = await modelsScreen().locator('.models > section').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
  assert.deepEqual(order, ['Recommended for this machine', 'Model catalog']);
  const catalog = await core.call('get_model_catalog');
  const names = await modelsScreen().locator('.catalog-list .model-name').allTextContents();
  // Every entry, those that fit this machine first: by the best verdict among an entry's
  // quantisations, document order among equals.
  const rank = ['gpuFull', 'gpuTight', 'partialOffload', 'cpu', 'exceeds'];
  const best = (e) => Math.min(...recs.ok.fits.filter((f) => f.entryId === e.id).map((f) => rank.indexOf(f.fitMode)));
  const expected = catalog.ok.entries.map((e, i) => ({ e, i, r: best(e) })).sort((a, b) => a.r - b.r || a.i - b.i).map(({ e }) => e.name);
  assert.deepEqual(names, expected);
  const exceeds = catalog.ok.entries.filter((e) => best(e) === 4).map((e) => e.name);
  assert.deepEqual(names.slice(names.length - exceeds.length), exceeds);

  // Each quantisation has its fit badge; one without files cannot be downloaded.
  const fit = recs.ok.fits.find((f) => f.entryId === ENTRY && f.quant === QUANT);
  assert.ok(fit);
  await quantRow().locator(`.fit-${fit.fitMode}`).waitFor();
  const noFiles = catalog.ok.entries.flatMap((e) => e.quants.filter((q) => q.files.length === 0).map((q) => [e.id, q.label]))[0];
  await modelsScreen().locator(`li.model[data-entry="${noFiles[0]}"] li.quant[data-quant="${noFiles[1]}"]`).getByText('Not downloadable').waitFor();
  await rec.scrollIntoViewIfNeeded();
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'browser-models-recommendation.png') });
});

test('a download shows its progress, then the checksum failure with a retry, and leaves nothing partial', async () => {
  await quantRow().getByRole('button', { name: 'Download' }).click();
  const progress = quantRow().locator('.progress-text');
  await progress.filter({ hasText: / of 274\.3 MB · .*\/s/ }).waitFor();
  await page.screenshot({ path: path.join(artifacts, 'browser-models-progress.png'), fullPage: true });

  const failure = quantRow().locator('.error');
  await failure.waitFor({ timeout: 60_000 });
  assert.equal(
    await failure.textContent(),
    'Checksum mismatch — the download was corrupted and has been discarded; try again',
  );
  await quantRow().getByRole('button', { name: 'Retry' }).waitFor();
  assert.deepEqual(fs.readdirSync(partialDir), [], 'the corrupted bytes are discarded');
  assert.deepEqual(hub.requests, [{ url: `${REPO_PATH}?download=true`, userAgent: 'quor/0.1.5', range: null }]);
  await page.screenshot({ path: path.join(artifacts, 'browser-models.png'), fullPage: true });

  // The first-run card words the same failure the same way, and errors are in the page's font.
  await showScreen('Your machine', 'machine');
  const inCard = firstRunCard().getByRole('alert');
  await inCard.waitFor();
  assert.equal(await inCard.textContent(), await failure.textContent());
  const fonts = await Promise.all([failure, inCard].map((el) => el.evaluate((e) => [getComputedStyle(e).fontFamily, getComputedStyle(document.body).fontFamily])));
  for (const [font, body] of fonts) {
    assert.equal(font, body);
    assert.doesNotMatch(font, /mono/i);
  }
  await firstRunCard().scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(artifacts, 'browser-first-run-checksum.png') });
  await showScreen('Models', 'models');
});

test('retry starts the download again, the first-run card with the same figures, and cancel stops it keeping the bytes', async () => {
  await quantRow().getByRole('button', { name: 'Retry' }).click();
  await quantRow().locator('.progress-text').filter({ hasText: / of 274\.3 MB/ }).waitFor();
  assert.equal(hub.requests.length, 2);

  // The hub stalls after 8 MiB: once the figures stand still, the card shows the same ones,
  // size, speed and time left.
  const onModels = quantRow().locator('.progress-text');
  let last = '';
  const until = Date.now() + STEP_TIMEOUT;
  for (let still = 0; still < 10; ) {
    assert.ok(Date.now() < until, `the figures never stood still: ${last}`);
    await new Promise((r) => setTimeout(r, 100));
    const now = await onModels.textContent();
    still = now === last ? still + 1 : 0;
    last = now;
  }
  assert.match(last, /^\d+\.\d MB of 274\.3 MB · \d+\.\d (kB|MB)\/s · (\d+ h \d\d min|\d+ min \d\d s|\d+ s) left$/);
  await showScreen('Your machine', 'machine');
  assert.equal(await firstRunCard().locator('.progress-text').textContent(), last);
  await firstRunCard().scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(artifacts, 'browser-first-run-progress.png') });
  await showScreen('Models', 'models');
  await quantRow().getByRole('button', { name: 'Cancel' }).click();
  await quantRow().getByText('Cancelled; the bytes so far are kept.').waitFor();
  await quantRow().getByRole('button', { name: 'Resume' }).waitFor();
  const kept = fs.readdirSync(partialDir);
  assert.deepEqual(kept, [`${file.sha256}.part`]);
  assert.ok(fs.statSync(path.join(partialDir, kept[0])).size > 0);
  assert.deepEqual(await session.pageViolations(), []);
});

test('while a download runs, the first-run card keeps it in view and keeps what the person types and chooses', async () => {
  // Two chat models are installed meanwhile; the page reads them at its next start, the
  // download going on in the core.
  installModel(session.home, { file: 'alpha.gguf', content: Buffer.from('alpha chat model'), displayName: 'Alpha chat' });
  installModel(session.home, { file: 'beta.gguf', content: Buffer.from('beta chat model'), displayName: 'Beta chat' });
  let opsEvents = 0;
  core.onEvent((name) => {
    if (name === 'ops://changed') opsEvents++;
  });
  hub.trickle = true;
  await quantRow().getByRole('button', { name: 'Resume' }).click();
  await quantRow().locator('.progress-text').waitFor();
  try {
    await session.open();
    await page.waitForFunction(() => document.documentElement.dataset.started === 'true');
    const card = page.locator('section.first-run');
    await firstRunCard().locator('.progress-text').waitFor();
    const name = card.getByLabel('Workspace name');
    await name.fill('Research no');
    await card.getByLabel('Model').selectOption({ label: 'Beta chat' });
    await name.click();
    await page.keyboard.press('End');
    await page.keyboard.type('tes');
    await card.scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(artifacts, 'first-run-1-typing.png') });
    // Three updates of the running download later, nothing typed or chosen is lost.
    const seen = opsEvents;
    for (let i = 0; i < 200 && opsEvents < seen + 3; i++) await new Promise((r) => setTimeout(r, 50));
    assert.ok(opsEvents >= seen + 3, `the download sent ${opsEvents - seen} updates`);
    await page.keyboard.type(' 2');
    assert.equal(await name.inputValue(), 'Research notes 2');
    assert.equal(await name.evaluate((el) => el === document.activeElement), true, 'the focus stays in the name');
    assert.equal(await card.getByLabel('Model').evaluate((s) => s.selectedOptions[0].textContent), 'Beta chat');
    assert.equal(await firstRunCard().count(), 1, 'the running download stays in view');
    await page.screenshot({ path: path.join(artifacts, 'first-run-2-after-updates.png') });
  } finally {
    hub.trickle = false;
    await core.call('cancel_operation', { id: `dl:${file.sha256}` });
  }
  await firstRunCard().getByText('Download cancelled; the bytes so far are kept.').waitFor();
  await page.screenshot({ path: path.join(artifacts, 'first-run-3-cancelled.png') });
  await showScreen('Models', 'models');
});

test('the catalog is filtered by fit and by role; a model that exceeds the machine is not urged', async () => {
  const catalog = modelsScreen().getByRole('region', { name: 'Model catalog' });
  const names = () => catalog.locator('.catalog-list .model-name').allTextContents();
  const recs = (await core.call('get_recommendations', { report: (await core.call('detect_hardware')).ok })).ok;
  const entries = (await core.call('get_model_catalog')).ok.entries;
  const fitsOf = (e) => recs.fits.filter((f) => f.entryId === e.id).map((f) => f.fitMode);

  await catalog.getByLabel('Filter by role').selectOption('embedding');
  assert.deepEqual(await names(), ['Nomic Embed Text v1.5']);
  await catalog.getByLabel('Filter by role').selectOption('coding');
  assert.deepEqual((await names()).sort(), entries.filter((e) => e.roles.includes('coding')).map((e) => e.name).sort());

  await catalog.getByLabel('Filter by role').selectOption('all');
  await catalog.getByLabel('Filter by fit').selectOption('fits');
  const fitting = entries.filter((e) => fitsOf(e).some((m) => m !== 'exceeds')).map((e) => e.name);
  assert.deepEqual((await names()).sort(), fitting.sort());

  await catalog.getByLabel('Filter by fit').selectOption('exceeds');
  const tooLarge = entries.filter((e) => fitsOf(e).every((m) => m === 'exceeds'));
  if (tooLarge.length === 0) {
    await catalog.getByText('No model in the catalog matches these filters.').waitFor();
  } else {
    assert.deepEqual(await names(), tooLarge.map((e) => e.name));
    // Offered, but not in the full colour of a recommendation.
    const download = catalog.locator(`li.model[data-entry="${tooLarge[0].id}"] li.quant`).first().getByRole('button', { name: 'Download' });
    assert.equal(await download.evaluate((b) => b.classList.contains('primary')), false);
    assert.equal(await download.getAttribute('title'), 'Needs more memory than this machine has');
  }
  await catalog.locator('.catalog-head').scrollIntoViewIfNeeded();
  await catalog.locator('.catalog-head').evaluate((el) => el.scrollIntoView({ block: 'start' }));
  await page.screenshot({ path: path.join(artifacts, 'browser-models-catalog-filtered.png') });
  await catalog.getByLabel('Filter by fit').selectOption('all');
  assert.equal((await names()).length, entries.length);
});

test('a recommended model has its own Download, which is the catalog’s download of the same file', async () => {
  const rec = modelsScreen().getByRole('region', { name: 'Recommended for this machine' });
  const pick = rec.locator('.best-pick .pick');
  if ((await pick.count()) === 0) return; // nothing fits this machine: nothing to download here
  const [entry, quant] = [await pick.getAttribute('data-entry'), await pick.getAttribute('data-quant')];
  await pick.getByRole('button', { name: 'Download' }).click();
  const row = modelsScreen().locator(`.catalog-list li.model[data-entry="${entry}"] li.quant[data-quant="${quant}"]`);
  // The download shows in both places: its progress and Cancel, or why it stopped.
  await pick.locator('.progress-text, .error').first().waitFor({ timeout: 30_000 });
  await row.locator('.progress-text, .error').first().waitFor();
  const cancel = pick.getByRole('button', { name: 'Cancel' });
  if (await cancel.count()) {
    await cancel.click();
    await pick.getByRole('button', { name: 'Resume' }).waitFor();
    await row.getByRole('button', { name: 'Resume' }).waitFor();
  }
  await rec.scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(artifacts, 'browser-models-pick-download.png') });
  assert.deepEqual(await session.pageViolations(), []);
});
