// Streams a long answer into the page in headless Chromium, rendered incrementally (the
// page's way) as fast as possible and at 100 tokens a second, and compares the main
// thread's work, taken from a trace, with rendering the whole message on every token.
//
// Rendering whole on every token costs far more than a token's time, so at 100 tokens a
// second it falls behind and runs as fast as it can: one baseline run serves both speeds.
// It is also slow enough (seconds per hundred tokens) that the baseline renders every
// SAMPLE-th prefix only and counts each rendering SAMPLE times; its cost grows smoothly with
// the prefix, so the estimate is close to rendering them all.
//
// Each incremental scenario runs RUNS times and its figures are the medians (these machines
// are shared and noisy); the worst longest task is shown as well.
//
//   node bench.mjs [--tokens N] [--sample K] [--runs R] [--page DIR]
//
// The page is the scripted-core build of ui/ (`npm run build:mock` there), served on
// loopback under the program's Content-Security-Policy.

import { chromium } from 'playwright-core';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { longAnswer, tokenize } from './answer.mjs';
import { serveDirectory } from './serve.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const option = (name, fallback) => {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const TOKEN_COUNT = Number(option('tokens', 4000));
const SAMPLE = Number(option('sample', 20));
const RUNS = Number(option('runs', 3));
const PAGE_DIR = resolve(option('page', resolve(here, '../../ui/dist-mock')));
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** Main-thread tasks of the page's renderer and its timing marks, from a trace. */
function readTrace(buffer) {
  const parsed = JSON.parse(buffer.toString());
  const events = parsed.traceEvents ?? parsed;
  const marks = new Map();
  for (const e of events) {
    if (e.cat === 'blink.user_timing' && e.name.startsWith('pavonix-')) marks.set(e.name, e.ts);
  }
  const threadOf = (e) => `${e.pid}:${e.tid}`;
  const mainThreads = new Set(
    events
      .filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
      .map(threadOf),
  );
  // The page's renderer is the one whose main thread set the marks.
  const markThread = events.find((e) => e.cat === 'blink.user_timing' && e.name === 'pavonix-first-token');
  const main = markThread ? `${markThread.pid}:${markThread.tid}` : [...mainThreads][0];
  const tasks = events
    .filter((e) => e.ph === 'X' && e.name === 'ThreadControllerImpl::RunTask' && threadOf(e) === main)
    .map((e) => ({ start: e.ts, end: e.ts + (e.dur ?? 0) }))
    .sort((a, b) => a.start - b.start);
  return { tasks, marks };
}

/** Busy microseconds inside [from, to], overlapping tasks counted once. */
function busyBetween(tasks, from, to) {
  let busy = 0;
  let reached = from;
  for (const task of tasks) {
    const start = Math.max(task.start, reached);
    const end = Math.min(task.end, to);
    if (end > start) {
      busy += end - start;
      reached = end;
    }
  }
  return busy;
}

async function runScenario(browser, url, tokens, { mode, intervalMs, label }) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !msg.text().includes('status of 404'))
      problems.push(`console: ${msg.text()}`);
  });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  await page.goto(url);
  // As a person would, send only once the page has settled (it warms its renderer when idle).
  await page.waitForTimeout(2000);
  await page.evaluate(
    ([renderMode, reply]) => {
      window.pavonixMock.setRenderMode(renderMode);
      window.pavonixMock.setReply(reply);
    },
    [mode, { tokens, intervalMs }],
  );

  await browser.startTracing(page, { categories: ['toplevel', 'blink.user_timing'] });
  const input = page.getByTestId('chat-input');
  await input.fill('Explain the approach in detail.');
  await input.press('Enter');
  await page.evaluate(async () => {
    await window.pavonixMock.turnFinished();
    // Drawing is paced; wait until the last of the text is drawn.
    while (document.querySelector('[data-pending]')) await new Promise((r) => requestAnimationFrame(r));
    performance.mark('pavonix-rendered');
  });
  const trace = await browser.stopTracing();
  // Footnote anchors carry the message id, which holds the time it was made.
  const html = (await page.getByTestId('markdown').last().innerHTML()).replace(
    /assistant-\d+/g,
    'assistant-N',
  );
  await page.close();

  const { tasks, marks } = readTrace(trace);
  const first = marks.get('pavonix-first-token');
  const quarter = marks.get('pavonix-last-quarter');
  const done = marks.get('pavonix-done');
  const rendered = marks.get('pavonix-rendered');
  const inRun = tasks.filter((t) => t.start >= first && t.start <= rendered);
  return {
    mode,
    label,
    wallMs: (rendered - first) / 1000,
    busyMs: busyBetween(tasks, first, rendered) / 1000,
    longestTaskMs: Math.max(0, ...inRun.map((t) => t.end - t.start)) / 1000,
    tasksOver50ms: inRun.filter((t) => t.end - t.start > 50_000).length,
    lastQuarterBusy: busyBetween(tasks, quarter, done) / (done - quarter),
    html,
    problems,
  };
}

