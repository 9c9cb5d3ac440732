// Opens a long stored conversation in the page in headless Chromium and times it: from the
// click on its row to the first painted frame that shows its end, and the longest main-thread
// task from the click until the page is quiet again (PerformanceObserver 'longtask', wall
// time, and the CPU time of the longest task from a trace, which a busy machine does not
// stretch). The
// page draws the end at once and the rest as it comes near the view; the baseline draws every
// message at once. A conversation of 100 messages shows whether the cost grows with history.
//
//   node open.mjs [--messages N] [--runs R] [--page DIR]
//
// The page is the scripted-core build of ui/ (`npm run build:mock` there), whose core hands
// its answers over as JSON text, as the real one does.

import { chromium } from 'playwright-core';
import { cpus, loadavg } from 'node:os';
import { dirname, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { serveDirectory } from './serve.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const option = (name, fallback) => {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const MESSAGES = Number(option('messages', 2000));
const SHORT = 100;
const RUNS = Number(option('runs', 5));
const PAGE_DIR = resolve(option('page', resolve(here, '../../ui/dist-mock')));
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
const END_MARK = 'END-OF-CONVERSATION';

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

/** Stored messages as turns write them: Markdown answers, some with code, math, tables and tool calls. */
export function conversation(count) {
  const messages = [];
  const stamp = '2025-01-01 10:00:00';
  const add = (role, content, more = {}) =>
    messages.push({
      id: `m${messages.length}`,
      role,
      content,
      toolCallsJson: null,
      toolCallId: null,
      createdAt: stamp,
      ...more,
    });
  for (let turn = 0; messages.length < count; turn++) {
    add('user', `Question ${turn}: how should the parser treat a line that ends in a backslash?`);
    if (turn % 10 === 3 && messages.length + 3 < count) {
      const call = {
        id: `call_${turn}`,
        type: 'function',
        function: { name: 'read_file', arguments: '{"path":"/tmp/notes.txt"}' },
      };
      add('assistant', 'Let me look at the notes first.', { toolCallsJson: JSON.stringify([call]) });
      add('tool', 'line one\nline two \\\nline three', { toolCallId: call.id });
    }
    let answer = `## Answer ${turn}\n\nA line that ends in a backslash **continues** on the next one, so the parser joins them.\n\n- read the line\n- if it ends in \`\\\\\`, read the next\n- join them and go on\n`;
    if (turn % 5 === 0)
      answer +=
        '\n```python\ndef join(lines):\n    out = []\n    for line in lines:\n        if out and out[-1].endswith("\\\\"):\n            out[-1] = out[-1][:-1] + line\n        else:\n            out.append(line)\n    return out\n```\n';
    if (turn % 7 === 0)
      answer +=
        '\nThe cost is $O(n)$ for $n$ lines, and $$\\sum_{i=1}^{n} |l_i| = N$$ characters are copied.\n';
    if (turn % 11 === 0)
      answer += '\n| input | lines |\n|---|---:|\n| `a\\\\` + `b` | 1 |\n| `a` + `b` | 2 |\n';
    if (messages.length === count - 1) answer += `\n${END_MARK}`;
    if (messages.length < count) add('assistant', answer);
  }
  return messages;
}

async function openOnce(browser, url, messages, lazy) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !msg.text().includes('status of 404'))
      problems.push(`console: ${msg.text()}`);
  });
  await page.addInitScript(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries())
        window.__longTasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: 'longtask', buffered: true });
  });
  await page.goto(url);
  await page.evaluate(
    async ([stored, lazyDrawing]) => {
      window.pavonixMock.setLazyDrawing(lazyDrawing);
      window.pavonixMock.core.addConversation({
        id: 'long',
        title: 'A long conversation',
        mode: 'chat',
        createdAt: '2025-01-01 10:00:00',
        updatedAt: '2025-01-01 10:00:00',
        messages: stored,
      });
      await window.pavonixMock.states.conversations.refresh();
    },
    [messages, lazy],
  );
  await page.locator('[data-conversation-id="long"] [data-testid="conversation-open"]').waitFor();
  // As a person would, open it once the page has settled (it warms its renderer when idle).
  await page.waitForTimeout(1500);

  // The trace gives each task's CPU time beside its wall time: on a busy machine a task waits
  // for the processor, and its wall time says more about the machine than about the page.
  await browser.startTracing(page, { categories: ['toplevel', 'blink.user_timing'] });
  const result = await page.evaluate(async (mark) => {
    const row = document.querySelector('[data-conversation-id="long"] [data-testid="conversation-open"]');
    performance.mark('pavonix-open');
    const start = performance.now();
    row.click();
    // The first frame whose drawing shows the end: found in its animation-frame callback, the
    // frame is painted right after, before the next task.
    await new Promise((resolve) => {
      const look = () => {
        const drawn = document.querySelectorAll('[data-testid="markdown"]');
        const last = drawn[drawn.length - 1];
        if (last && last.textContent.includes(mark) && !last.hasAttribute('data-pending'))
          setTimeout(resolve, 0);
        else requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
    const painted = performance.now();
    const area = document.querySelector('[data-testid="message-list"]');
    const atEnd = area.scrollHeight - area.scrollTop - area.clientHeight < 2;
    // What is drawn after, as the messages above come near the view, counts as well.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    const tasks = window.__longTasks.filter((t) => t.start + t.duration >= start);
    return {
      firstPaintMs: painted - start,
      atEnd,
      longestTaskMs: Math.max(0, ...tasks.map((t) => t.duration)),
      tasksOver50ms: tasks.filter((t) => t.duration > 50).length,
      drawn: document.querySelectorAll('[data-testid="message-user"], [data-testid="message-assistant"]')
        .length,
    };
  }, END_MARK);
  const cpu = longestTaskCpu(await browser.stopTracing());

  // A new answer still streams in after the history.
  await page.evaluate(() => window.pavonixMock.setReply({ tokens: ['Still ', 'here.'], intervalMs: 5 }));
  await page.getByTestId('chat-input').fill('And now?');
  await page.getByTestId('chat-input').press('Enter');
  await page.evaluate(() => window.pavonixMock.turnFinished());
  const streamed = await page
    .getByTestId('markdown')
    .last()
    .innerText()
    .then((text) => text.trim() === 'Still here.');
  await page.close();
  return { ...result, longestTaskCpuMs: cpu, streamed, problems };
}

/** The most CPU time one task of the page's main thread took from the click on, in ms. */
function longestTaskCpu(buffer) {
  const parsed = JSON.parse(buffer.toString());
  const events = parsed.traceEvents ?? parsed;
  const mark = events.find((e) => e.cat === 'blink.user_timing' && e.name === 'pavonix-open');
  if (!mark) return NaN;
  const tasks = events.filter(
    (e) =>
      e.ph === 'X' &&
      e.name === 'ThreadControllerImpl::RunTask' &&
      e.pid === mark.pid &&
      e.tid === mark.tid &&
      e.ts + e.dur >= mark.ts,
  );
  return Math.max(0, ...tasks.map((t) => (t.tdur ?? t.dur) / 1000));
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const fmt = (n, digits = 1) => n.toFixed(digits);

async function scenario(browser, url, label, count, lazy, runs) {
  const messages = conversation(count);
  const results = [];
  for (let i = 0; i < runs; i++) results.push(await openOnce(browser, url, messages, lazy));
  const summary = {
    label,
    firstPaintMs: median(results.map((r) => r.firstPaintMs)),
    worstFirstPaintMs: Math.max(...results.map((r) => r.firstPaintMs)),
    longestTaskMs: median(results.map((r) => r.longestTaskMs)),
    worstTaskMs: Math.max(...results.map((r) => r.longestTaskMs)),
    tasksOver50ms: median(results.map((r) => r.tasksOver50ms)),
    longestTaskCpuMs: median(results.map((r) => r.longestTaskCpuMs)),
    worstTaskCpuMs: Math.max(...results.map((r) => r.longestTaskCpuMs)),
    drawn: median(results.map((r) => r.drawn)),
    atEnd: results.every((r) => r.atEnd),
    streamed: results.every((r) => r.streamed),
    problems: results.flatMap((r) => r.problems),
  };
  console.log(
    `${label.padEnd(34)} first paint of the end ${fmt(summary.firstPaintMs, 0).padStart(5)} ms` +
      ` (worst ${fmt(summary.worstFirstPaintMs, 0)})  longest task ${fmt(summary.longestTaskMs, 0).padStart(4)} ms` +
      ` (worst ${fmt(summary.worstTaskMs, 0)}; ${summary.tasksOver50ms} over 50 ms)` +
      `, its CPU time ${fmt(summary.longestTaskCpuMs, 0)} ms (worst ${fmt(summary.worstTaskCpuMs, 0)})` +
      `  messages drawn ${summary.drawn}`,
  );
  for (const problem of summary.problems) console.log(`  ! ${problem}`);
  return summary;
}

async function main() {
  const server = await serveDirectory(PAGE_DIR, { index: 'mock.html' });
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
  console.log(`Opening stored conversations in the page (median of ${RUNS} runs)\n`);
  let short, long, eager;
  try {
    short = await scenario(browser, server.url, `${SHORT} messages`, SHORT, true, RUNS);
    long = await scenario(browser, server.url, `${MESSAGES} messages`, MESSAGES, true, RUNS);
    eager = await scenario(
      browser,
      server.url,
      `${MESSAGES} messages, all drawn at once`,
      MESSAGES,
      false,
      1,
    );
  } finally {
    await browser.close();
    await server.close();
  }
  console.log('');
  console.log(
    `first paint, ${MESSAGES} / ${SHORT} messages: ${fmt(long.firstPaintMs / short.firstPaintMs, 2)}x`,
  );
  console.log(
    `first paint, all drawn at once / as they come near: ${fmt(eager.firstPaintMs / long.firstPaintMs)}x`,
  );
  const load = loadavg()[0];
  console.log(`load average while measuring: ${fmt(load, 1)} on ${cpus().length} processors`);
  const checks = [
    [`${MESSAGES} messages: the end painted in < 300 ms (median run)`, long.firstPaintMs < 300],
    [`${MESSAGES} messages: no task over 50 ms of CPU time (worst run)`, long.worstTaskCpuMs <= 50],
    [
      `${MESSAGES} messages: no task over 50 ms (median run)`,
      long.tasksOver50ms === 0 && long.longestTaskMs <= 50,
    ],
    ['opened at its end', short.atEnd && long.atEnd],
    ['a new answer streams after the history', short.streamed && long.streamed],
    ['no page errors or CSP violations', [short, long, eager].every((r) => r.problems.length === 0)],
  ];
  for (const [what, ok] of checks) console.log(`${ok ? 'ok  ' : 'MISS'} ${what}`);
}

// Run as a program (the conversation above is also used by the profiling scripts).
if (import.meta.url === pathToFileURL(process.argv[1]).href) await main();
