// The embedded page in Chromium, under the policy the core sends with it, with its command
// channel answered by the real core (quor-headless, temporary HOME).
//
// Environment: QUOR_ASSET_SERVER (the asset server binary), QUOR_HEADLESS (the headless core),
// QUOR_ARTIFACTS (where the screenshot is kept). Exits 77 (skipped) without a headless core.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, test } from 'node:test';

const serverBin = process.env.QUOR_ASSET_SERVER;
const headlessBin = process.env.QUOR_HEADLESS;
const artifacts = process.env.QUOR_ARTIFACTS ?? path.join(os.tmpdir(), 'quor-browser-artifacts');
const chromiumPath = '/usr/bin/chromium';

if (!headlessBin || !fs.existsSync(headlessBin)) {
  console.log(`skipped: no headless core at ${headlessBin ?? '(QUOR_HEADLESS unset)'}`);
  process.exit(77);
}
assert.ok(serverBin && fs.existsSync(serverBin), `asset server missing: ${serverBin}`);
assert.ok(fs.existsSync(chromiumPath), `${chromiumPath} missing`);

const { chromium } = await import('playwright-core');

const STEP_TIMEOUT = 15_000; // bound of one step, not a measurement

/** Waits until a child has exited, killing it when it does not stop on its own. */
function stopChild(child, closeStdin = true) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    if (closeStdin) child.stdin.end();
    else child.kill('SIGTERM');
  });
}

/** The headless core: JSON lines in, answers and events out. */
function startCore(home) {
  const env = { ...process.env, HOME: home };
  for (const k of ['XDG_DATA_HOME', 'XDG_STATE_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR']) delete env[k];
  const child = spawn(headlessBin, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const pending = new Map();
  const eventHandlers = [];
  let next = 1;
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      return; // not a protocol line
    }
    if (typeof msg.event === 'string') {
      for (const h of eventHandlers) h(msg.event, msg.payload);
    } else if (pending.has(msg.id)) {
      pending.get(msg.id)('err' in msg ? { err: msg.err } : { ok: msg.ok });
      pending.delete(msg.id);
    }
  });
  child.on('exit', () => {
    for (const settle of pending.values()) settle({ err: `headless core exited: ${stderr.slice(-500)}` });
    pending.clear();
  });
  return {
    call(cmd, args) {
      return new Promise((resolve) => {
        if (child.exitCode !== null) return resolve({ err: 'headless core is not running' });
        const id = next++;
        pending.set(id, resolve);
        child.stdin.write(JSON.stringify({ id, cmd, args: args ?? {} }) + '\n');
      });
    },
    onEvent(h) {
      eventHandlers.push(h);
    },
    stop: () => stopChild(child),
    stderr: () => stderr,
  };
}

/** The asset server on a loopback port. */
async function startServer() {
  const child = spawn(serverBin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: child.stdout });
    rl.once('line', (l) => resolve(Number(l)));
    child.once('exit', (code) => reject(new Error(`asset server exited with ${code}`)));
  });
  return { url: `http://127.0.0.1:${port}`, stop: () => stopChild(child) };
}

let home, profile, core, server, context, page;
const calls = [];
const violations = [];

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'quor-browser-home-'));
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quor-browser-profile-'));
  core = startCore(home);
  server = await startServer();
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  context.setDefaultTimeout(STEP_TIMEOUT);

  // The page's command channel, as the shell provides it: invoke rejects with the failure value
  // unchanged; events are handed to whatever the page installed as `event`.
  await context.exposeBinding('__quorTestInvoke', async (_source, cmd, args) => {
    calls.push(cmd);
    if (cmd.includes(':')) return { err: `Command ${cmd} not found` }; // no window here
    return core.call(cmd, args);
  });
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
    });
    window.__QUOR_IPC__ = {
      invoke: (cmd, args) =>
        window.__quorTestInvoke(cmd, args).then((r) => ('err' in r ? Promise.reject(r.err) : r.ok)),
      resolve: () => {},
      event: () => {},
    };
  });

  page = context.pages()[0] ?? (await context.newPage());
  page.on('console', (m) => {
    if (/Content Security Policy|Refused to/i.test(m.text())) violations.push(m.text());
  });
  page.on('pageerror', (e) => violations.push(`page error: ${e.message}`));
  core.onEvent((name, payload) => {
    page.evaluate(([n, p]) => window.__QUOR_IPC__.event(n, p), [name, payload]).catch(() => {});
  });
});

