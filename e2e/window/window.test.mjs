// The desktop window, driven by WebKitGTK's own WebDriver: the real program starts in a real
// GTK window under Xvfb, its page is clicked and typed into, and its answers come from the
// real core. Run through e2e/window/run.sh, which provides the display, a private D-Bus
// session, a throw-away HOME and the programs:
//
//   e2e/window/run.sh build/pavonix build/tests/pavonix-fake-model build/e2e-artifacts
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import {
  chmodSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';
import { Driver, waitFor } from './webdriver.mjs';

const program = requiredEnv('PAVONIX_PROGRAM');
const fakeModelProgram = requiredEnv('PAVONIX_FAKE_MODEL_PROGRAM');
const artifacts = requiredEnv('PAVONIX_E2E_ARTIFACTS');
const scratch = requiredEnv('PAVONIX_E2E_HOME');
const run = promisify(execFile);

const CONTENT_SECURITY_POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data:; font-src 'self' data:; connect-src 'self'; object-src 'none'; " +
  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const KEY = { control: '\uE009' };

function requiredEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the tests through e2e/window/run.sh`);
  return value;
}

function newDataDir() {
  return mkdtempSync(join(scratch, 'data-'));
}

/** The top-level X windows on the display that are shown, with their names and sizes. */
async function shownWindows() {
  const { stdout } = await run('xwininfo', ['-root', '-children']);
  const ids = [...stdout.matchAll(/^\s+(0x[0-9a-f]+) "/gm)].map((m) => m[1]);
  const windows = [];
  for (const id of ids) {
    let info;
    try {
      info = (await run('xwininfo', ['-id', id])).stdout;
    } catch {
      continue; // gone meanwhile
    }
    if (!/Map State: IsViewable/.test(info)) continue;
    windows.push({
      name: info.match(/xwininfo: Window id: \S+ "([^"]*)"/)?.[1],
      width: Number(info.match(/Width: (\d+)/)[1]),
      height: Number(info.match(/Height: (\d+)/)[1]),
    });
  }
  return windows;
}

/** Processes whose command line mentions `marker` (a unique temporary path). */
function processesWith(marker) {
  return readdirSync('/proc')
    .filter((entry) => /^\d+$/.test(entry))
    .filter((pid) => {
      try {
        return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').includes(marker);
      } catch {
        return false; // gone meanwhile
      }
    })
    .map(Number);
}

/** The program's answer to one command, straight from the command line. */
async function invokeCli(dataDir, command, args = {}) {
  const { stdout } = await run(program, ['invoke', command, JSON.stringify(args), '--data-dir', dataDir]);
  return JSON.parse(stdout.split('\n')[0]);
}

// ---------------------------------------------------------------------------------------
// The page's bridge, used the way the page's own transport uses it.

// Records every answer the core sends to the page, and still hands it on to the page.
const INSTALL_RECORDER = `
  if (!window.__testAnswers) {
    const page = window.__pavonix;
    const answers = {};
    window.__testAnswers = answers;
    window.__pavonix = Object.freeze({
      resolve(id, ok, payload) { answers[id] = { ok, payload }; page.resolve(id, ok, payload); },
      emit: page.emit,
    });
  }`;

async function postRaw(session, text) {
  const post = 'window.webkit.messageHandlers.pavonix.postMessage(arguments[0]);';
  await session.execute(`${INSTALL_RECORDER}; ${post}`, [text]);
}

async function answerTo(session, id) {
  return waitFor(`the answer to request ${id}`, () =>
    session.execute('return (window.__testAnswers || {})[arguments[0]] || null;', [id]),
  );
}

let nextId = 1_000_000; // far above the page's own request ids
async function invokeInPage(session, cmd, args = {}) {
  const id = nextId++;
  await postRaw(session, JSON.stringify({ id, cmd, args }));
  return answerTo(session, id);
}

// ---------------------------------------------------------------------------------------
// The system's default handler for links, as a desktop file that records what it was given.

const openedLog = join(scratch, 'opened-uris.txt');

function installRecordingOpener() {
  const dataHome = requiredEnv('XDG_DATA_HOME');
  const configHome = requiredEnv('XDG_CONFIG_HOME');
  const recorder = join(scratch, 'record-uri');
  writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedLog}'\n`);
  chmodSync(recorder, 0o755);
  const schemes = ['http', 'https', 'mailto', 'tel', 'file'];
  mkdirSync(join(dataHome, 'applications'), { recursive: true });
  writeFileSync(
    join(dataHome, 'applications', 'pavonix-test-opener.desktop'),
    [
      '[Desktop Entry]',
      'Type=Application',
      'Name=Recording opener',
      `Exec=${recorder} %u`,
      `MimeType=${schemes.map((s) => `x-scheme-handler/${s};`).join('')}inode/directory;text/plain;`,
      'NoDisplay=true',
      '',
    ].join('\n'),
  );
  mkdirSync(configHome, { recursive: true });
  writeFileSync(
    join(configHome, 'mimeapps.list'),
    [
      '[Default Applications]',
      ...schemes.map((s) => `x-scheme-handler/${s}=pavonix-test-opener.desktop`),
      'inode/directory=pavonix-test-opener.desktop',
      'text/plain=pavonix-test-opener.desktop',
      '',
    ].join('\n'),
  );
}

