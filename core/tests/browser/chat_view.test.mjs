// The Chat screen in daily use, against the real core (harness.mjs) with a loopback stand-in for
// the Ollama service as the engine: the reply streams at a pace the test sets, so the view can be
// watched while it does. The conversation scrolls in its own pane and follows the reply unless
// the person scrolled up; the composer with Send and Stop stays put; Stop acts before the first
// piece; pieces that come faster than frames are drawn once a frame; a stopped reply waits in
// the Operations drawer until it is dismissed; a failed send is retried in the same conversation; sources
// reveal their document; the keyboard shortcuts; each screen keeps its own scroll position. A screenshot series of the road (send, stream, stop, regenerate, sources)
// at 1280×800 and 900×600 goes to the artifacts.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { WALKTHROUGH_IDS, artifacts, dataRoot, frames, installModel, startSession } from './harness.mjs';

const MODEL = 'stand-in-chat';
const WORDS = 'Tomatoes want sun, deep water and a warm wall; basil follows them after the last frost. '.split(' ');

/**
 * The Ollama service on loopback: lists the model and streams each chat reply as NDJSON, one
 * piece per `pieceMs`. `mode` is what the next replies do: "stream" (up to `pieces` pieces, then
 * done), "hold" (nothing until the client leaves) or "fail" (status 500).
 */
async function startOllama() {
  const o = { mode: 'stream', pieces: 400, pieceMs: 40, chats: 0 };
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    if (req.url === '/api/tags') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ models: [{ name: `${MODEL}:latest`, model: `${MODEL}:latest` }] }));
      return;
    }
    if (req.url !== '/api/chat') {
      res.writeHead(404).end('not found');
      return;
    }
    o.chats++;
    req.resume();
    if (o.mode === 'fail') {
      res.writeHead(500, { 'content-type': 'application/json' });
      res.end('{"error":"model crashed"}');
      return;
    }
    res.writeHead(200, { 'content-type': 'application/x-ndjson' });
    if (o.mode === 'hold') return; // until the client closes
    let n = 0;
    const timer = setInterval(() => {
      if (res.destroyed) return clearInterval(timer);
      if (n >= o.pieces) {
        clearInterval(timer);
        res.end(JSON.stringify({ model: MODEL, done: true, eval_count: n, eval_duration: n * 40e6, prompt_eval_count: 12, prompt_eval_duration: 30e6 }) + '\n');
        return;
      }
      const word = WORDS[n % WORDS.length];
      const content = (n % 9 === 8 ? '\n\n' : ' ') + word;
      res.write(JSON.stringify({ model: MODEL, message: { role: 'assistant', content }, done: false }) + '\n');
      n++;
    }, o.pieceMs);
    res.on('close', () => clearInterval(timer));
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  o.base = `http://127.0.0.1:${server.address().port}`;
  o.close = () =>
    new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(resolve);
    });
  return o;
}

let session, core, page, ollama, ws, modelSha, chats, revealLog, binDir;
const deltas = [];
const opsSeen = [];

const ok = (r) => {
  assert.ok('ok' in r, JSON.stringify(r));
  return r.ok;
};

