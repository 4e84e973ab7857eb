// The road of a chat message through the embedded page and the real core (harness.mjs): a
// workspace with the peer kit's tiny chat model selected and a Markdown document attached and
// indexed by the real embedder; a message typed in the Chat screen streams its reply from the
// real llama-server (provisioned from a loopback release host), the reply's statistics show, the
// conversation file holds both turns (the reply stopped from the page after its first pieces) and
// the journal one "generation" record. Nothing scripted. Then the engine's server is killed while
// it writes a reply: what was written stays, stored as a reply that ended early, the engine panel
// says the engine stopped at once, and Retry writes the reply again (a screenshot series of that
// road at 1280×800 and 900×600 goes to the artifacts).

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { artifacts, installModel, startReleaseHost, startSession } from './harness.mjs';

const peersBin = process.env.QUOR_ENGINE_PEERS;
assert.ok(peersBin && fs.existsSync(peersBin), `peer helper missing: ${peersBin}`);
const peers = JSON.parse(execFileSync(peersBin, { encoding: 'utf8' }));
const REPLY_TIMEOUT = 150_000; // bound of the first reply: runtime unpacked, two servers started

let session, core, page, release, ws, docSha;
const deltas = [];
// Called once, as the core's next piece of a reply arrives (before the page shows it).
let onFirstDelta = null;

before(async () => {
  release = await startReleaseHost(peers);

  let chatSha;
  session = await startSession({
    seed: (home) => {
      chatSha = installModel(home, { file: 'tiny.gguf', content: fs.readFileSync(peers.model), displayName: 'Tiny Chat' }).sha;
      installModel(home, {
        file: 'nomic-embed-text-v1.5.f16.gguf',
        content: fs.readFileSync(peers.embedModel),
        displayName: 'Nomic Embed Text v1.5',
        entryId: 'nomic-embed-text-v1.5',
        quant: 'F16',
      });
    },
  });
  ({ core, page } = session);
  core.onEvent((name, payload) => {
    if (name !== 'chat://delta') return;
    deltas.push(payload);
    const hook = onFirstDelta;
    onFirstDelta = null;
    hook?.();
  });
  const ok = (r) => {
    assert.ok('ok' in r, JSON.stringify(r));
    return r.ok;
  };
  ws = ok(await core.call('create_workspace', { name: 'Garden', purpose: 'Questions about the garden', accentHue: 140, glyph: 'G' })).id;
  ok(await core.call('set_workspace_model', { id: ws, sha256: chatSha }));
  ok(await core.call('set_preferences', { prefs: { ragAutoIndex: false } }));
  const doc = path.join(session.home, 'garden.md');
  fs.writeFileSync(doc, '# Tomatoes\n\nTomatoes want six hours of sun and deep watering twice a week.\n\n# Basil\n\nBasil is sown after the last frost.\n');
  docSha = ok(await core.call('file_add', { path: doc }));
  ok(await core.call('index_file', { sha256: docSha }));
  ok(await core.call('workspace_attach_file', { workspaceId: ws, sha256: docSha }));
  const indexed = ok(await core.call('file_list')).find((f) => f.sha256 === docSha);
  assert.equal(indexed.indexStatus, 'vector');

  await session.open();
  await page.getByRole('button', { name: 'Chat', exact: true }).click();
});

after(async () => {
  await core?.call('stop_engine');
  await session?.stop();
  await release?.close();
});

// Presses Stop in the page itself, in the task that shows the reply's first pieces, and answers
// how much was shown then (0 when nothing came within `limit` ms). The tiny model writes its
// whole context in about a second: a press sent from here could come after the reply ended.
const stopAtFirstPieces = (limit) =>
  page.evaluate(
    (limit) =>
      new Promise((resolve) => {
        const press = () => {
          const shown = document.querySelector('li.message.live .message-content')?.textContent ?? '';
          const stop = document.querySelector('section.screen[data-screen="chat"] .conversation-pane button.stop');
          if (!shown || !stop || stop.disabled || stop.hidden) return false;
          stop.click();
          resolve(shown.length);
          return true;
        };
        if (press()) return;
        const seen = new MutationObserver(() => press() && seen.disconnect());
        seen.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ['disabled', 'hidden'] });
        setTimeout(() => resolve(0), limit);
      }),
    limit,
  );

