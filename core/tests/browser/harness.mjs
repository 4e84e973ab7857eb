// What the browser tests share: the embedded page in Chromium, under the policy the core sends
// with it, with its command channel answered by the real core (quor-headless, temporary HOME).
//
// Environment: QUOR_ASSET_SERVER (the asset server binary), QUOR_HEADLESS (the headless core),
// QUOR_ARTIFACTS (where screenshots are kept). Importing this module exits 77 (skipped) without
// a headless core.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const serverBin = process.env.QUOR_ASSET_SERVER;
const headlessBin = process.env.QUOR_HEADLESS;
export const artifacts = process.env.QUOR_ARTIFACTS ?? path.join(os.tmpdir(), 'quor-browser-artifacts');
const chromiumPath = '/usr/bin/chromium';

if (!headlessBin || !fs.existsSync(headlessBin)) {
  console.log(`skipped: no headless core at ${headlessBin ?? '(QUOR_HEADLESS unset)'}`);
  process.exit(77);
}
assert.ok(serverBin && fs.existsSync(serverBin), `asset server missing: ${serverBin}`);
assert.ok(fs.existsSync(chromiumPath), `${chromiumPath} missing`);

const { chromium } = await import('playwright-core');

export const STEP_TIMEOUT = 15_000; // bound of one step, not a measurement

/**
 * Every process the harness started and has not yet seen end. Whatever is left when this process
 * exits (a test that failed before its clean-up, an uncaught error) is killed then; the core's
 * own servers end with the core.
 */
const live = new Set();
process.on('exit', () => {
  for (const child of live) child.kill('SIGKILL');
});

/** Spawns a child that is tracked until it exits. */
function tracked(...args) {
  const child = spawn(...args);
  live.add(child);
  child.once('exit', () => live.delete(child));
  return child;
}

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

/** The headless core: JSON lines in, answers and events out; `args` go to its command line. */
export function startCore(home, args = []) {
  const env = { ...process.env, HOME: home };
  for (const k of ['XDG_DATA_HOME', 'XDG_STATE_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR']) delete env[k];
  const child = tracked(headlessBin, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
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
  const child = tracked(serverBin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: child.stdout });
    rl.once('line', (l) => resolve(Number(l)));
    child.once('exit', (code) => reject(new Error(`asset server exited with ${code}`)));
  });
  return { url: `http://127.0.0.1:${port}`, stop: () => stopChild(child) };
}

/** The data root of the core under a HOME. */
export const dataRoot = (home) => path.join(home, '.local', 'share', 'com.quor.app');

/** Every walkthrough the page starts, as the walkthrough state names them. */
export const WALKTHROUGH_IDS = ['benchmark', 'chatactions', 'conversations', 'models', 'prompts', 'settings', 'workspaces'];

/**
 * A temporary HOME (prepared by `seed(home)` before the core starts), the core, the asset
 * server and Chromium with the page's command channel. The shell's own commands (names with
 * ':') are answered by `shell(cmd, args)`, by default "Command {} not found" as without a
 * window. `coreArgs` go to the core's command line ("--telemetry" runs its telemetry thread).
 * A test may set `gate(cmd, args, answer)`: the page then receives what it returns in place of
 * the core's answer (a promise of it), for example the answer held back until later.
 * Unless `walkthroughs` is true the walkthroughs are stored as seen, so that none starts over
 * the controls a test uses. `calls` records every command name the page sent; `stop()` ends
 * everything started.
 */