function openedUris() {
  return existsSync(openedLog) ? readFileSync(openedLog, 'utf8').split('\n').filter(Boolean) : [];
}

// ---------------------------------------------------------------------------------------

describe('the desktop window', () => {
  let driver;
  let session;
  let dataDir;
  let fakeModel;
  let fakeModelUrl;

  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    installRecordingOpener();
    fakeModel = await startFakeModel();
    fakeModelUrl = fakeModel.url;
    dataDir = newDataDir();
    driver = await Driver.start();
    session = await driver.newSession(program, ['--automation', '--data-dir', dataDir]);
    // WebKitGTK 2.50 answers a session's first screenshot with the frame it had at hand; from
    // the second on they show the page as it is.
    await session.waitForElement('[data-testid="nav-settings"]');
    await session.screenshot();
  });

  after(async () => {
    await session?.close();
    await driver?.stop();
    fakeModel?.child.kill('SIGTERM');
  });

  test('opens one 1200 x 800 window titled "Pavonix" on the app page', async () => {
    assert.equal(await session.url(), 'pavonix://app/index.html');
    const windows = await waitFor('the window on the display', async () => {
      const shown = (await shownWindows()).filter((w) => w.name === 'Pavonix');
      return shown.length ? shown : null;
    });
    assert.deepEqual(
      windows.map((w) => [w.width, w.height]),
      [[1200, 800]],
    );
    assert.deepEqual(await session.windowRect(), { x: 0, y: 0, width: 1200, height: 800 });
  });

  test('does not shrink below 900 x 600', async () => {
    await session.request('POST', '/window/rect', { width: 640, height: 480 });
    const rect = await session.windowRect();
    assert.deepEqual([rect.width, rect.height], [900, 600]);
    await session.request('POST', '/window/rect', { width: 1200, height: 800 });
  });

  test('shows the stored settings and saves changes through the core', async () => {
    await (await session.waitForElement('[data-testid="nav-settings"]')).click();
    const apiBase = await session.waitForElement('[data-testid="settings-api-base"]');
    // The field is filled from settings_get's answer, and can be edited once that has come.
    await waitFor(
      'the stored API base in the field',
      async () =>
        (await apiBase.property('value')) === 'https://api.openai.com/v1' &&
        (await apiBase.property('disabled')) === false,
    );

    await apiBase.clear();
    await apiBase.sendKeys(fakeModelUrl);
    const apiKey = await session.waitForElement('[data-testid="settings-api-key"]');
    await apiKey.clear();
    await apiKey.sendKeys('sk-window-test');
    const model = await session.waitForElement('[data-testid="settings-model"]');
    await model.clear();
    await model.sendKeys('window-model');
    await (await session.waitForElement('[data-testid="settings-save"]')).click();
    const saved = await session.waitForElement('[data-testid="settings-saved"]');
    assert.equal(await saved.text(), 'Settings saved!');
    writeFileSync(join(artifacts, 'window-settings.png'), await session.screenshot());

    // Stored by the core: the page's bridge and the command line both read it back.
    const expected = { apiBase: fakeModelUrl, apiKey: 'sk-window-test', model: 'window-model' };
    assert.deepEqual(await invokeInPage(session, 'settings_get'), { ok: true, payload: expected });
    assert.deepEqual(await invokeCli(dataDir, 'settings_get'), expected);
  });

  test('streams a chat answer to the page through channel events', async () => {
    await (await session.waitForElement('[data-testid="nav-chat"]')).click();
    const input = await session.waitForElement('[data-testid="chat-input"]');
    await input.sendKeys('Say hello');
    await (await session.waitForElement('[data-testid="send-button"]')).click();

    const answer = await waitFor('the streamed answer', async () => {
      const message = await session.find('[data-testid="message-assistant"] [data-testid="markdown"]');
      const text = message ? await message.text() : '';
      return text.includes('Hello from the window test, in three parts.') ? text : null;
    });
    assert.match(answer, /Hello from the window test, in three parts\./);
    writeFileSync(join(artifacts, 'window-chat.png'), await session.screenshot());

    const requests = await (await fetch(`${fakeModelUrl.replace(/\/v1$/, '')}/_fake/requests`)).json();
    const completions = requests.filter((r) => r.path === '/v1/chat/completions');
    assert.equal(completions.length, 1);
    assert.equal(completions[0].headers.Authorization, 'Bearer sk-window-test');
    assert.equal(JSON.parse(completions[0].body).model, 'window-model');
  });

  test('answers malformed requests with an error when it can, and keeps serving', async () => {
    const refused = (payload) => ({ ok: false, payload });
    const answered = [
      // [message, answer]
      [{ id: 2_000_001, args: {} }, refused('Invalid request: missing field `cmd`')],
      [{ id: 2_000_002, cmd: 7 }, refused('Invalid request: invalid type: integer `7`, expected a string')],
      [{ id: 2_000_003, cmd: 'no_such_command' }, refused('command no_such_command not found')],
      [
        { id: 2_000_004, cmd: 'skill_create', args: {} },
        refused(
          'invalid args `skill` for command `skill_create`: ' +
            'command skill_create missing required key skill',
        ),
      ],
    ];
    const ignored = [
      'not json at all', // not JSON
      '[1,2,3]', // not a request
      JSON.stringify({ cmd: 'settings_get' }), // no id to answer
      JSON.stringify({ id: 'abc', cmd: 'settings_get' }), // an id the page never uses
      JSON.stringify({ id: -5, cmd: 'settings_get' }),
    ];
    for (const text of ignored) await postRaw(session, text);
    for (const [message] of answered) await postRaw(session, JSON.stringify(message));

    for (const [message, answer] of answered) {
      assert.deepEqual(await answerTo(session, message.id), answer, JSON.stringify(message));
    }
    // Still serving, and nothing answered the requests without a usable id.
    const ok = await invokeInPage(session, 'settings_get');
    assert.equal(ok.ok, true);
    const ids = await session.execute('return Object.keys(window.__testAnswers);');
    assert.deepEqual(
      ids.filter((id) => !/^\d+$/.test(id) || Number(id) >= 2_000_000).sort(),
      answered.map(([message]) => String(message.id)).sort(),
    );
  });

  // The dialogs themselves are the system's and take a person to answer them; asked with
  // arguments they refuse, they answer before showing anything, which shows that the window
  // (and only it: browser mode and the command line say "not found") has them.
  test('has the file dialogs of its own', async () => {
    assert.deepEqual(await invokeInPage(session, 'dialog_save', { name: 'a.md' }), {
      ok: false,
      payload:
        'invalid args `content` for command `dialog_save`: command dialog_save missing required key content',
    });
    assert.deepEqual(await invokeInPage(session, 'dialog_open', {}), {
      ok: false,
      payload:
        'invalid args `filters` for command `dialog_open`: command dialog_open missing required key filters',
    });
    const dialogs = (await shownWindows()).filter((w) => w.name === 'Save As' || w.name === 'Open');
    assert.deepEqual(dialogs, []);
  });

  test('serves the page with its security headers, and 404 for unknown files', async () => {
    const result = await session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const describe = async (path) => {
        const response = await fetch(path);
        return {
          status: response.status,
          type: response.headers.get('content-type'),
          policy: response.headers.get('content-security-policy'),
          nosniff: response.headers.get('x-content-type-options'),
        };
      };
      Promise.all([describe('/index.html'), describe('/no/such/file.js')])
        .then(done, (err) => done({ error: String(err) }));`);
    assert.deepEqual(result, [
      { status: 200, type: 'text/html; charset=utf-8', policy: CONTENT_SECURITY_POLICY, nosniff: 'nosniff' },
      { status: 404, type: 'text/plain; charset=utf-8', policy: CONTENT_SECURITY_POLICY, nosniff: 'nosniff' },
    ]);
    // The page's scripts, styles and fonts are files of its own origin.
    const resources = await session.execute(`
      return performance.getEntriesByType('resource')
        .map((entry) => entry.name)
        .filter((name) => !name.startsWith('pavonix://app/'));`);
    assert.deepEqual(resources, []);
  });

  test('refuses inline scripts and eval in the page', async () => {
    const inline = await session.executeAsync(`
      const done = arguments[arguments.length - 1];
      document.addEventListener('securitypolicyviolation', (e) =>
        done({ directive: e.effectiveDirective, ran: window.__inlineRan === true }), { once: true });
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true';
      document.head.appendChild(script);`);
    assert.deepEqual(inline, { directive: 'script-src-elem', ran: false });
    const evaluated = await session.execute(`
      try { return eval('40 + 2'); } catch (err) { return err.name; }`);
    assert.equal(evaluated, 'EvalError');
  });

  test('opens web, mail and phone links with the system handler, and refuses the rest', async () => {
    await session.execute(`
      window.__samePage = true;
      const add = (id, href, target) => {
        const link = document.createElement('a');
        link.id = id;
        link.href = href;
        link.textContent = id;
        link.style = 'display:block;position:relative;z-index:99999;font-size:20px;background:#fff';
        if (target) link.target = target;
        document.body.prepend(link);
      };
      add('blank-https', 'https://example.com/blank', '_blank');
      add('blank-mailto', 'mailto:someone@example.com', '_blank');
      add('blank-file', 'file:///etc/hostname', '_blank');
      add('plain-https', 'https://example.com/plain');
      add('modified-https', 'https://example.com/control-click');
      add('blank-tel', 'tel:+15550100', '_blank');`);
    // A page script cannot send the window elsewhere.
    await session.execute("location.href = 'https://example.com/by-script';");
    for (const id of ['blank-https', 'blank-mailto', 'blank-file', 'plain-https']) {
      await (await session.waitForElement(`#${id}`)).click();
    }
    const modified = await session.waitForElement('#modified-https');
    await session.perform([
      {
        type: 'key',
        id: 'keyboard',
        actions: [
          { type: 'keyDown', value: KEY.control },
          { type: 'pause' },
          { type: 'pause' },
          { type: 'keyUp', value: KEY.control },
        ],
      },
      {
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [
          { type: 'pointerMove', origin: modified.ref, x: 0, y: 0 },
          { type: 'pointerDown', button: 0 },
          { type: 'pointerUp', button: 0 },
          { type: 'pause' },
        ],
      },
    ]);
    await (await session.waitForElement('#blank-tel')).click();

    const expected = [
      'https://example.com/blank',
      'https://example.com/control-click',
      'mailto:someone@example.com',
      'tel:+15550100',
    ];
    const opened = await waitFor('the links to reach the system handler', () => {
      const uris = openedUris();
      return uris.length >= expected.length ? uris : null;
    });
    assert.deepEqual([...opened].sort(), expected);
    // The window never left the page.
    assert.equal(await session.url(), 'pavonix://app/index.html');
    assert.equal(await session.execute('return window.__samePage === true;'), true);
    writeFileSync(join(artifacts, 'window-links.png'), await session.screenshot());
  });
});

