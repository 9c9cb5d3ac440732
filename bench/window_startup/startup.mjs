// Start-up time and idle memory of the desktop window and of browser mode, the median of
// several fresh starts each. Run through run.sh, which provides the display and a private HOME.
//
//   node startup.mjs PAVONIX [RUNS]
//
// Window: from the program's start to the page's first request reaching the core, and to the
// first answer handed back to the page (both read from the program's debug log, whose lines
// carry wall-clock times); then, once idle, the memory of the program and of WebKit's web and
// network processes. Browser mode: from the program's start to the answer of its first
// command (settings_get over HTTP), then its memory once idle.
//
// Memory is reported as RSS and PSS (from /proc/PID/smaps_rollup): RSS counts the shared
// libraries of each process in full, PSS shares them out between the processes using them.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

const program = process.argv[2];
const runs = Number(process.argv[3] ?? 7);
const IDLE_SETTLE_MS = 4000; // after the first answer, before memory is read
if (!program) {
  console.error('usage: node startup.mjs PAVONIX [RUNS]');
  process.exit(2);
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

/** A process and all its descendants, by their parent ids in /proc. */
function processTree(root) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parents.set(Number(entry), ppid);
    } catch {
      // gone meanwhile
    }
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i++) {
    for (const [pid, ppid] of parents) if (ppid === tree[i]) tree.push(pid);
  }
  return tree;
}

// The GL driver's share: Mesa's software rasteriser on a machine without a GPU pulls in LLVM.
const GL_DRIVER = /\/(libLLVM[^/]*|[^/]*_dri\.so[^/]*)$/;

/** PSS of the mappings whose file matches `pattern`, in MB. */
function pssOfFiles(pid, pattern) {
  let kb = 0;
  let matching = false;
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const mapping = line.match(/^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/);
    if (mapping) matching = pattern.test(mapping[1]);
    else if (matching && line.startsWith('Pss:')) kb += Number(line.split(/\s+/)[1]);
  }
  return kb / 1024;
}

function memoryOf(pid) {
  const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const field = (name) => Number(rollup.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]) / 1024;
  const name = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  return { pid, name, rss: field('Rss'), pss: field('Pss'), glPss: pssOfFiles(pid, GL_DRIVER) };
}

function treeMemory(root) {
  const parts = processTree(root).map(memoryOf);
  return {
    parts,
    rss: parts.reduce((sum, p) => sum + p.rss, 0),
    pss: parts.reduce((sum, p) => sum + p.pss, 0),
    glPss: parts.reduce((sum, p) => sum + p.glPss, 0),
  };
}

function logTime(line) {
  const m = line.match(/^\[(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d\.\d{3})\]/);
  return m ? new Date(`${m[1]}T${m[2]}Z`).getTime() : NaN;
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await exited;
  clearTimeout(timer);
}

/** Collects a child's output lines; `line(pattern)` waits for the first line that matches. */
function lineReader(child) {
  const lines = [];
  const waiters = [];
  let partial = '';
  let ended = null;
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    const parts = (partial + chunk).split('\n');
    partial = parts.pop();
    lines.push(...parts);
    for (const waiter of [...waiters]) waiter.check();
  });
  child.once('exit', (code) => {
    ended = code;
    for (const waiter of [...waiters]) waiter.check();
  });
  return {
    line(pattern, what, timeoutMs = 30000) {
      return new Promise((resolve, reject) => {
        const waiter = {
          check() {
            const found = lines.find((l) => pattern.test(l));
            if (found !== undefined || ended !== null) {
              clearTimeout(timer);
              waiters.splice(waiters.indexOf(waiter), 1);
              if (found !== undefined) resolve({ line: found, match: found.match(pattern) });
              else reject(new Error(`the program ended (${ended}) before ${what}`));
            }
          },
        };
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(waiter), 1);
          reject(new Error(`timed out waiting for ${what}`));
        }, timeoutMs);
        waiters.push(waiter);
        waiter.check();
      });
    },
  };
}