const fmt = (n, digits = 1) => n.toFixed(digits);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

/** Median figures of several runs of one scenario. */
function summarize(runs) {
  const pick = (key) => median(runs.map((r) => r[key]));
  return {
    ...runs[0],
    wallMs: pick('wallMs'),
    busyMs: pick('busyMs'),
    longestTaskMs: pick('longestTaskMs'),
    worstTaskMs: Math.max(...runs.map((r) => r.longestTaskMs)),
    tasksOver50ms: pick('tasksOver50ms'),
    lastQuarterBusy: pick('lastQuarterBusy'),
    sameHtml: runs.every((r) => r.html === runs[0].html),
    problems: runs.flatMap((r) => r.problems),
  };
}

function groups(tokens, size) {
  const out = [];
  for (let i = 0; i < tokens.length; i += size) out.push(tokens.slice(i, i + size).join(''));
  return out;
}

async function main() {
  const answer = longAnswer();
  const tokens = tokenize(answer, TOKEN_COUNT);
  const server = await serveDirectory(PAGE_DIR, { index: 'mock.html' });
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
  console.log(`Streaming ${answer.length} characters as ${tokens.length} tokens into the page\n`);
  const results = [];
  const scenarios = [
    { label: 'incremental, as fast as possible', mode: 'incremental', intervalMs: 0, tokens, runs: RUNS },
    { label: 'incremental, 100 tokens/s', mode: 'incremental', intervalMs: 10, tokens, runs: RUNS },
    {
      label: `whole per token (1 in ${SAMPLE} sampled)`,
      mode: 'per-token',
      intervalMs: 0,
      tokens: groups(tokens, SAMPLE),
      runs: 1,
    },
  ];
  try {
    for (const scenario of scenarios) {
      const runs = [];
      for (let i = 0; i < scenario.runs; i++)
        runs.push(await runScenario(browser, server.url, scenario.tokens, scenario));
      const result = summarize(runs);
      results.push(result);
      console.log(
        `${result.label.padEnd(36)} wall ${fmt(result.wallMs, 0).padStart(6)} ms` +
          `  main thread busy ${fmt(result.busyMs, 0).padStart(6)} ms` +
          `  longest task ${fmt(result.longestTaskMs).padStart(6)} ms (worst ${fmt(result.worstTaskMs)} ms;` +
          ` ${result.tasksOver50ms} over 50 ms)` +
          `  busy in last quarter ${fmt(result.lastQuarterBusy * 100).padStart(5)} %`,
      );
      for (const problem of result.problems) console.log(`  ! ${problem}`);
    }
  } finally {
    await browser.close();
    await server.close();
  }

  const [fast, paced, baseline] = results;
  const perTokenBusyMs = baseline.busyMs * SAMPLE;
  const sameHtml = results.every((r) => r.sameHtml && r.html === fast.html);
  const fastRatio = perTokenBusyMs / fast.busyMs;
  const pacedRatio = perTokenBusyMs / paced.busyMs;
  console.log('');
  console.log(
    `whole per token, all ${tokens.length} prefixes (estimated): main thread busy ${fmt(perTokenBusyMs, 0)} ms`,
  );
  console.log(
    `main-thread time, whole per token / incremental: ${fmt(fastRatio)}x as fast as possible, ${fmt(pacedRatio)}x at 100 tokens/s`,
  );
  console.log(`final rendering identical in all runs: ${sameHtml ? 'yes' : 'NO'}`);
  const checks = [
    [
      'no task over 50 ms (incremental, both speeds; median run)',
      fast.tasksOver50ms === 0 && paced.tasksOver50ms === 0,
    ],
    ['main thread busy < 20 % in the last quarter at 100 tokens/s', paced.lastQuarterBusy < 0.2],
    ['>= 10x less main-thread time than per-token rendering', fastRatio >= 10 && pacedRatio >= 10],
    ['same final rendering', sameHtml],
    ['no page errors or CSP violations', results.every((r) => r.problems.length === 0)],
  ];
  for (const [what, ok] of checks) console.log(`${ok ? 'ok  ' : 'MISS'} ${what}`);
}

await main();