before(async () => {
  ollama = await startOllama();
  process.env.QUOR_OLLAMA_BASE = ollama.base;
  process.env.QUOR_RELEASE_BASE = 'http://127.0.0.1:9';
  // The file manager: a stand-in that notes what it was asked to open.
  binDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quor-chat-bin-'));
  revealLog = path.join(binDir, 'opened.txt');
  fs.writeFileSync(path.join(binDir, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${revealLog}'\n`, { mode: 0o755 });
  process.env.PATH = `${binDir}:${process.env.PATH}`;

  session = await startSession({
    seed: (home) => {
      modelSha = installModel(home, { file: 'stand-in.gguf', content: Buffer.from('stand-in chat model'), displayName: MODEL, source: 'ollama' }).sha;
    },
  });
  ({ core, page } = session);
  core.onEvent((name, payload) => {
    if (name === 'chat://delta') deltas.push(payload);
    if (name === 'ops://changed') opsSeen.push({ at: deltas.length, ops: payload });
  });
  ws = ok(await core.call('create_workspace', { name: 'Garden', purpose: 'Questions about the garden', accentHue: 140, glyph: 'G' })).id;
  ok(await core.call('set_workspace_model', { id: ws, sha256: modelSha }));
  ok(await core.call('set_preferences', { prefs: { ragAutoIndex: false } }));
  chats = path.join(dataRoot(session.home), 'workspaces', ws, 'chats');
  await session.open();
  await page.getByRole('button', { name: 'Chat', exact: true }).click();
  await page.waitForFunction((sha) => document.querySelector('select[aria-label="Model of this workspace"]')?.value === sha, modelSha);
});

after(async () => {
  await session?.stop();
  await ollama?.close();
  if (binDir) fs.rmSync(binDir, { recursive: true, force: true });
});

const pane = () => page.locator('section.screen[data-screen="chat"] .conversation-pane');
const scroller = () => page.locator('.conversation-scroll');
const stopButton = () => pane().getByRole('button', { name: 'Stop', exact: true });
const sendButton = () => pane().getByRole('button', { name: 'Send', exact: true });
const box = async (locator) => {
  const b = await locator.boundingBox();
  return b && { x: Math.round(b.x), y: Math.round(b.y), w: Math.round(b.width), h: Math.round(b.height) };
};
const scrollState = () => page.locator('.conversation-scroll').evaluate((s) => ({ top: s.scrollTop, max: s.scrollHeight - s.clientHeight }));
const conversations = () => fs.readdirSync(chats).filter((f) => f.endsWith('.json')).map((f) => JSON.parse(fs.readFileSync(path.join(chats, f), 'utf8')));
const shot = (name) => page.screenshot({ path: path.join(artifacts, `chat-road-${name}.png`) });
const waitPieces = async (n) => {
  const start = deltas.length;
  for (let i = 0; i < 300 && deltas.length < start + n; i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(deltas.length >= start + n, `only ${deltas.length - start} pieces came`);
};
const waitIdle = () => page.waitForFunction(() => !document.querySelector('li.message.live') && !document.querySelector('textarea[aria-busy]'));
/** The conversation list and its button at one moment: whether the list shows, and what the button says. */
const listState = () =>
  page.evaluate(() => ({
    shown: getComputedStyle(document.querySelector('.conversation-column')).display !== 'none',
    expanded: document.querySelector('.conversation-pane .list-toggle').getAttribute('aria-expanded'),
  }));
/** Waits until the page has laid the list out for a window of `width` (folded below 1000 pixels). */
const waitListFor = (width) =>
  page.waitForFunction((shown) => document.querySelector('.conversation-pane .list-toggle')?.getAttribute('aria-expanded') === String(shown), width >= 1000);

/** Opens the first screen at its top and a stored conversation with many turns (it scrolls). */
function seedLongConversation(id, title) {
  fs.mkdirSync(chats, { recursive: true });
  const messages = [];
  for (let i = 0; i < 12; i++) {
    messages.push({ role: 'user', content: `Question ${i}: what about bed ${i}?`, ts: '2026-03-01T10:00:00+00:00', stats: null, sources: [], toolSteps: [] });
    messages.push({ role: 'assistant', content: WORDS.join(' ').repeat(3), ts: '2026-03-01T10:00:01+00:00', stats: null, sources: [], toolSteps: [] });
  }
  const c = { schema: 1, id, workspaceId: ws, title, modelSha, createdAt: '2026-03-01T10:00:00+00:00', updatedAt: '2026-03-01T10:00:01+00:00', messages };
  fs.writeFileSync(path.join(chats, `${id}.json`), JSON.stringify(c, null, 2));
}

test('the conversation list and its button tell the same in every frame while the window changes size', async () => {
  // A probe in the page compares the list with its button at each resize event, each frame and
  // between frames, and notes every moment they disagree.
  await page.evaluate(() => {
    const column = document.querySelector('.conversation-column');
    const toggle = document.querySelector('.conversation-pane .list-toggle');
    const probe = (window.foldProbe = { checks: 0, disagree: [], running: true });
    const check = (when) => {
      probe.checks++;
      const shown = getComputedStyle(column).display !== 'none';
      const expanded = toggle.getAttribute('aria-expanded');
      if (String(shown) !== expanded) probe.disagree.push(`${when} at ${innerWidth} px: list ${shown ? 'shown' : 'hidden'}, aria-expanded ${expanded}`);
    };
    const frame = () => {
      check('frame');
      if (probe.running) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    addEventListener('resize', () => check('resize'));
    probe.timer = setInterval(() => check('task'), 0);
  });
  try {
    const column = page.locator('.conversation-column');
    const toggle = pane().getByRole('button', { name: 'Conversations' });
    for (const width of [900, 1280, 900, 1280]) {
      await page.setViewportSize({ width, height: 700 });
      await waitListFor(width);
    }
    // Opened over a narrow conversation, the list stays as chosen through a wide window and
    // back; Escape folds it again.
    await page.setViewportSize({ width: 900, height: 700 });
    await waitListFor(900);
    await toggle.click();
    await column.waitFor();
    for (const width of [1280, 900]) {
      await page.setViewportSize({ width, height: 700 });
      // Beside the conversation in a wide window, over it in a narrow one.
      await page.waitForFunction(() => getComputedStyle(document.querySelector('.conversation-column')).position === (innerWidth < 1000 ? 'absolute' : 'static'));
      assert.deepEqual(await listState(), { shown: true, expanded: 'true' }, `at ${width} px`);
    }
    await column.getByRole('searchbox').press('Escape');
    await column.waitFor({ state: 'hidden' });
    assert.deepEqual(await listState(), { shown: false, expanded: 'false' });
    const probe = await page.evaluate(() => window.foldProbe);
    assert.ok(probe.checks > 10, `${probe.checks} checks`);
    assert.deepEqual(probe.disagree, []);
  } finally {
    await page.evaluate(() => {
      window.foldProbe.running = false;
      clearInterval(window.foldProbe.timer);
    });
    await page.setViewportSize({ width: 1280, height: 800 });
  }
});

for (const [width, height] of [
  [1280, 800],
  [900, 600],
]) {
  test(`at ${width}×${height} the conversation scrolls in its own pane, follows the reply and keeps the composer and Stop in place`, async () => {
    fs.mkdirSync(artifacts, { recursive: true });
    await page.setViewportSize({ width, height });
    const tag = `${width}x${height}`;
    const narrow = width < 1000;
    const column = page.locator('.conversation-column');
    if (narrow) {
      // The list is folded away beside the conversation (once the page has seen the new size),
      // and its button says so at the same moment; the button shows it over the pane.
      await waitListFor(width);
      assert.deepEqual(await listState(), { shown: false, expanded: 'false' });
      const toggle = pane().getByRole('button', { name: 'Conversations' });
      await toggle.click();
      await column.waitFor();
      assert.deepEqual(await listState(), { shown: true, expanded: 'true' });
      await toggle.click();
      await column.waitFor({ state: 'hidden' });
      assert.deepEqual(await listState(), { shown: false, expanded: 'false' });
    } else {
      // After a narrow window the list comes back once the page has seen the new size.
      await waitListFor(width);
      const list = await box(column);
      const view = await box(page.locator('section.conversation-view'));
      assert.ok(list.x + list.w <= view.x, `list ${JSON.stringify(list)} and conversation ${JSON.stringify(view)} side by side`);
    }
    await pane().getByRole('button', { name: 'New conversation' }).click();

    // Send: the composer and both buttons are on screen without scrolling anything.
    const composer = pane().locator('form.composer');
    const message = `How much sun do tomatoes need? (${tag})`;
    await pane().getByLabel('Message', { exact: true }).fill(message);
    const before = { composer: await box(composer), stop: await box(stopButton()), send: await box(sendButton()) };
    for (const b of Object.values(before)) assert.ok(b.y >= 0 && b.y + b.h <= height, `${JSON.stringify(b)} within the window`);
    await sendButton().click();
    await page.locator('li.message.live').waitFor();
    await shot(`${tag}-1-send`);

    // Stream: the view follows the end while the reply grows past the pane's height.
    await page.waitForFunction(() => {
      const s = document.querySelector('.conversation-scroll');
      return s && s.scrollHeight > s.clientHeight + 200;
    }, null, { timeout: 60_000 });
    let st = await scrollState();
    assert.ok(st.max - st.top <= 48, `followed: ${JSON.stringify(st)}`);
    assert.equal(await page.locator('section.screen[data-screen="chat"]').evaluate((s) => s.scrollTop), 0);
    for (const key of ['composer', 'stop', 'send']) {
      const now = await box(key === 'composer' ? composer : key === 'stop' ? stopButton() : sendButton());
      assert.deepEqual(now, before[key], `${key} stays in place while the reply streams`);
    }
    assert.equal(await stopButton().isEnabled(), true);
    await shot(`${tag}-2-stream`);

    // The person scrolls up to read: the view stays there while pieces keep coming.
    await scroller().hover();
    await page.mouse.wheel(0, -300);
    await page.waitForFunction(() => {
      const s = document.querySelector('.conversation-scroll');
      return s.scrollHeight - s.clientHeight - s.scrollTop > 200;
    });
    const reading = (await scrollState()).top;
    await waitPieces(10);
    assert.equal((await scrollState()).top, reading);

    // Stop: where the button was; the view stays where the person was reading.
    await stopButton().click();
    await waitIdle();
    await pane().locator('li.message.role-assistant .stats', { hasText: 'stopped' }).last().waitFor();
    assert.ok(Math.abs((await scrollState()).top - reading) <= 2, `view kept at ${reading}: ${JSON.stringify(await scrollState())}`);
    assert.deepEqual(await box(stopButton()), before.stop);
    assert.equal(await stopButton().isDisabled(), true);
    await shot(`${tag}-3-stop`);

    // The stopped reply stays in the Operations drawer, as stopped, until it is dismissed there.
    const stoppedOp = page.locator('.ops-list li.op-cancelled[data-op^="gen:"]');
    await stoppedOp.waitFor({ state: 'attached' });
    assert.deepEqual(ok(await core.call('list_operations')).filter((o) => o.id.startsWith('gen:')).map((o) => o.state), ['cancelled']);
    await page.locator('button.ops-toggle').click();
    await stoppedOp.getByRole('button', { name: 'Dismiss' }).click();
    await stoppedOp.waitFor({ state: 'detached' });
    assert.deepEqual(ok(await core.call('list_operations')).filter((o) => o.id.startsWith('gen:')), []);
    await page.locator('button.ops-toggle').click();

    // Regenerate: streams again in the same conversation, followed from the start.
    ollama.pieces = 60;
    await pane().getByRole('button', { name: 'Regenerate' }).click();
    await page.locator('li.message.live').waitFor();
    await waitPieces(20);
    assert.deepEqual(await box(stopButton()), before.stop);
    await shot(`${tag}-4-regenerate`);
    await waitIdle();
    st = await scrollState();
    assert.ok(st.max - st.top <= 48, `followed to the end: ${JSON.stringify(st)}`);
    ollama.pieces = 400;
    const mine = conversations().filter((c) => c.title.startsWith('How much sun') && c.title.includes(tag));
    assert.equal(mine.length, 1);
    assert.deepEqual(mine[0].messages.map((m) => m.role), ['user', 'assistant']);
    assert.equal(mine[0].messages[1].stats.cancelled, false);
  });
}

test('Stop acts in a new conversation before its first piece, and Escape stops a reply', async () => {
  await page.setViewportSize({ width: 1280, height: 800 });
  ollama.mode = 'hold';
  await pane().getByRole('button', { name: 'New conversation' }).click();
  const piecesBefore = deltas.length;
  await pane().getByLabel('Message', { exact: true }).fill('Held back');
  await sendButton().click();
  await page.waitForFunction(() => !document.querySelector('.conversation-pane button.stop')?.disabled);
  assert.equal(deltas.length, piecesBefore, 'no piece came yet');
  await stopButton().click();
  await waitIdle();
  // Stopped before it began, the reply is no reply: the turn alone is kept, with no figures.
  const held = conversations().find((c) => c.title === 'Held back');
  assert.deepEqual(held.messages.map((m) => m.role), ['user']);
  await page.locator('.conversation-list li.conversation.open', { hasText: 'Held back' }).waitFor();
  assert.equal(await pane().locator('li.message.role-assistant').count(), 0);

  // Escape stops a streaming reply (nothing else is open to close).
  ollama.mode = 'stream';
  await pane().getByLabel('Message', { exact: true }).fill('Go on');
  await sendButton().click();
  await waitPieces(3);
  await page.keyboard.press('Escape');
  await waitIdle();
  const again = conversations().find((c) => c.title === 'Held back');
  assert.deepEqual(again.messages.map((m) => m.role), ['user', 'user', 'assistant']);
  assert.equal(again.messages[2].stats.cancelled, true);
  // No reply runs on: each stopped one is listed as such.
  assert.deepEqual([...new Set(ok(await core.call('list_operations')).filter((o) => o.id.startsWith('gen:')).map((o) => o.state))], ['cancelled']);
});

test('pieces that come faster than frames are drawn once a frame, and the whole reply as soon as it is done', async () => {
  await page.setViewportSize({ width: 1280, height: 800 });
  ollama.mode = 'hold';
  await pane().getByRole('button', { name: 'New conversation' }).click();
  await pane().getByLabel('Message', { exact: true }).fill('A burst of pieces');
  await sendButton().click();
  await page.waitForFunction(() => !document.querySelector('.conversation-pane button.stop')?.disabled);
  const gen = ok(await core.call('list_operations')).find((o) => o.id.startsWith('gen:') && o.state === 'running');
  const ids = [ws, gen.id.slice('gen:'.length)];
  try {
    // Three hundred pieces in one task, as a fast model's pieces pile up between two frames: the
    // reply is drawn once, at the next frame, with every piece in it (each drawing parses the
    // whole reply and lays it out again).
    const burst = await page.evaluate(
      ([workspaceId, conversationId]) =>
        new Promise((resolve) => {
          const content = document.querySelector('li.message.live .message-content');
          let draws = 0;
          new MutationObserver((records) => (draws += records.length)).observe(content, { childList: true });
          const pieces = Array.from({ length: 300 }, (_, i) => `w${i} `);
          for (const delta of pieces) window.__QUOR_IPC__.event('chat://delta', { workspaceId, conversationId, delta });
          const now = content.textContent;
          requestAnimationFrame(() => setTimeout(() => resolve({ now, draws, text: content.textContent.trim(), want: pieces.join('').trim() }), 0));
        }),
      ids,
    );
    assert.equal(burst.now, '', 'nothing drawn before the frame');
    assert.equal(burst.text, burst.want);
    assert.ok(burst.draws <= 2, `drawn ${burst.draws} times for one frame`);

    // The last piece and the end in one task: the whole reply and its statistics are there at
    // once, not a frame later.
    const atDone = await page.evaluate(([workspaceId, conversationId]) => {
      const content = document.querySelector('li.message.live .message-content');
      const stats = { ttftMs: 120, promptN: 12, predictedN: 301, promptPerSecond: 90, predictedPerSecond: 250, contextUsed: 313, gpuActive: false, cancelled: false };
      window.__QUOR_IPC__.event('chat://delta', { workspaceId, conversationId, delta: 'end.' });
      window.__QUOR_IPC__.event('chat://done', { workspaceId, conversationId, content: '', stats, error: null });
      return { text: content.textContent, stats: content.closest('li.message').querySelectorAll('.stats').length };
    }, ids);
    assert.ok(atDone.text.trim().endsWith('w299 end.'), atDone.text.slice(-40));
    assert.equal(atDone.stats, 1, 'the statistics line is drawn in the task that handles the end');
  } finally {
    await stopButton().click();
    await waitIdle();
    ollama.mode = 'stream';
  }
});

test('a failed send shows its sentence once, and Retry answers in the same conversation', async () => {
  ollama.mode = 'fail';
  await pane().getByRole('button', { name: 'New conversation' }).click();
  const before = conversations().length;
  await pane().getByLabel('Message', { exact: true }).fill('Will this work?');
  await sendButton().click();
  const status = pane().locator('.composer-status');
  await status.getByRole('alert').waitFor();
  // One plain sentence, once; the engine's own words stay in its tooltip.
  const sentence = 'The engine failed while writing this reply. Try again; if it fails again, stop and start the engine, or choose another model.';
  assert.equal(await page.locator('section.screen[data-screen="chat"]').getByText(sentence).count(), 1);
  assert.equal(await status.getByRole('alert').textContent(), sentence);
  assert.match(await status.getByRole('alert').getAttribute('title'), /^Error code CHAT: chat error: engine returned HTTP 500/);
  // The turn is stored and shown; the composer does not hold it a second time.
  await pane().locator('section.conversation-view h2', { hasText: 'Will this work?' }).waitFor();
  assert.equal(await pane().getByLabel('Message', { exact: true }).inputValue(), '');
  assert.equal(conversations().length, before + 1);

  ollama.mode = 'stream';
  ollama.pieces = 5;
  await status.getByRole('button', { name: 'Retry' }).click();
  await waitIdle();
  await pane().locator('li.message.role-assistant .stats').waitFor();
  const all = conversations().filter((c) => c.title === 'Will this work?');
  assert.equal(all.length, 1);
  assert.deepEqual(all[0].messages.map((m) => m.role), ['user', 'assistant']);
  assert.equal(await status.getByRole('alert').count(), 0);
  ollama.pieces = 400;
  assert.equal(conversations().length, before + 1);
});

test('a failure and its Retry belong to their turn: another workspace or a new conversation clears them; the engine panel names whose model it holds', async () => {
  const status = pane().locator('.composer-status');
  const other = ok(await core.call('create_workspace', { name: 'Kitchen', purpose: 'Recipes', accentHue: 20, glyph: 'K' })).id;
  ok(await core.call('activate_workspace', { id: ws })); // a new workspace becomes the active one
  const activate = async (id) => {
    await page.locator('nav.rail').getByRole('button', { name: 'Workspaces', exact: true }).click();
    await page.locator(`section.screen[data-screen="workspaces"] li[data-id="${id}"]`).getByRole('button', { name: 'Activate' }).click();
    await page.locator(`section.screen[data-screen="workspaces"] li.active[data-id="${id}"]`).waitFor();
    await page.locator('nav.rail').getByRole('button', { name: 'Chat', exact: true }).click();
  };
  try {
    // The page learns of the second workspace at its start.
    await session.open();
    await page.waitForFunction(() => document.documentElement.dataset.started === 'true');
    await page.getByRole('button', { name: 'Chat', exact: true }).click();
    // A reply loads the model; then one fails.
    await pane().getByRole('button', { name: 'New conversation' }).click();
    ollama.pieces = 3;
    await pane().getByLabel('Message', { exact: true }).fill('Which roses climb?');
    await sendButton().click();
    await waitIdle();
    ollama.mode = 'fail';
    await pane().getByRole('button', { name: 'New conversation' }).click();
    await pane().getByLabel('Message', { exact: true }).fill('And which ones smell best?');
    await sendButton().click();
    await status.getByRole('button', { name: 'Retry' }).waitFor();

    await activate(other);
    // The model picker follows the workspace: Kitchen has none.
    await page.waitForFunction(() => document.querySelector('select[aria-label="Model of this workspace"]')?.value === '');
    assert.equal(await status.getByRole('alert').count(), 0, 'no failure of another workspace under its composer');
    assert.equal(await status.getByRole('button', { name: 'Retry' }).count(), 0);
    // The engine still holds Garden's model: the panel says whose it is, and that Kitchen has none.
    const whose = page.locator('section.screen[data-screen="chat"] .engine-whose');
    await whose.waitFor();
    assert.equal(await whose.textContent(), 'This is the model of “Garden”; “Kitchen” has no model yet.');

    await activate(ws);
    await page.waitForFunction((sha) => document.querySelector('select[aria-label="Model of this workspace"]')?.value === sha, modelSha);
    assert.equal(await status.getByRole('alert').count(), 0);
    assert.equal(await whose.isVisible(), false, 'nothing more to say when the model is the workspace’s own');
    // The failed turn is where it was; a new conversation starts without its failure.
    await pane().getByRole('button', { name: 'New conversation' }).click();
    assert.equal(await status.getByRole('alert').count(), 0);
  } finally {
    ollama.mode = 'stream';
    ollama.pieces = 400;
    ok(await core.call('delete_workspace', { id: other }));
    ok(await core.call('activate_workspace', { id: ws }));
  }
});

test('a missing model is named as a sentence whose action opens the picker, and the sentence goes once a model is chosen', async () => {
  ok(await core.call('set_workspace_model', { id: ws, sha256: null }));
  await page.getByRole('button', { name: 'Library', exact: true }).click();
  await page.getByRole('button', { name: 'Chat', exact: true }).click();
  await page.waitForFunction(() => document.querySelector('select[aria-label="Model of this workspace"]')?.value === '');
  await pane().getByRole('button', { name: 'New conversation' }).click();
  await pane().getByLabel('Message', { exact: true }).fill('No model here');
  await sendButton().click();
  const alert = pane().locator('.composer-status [role="alert"]');
  await alert.waitFor();
  assert.equal(await alert.textContent(), 'No model selected for this workspace');
  assert.equal(await pane().getByLabel('Message', { exact: true }).inputValue(), 'No model here');
  const picker = pane().getByLabel('Model of this workspace');
  const closed = await box(picker);
  await pane().locator('.composer-status').getByRole('button', { name: 'Choose a model' }).click();
  // The picker's list is open, focused and showing its models, over the conversation: the toolbar keeps its place.
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Model of this workspace');
  const open = await picker.evaluate((s) => {
    const r = s.getBoundingClientRect();
    const shown = [...s.options].filter((o) => {
      const b = o.getBoundingClientRect();
      return b.height > 0 && b.top >= r.top && b.bottom <= r.bottom;
    });
    return { shown: shown.map((o) => o.text), all: [...s.options].map((o) => o.text), height: r.height };
  });
  assert.ok(open.all.length >= 2 && open.shown.length === open.all.length && open.height > closed.h, `the list is open: ${JSON.stringify(open)}`);
  assert.equal((await box(pane().locator('.chat-settings'))).h <= closed.h + 16, true);
  await shot('1280x800-6-choose-model');
  // Escape gives up and leaves the workspace as it was; the sentence stays.
  await page.keyboard.press('Escape');
  assert.deepEqual(await box(picker), closed);
  assert.equal(await alert.count(), 1);
  // Chosen from the keyboard, the model is the workspace's and the sentence goes.
  await pane().locator('.composer-status').getByRole('button', { name: 'Choose a model' }).click();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  for (let i = 0; i < 100 && ok(await core.call('list_workspaces')).workspaces.find((w) => w.id === ws).activeModel !== modelSha; i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(ok(await core.call('list_workspaces')).workspaces.find((w) => w.id === ws).activeModel, modelSha);
  await alert.waitFor({ state: 'detached' });
  assert.deepEqual(await box(picker), closed);
  assert.equal(await pane().getByLabel('Message', { exact: true }).inputValue(), 'No model here');
});

test('the toolbar keeps one line with a long model name at 900×600, the name whole in a tooltip, and no select text runs under its arrow', async () => {
  const long = 'Mixtral Instruct Long-Context Experimental Edition v0.3';
  const longSha = installModel(session.home, { file: 'long.gguf', content: Buffer.from('long name model'), displayName: long, quant: 'Q5_K_M', source: 'huggingface' }).sha;
  ok(await core.call('set_workspace_model', { id: ws, sha256: longSha }));
  try {
    for (const [width, height] of [
      [1280, 800],
      [900, 600],
    ]) {
      await page.setViewportSize({ width, height });
      await page.getByRole('button', { name: 'Library', exact: true }).click();
      await page.getByRole('button', { name: 'Chat', exact: true }).click();
      await page.waitForFunction((sha) => document.querySelector('select[aria-label="Model of this workspace"]')?.value === sha, longSha);
      const toolbar = await box(pane().locator('.chat-settings'));
      const button = await box(pane().getByRole('button', { name: 'New conversation' }));
      assert.ok(toolbar.h < button.h * 1.5, `one line at ${width}×${height}: toolbar ${JSON.stringify(toolbar)}, button ${JSON.stringify(button)}`);
      const picker = pane().getByLabel('Model of this workspace');
      assert.equal(await picker.getAttribute('title'), `${long} (Q5_K_M)`);
      assert.deepEqual(await picker.locator('option').evaluateAll((os) => os.filter((o) => o.title !== o.text).map((o) => o.text)), []);
      // The arrow is drawn in the select's right padding: the text ends before it.
      const selects = await page.locator('section.screen[data-screen="chat"] select').evaluateAll((all) =>
        all.map((s) => {
          const c = getComputedStyle(s);
          const offsets = [...c.backgroundPosition.matchAll(/100% - ([\d.]+)px/g)].map((m) => Number(m[1]));
          const sizes = [...c.backgroundSize.matchAll(/([\d.]+)px [\d.]+px/g)].map((m) => Number(m[1]));
          const arrowFromRight = Math.max(...offsets.map((o, i) => o + (sizes[i] ?? 0)));
          return { label: s.getAttribute('aria-label'), paddingRight: parseFloat(c.paddingRight), arrowFromRight };
        }),
      );
      for (const s of selects) assert.ok(s.paddingRight >= s.arrowFromRight + 2, `text of ${s.label} clear of its arrow: ${JSON.stringify(s)}`);
      await shot(`${width}x${height}-7-long-model`);
    }
  } finally {
    await page.setViewportSize({ width: 1280, height: 800 });
    ok(await core.call('set_workspace_model', { id: ws, sha256: modelSha }));
    await page.getByRole('button', { name: 'Library', exact: true }).click();
    await page.getByRole('button', { name: 'Chat', exact: true }).click();
    await page.waitForFunction((sha) => document.querySelector('select[aria-label="Model of this workspace"]')?.value === sha, modelSha);
  }
});

test('a long model name takes two lines at most in the engine panel under the list, the whole line in its tooltip', async () => {
  const name = `${'A very long model name '.repeat(6)}(Q5_K_M)`;
  const event = (phase, modelName) =>
    page.evaluate(([p, n]) => window.__QUOR_IPC__.event('runtime://server', { phase: p, modelSha: null, modelName: n, port: 4321, backend: 'metal', gpuActive: false, vramAtLoadBytes: null, detail: '' }), [phase, modelName]);
  try {
    await event('ready', name);
    const state = page.locator('section.screen[data-screen="chat"] .engine-state');
    assert.equal(await state.getAttribute('title'), `Ready: ${name} on port 4321 (CPU)`);
    const lines = await state.evaluate((el) => {
      const one = el.cloneNode();
      one.textContent = 'x';
      el.after(one);
      const line = one.getBoundingClientRect().height;
      one.remove();
      return el.getBoundingClientRect().height / line;
    });
    assert.ok(lines > 0.9 && lines <= 2.1, `${lines.toFixed(1)} lines`);
  } finally {
    await event('stopped', null);
  }
});

test('a source reveals its document and keeps its heading and pages', async () => {
  const doc = path.join(session.home, 'garden.md');
  fs.writeFileSync(doc, '# Tomatoes\n\nSix hours of sun.\n');
  const docSha = ok(await core.call('file_add', { path: doc }));
  const reply = {
    role: 'assistant',
    content: 'Six hours of sun [source: garden.md].',
    ts: '2026-03-05T10:00:00+00:00',
    stats: { ttftMs: 200, promptN: 30, predictedN: 8, promptPerSecond: 100, predictedPerSecond: 20, contextUsed: 38, gpuActive: true, cancelled: false },
    sources: [
      { docId: docSha, docName: 'garden.md \u203a Tomatoes', chunkIndex: 0, score: 0.8, excerpt: 'Six hours of sun.', pageStart: 3, pageEnd: null, fileName: 'garden.md' },
      { docId: 'f'.repeat(64), docName: 'gone.pdf', chunkIndex: 1, score: 0.5, excerpt: 'Removed since.', pageStart: null, pageEnd: null, fileName: 'gone.pdf' },
    ],
  };
  const c = {
    schema: 1,
    id: 'c-sources',
    workspaceId: ws,
    title: 'Sun for tomatoes',
    modelSha,
    createdAt: '2026-03-05T10:00:00+00:00',
    updatedAt: '2099-01-01T00:00:00+00:00',
    messages: [{ role: 'user', content: 'How much sun?', ts: '2026-03-05T10:00:00+00:00', stats: null, sources: [], toolSteps: [] }, reply],
  };
  fs.writeFileSync(path.join(chats, 'c-sources.json'), JSON.stringify(c, null, 2));
  await session.open();
  await page.getByRole('button', { name: 'Chat', exact: true }).click();
  await page.locator('.conversation-title', { hasText: 'Sun for tomatoes' }).click();
  const sources = pane().locator('li.message.role-assistant .sources li.source');
  await sources.first().waitFor();
  assert.equal(await sources.first().locator('.source-heading').textContent(), 'Tomatoes');
  // The heading is part of the one button that reveals the document, not a control of its own.
  assert.equal(await sources.first().getByRole('button').count(), 1);
  assert.equal(await sources.first().locator('button.source-doc .source-heading').count(), 1);
  assert.equal(await sources.first().locator('.source-pages').textContent(), 'p. 3');
  await sources.first().getByRole('button', { name: 'garden.md' }).click();
  for (let i = 0; i < 100 && !fs.existsSync(revealLog); i++) await new Promise((r) => setTimeout(r, 50));
  const opened = fs.readFileSync(revealLog, 'utf8').trim().split('\n');
  assert.equal(opened.length, 1);
  assert.ok(opened[0].includes(docSha), opened[0]);
  assert.equal(await sources.first().getByRole('alert').count(), 0);
  // A document no longer in the library says so under its source.
  await sources.nth(1).getByRole('button', { name: 'gone.pdf' }).click();
  await sources.nth(1).getByRole('alert').waitFor();
  assert.ok(!(await sources.nth(1).getByRole('alert').textContent()).includes('workspace error'));
  for (const [w, hgt] of [
    [1280, 800],
    [900, 600],
  ]) {
    await page.setViewportSize({ width: w, height: hgt });
    await waitListFor(w);
    await shot(`${w}x${hgt}-5-sources`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
});

test('the keyboard starts a conversation, focuses the composer and the search; the settings sheet lists the keys', async () => {
  await page.locator('.conversation-title', { hasText: 'Sun for tomatoes' }).click();
  await pane().locator('section.conversation-view h2', { hasText: 'Sun for tomatoes' }).waitFor();
  await page.getByRole('button', { name: 'Library', exact: true }).click();
  await page.keyboard.press('Control+KeyK');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Search conversations');
  assert.equal(await page.locator('section.screen[data-screen="chat"]').isVisible(), true);
  await page.keyboard.press('Control+KeyL');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Message');
  await page.keyboard.press('Control+KeyN');
  await pane().locator('section.conversation-view h2', { hasText: 'New conversation' }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Message');

  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const keys = page.locator('[data-sheet="settings"] .shortcut-list');
  await keys.waitFor();
  const listed = await keys.locator('kbd').allTextContents();
  for (const k of ['Ctrl+N', 'Ctrl+L', 'Ctrl+K', 'Escape', 'Shift+F10']) assert.ok(listed.includes(k), `${k} listed in ${listed}`);
  await page.keyboard.press('Escape');
  await page.locator('[data-sheet="settings"]').waitFor({ state: 'hidden' });
});

test('each screen opens at its top or where it was left', async () => {
  await page.setViewportSize({ width: 900, height: 600 });
  await page.getByRole('button', { name: 'Your machine', exact: true }).click();
  const machine = page.locator('section.screen[data-screen="machine"]');
  const scrollable = await machine.evaluate((s) => s.scrollHeight > s.clientHeight + 100);
  assert.ok(scrollable, 'the machine screen is longer than the window');
  await machine.evaluate((s) => {
    s.scrollTop = 400;
  });
  await page.getByRole('button', { name: 'Models', exact: true }).click();
  const models = page.locator('section.screen[data-screen="models"]');
  assert.equal(await models.evaluate((s) => s.scrollTop), 0);
  const heading = await box(models.locator('h1'));
  assert.ok(heading.y >= 0, 'the heading of the screen shows');
  await page.getByRole('button', { name: 'Your machine', exact: true }).click();
  assert.equal(await machine.evaluate((s) => s.scrollTop), 400);
  await page.setViewportSize({ width: 1280, height: 800 });
  assert.deepEqual(await session.pageViolations(), []);
});

test('no walkthrough starts while a reply is being written; one offered meanwhile comes after it', async () => {
  await page.setViewportSize({ width: 1280, height: 800 });
  const card = page.locator('.coach-card[data-walkthrough]');
  ollama.mode = 'hold';
  try {
    await page.getByRole('button', { name: 'Chat', exact: true }).click();
    await pane().getByRole('button', { name: 'New conversation' }).click();
    await pane().getByLabel('Message', { exact: true }).fill('Hold on while the tour waits');
    await sendButton().click();
    await page.waitForFunction(() => !document.querySelector('.conversation-pane button.stop')?.disabled);
    // Every walkthrough is due again; the Chat screen's own is offered as the screen opens.
    if (!(await page.locator('[data-sheet="settings"]').isVisible())) await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByRole('button', { name: 'Replay all walkthroughs' }).click();
    for (let i = 0; i < 50 && ok(await core.call('get_coach_state')).seen.length > 0; i++) await new Promise((r) => setTimeout(r, 50));
    await page.keyboard.press('Escape');
    await page.locator('[data-sheet="settings"]').waitFor({ state: 'hidden' });
    await page.getByRole('button', { name: 'Library', exact: true }).click();
    await page.getByRole('button', { name: 'Chat', exact: true }).click();
    await pane().locator('li.message.live').waitFor();
    // A walkthrough due as the screen opens starts once its layout has settled: by then it shows.
    await frames(page, 3);
    assert.equal(await card.count(), 0, 'no walkthrough over the reply being written');
    assert.equal(await stopButton().isEnabled(), true);

    await stopButton().click();
    await waitIdle();
    await card.first().waitFor();
    assert.equal(await card.first().getAttribute('data-walkthrough'), 'conversations');
    await page.keyboard.press('Escape');
    await card.first().waitFor({ state: 'detached' });
  } finally {
    ollama.mode = 'stream';
    for (const id of WALKTHROUGH_IDS) ok(await core.call('coach_mark_seen', { id }));
  }
  assert.deepEqual(await session.pageViolations(), []);
});
