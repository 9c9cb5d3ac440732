/**
 * The page's only way to the core: `invoke(cmd, args)` runs a named command and
 * `new Channel(onmessage)` receives the events of one request. Two transports hide behind
 * them: the desktop window's script message handler, and loopback HTTP with server-sent
 * events when the page is served to a browser. Every promise settles: a failing command
 * or transport rejects it with the error's text.
 */

export interface Transport {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Resolves once events for channels made now can arrive. */
  eventsReady(): Promise<void>;
}

export interface PavonixHooks {
  resolve(id: number, ok: boolean, payload: unknown): void;
  emit(channelId: string, event: unknown): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { pavonix?: { postMessage(message: string): void } } };
    __pavonix?: PavonixHooks;
  }
}

/** A text for whatever a failure handed us. */
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

// ---------------------------------------------------------------------------------------
// Channels

const channels = new Map<string, Channel>();
let channelCount = 0;
const channelPrefix = (() => {
  const bytes = new Uint8Array(8);
  globalThis.crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
})();

/**
 * The receiving end of one request's events; passed in the arguments, it travels as its id.
 * `onlost` is told when some of its events went missing on the way (browser mode only); no
 * event reaches the channel after that.
 */
export class Channel<T = unknown> {
  readonly id = `${channelPrefix}-${++channelCount}`;

  constructor(
    public onmessage: (message: T) => void = () => {},
    public onlost: () => void = () => {},
  ) {
    channels.set(this.id, this as Channel);
  }

  /** Stops delivery to this channel; later events for it are dropped. */
  close(): void {
    channels.delete(this.id);
  }

  toJSON(): string {
    return this.id;
  }
}

/** How many channels still wait for events. */
export function openChannelCount(): number {
  return channels.size;
}

// Every stream of events the core sends ends with this one.
function isLastEvent(message: unknown): boolean {
  return (message as { event?: unknown } | null)?.event === 'done';
}

function guarded(what: string, call: () => void): void {
  try {
    call();
  } catch (err) {
    // One faulty handler must not stop the events that follow.
    console.error(`${what} failed:`, err);
  }
}

/**
 * Hands one event to its channel, in the order the transport received them. After the last
 * event the channel is released.
 */
export function deliver(channelId: string, message: unknown): void {
  const channel = channels.get(channelId);
  if (!channel) return;
  if (isLastEvent(message)) channel.close();
  guarded('Channel handler', () => channel.onmessage(message));
}

/**
 * Some events on the way to the page were lost, and nothing tells whose: every open channel
 * is told and released.
 */
export function loseEvents(): void {
  const open = [...channels.values()];
  channels.clear();
  for (const channel of open) guarded('Channel loss handler', () => channel.onlost());
}

function passesChannel(args: Record<string, unknown>): boolean {
  return Object.values(args).some((value) => value instanceof Channel);
}

// ---------------------------------------------------------------------------------------
// Desktop window: a WebKit script message handler; the core answers through window.__pavonix.

const pending = new Map<number, { resolve(value: unknown): void; reject(reason: string): void }>();
let requestCount = 0;

function resolveRequest(id: number, ok: boolean, payload: unknown): void {
  const request = pending.get(id);
  if (!request) return;
  pending.delete(id);
  if (ok) request.resolve(payload);
  else request.reject(errorText(payload));
}

export function createWindowTransport(win: Window): Transport {
  return {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = ++requestCount;
        pending.set(id, { resolve, reject });
        try {
          const handler = win.webkit?.messageHandlers?.pavonix;
          if (!handler) throw new Error('The window bridge is not available');
          handler.postMessage(JSON.stringify({ id, cmd, args }));
        } catch (err) {
          pending.delete(id);
          reject(errorText(err));
        }
      });
    },
    eventsReady: () => Promise.resolve(),
  };
}

// ---------------------------------------------------------------------------------------
// Browser: loopback HTTP, events as server-sent events.

export interface BrowserEnvironment {
  location: { href: string };
  history: { replaceState(data: unknown, unused: string, url?: string): void };
  sessionStorage: { getItem(key: string): string | null; setItem(key: string, value: string): void };
  fetch: typeof fetch;
  EventSource: typeof EventSource;
  /** How long to wait for the event stream before giving up, in milliseconds. */
  connectTimeoutMs?: number;
}

const TOKEN_KEY = 'pavonix-token';
const EVENT_SOURCE_OPEN = 1;
const EVENT_SOURCE_CLOSED = 2;

/** Takes the access token out of the address (keeping it for reloads) or from the session. */
export function takeToken(env: BrowserEnvironment): string {
  const url = new URL(env.location.href);
  const fromUrl = url.searchParams.get('token');
  if (fromUrl !== null) {
    env.sessionStorage.setItem(TOKEN_KEY, fromUrl);
    url.searchParams.delete('token');
    env.history.replaceState(null, '', url.pathname + url.search + url.hash);
    return fromUrl;
  }
  return env.sessionStorage.getItem(TOKEN_KEY) ?? '';
}

async function readBody(response: Response): Promise<{ parsed: boolean; value: unknown }> {
  const text = await response.text();
  try {
    return { parsed: true, value: JSON.parse(text) };
  } catch {
    return { parsed: false, value: text };
  }
}