describe('the window life cycle', () => {
  test('closing the window ends the program', async () => {
    const dataDir = newDataDir();
    const driver = await Driver.start();
    try {
      const session = await driver.newSession(program, ['--automation', '--data-dir', dataDir]);
      await session.waitForElement('[data-testid="nav-settings"]');
      const [pid] = processesWith(dataDir);
      assert.ok(pid, 'the program runs');
      await session.request('DELETE', '/window');
      await waitFor('the program to end', () => processesWith(dataDir).length === 0);
      await session.close();
    } finally {
      await driver.stop();
    }
  });

  test('a data directory that cannot be opened ends start-up with the error', async () => {
    const file = join(newDataDir(), 'plain-file');
    writeFileSync(file, 'not a directory');
    const child = spawn(program, ['--data-dir', file], {
      env: { ...process.env, PAVONIX_NO_DIALOG: '1' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const [code] = await new Promise((resolve) => child.once('exit', (...result) => resolve(result)));
    assert.notEqual(code, 0);
    assert.match(stderr, /unable to open database file/);
  });

  test('without PAVONIX_NO_DIALOG the failure is shown in a dialog on the display', async () => {
    const file = join(newDataDir(), 'plain-file');
    writeFileSync(file, 'not a directory');
    const before = (await shownWindows()).filter((w) => w.name === 'Pavonix').length;
    const env = { ...process.env };
    delete env.PAVONIX_NO_DIALOG;
    const child = spawn(program, ['--data-dir', file], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const exited = new Promise((resolve) => child.once('exit', resolve));
    try {
      await waitFor('the error dialog', async () => {
        if (child.exitCode !== null) throw new Error(`ended without a dialog: ${stderr}`);
        return (await shownWindows()).filter((w) => w.name === 'Pavonix').length > before;
      });
      assert.match(stderr, /unable to open database file/);
    } finally {
      child.kill('SIGTERM');
      await exited;
    }
  });
});

async function startFakeModel() {
  const script = join(scratch, 'fake-model.json');
  const chunk = (content) => ({ choices: [{ delta: { content } }] });
  writeFileSync(
    script,
    JSON.stringify({
      responses: [
        {
          sse: [
            chunk('Hello from the window test,'),
            chunk(' in three'),
            chunk(' parts.'),
            { choices: [{ delta: {}, finish_reason: 'stop' }] },
          ],
          chunk_bytes: 24,
          delay_ms: 20,
        },
      ],
    }),
  );
  const child = spawn(fakeModelProgram, ['--script', script], { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (data) => {
      out += data;
      const line = out.split('\n')[0];
      if (out.includes('\n')) resolve(line.trim());
    });
    child.once('exit', (code) => reject(new Error(`pavonix-fake-model exited with ${code}`)));
  });
  return { child, url };
}
