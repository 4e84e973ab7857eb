// New workspaces from the "Start from a setup" gallery against the real core (harness.mjs): the
// gallery shows each setup, choosing one fills in the form, and a workspace made from a setup
// starts with the installed model that suits the setup's kind of model. The machine is the
// captured hardware tree (QUOR_HARDWARE_ROOT), so the recommendations are fixed; the models are
// laid in the library as finished downloads leave them.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { artifacts, installModel, startSession } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

// Catalog entries and the roles the catalog lists for them.
const DOLPHIN = 'RavichandranJ/Dolphin3-Cyber-8B-GGUF'; // general, coding; 75
const CODER = 'qwen3-coder-30b-a3b'; // coding; 89
const QWEN8 = 'qwen3-8b'; // general; 79
const GEMMA4 = 'gemma-3-4b'; // general; 70
const QWQ = 'qwq-32b'; // reasoning; 91
const R1 = 'deepseek-r1-distill-qwen-32b'; // reasoning; 90
const NOMIC = 'nomic-embed-text-v1.5'; // embedding; 50

const MODELS = [
  { key: 'dolphin-q4', entryId: DOLPHIN, quant: 'Q4_K_M', displayName: 'Dolphin 3 Cyber 8B' },
  { key: 'dolphin-q8', entryId: DOLPHIN, quant: 'Q8_0', displayName: 'Dolphin 3 Cyber 8B' },
  { key: 'coder', entryId: CODER, quant: 'Q4_K_M', displayName: 'Qwen3 Coder 30B' },
  { key: 'gemma4', entryId: GEMMA4, quant: 'Q4_K_M', displayName: 'Gemma 3 4B' },
  { key: 'qwen8', entryId: QWEN8, quant: 'Q4_K_M', displayName: 'Qwen3 8B' },
  { key: 'r1', entryId: R1, quant: 'Q4_K_M', displayName: 'R1 Distill 32B' },
  { key: 'qwq', entryId: QWQ, quant: 'Q4_K_M', displayName: 'QwQ 32B' },
  { key: 'nomic', entryId: NOMIC, quant: 'F16', displayName: 'Nomic Embed' },
  { key: 'import', entryId: null, quant: null, displayName: 'Imported model', source: 'ollama' },
];

/**
 * The model each setup gets, by its role. Coding: the recommendation's pick (Dolphin at Q8_0) is
 * installed, so it wins over the coder of higher quality and over the pick's entry at another
 * quantisation. General and reasoning: their picks are not installed, so the installed model of
 * highest quality among the entries listing the role.
 */
const EXPECTED = {
  'code-assistant': 'dolphin-q8',
  'document-reviewer': 'qwen8',
  'creative-writer': 'qwen8',
  'research-assistant': 'qwq',
  'math-tutor': 'qwq',
};

let session, core, page, shas, templates;

before(async () => {
  process.env.QUOR_HARDWARE_ROOT = path.join(here, '..', 'data', 'hardware', 'linux-box');
  shas = {};
  session = await startSession({
    seed: (home) => {
      for (const [i, m] of MODELS.entries()) {
        const file = `${m.key}.gguf`;
        const addedAt = `2026-02-0${i + 1}T09:00:00+00:00`;
        shas[m.key] = installModel(home, { file, content: Buffer.from(`GGUF ${m.key}`), displayName: m.displayName, entryId: m.entryId, quant: m.quant, source: m.source, addedAt }).sha;
      }
    },
  });
  ({ core, page } = session);
  templates = (await core.call('get_templates')).ok.templates;
  await session.open();
  await page.waitForFunction(() => document.documentElement.dataset.started === 'true');
  await page.getByRole('button', { name: 'Workspaces', exact: true }).click();
});

after(async () => {
  await session?.stop();
  delete process.env.QUOR_HARDWARE_ROOT;
});

const form = () => page.locator('form.create-form');
const choice = (id) => form().locator(`label.setup[data-template="${id}"]`);
const stored = async () => (await core.call('list_workspaces')).ok.workspaces;