async function windowRun() {
  const dataDir = mkdtempSync(join(tmpdir(), 'pavonix-bench-'));
  // The log has local wall-clock times with milliseconds; the start is taken the same way.
  const env = { ...process.env, PAVONIX_LOG: 'debug', NO_COLOR: '1', TZ: 'UTC' };
  const started = Date.now();
  const child = spawn(program, ['--data-dir', dataDir], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const output = lineReader(child);
  try {
    const request = await output.line(/First request from the page/, 'the first request');
    const answer = await output.line(/First answer handed to the page/, 'the first answer');
    await delay(IDLE_SETTLE_MS);
    const memory = treeMemory(child.pid);
    return {
      firstRequestMs: logTime(request.line) - started,
      firstAnswerMs: logTime(answer.line) - started,
      memory,
    };
  } finally {
    await stop(child);
    rmSync(dataDir, { recursive: true, force: true });
  }
}

async function browserRun() {
  const dataDir = mkdtempSync(join(tmpdir(), 'pavonix-bench-'));
  const started = performance.now();
  const child = spawn(program, ['serve', '--port', '0', '--data-dir', dataDir], {
    env: { ...process.env, NO_COLOR: '1' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const output = lineReader(child);
  try {
    const { match } = await output.line(
      /Pavonix is serving on (http:\/\/[^/]+)\/\?token=(\S+)/,
      'the serving line',
    );
    const [, origin, token] = match;
    const response = await fetch(`${origin}/api/invoke/settings_get`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: '{}',
    });
    await response.json();
    const firstAnswerMs = performance.now() - started;
    if (!response.ok) throw new Error(`settings_get answered ${response.status}`);
    await delay(IDLE_SETTLE_MS / 2);
    return { firstAnswerMs, memory: treeMemory(child.pid) };
  } finally {
    await stop(child);
    rmSync(dataDir, { recursive: true, force: true });
  }
}

const fmt = (n) => n.toFixed(n < 10 ? 1 : 0);

async function measure(name, once) {
  const results = [];
  await once(); // warm the file cache; not counted
  for (let i = 0; i < runs; i++) results.push(await once());
  const summary = {
    first: median(results.map((r) => r.firstAnswerMs)),
    rss: median(results.map((r) => r.memory.rss)),
    pss: median(results.map((r) => r.memory.pss)),
    glPss: median(results.map((r) => r.memory.glPss)),
  };
  console.log(`\n${name} (median of ${runs} starts)`);
  if (results[0].firstRequestMs !== undefined) {
    const firstRequest = median(results.map((r) => r.firstRequestMs));
    console.log(`  start -> first request from the page   ${fmt(firstRequest)} ms`);
    console.log(`  start -> first answer to the page      ${fmt(summary.first)} ms`);
  } else {
    console.log(`  start -> first command answered         ${fmt(summary.first)} ms`);
  }
  console.log(
    `  idle memory, all processes             RSS ${fmt(summary.rss)} MB, PSS ${fmt(summary.pss)} MB`,
  );
  if (summary.glPss > 0) {
    console.log(`    of which the GL driver (libLLVM, *_dri.so): PSS ${fmt(summary.glPss)} MB`);
  }
  const last = results[results.length - 1].memory.parts;
  for (const part of last) {
    console.log(
      `    ${part.name.padEnd(22)} RSS ${fmt(part.rss).padStart(5)} MB  PSS ${fmt(part.pss).padStart(5)} MB`,
    );
  }
  return summary;
}

const browser = await measure('Browser mode: pavonix serve', browserRun);
const desktop = await measure('Desktop window (Xvfb)', windowRun);
console.log('\nTargets: browser mode answers within 100 ms and idles under 30 MB;');
console.log("the window's page reaches the core within 1 s and the whole app idles under 200 MB PSS.");
console.log(
  `Browser mode: ${fmt(browser.first)} ms, PSS ${fmt(browser.pss)} MB.  ` +
    `Window: ${fmt(desktop.first)} ms, PSS ${fmt(desktop.pss)} MB.`,
);
