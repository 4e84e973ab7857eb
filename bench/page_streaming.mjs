// The page's cost of a streamed reply, as bench/page_streaming.sh runs it: the embedded page in
// the browser tests' Chromium with the real core behind it (core/tests/browser/harness.mjs), a
// workspace with the test kit's tiny chat model, and one message whose reply the model writes
// until its context is full (about 2,000 pieces in a second or two). Each run is a fresh session.
// Prints, per run and as min/median/max: the pieces and characters of the reply, how long the
// core streamed it, how long after its last piece the page showed the whole reply with its
// statistics, and the page's main-thread time over the reply (tasks, layout and the number of
// layouts, style), from Chromium's own counters. Measures; asserts nothing.
//
//   node bench/page_streaming.mjs <runs>   (environment as bench/page_streaming.sh sets it)

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { installModel, startReleaseHost, startSession } from '../core/tests/browser/harness.mjs';

const runs = Number(process.argv[2] ?? 3);
const peers = JSON.parse(execFileSync(process.env.QUOR_ENGINE_PEERS, { encoding: 'utf8' }));
const release = await startReleaseHost(peers);

async function once() {
  let chatSha;
  const session = await startSession({
    seed: (home) => {
      chatSha = installModel(home, { file: 'tiny.gguf', content: fs.readFileSync(peers.model), displayName: 'Tiny Chat' }).sha;
    },
  });
  try {
    const { core, page } = session;
    const seen = { pieces: 0, first: 0, last: 0 };
    core.onEvent((name) => {
      if (name !== 'chat://delta') return;
      seen.pieces++;
      seen.last = performance.now();
      if (!seen.first) seen.first = seen.last;
    });
    const ws = (await core.call('create_workspace', { name: 'Bench', purpose: '', accentHue: 140, glyph: 'B' })).ok.id;
    await core.call('set_workspace_model', { id: ws, sha256: chatSha });
    await core.call('set_preferences', { prefs: { ragAutoIndex: false } });
    await session.open();
    await page.getByRole('button', { name: 'Chat', exact: true }).click();
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const counters = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const pane = page.locator('section.screen[data-screen="chat"] .conversation-pane');
    await pane.getByLabel('Message', { exact: true }).fill('Tell me a long story about a garden.');
    // The page itself answers once the frame after the reply's statistics entered it has come:
    // Playwright's waitFor looks again only every 500 ms once a wait has gone on for a while,
    // and timed that look instead of the page.
    const drawn = page.evaluate(
      (selector) =>
        new Promise((resolve, reject) => {
          const seen = new MutationObserver(() => {
            if (!document.querySelector(selector)) return;
            seen.disconnect();
            requestAnimationFrame(() => resolve());
          });
          seen.observe(document.body, { childList: true, subtree: true });
          setTimeout(() => reject(new Error('no statistics within 300 s')), 300_000);
        }),
      'section.conversation-view li.message.role-assistant .stats',
    );
    const before = await counters();
    await pane.getByRole('button', { name: 'Send', exact: true }).click();
    await drawn;
    const shown = performance.now();
    const after = await counters();
    const chars = await page.evaluate(() => [...document.querySelectorAll('li.message.role-assistant .message-content')].at(-1).textContent.length);
    await core.call('stop_engine');
    const d = (k) => after[k] - before[k];
    return {
      pieces: seen.pieces,
      chars,
      streamMs: seen.last - seen.first,
      shownMs: shown - seen.last,
      taskS: d('TaskDuration'),
      layoutS: d('LayoutDuration'),
      layouts: d('LayoutCount'),
      styleS: d('RecalcStyleDuration'),
    };
  } finally {
    await session.stop();
  }
}

const results = [];
for (let i = 1; i <= runs; i++) {
  const r = await once();
  results.push(r);
  console.log(
    `run ${i}: ${r.pieces} pieces, ${r.chars} characters, streamed in ${r.streamMs.toFixed(0)} ms; shown ${r.shownMs.toFixed(0)} ms after the last piece; ` +
      `page: tasks ${r.taskS.toFixed(3)} s, layout ${r.layoutS.toFixed(3)} s (${r.layouts} layouts), style ${r.styleS.toFixed(3)} s`,
  );
}
await release.close();

const spread = (label, pick, unit, digits = 0) => {
  const v = results.map(pick).sort((a, b) => a - b);
  const median = v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
  console.log(`  ${label.padEnd(44)} min ${v[0].toFixed(digits)}  median ${median.toFixed(digits)}  max ${v.at(-1).toFixed(digits)} ${unit}`);
};
spread('whole reply shown after the last piece', (r) => r.shownMs, 'ms');
spread("page's main thread: tasks", (r) => r.taskS, 's', 3);
spread("page's main thread: layout", (r) => r.layoutS, 's', 3);
spread('layouts', (r) => r.layouts, '');