test('a typed message streams its reply, shows its statistics and is stored and journalled', async () => {
  const pane = page.locator('section.screen[data-screen="chat"] .conversation-pane');
  // The workspace's model is the one picked, and retrieval is on.
  const active = (await core.call('list_workspaces')).ok.workspaces[0].activeModel;
  await page.waitForFunction(
    (sha) => document.querySelector('select[aria-label="Model of this workspace"]')?.value === sha && document.querySelector('input[aria-label="Answer from the workspace documents"]')?.checked,
    active,
  );

  await pane.getByLabel('Message', { exact: true }).fill('How much sun do tomatoes need?');
  await pane.getByRole('button', { name: 'Send', exact: true }).click();
  // The reply streams into the view. The tiny model would write until its context is full, so
  // Stop ends it once its first pieces are shown; then its statistics line shows under it.
  const reply = pane.locator('section.conversation-view li.message.role-assistant');
  const pressed = await stopAtFirstPieces(REPLY_TIMEOUT);
  assert.ok(pressed > 0, 'no piece of the reply was shown');
  await reply.locator('.stats').waitFor({ timeout: REPLY_TIMEOUT });
  assert.ok(deltas.length >= 1, 'no piece streamed');
  const stats = await reply.locator('.stats').textContent();
  assert.match(stats, /^first token \d+\.\d s · \d+\.\d tok\/s · \d+ ctx · (CPU|GPU) · stopped$/);
  assert.equal(await pane.locator('section.conversation-view li.message.role-user .message-content').textContent(), 'How much sun do tomatoes need?');

  const conversationId = deltas[0].conversationId;
  const file = path.join(session.home, '.local', 'share', 'com.quor.app', 'workspaces', ws, 'chats', `${conversationId}.json`);
  const stored = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.deepEqual(stored.messages.map((m) => m.role), ['user', 'assistant']);
  assert.equal(stored.messages[0].content, 'How much sun do tomatoes need?');
  assert.equal(stored.messages[1].content, deltas.map((d) => d.delta).join(''));
  assert.equal(stored.messages[1].stats.cancelled, true);
  assert.equal(stored.title, 'How much sun do tomatoes need?');
  // Grounded in the attached document: the sources are shown under the reply.
  assert.ok(stored.messages[1].sources.length > 0);
  assert.equal(stored.messages[1].sources[0].docId, docSha);
  assert.equal(await reply.locator('.sources .source-doc .source-file').first().textContent(), 'garden.md');

  const journal = fs.readFileSync(path.join(session.home, '.local', 'share', 'com.quor.app', 'metrics', 'local.jsonl'), 'utf8');
  const records = journal.split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
  assert.deepEqual(records.map((r) => r.event), ['generation']);
  assert.equal(records[0].modelSha, stored.modelSha);

  // The conversation is listed and open.
  await page.locator('.conversation-list li.conversation.open', { hasText: 'How much sun do tomatoes need?' }).waitFor();
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'browser-road.png'), fullPage: true });
  assert.deepEqual(await session.pageViolations(), []);
});

/** The pid of the chat engine's llama-server that quor started for this session (not the embedder's). */
function enginePid() {
  const root = path.join(session.home, '.local', 'share', 'com.quor.app');
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    let args;
    try {
      args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    if (path.basename(args[0]) === 'llama-server' && !args.includes('--embedding') && args.some((a) => a.startsWith(root))) return Number(pid);
  }
  return null;
}

/** Resolves with the length of the live reply's text once its first pieces are shown (0 after `limit` ms). */
const firstPiecesShown = (limit) =>
  page.evaluate(
    (limit) =>
      new Promise((resolve) => {
        const shown = () => document.querySelector('li.message.live .message-content')?.textContent ?? '';
        if (shown()) return resolve(shown().length);
        const seen = new MutationObserver(() => shown() && (seen.disconnect(), resolve(shown().length)));
        seen.observe(document.body, { childList: true, subtree: true, characterData: true });
        setTimeout(() => resolve(0), limit);
      }),
    limit,
  );