after(async () => {
  await context?.close().catch(() => {});
  await server?.stop();
  await core?.stop();
  for (const dir of [home, profile]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function pageViolations() {
  return [...violations, ...(await page.evaluate(() => window.__violations))];
}

test('the page loads under its policy and makes its start-up calls in order', async () => {
  const response = await page.goto(`${server.url}/`, { waitUntil: 'load' });
  const csp = response.headers()['content-security-policy'] ?? '';
  assert.match(csp, /^default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; style-src 'self' 'unsafe-inline' 'nonce-[^']+'; /);

  // the one inline style element was admitted by its nonce
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--boot').trim()), '1');

  const rail = await page.locator('nav.rail [data-screen]').allTextContents();
  assert.deepEqual(rail, ['Your machine', 'Models', 'Library', 'Files', 'Chat', 'Workspaces']);

  await page.waitForFunction(() => document.querySelector('[data-command="get_templates"] .block-body .muted')?.textContent !== 'waiting…');
  const order = [
    'detect_hardware',
    'get_model_catalog',
    'get_recommendations',
    'list_workspaces',
    'list_library',
    'list_operations',
    'file_list',
    'list_conversations',
    'get_preferences',
    'get_coach_state',
    'get_templates',
  ];
  const seen = calls.filter((c) => order.includes(c));
  assert.equal(seen[0], 'detect_hardware');
  assert.deepEqual(seen, order.filter((c) => seen.includes(c)), `calls out of order: ${seen.join(', ')}`);
  assert.ok(seen.includes('list_workspaces') && seen.includes('get_templates'));

  // a command that fails is shown as the core answered it, not swallowed
  const hardware = await page.locator('[data-command="detect_hardware"] .block-body').textContent();
  assert.ok(hardware && hardware !== 'waiting…');
});

test('a workspace is created through the Workspaces screen and listed', async () => {
  await page.getByRole('button', { name: 'Workspaces', exact: true }).click();
  const form = page.locator('form.create-form');
  await form.locator('input[name="name"]').fill('  Field notes  ');
  await form.locator('input[name="purpose"]').fill('Notes from the field');
  await form.locator('input[name="accentHue"]').fill('200');
  await form.locator('input[name="glyph"]').fill('F');
  await form.getByRole('button', { name: 'Create workspace' }).click();

  const card = page.locator('.workspace-list li.card', { hasText: 'Field notes' });
  await card.waitFor();
  assert.equal(await card.locator('.ws-name').textContent(), 'Field notes');
  assert.equal(await card.locator('.active-badge').textContent(), 'Active');
  assert.equal(await card.locator('.glyph').evaluate((el) => el.style.getPropertyValue('--hue')), '200');

  const listed = await core.call('list_workspaces', {});
  assert.ok('ok' in listed, JSON.stringify(listed));
  assert.equal(listed.ok.workspaces.length, 1);
  const ws = listed.ok.workspaces[0];
  assert.deepEqual([ws.name, ws.purpose, ws.accentHue, ws.glyph, listed.ok.activeId], ['Field notes', 'Notes from the field', 200, 'F', ws.id]);

  // the card's own controls reach the core
  await card.locator('textarea').fill('Answer briefly.');
  await card.getByRole('button', { name: 'Save prompt' }).click();
  await card.getByLabel('Retrieval').uncheck();
  await page.waitForFunction(() => !document.querySelector('.workspace-list input[type="checkbox"]')?.checked);
  const after = await core.call('list_workspaces', {});
  assert.equal(after.ok.workspaces[0].systemPrompt, 'Answer briefly.');
  assert.equal(after.ok.workspaces[0].ragOn, false);
});

test('an empty name is refused with the core’s message', async () => {
  const form = page.locator('form.create-form');
  await form.locator('input[name="name"]').fill('');
  await form.getByRole('button', { name: 'Create workspace' }).click();
  const alert = form.getByRole('alert');
  await alert.waitFor();
  assert.equal(await alert.textContent(), 'WORKSPACE: workspace error: workspace name cannot be empty');
  assert.equal((await core.call('list_workspaces', {})).ok.workspaces.length, 1);
});

test('the operations drawer replaces its list on every ops://changed', async () => {
  await page.locator('button.ops-toggle').click();
  const drawer = page.locator('aside.drawer[aria-label="Operations"]');
  const op = {
    id: 'dl:' + 'a'.repeat(64),
    kind: 'download',
    state: 'failed',
    label: 'Downloading a model',
    detail: null,
    progressCurrent: 10,
    progressTotal: 100,
    resourceNote: null,
    startedAt: '2026-01-01T00:00:00+00:00',
    error: 'download error: connection reset',
    cancellable: false,
    retry: null,
  };
  const send = (list) => page.evaluate((l) => window.__QUOR_IPC__.event('ops://changed', l), list);
  await send([op, { ...op, id: 'benchmark', kind: 'benchmark', state: 'running', label: 'Benchmark', error: null, cancellable: true }]);
  assert.deepEqual(await drawer.locator('.op strong').allTextContents(), ['Downloading a model', 'Benchmark']);
  await send([op]);
  assert.deepEqual(await drawer.locator('.op strong').allTextContents(), ['Downloading a model']);
  await send([]);
  assert.equal(await drawer.locator('.op').count(), 0);
  assert.equal(await drawer.locator('.ops-list').textContent(), 'Nothing is running.');
  await page.locator('button.ops-toggle').click();
});

test('no policy violation, and the check would have seen one', async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  await page.getByRole('button', { name: 'Workspaces', exact: true }).click();
  await page.screenshot({ path: path.join(artifacts, 'browser-workspaces.png'), fullPage: true });

  assert.deepEqual(await pageViolations(), []);

  // an inline style attribute is refused under the nonce: the listener does report violations
  await page.evaluate(() => {
    const d = document.createElement('div');
    d.innerHTML = '<span style="color: red">x</span>';
    document.body.append(d);
  });
  await page.waitForFunction(() => window.__violations.length > 0);
  assert.match((await page.evaluate(() => window.__violations))[0], /^style-src/);
});