export async function startSession({ seed = () => {}, shell, coreArgs = [], walkthroughs = false } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quor-browser-home-'));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quor-browser-profile-'));
  const s = { home, calls: [], violations: [] };
  s.stop = async () => {
    await s.context?.close().catch(() => {});
    await s.server?.stop();
    await s.core?.stop();
    for (const dir of [home, profile]) fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    if (!walkthroughs) {
      fs.mkdirSync(dataRoot(home), { recursive: true });
      fs.writeFileSync(path.join(dataRoot(home), 'coach.json'), JSON.stringify({ schema: 1, seen: WALKTHROUGH_IDS }, null, 2));
    }
    seed(home);
    s.core = startCore(home, coreArgs);
    s.server = await startServer();
    s.context = await chromium.launchPersistentContext(profile, {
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
    s.context.setDefaultTimeout(STEP_TIMEOUT);

    // The page's command channel, as the shell provides it: invoke rejects with the failure value
    // unchanged; events are handed to whatever the page installed as `event`.
    await s.context.exposeBinding('__quorTestInvoke', async (_source, cmd, args) => {
      s.calls.push(cmd);
      if (cmd.includes(':')) return shell ? shell(cmd, args) : { err: `Command ${cmd} not found` };
      const answer = s.core.call(cmd, args);
      return s.gate ? s.gate(cmd, args, answer) : answer;
    });
    await s.context.addInitScript(() => {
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

    s.page = s.context.pages()[0] ?? (await s.context.newPage());
    s.page.on('console', (m) => {
      if (/Content Security Policy|Refused to/i.test(m.text())) s.violations.push(m.text());
    });
    s.page.on('pageerror', (e) => s.violations.push(`page error: ${e.message}`));
    s.core.onEvent((name, payload) => {
      s.page.evaluate(([n, p]) => window.__QUOR_IPC__.event(n, p), [name, payload]).catch(() => {});
    });
    s.pageViolations = async () => [...s.violations, ...(await s.page.evaluate(() => window.__violations))];
    s.open = () => s.page.goto(`${s.server.url}/`, { waitUntil: 'load' });
  } catch (e) {
    await s.stop();
    throw e;
  }
  return s;
}

/**
 * Installs a model file and its library record under the data root of `home`, the way a
 * finished download leaves them. Answers the file's SHA-256 and the model's directory.
 */
export function installModel(home, { file, content, displayName, quant = null, entryId = null, source = 'huggingface', addedAt = '2025-01-01T00:00:00+00:00', sizeBytes = content.length }) {
  const sha = crypto.createHash('sha256').update(content).digest('hex');
  const dir = path.join(home, '.local', 'share', 'com.quor.app', 'models', sha);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, file), content);
  const record = { schema: 1, sha256: sha, fileName: file, path: path.join(dir, file), sizeBytes, displayName, entryId, quant, source, addedAt };
  fs.writeFileSync(path.join(dir, 'metadata.json'), JSON.stringify(record, null, 2));
  return { sha, dir };
}

/**
 * The release host on loopback: the peer kit's runtime archive at the release path, 404 for
 * anything else. Points the core's settings at it (the harness passes the environment on) with
 * Ollama at a port that refuses connections. Answers `close()`.
 */
export async function startReleaseHost(peers) {
  const releasePath = '/ggml-org/llama.cpp/releases/download/b9902/llama-b9902-bin-ubuntu-x64.tar.gz';
  const archive = fs.readFileSync(peers.archive);
  const server = http.createServer((req, res) => {
    if (req.url === releasePath) {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': archive.length });
      res.end(archive);
    } else {
      res.writeHead(404).end('Not Found');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  process.env.QUOR_RELEASE_BASE = `http://127.0.0.1:${server.address().port}`;
  process.env.QUOR_RUNTIME_SHA256 = peers.sha256;
  process.env.QUOR_OLLAMA_BASE = 'http://127.0.0.1:9';
  return { close: () => new Promise((resolve) => server.close(resolve)) };
}

/**
 * A stored time as the page writes every time: date and time in the browser's locale and zone
 * (medium date, short time).
 */
export function localTime(page, ts) {
  return page.evaluate((t) => new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(t)), ts);
}

/** Texts that are written the way the page must not write times any more: ISO-like stamps. */
export const ISO_LIKE = /\d{4}-\d\d-\d\d/;

/**
 * Resolves once the page has drawn `n` frames, each followed by a task: whatever the page does
 * once its layout has settled after a change (a walkthrough starting as a screen opens) has
 * happened by then, so its absence can be asserted.
 */
export function frames(page, n = 2) {
  return page.evaluate(
    (count) =>
      new Promise((done) => {
        const one = (k) => (k === 0 ? done() : requestAnimationFrame(() => setTimeout(() => one(k - 1), 0)));
        one(count);
      }),
    n,
  );
}

/**
 * Starts recording, for every frame the page paints, the value of `attr` on the row (`rowSelector`)
 * under the point (x, y) as that frame showed it. A frame after which the page changed before the
 * reading is passed over, as what it painted can no longer be read. Answers `stop()`, which ends
 * the recording and answers the values.
 */
export async function recordRowsUnder(page, x, y, rowSelector, attr) {
  await page.evaluate(([px, py, sel, name]) => {
    const rec = { values: [], on: true, dirty: false };
    window.__rowsUnder = rec;
    rec.mutations = new MutationObserver(() => {
      rec.dirty = true;
    });
    rec.mutations.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
    const frame = () => {
      rec.dirty = false;
      setTimeout(() => {
        // Mutations of this frame's own callbacks are delivered before this task runs.
        if (!rec.dirty) rec.values.push(document.elementFromPoint(px, py)?.closest(sel)?.getAttribute(name) ?? null);
        if (rec.on) requestAnimationFrame(frame);
      }, 0);
    };
    requestAnimationFrame(frame);
  }, [x, y, rowSelector, attr]);
  return {
    stop: () =>
      page.evaluate(() => {
        const rec = window.__rowsUnder;
        rec.on = false;
        rec.mutations.disconnect();
        return rec.values;
      }),
  };
}
