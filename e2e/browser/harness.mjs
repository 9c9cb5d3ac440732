// What every browser test needs: the fake model service and `pavonix serve` as real
// processes on loopback, Debian's Chromium driven by playwright-core, and a guard that
// fails the test when the page ran injected script, broke its Content-Security-Policy,
// threw, or reached for anything outside its own origin.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const program = requiredEnv('PAVONIX_PROGRAM');
const fakeModelProgram = requiredEnv('PAVONIX_FAKE_MODEL_PROGRAM');
export const artifacts = requiredEnv('PAVONIX_E2E_ARTIFACTS');

const CHROMIUM = process.env.PAVONIX_CHROMIUM || '/usr/bin/chromium';
const START_TIMEOUT_MS = 20_000;
// Generous: a shared two-core machine can be slow, and nothing here waits on a clock.
export const WAIT_MS = 30_000;

function requiredEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the suite through e2e/browser/run.mjs`);
  return value;
}

// ---------------------------------------------------------------------------------------
// Fake model scripts

export const contentChunk = (content) => ({ choices: [{ delta: { content } }] });
export const stopChunk = (reason = 'stop') => ({ choices: [{ delta: {}, finish_reason: reason }] });

/** A streamed answer made of these pieces of text. */
export function answer(...pieces) {
  return { sse: [...pieces.map(contentChunk), stopChunk()] };
}

/**
 * A streamed answer that calls tools: each call announced with its name, its arguments
 * following in two pieces, as models stream them.
 */
export function toolCalls(calls) {
  const chunks = [];
  calls.forEach(({ id, name, args }, index) => {
    const text = JSON.stringify(args);
    const half = Math.floor(text.length / 2);
    const call = (fn) => ({ choices: [{ delta: { tool_calls: [{ index, ...fn }] } }] });
    chunks.push(call({ id, type: 'function', function: { name, arguments: '' } }));
    chunks.push(call({ function: { arguments: text.slice(0, half) } }));
    chunks.push(call({ function: { arguments: text.slice(half) } }));
  });
  chunks.push(stopChunk('tool_calls'));
  return { sse: chunks };
}

/** How many bytes the fake model service writes for these stream chunks. */
function sseBytes(chunks) {
  return chunks.reduce((bytes, chunk) => bytes + Buffer.byteLength(`data: ${JSON.stringify(chunk)}\n\n`), 0);
}

/**
 * A streamed response that stops after its first `count` chunks until the test releases the
 * gate `name` (`app.release(name)`).
 */
export function holdAfter(response, count, name = 'held') {
  return { ...response, gates: { [name]: sseBytes(response.sse.slice(0, count)) } };
}

/** The router's answer that picks these skills for a turn. */
export function routedTo(...skills) {
  return { json: { choices: [{ message: { role: 'assistant', content: JSON.stringify(skills) } }] } };
}

/**
 * Stores the skill "Ops", whose tools are named after the four operations (read_file,
 * write_file, run_command, http_request). Only offered tools run, so a model calls them by
 * those names only in a turn the router picked the skill for (`routedTo('Ops')`).
 */
export async function offerOperations(app) {
  const operations = {
    read_file: 'file_read',
    write_file: 'file_write',
    run_command: 'shell',
    http_request: 'http',
  };
  const tools = Object.entries(operations).map(([name, toolType]) => ({
    name,
    description: 'The operation itself',
    toolType,
    parameters: { type: 'object' },
  }));
  await app.invoke('skill_create', {
    skill: {
      name: 'Ops',
      description: 'Runs the operations',
      systemPrompt: 'Use the tools.',
      tools,
      tags: [],
    },
  });
}

/** A `prepare` for tests whose tools should run without the question before each call. */
export async function runToolsWithoutAsking(app) {
  await app.invoke('preferences_update', { preferences: { askBeforeTools: false } });
}

// ---------------------------------------------------------------------------------------
// Processes

/** Starts a program and waits for the first line of its standard output that `pattern` matches. */
function startProcess(command, args, pattern, env = {}) {
  const child = spawn(command, args, {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const line = new Promise((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new Error(`${command} did not start in time; it printed:\n${output}`)),
      START_TIMEOUT_MS,
    );
    const scan = (data) => {
      output += data;
      const match = output.match(pattern);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    };
    child.stdout.on('data', scan);
    child.stderr.on('data', (data) => (output += data));
    child.once('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`${command} exited with ${code} before it was ready:\n${output}`));
    });
  });
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    child.kill('SIGTERM');
    const killer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(killer);
  };
  return { child, line, stop, output: () => output };
}

/**
 * A TCP relay on loopback in front of `port`, standing for a network that can fail: `cut()`
 * breaks every connection through it and turns new ones away until `mend()`.
 */
async function startRelay(port) {
  const sockets = new Set();
  let down = false;
  const track = (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {}); // a cut connection ends either way
  };
  const server = createServer((client) => {
    track(client);
    if (down) {
      client.destroy();
      return;
    }
    const upstream = connect(port, '127.0.0.1');
    track(upstream);
    client.on('close', () => upstream.destroy());
    upstream.on('close', () => client.destroy());
    client.pipe(upstream).pipe(client);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    cut() {
      down = true;
      for (const socket of sockets) socket.destroy();
    },
    mend() {
      down = false;
    },
    stop() {
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// ---------------------------------------------------------------------------------------
// The browser: one Chromium with a fresh profile per test file.

let context;
let profile;

/** Call once at the top of a test file. */
export function useBrowser() {
  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    profile = mkdtempSync(join(tmpdir(), 'pavonix-chromium-'));
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
      viewport: { width: 1200, height: 800 },
    });
  });
  after(async () => {
    await context?.close();
    if (profile) rmSync(profile, { recursive: true, force: true });
  });
}

/** Lets pages of `origin` read and write the clipboard (as a person's click would). */
export async function allowClipboard(origin) {
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
}

// ---------------------------------------------------------------------------------------
// The page's guard

// Runs before any script of the page: whatever an injected payload would call sets the
// trap, and every policy violation is recorded.
function installTraps() {
  window.__xss = false;
  const trap = () => {
    window.__xss = true;
  };
  window.alert = trap;
  window.confirm = trap;
  window.prompt = trap;
  window.print = trap;
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) =>
    window.__violations.push(`${e.effectiveDirective} ${e.blockedURI} ${e.sample}`),
  );
}

// A command the core refuses answers with the status of its kind (400 bad input, 404 unknown,
// 409 conflict, 503 unavailable), which Chromium logs as a failed load; the page shows the
// reason, so this is no fault of the page's. A 500 (a fault of the core's own) still counts.
function isRefusedCommand(message, origin) {
  return (
    message.type() === 'error' &&
    /^Failed to load resource: the server responded with a status of (40[049]|503)\b/.test(message.text()) &&
    message.location().url.startsWith(`${origin}/api/invoke/`)
  );
}

// A connection the test cut breaks the event stream; the browser reports that much.
function isCutEventStream(message, origin) {
  return (
    message.type() === 'error' &&
    /^Failed to load resource: net::ERR_/.test(message.text()) &&
    message.location().url.startsWith(`${origin}/api/events?`)
  );
}

/** `expect.cuts`: the event stream may break (a relay cut, a restart of the core). */
function guardPage(page, origin, expect) {
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('dialog', async (dialog) => {
    problems.push(`dialog: ${dialog.type()} ${dialog.message()}`);
    await dialog.dismiss().catch(() => {});
  });
  page.on('console', (message) => {
    if (isRefusedCommand(message, origin)) return;
    if (expect.cuts && isCutEventStream(message, origin)) return;
    if (message.type() === 'error' || /Content.Security.Policy/i.test(message.text())) {
      problems.push(`console ${message.type()}: ${message.text()}`);
    }
  });
  page.on('request', (request) => {
    const url = request.url();
    if (!url.startsWith(`${origin}/`) && !url.startsWith('data:')) {
      problems.push(`request outside the page's origin: ${url}`);
    }
  });
  page.on('popup', (popup) => problems.push(`popup: ${popup.url()}`));
  return async () => {
    const state = await page.evaluate(() => ({ xss: window.__xss, violations: window.__violations }));
    assert.equal(state.xss, false, 'an injected script ran');
    assert.deepEqual(state.violations, [], 'Content-Security-Policy violations');
    assert.deepEqual(problems, [], 'the page reported problems');
  };
}