test('a reply whose engine is killed keeps what was written, the panel follows, and Retry writes it again', async () => {
  const sizes = [
    [1280, 800],
    [900, 600],
  ];
  const series = async (step) => {
    fs.mkdirSync(artifacts, { recursive: true });
    for (const [w, h] of sizes) {
      await page.setViewportSize({ width: w, height: h });
      await page.screenshot({ path: path.join(artifacts, `road-engine-${w}x${h}-${step}.png`) });
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  };
  const pane = page.locator('section.screen[data-screen="chat"] .conversation-pane');
  const question = 'When is basil sown?';
  await pane.getByLabel('Message', { exact: true }).fill(question);
  await series('1-send');
  // Stream: the engine is already running; its server is killed as the reply's first piece
  // reaches the core's output. The tiny model writes its whole context in about a second, so a
  // kill that waited for the page could come after the reply has ended on a busy machine.
  const killed = new Promise((resolve) => {
    onFirstDelta = () => {
      const pid = enginePid();
      if (pid) process.kill(pid, 'SIGKILL');
      resolve(pid);
    };
  });
  await pane.getByRole('button', { name: 'Send', exact: true }).click();
  assert.ok(await killed, 'the engine server was not found');
  assert.ok((await firstPiecesShown(REPLY_TIMEOUT)) > 0, 'no piece of the reply was shown');
  await series('2-stream-killed');

  // What was written stays, the error is a sentence with Retry, and the panel says the engine
  // stopped without waiting for the next use.
  const failure = pane.locator('.error', { hasText: /engine stopped/i }).first();
  await failure.waitFor({ timeout: 30_000 });
  assert.doesNotMatch(await failure.textContent(), /HTTP|transfer closed|Stream read failed/);
  const kept = pane.locator('section.conversation-view li.message.role-assistant').last();
  assert.ok(((await kept.locator('.message-content').textContent()) ?? '').length > 0, 'the written part is gone');
  await page.waitForFunction(() => document.querySelector('.engine-state')?.dataset.phase === 'stopped', null, { timeout: 10_000 });
  assert.match(await page.locator('.engine-state').first().textContent(), /^Stopped/);
  await series('3-engine-stopped');

  const conversationId = deltas.at(-1).conversationId;
  const file = path.join(session.home, '.local', 'share', 'com.quor.app', 'workspaces', ws, 'chats', `${conversationId}.json`);
  let stored = JSON.parse(fs.readFileSync(file, 'utf8'));
  // The message continues the open conversation: its turn and the kept part close it.
  const turn = stored.messages.slice(-2);
  assert.deepEqual(turn.map((m) => m.role), ['user', 'assistant']);
  assert.equal(turn[0].content, question);
  assert.ok(turn[1].content.length > 0);
  assert.equal(turn[1].stats.cancelled, true);

  // Retry: the engine starts again and the reply is written anew (stopped after its first pieces:
  // the tiny model writes until its context is full).
  await pane.getByRole('button', { name: 'Retry', exact: true }).click();
  assert.ok((await stopAtFirstPieces(REPLY_TIMEOUT)) > 0, 'the retried reply showed nothing');
  await series('4-retry');
  const reply = pane.locator('section.conversation-view li.message.role-assistant').last();
  await reply.locator('.stats').waitFor({ timeout: REPLY_TIMEOUT });
  await failure.waitFor({ state: 'detached', timeout: 10_000 });
  assert.equal(await page.locator('.engine-state').first().evaluate((e) => e.dataset.phase), 'ready');

  // Sources: the retried reply is grounded in the attached document too.
  await reply.locator('.sources').scrollIntoViewIfNeeded();
  await series('5-sources');
  stored = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.equal(stored.messages.at(-1).role, 'assistant');
  assert.equal(stored.messages.at(-1).sources[0].docId, docSha);
  assert.deepEqual(await session.pageViolations(), []);
});
