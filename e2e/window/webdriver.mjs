// A small W3C WebDriver client for WebKitGTK's own driver (WebKitWebDriver), over its HTTP API
// with fetch: enough to start the real program, find elements, click, type, run scripts and
// take screenshots. No npm packages.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { setTimeout as delay } from 'node:timers/promises';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

/** A free loopback port (the kernel picks it; it is closed again before the driver takes it). */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** Polls `probe` until it returns something truthy; fails with `what` after `timeoutMs`. */
export async function waitFor(what, probe, { timeoutMs = 15000, intervalMs = 50 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (err) {
      lastError = err;
    }
    if (Date.now() > deadline) {
      const reason = lastError ? ` (last error: ${lastError.message ?? lastError})` : '';
      throw new Error(`Timed out waiting for ${what}${reason}`);
    }
    await delay(intervalMs);
  }
}

export class WebDriverError extends Error {
  constructor(status, error, message) {
    super(`${error}: ${message} (HTTP ${status})`);
    this.error = error;
  }
}

/** The driver process and its HTTP endpoint. */
export class Driver {
  static async start() {
    const port = await freePort();
    const child = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'pipe', 'pipe'] });
    const log = [];
    child.stdout.on('data', (chunk) => log.push(chunk.toString()));
    child.stderr.on('data', (chunk) => log.push(chunk.toString()));
    const driver = new Driver(child, `http://127.0.0.1:${port}`, log);
    await waitFor('WebKitWebDriver to listen', async () => {
      if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${log.join('')}`);
      const status = await driver.request('GET', '/status');
      return status?.ready !== undefined;
    });
    return driver;
  }

  constructor(child, url, log) {
    this.child = child;
    this.url = url;
    this.log = log;
  }

  async request(method, path, body) {
    const response = await fetch(this.url + path, {
      method,
      // A command the program never answers fails the test instead of hanging it.
      signal: AbortSignal.timeout(60000),
      headers: body === undefined ? {} : { 'Content-Type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    let parsed;
    try {
      parsed = JSON.parse(text);
    } catch {
      throw new WebDriverError(response.status, 'bad answer', text.slice(0, 200));
    }
    if (!response.ok) {
      const { error, message } = parsed.value ?? {};
      throw new WebDriverError(response.status, error, message);
    }
    return parsed.value;
  }

  /** Starts `binary` with `args` under the driver and opens a session in its window. */
  async newSession(binary, args) {
    const value = await this.request('POST', '/session', {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } },
      },
    });
    return new Session(this, value.sessionId, value.capabilities);
  }

  async stop() {
    if (this.child.exitCode !== null) return;
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.kill('SIGTERM');
    await exited;
  }
}

export class Session {
  constructor(driver, id, capabilities) {
    this.driver = driver;
    this.id = id;
    this.capabilities = capabilities;
  }

  request(method, path, body) {
    return this.driver.request(method, `/session/${this.id}${path}`, body);
  }

  /** The first element matching a CSS selector, or null. */
  async find(selector) {
    const found = await this.request('POST', '/elements', { using: 'css selector', value: selector });
    return found.length ? new Element(this, found[0][ELEMENT]) : null;
  }

  /** Waits until an element matching `selector` is there and displayed. */
  waitForElement(selector, options) {
    return waitFor(
      `element ${selector}`,
      async () => {
        const element = await this.find(selector);
        return element && (await element.displayed()) ? element : null;
      },
      options,
    );
  }

  /** Runs `script` (a function body) in the page; its return value comes back as JSON. */
  execute(script, args = []) {
    return this.request('POST', '/execute/sync', { script, args });
  }

  /** Runs `script` with a `done` callback as its last argument and waits for it. */
  executeAsync(script, args = []) {
    return this.request('POST', '/execute/async', { script, args });
  }

  url() {
    return this.request('GET', '/url');
  }

  title() {
    return this.request('GET', '/title');
  }

  windowRect() {
    return this.request('GET', '/window/rect');
  }

  async screenshot() {
    return Buffer.from(await this.request('GET', '/screenshot'), 'base64');
  }

  /** Low-level input: `actions` is the list of input sources of the Perform Actions command. */
  async perform(actions) {
    await this.request('POST', '/actions', { actions });
    await this.request('DELETE', '/actions');
  }

  async close() {
    try {
      await this.request('DELETE', '');
    } catch {
      // The program may already have gone with its window.
    }
  }
}

export class Element {
  constructor(session, id) {
    this.session = session;
    this.id = id;
    this.ref = { [ELEMENT]: id };
  }

  request(method, path, body) {
    return this.session.request(method, `/element/${this.id}${path}`, body);
  }

  click() {
    return this.request('POST', '/click', {});
  }

  clear() {
    return this.request('POST', '/clear', {});
  }

  sendKeys(text) {
    return this.request('POST', '/value', { text });
  }

  text() {
    return this.request('GET', '/text');
  }

  property(name) {
    return this.request('GET', `/property/${encodeURIComponent(name)}`);
  }

  displayed() {
    return this.request('GET', '/displayed');
  }
}