/**
 * Follows the numbers of one event stream's frames, consecutive over the whole stream, and
 * tells when frames went missing: the server remembers only so many for a reader that
 * reconnects, and a stream that was never numbered cannot be resumed at all.
 */
class FrameNumbers {
  private last: number | undefined;
  private wasOpen = false;

  /** The stream is open, maybe again; true when frames may have been missed meanwhile. */
  opened(): boolean {
    // With no number to resume from, a reconnected stream starts at the server's present.
    const missed = this.wasOpen && this.last === undefined;
    this.wasOpen = true;
    return missed;
  }

  /** A frame arrived with this `id:`; true when frames before it are missing. */
  received(id: string): boolean {
    const number = /^\d+$/.test(id) ? Number(id) : NaN;
    if (!Number.isSafeInteger(number)) return false;
    const missed = this.last !== undefined && number !== this.last + 1;
    this.last = number;
    return missed;
  }

  get everOpen(): boolean {
    return this.wasOpen;
  }
}

export function createBrowserTransport(env: BrowserEnvironment): Transport {
  const token = takeToken(env);
  let source: EventSource | undefined;
  let ready: Promise<void> | undefined;

  function openSource(): EventSource {
    const events = new env.EventSource(`/api/events?token=${encodeURIComponent(token)}`);
    // A new stream starts from the server's present: its numbers owe nothing to an old one's.
    const numbers = new FrameNumbers();
    events.addEventListener('open', () => {
      if (numbers.opened()) loseEvents();
    });
    events.addEventListener('error', () => {
      // While the browser retries on its own the state is CONNECTING. CLOSED means it gave
      // up: whatever was still to come is lost, and the next command that passes a channel
      // opens a new stream.
      if (events.readyState !== EVENT_SOURCE_CLOSED || source !== events) return;
      source = undefined;
      ready = undefined;
      if (numbers.everOpen) loseEvents();
    });
    events.onmessage = (message: MessageEvent) => {
      if (numbers.received(message.lastEventId)) loseEvents();
      let frame: unknown;
      try {
        frame = JSON.parse(message.data as string);
      } catch {
        return;
      }
      const { channel, payload } = (frame ?? {}) as { channel?: unknown; payload?: unknown };
      if (typeof channel === 'string') deliver(channel, payload);
    };
    return events;
  }

  function connect(): Promise<void> {
    ready ??= new Promise<void>((resolve, reject) => {
      const events = (source ??= openSource());
      if (events.readyState === EVENT_SOURCE_OPEN) {
        resolve();
        return;
      }
      const fail = (text: string) => {
        cleanup();
        ready = undefined;
        reject(text);
      };
      const onOpen = () => {
        cleanup();
        resolve();
      };
      const onError = () => {
        if (events.readyState === EVENT_SOURCE_CLOSED) {
          fail('Could not connect to the event stream of Pavonix');
        }
      };
      const timer = setTimeout(
        () => fail('Timed out connecting to the event stream of Pavonix'),
        env.connectTimeoutMs ?? 15000,
      );
      function cleanup() {
        clearTimeout(timer);
        events.removeEventListener('open', onOpen);
        events.removeEventListener('error', onError);
      }
      events.addEventListener('open', onOpen);
      events.addEventListener('error', onError);
    });
    return ready;
  }

  return {
    async invoke(cmd, args) {
      let response: Response;
      try {
        response = await env.fetch(`/api/invoke/${encodeURIComponent(cmd)}`, {
          method: 'POST',
          headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
          body: JSON.stringify(args),
        });
      } catch (err) {
        throw `Could not reach Pavonix: ${errorText(err)}`;
      }
      let body: { parsed: boolean; value: unknown };
      try {
        body = await readBody(response);
      } catch (err) {
        throw `Could not read the answer of Pavonix: ${errorText(err)}`;
      }
      if (response.ok) {
        if (!body.parsed) throw `Pavonix answered ${cmd} with something that is not JSON`;
        return body.value;
      }
      if (body.parsed && typeof body.value === 'string') throw body.value;
      throw `Pavonix answered ${cmd} with HTTP status ${response.status}`;
    },
    eventsReady: connect,
  };
}

// ---------------------------------------------------------------------------------------
// The current transport

let transport: Transport | undefined;

function detectTransport(): Transport {
  if (window.webkit?.messageHandlers?.pavonix) return createWindowTransport(window);
  return createBrowserTransport({
    location: window.location,
    history: window.history,
    sessionStorage: window.sessionStorage,
    fetch: window.fetch.bind(window),
    EventSource: window.EventSource,
  });
}

/** Replaces the transport (the scripted stand-in for the core uses this). */
export function setTransport(replacement: Transport): void {
  transport = replacement;
}

/** Runs a command of the core; the result is its JSON, a failure rejects with its text. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    transport ??= detectTransport();
  } catch (err) {
    throw errorText(err);
  }
  // Events may follow the answer at once, so their stream must be open before asking.
  if (passesChannel(args)) await transport.eventsReady();
  return (await transport.invoke(cmd, args)) as T;
}

// The core calls these by name; they exist from the moment the page loads.
if (typeof window !== 'undefined') {
  window.__pavonix = Object.freeze({ resolve: resolveRequest, emit: deliver });
}