// ---------------------------------------------------------------------------------------
// One test's system: fake model service, `pavonix serve`, a page on it.

export const TEST_SETTINGS = { apiKey: 'sk-browser-test', model: 'browser-model' };

/**
 * Runs `body(app)` against a fresh system. `script` is the fake model service's script (or
 * a function of the test's scratch directory that makes it); unless `configure` is false
 * the settings point at the service, and `prepare(app)` runs, before the page opens. With
 * `relay` the page reaches the core through a relay whose connections the test can cut
 * (`app.relay`). Everything started is stopped and removed afterwards, whatever happened; a
 * failing test leaves a screenshot of the page as NAME-failure.png.
 */
export async function withApp(name, script, body, { configure = true, prepare, relay = false } = {}) {
  const scratch = mkdtempSync(join(tmpdir(), 'pavonix-browser-'));
  const processes = [];
  let page;
  let relayed;
  try {
    const scriptFile = join(scratch, 'fake-model.json');
    writeFileSync(scriptFile, JSON.stringify(typeof script === 'function' ? script(scratch) : script));
    const fake = startProcess(fakeModelProgram, ['--script', scriptFile, '--port', '0'], /^(http\S+)\r?\n/);
    processes.push(fake);
    const [, modelUrl] = await fake.line;

    const token = randomBytes(16).toString('hex');
    const dataDir = join(scratch, 'data');
    // A home of the test's own: skills under the user's ~/.agents/skills stay out of the test.
    const home = join(scratch, 'home');
    mkdirSync(home, { recursive: true });
    const serve = (port) =>
      startProcess(
        program,
        ['--data-dir', dataDir, 'serve', '--port', String(port), '--token', token],
        /Pavonix is serving on ((http:\/\/127\.0\.0\.1:\d+)\/\?token=(\S+))/,
        { PAVONIX_CREDENTIAL_STORE: 'file', NO_COLOR: '1', HOME: home },
      );
    const expectations = { cuts: relay };
    let server = serve(0);
    processes.push(server);
    const [, pageUrl, origin, printedToken] = await server.line;
    assert.equal(printedToken, token);

    const app = {
      scratch,
      dataDir,
      home,
      modelUrl,
      origin,
      /** Runs a command of the core, as the page's transport does: its HTTP status and answer. */
      async call(command, args = {}) {
        const response = await fetch(`${origin}/api/invoke/${command}`, {
          method: 'POST',
          headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
          body: JSON.stringify(args),
        });
        return { status: response.status, result: await response.json() };
      },
      /** Runs a command of the core that must succeed; its answer. */
      async invoke(command, args = {}) {
        const { status, result } = await app.call(command, args);
        assert.equal(status, 200, `${command}: ${JSON.stringify(result)}`);
        return result;
      },
      /**
       * Reads the core's event stream from now on, as a second reader beside the page's;
       * `until(test)` resolves at the first frame for which `test` holds.
       */
      async openEvents() {
        const controller = new AbortController();
        const response = await fetch(`${origin}/api/events?token=${token}`, { signal: controller.signal });
        assert.equal(response.status, 200, 'opening the event stream');
        const reader = response.body.getReader();
        const decoder = new TextDecoder();
        let buffered = '';
        return {
          async until(test) {
            for (;;) {
              let end;
              while ((end = buffered.indexOf('\n\n')) >= 0) {
                const data = buffered
                  .slice(0, end)
                  .split('\n')
                  .find((line) => line.startsWith('data: '));
                buffered = buffered.slice(end + 2);
                if (data && test(JSON.parse(data.slice('data: '.length)))) return;
              }
              const { value, done } = await reader.read();
              if (done) throw new Error('the event stream ended');
              buffered += decoder.decode(value, { stream: true });
            }
          },
          close: () => controller.abort(),
        };
      },
      /** The chat-completion requests the fake model service has received. */
      async modelRequests() {
        const response = await fetch(`${modelUrl.replace(/\/v1$/, '')}/_fake/requests`);
        const requests = await response.json();
        return requests.filter((r) => r.path === '/v1/chat/completions');
      },
      /** Lets the fake model service go on past the gate of that name. */
      async release(gate) {
        const response = await fetch(`${modelUrl.replace(/\/v1$/, '')}/_fake/release/${gate}`, {
          method: 'POST',
        });
        assert.equal(response.status, 200, `releasing ${gate}`);
      },
      /**
       * Stops `pavonix serve` and starts it again on the same data directory, port and token,
       * so that the page can be reloaded as it was.
       */
      async restart() {
        expectations.cuts = true; // the page's event stream breaks with the process
        await server.stop();
        processes.splice(processes.indexOf(server), 1);
        server = serve(new URL(origin).port);
        processes.push(server);
        await server.line;
      },
      /**
       * Starts one more fake model service (stopped with the rest), for tests of several
       * services at once: its base URL, and its chat-completion requests so far.
       */
      async startModelService(serviceName, serviceScript) {
        const file = join(scratch, `fake-model-${serviceName}.json`);
        writeFileSync(file, JSON.stringify(serviceScript));
        const other = startProcess(fakeModelProgram, ['--script', file, '--port', '0'], /^(http\S+)\r?\n/);
        processes.push(other);
        const [, url] = await other.line;
        return {
          url,
          async requests() {
            const response = await fetch(`${url.replace(/\/v1$/, '')}/_fake/requests`);
            return (await response.json()).filter((r) => r.path === '/v1/chat/completions');
          },
        };
      },
      async screenshot(shot) {
        // Transitions finish at once, so the shot shows the state the test reached.
        await app.page.screenshot({ path: join(artifacts, `${shot}.png`), animations: 'disabled' });
      },
    };
    if (configure) {
      await app.invoke('settings_update', { settings: { apiBase: modelUrl, ...TEST_SETTINGS } });
    }
    await prepare?.(app);

    let pageOrigin = origin;
    if (relay) {
      relayed = await startRelay(Number(new URL(origin).port));
      app.relay = relayed;
      pageOrigin = `http://127.0.0.1:${relayed.port}`;
    }

    page = await context.newPage();
    page.setDefaultTimeout(WAIT_MS);
    await page.addInitScript(installTraps);
    const check = guardPage(page, pageOrigin, expectations);
    app.page = page;
    await page.goto(pageUrl.replace(origin, pageOrigin));
    await page.getByTestId('nav-chat').waitFor();

    await body(app);
    await check();
  } catch (err) {
    if (page && !page.isClosed()) {
      await page.screenshot({ path: join(artifacts, `${name}-failure.png`) }).catch(() => {});
    }
    const logs = processes.map((p) => p.output()).join('\n');
    if (logs.trim()) err.message += `\n--- process output ---\n${logs}`;
    throw err;
  } finally {
    await page?.close().catch(() => {});
    await relayed?.stop();
    await Promise.all(processes.map((p) => p.stop()));
    rmSync(scratch, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------------------
// Page helpers

/** Types a message into the chat input and sends it with Enter. */
export async function sendMessage(page, text) {
  const input = page.getByTestId('chat-input');
  await input.fill(text);
  await input.press('Enter');
}

/**
 * Waits until `count` assistant messages are there, none of them is still streaming and
 * every Markdown view has drawn its latest text.
 */
export async function waitForTurns(page, count) {
  await page.waitForFunction(
    (n) => {
      const answers = document.querySelectorAll('[data-testid="message-assistant"]');
      return (
        answers.length === n &&
        !document.querySelector('[data-testid="message-assistant"][data-streaming]') &&
        !document.querySelector('[data-testid="markdown"][data-pending]')
      );
    },
    count,
    { timeout: WAIT_MS },
  );
}

/**
 * What inside the messages could run script or leave the page: script-capable elements,
 * event-handler attributes, and links or sources with a javascript: or data: target.
 */
export async function dangerousMarkup(page) {
  return page.evaluate(() => {
    const list = document.querySelector('[data-testid="message-list"]');
    const found = [];
    for (const el of list.querySelectorAll(
      'script, iframe, object, embed, frame, frameset, base, form, meta, link',
    )) {
      found.push(`<${el.localName}>`);
    }
    const risky = /^\s*(?:javascript|data|vbscript):/i;
    for (const el of list.querySelectorAll('*')) {
      for (const attr of el.attributes) {
        if (/^on/i.test(attr.name)) found.push(`<${el.localName} ${attr.name}>`);
        if (
          ['href', 'src', 'action', 'formaction', 'xlink:href', 'srcdoc'].includes(attr.name) &&
          risky.test(attr.value)
        ) {
          found.push(`<${el.localName} ${attr.name}="${attr.value}">`);
        }
      }
    }
    for (const a of list.querySelectorAll('a[href]')) {
      // The address the browser would follow, after its own clean-up of the text.
      if (/^(?:javascript|data|vbscript):/i.test(a.protocol)) found.push(`<a> to ${a.protocol}`);
    }
    return found;
  });
}