test('the gallery shows each setup with its monogram in its hue, its line and whether it uses the documents, beside "Start blank"', async () => {
  assert.equal(await form().locator('fieldset.setups legend').textContent(), 'Start from a setup');
  assert.deepEqual(await form().locator('.setup-name').allTextContents(), ['Start blank', ...templates.map((t) => t.name)]);
  assert.equal(await form().getByRole('radio', { name: /^Start blank/ }).isChecked(), true);
  for (const t of templates) {
    const c = choice(t.id);
    const mono = c.locator('.glyph');
    assert.equal(await mono.textContent(), t.glyph);
    assert.equal(await mono.evaluate((el) => el.style.getPropertyValue('--hue')), String(t.accentHue));
    assert.equal(await c.locator('.setup-line').textContent(), t.description);
    assert.equal(await c.locator('.setup-tag').allTextContents().then((l) => l.join()), t.ragEnabled ? 'uses your documents' : '', t.id);
  }
  // Two of the five rely on the documents.
  assert.deepEqual(templates.filter((t) => t.ragEnabled).map((t) => t.id), ['document-reviewer', 'research-assistant']);
  // No glyph to type: it comes from the name.
  assert.equal(await form().locator('input[name="glyph"]').count(), 0);

  fs.mkdirSync(artifacts, { recursive: true });
  await choice('research-assistant').click();
  await page.screenshot({ path: path.join(artifacts, 'templates-gallery-1280x800.png') });
  await page.setViewportSize({ width: 900, height: 600 });
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), 'the page scrolls sideways at 900 × 600');
  await page.screenshot({ path: path.join(artifacts, 'templates-gallery-900x600.png') });
  await page.setViewportSize({ width: 1280, height: 800 });
  await form().getByRole('radio', { name: /^Start blank/ }).check();
});

test('a workspace made from each setup is filled from it and starts with the installed model that suits it', async () => {
  // The fixture's premise: the recommendation's coding pick is installed, the general and
  // reasoning picks are not.
  const report = (await core.call('detect_hardware')).ok;
  const recs = (await core.call('get_recommendations', { report })).ok;
  const pick = (role) => recs.byRole.find((r) => r.role === role)?.pick;
  assert.deepEqual([pick('coding')?.entryId, pick('coding')?.quant], [DOLPHIN, 'Q8_0']);
  const installed = new Set(MODELS.map((m) => m.entryId));
  for (const role of ['general', 'reasoning']) assert.ok(pick(role) && !installed.has(pick(role).entryId), `${role}: ${pick(role)?.entryId}`);

  // The user may change what the setup filled in: the creative writer is renamed.
  const renamed = { 'creative-writer': 'poems for June' };
  for (const t of templates) {
    await choice(t.id).click();
    assert.deepEqual(
      [await form().locator('input[name="name"]').inputValue(), await form().locator('input[name="purpose"]').inputValue(), await form().locator('input[name="accentHue"]').inputValue()],
      [t.name, t.purpose, String(t.accentHue)],
      t.id,
    );
    const name = renamed[t.id] ?? t.name;
    if (renamed[t.id]) await form().locator('input[name="name"]').fill(name);
    assert.equal(await form().locator('.glyph[data-preview]').textContent(), name[0].toUpperCase());
    await form().getByRole('button', { name: 'Create workspace' }).click();
    const model = MODELS.find((m) => m.key === EXPECTED[t.id]);
    await form().getByRole('status').filter({ hasText: `Created “${name}” with ${model.displayName}.` }).waitFor();

    const ws = (await stored()).find((w) => w.templateId === t.id);
    assert.ok(ws, t.id);
    assert.deepEqual(
      { name: ws.name, purpose: ws.purpose, accentHue: ws.accentHue, glyph: ws.glyph, model: ws.activeModel },
      { name, purpose: t.purpose, accentHue: t.accentHue, glyph: name[0].toUpperCase(), model: shas[EXPECTED[t.id]] },
      t.id,
    );
    // The form is blank again for the next one.
    assert.equal(await form().locator('input[name="name"]').inputValue(), '');
    assert.equal(await form().getByRole('radio', { name: /^Start blank/ }).isChecked(), true);
  }
  await page.locator('.workspace-list li.card', { hasText: 'Math Tutor' }).waitFor();
});

test('"Start blank" after a setup empties what the setup filled in, and a blank workspace gets no model', async () => {
  await choice('math-tutor').click();
  await form().getByRole('radio', { name: /^Start blank/ }).check();
  assert.deepEqual(
    [await form().locator('input[name="name"]').inputValue(), await form().locator('input[name="purpose"]').inputValue(), await form().locator('input[name="accentHue"]').inputValue()],
    ['', '', '262'],
  );
  await form().locator('input[name="name"]').fill('  ébauche  ');
  await form().getByRole('button', { name: 'Create workspace' }).click();
  await form().getByRole('status').filter({ hasText: 'Created “ébauche”.' }).waitFor();
  const ws = (await stored()).find((w) => w.name === 'ébauche');
  assert.deepEqual([ws.templateId, ws.glyph, ws.activeModel], [null, 'É', null]);
  assert.deepEqual(await session.pageViolations(), []);
});
