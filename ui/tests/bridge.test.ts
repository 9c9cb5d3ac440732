// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  type BrowserEnvironment,
  Channel,
  createBrowserTransport,
  createWindowTransport,
  deliver,
  invoke,
  openChannelCount,
  setTransport,
} from '../src/bridge';

class FakeEventSource {
  static instances: FakeEventSource[] = [];
  readyState = 0;
  // As in browsers: the last `id:` the stream gave, kept for frames without one.
  lastEventId = '';
  onmessage: ((event: { data: string; lastEventId: string }) => void) | null = null;
  private listeners = new Map<string, Set<() => void>>();

  constructor(public url: string) {
    FakeEventSource.instances.push(this);
  }
  addEventListener(type: string, fn: () => void) {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type)!.add(fn);
  }
  removeEventListener(type: string, fn: () => void) {
    this.listeners.get(type)?.delete(fn);
  }
  open() {
    this.readyState = 1;
    this.listeners.get('open')?.forEach((fn) => fn());
  }
  fail(gaveUp: boolean) {
    this.readyState = gaveUp ? 2 : 0;
    this.listeners.get('error')?.forEach((fn) => fn());
  }
  send(data: string, id?: number) {
    if (id !== undefined) this.lastEventId = String(id);
    this.onmessage?.({ data, lastEventId: this.lastEventId });
  }
}

function browserEnv(href: string, fetch: BrowserEnvironment['fetch'], storage = new Map<string, string>()) {
  const replaceState = vi.fn();
  const env: BrowserEnvironment = {
    location: { href },
    history: { replaceState },
    sessionStorage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) },
    fetch,
    EventSource: FakeEventSource as unknown as typeof EventSource,
  };
  return { env, replaceState, storage };
}

const reply = (status: number, body: string) => Promise.resolve(new Response(body, { status }));
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

beforeEach(() => {
  FakeEventSource.instances = [];
});

describe('browser transport', () => {
  it('takes the token from the address, keeps it for reloads and hides it', async () => {
    const fetch = vi.fn(() => reply(200, '[]'));
    const { env, replaceState, storage } = browserEnv('http://127.0.0.1:5/?token=abc&x=1#top', fetch);
    const transport = createBrowserTransport(env);
    expect(replaceState).toHaveBeenCalledWith(null, '', '/?x=1#top');

    await expect(transport.invoke('skill_list', {})).resolves.toEqual([]);
    expect(fetch).toHaveBeenCalledWith('/api/invoke/skill_list', {
      method: 'POST',
      headers: { Authorization: 'Bearer abc', 'Content-Type': 'application/json' },
      body: '{}',
    });

    const reloaded = browserEnv('http://127.0.0.1:5/', fetch, storage);
    await createBrowserTransport(reloaded.env).invoke('settings_get', {});
    expect(fetch).toHaveBeenLastCalledWith(
      '/api/invoke/settings_get',
      expect.objectContaining({
        headers: expect.objectContaining({ Authorization: 'Bearer abc' }),
      }),
    );
    expect(reloaded.replaceState).not.toHaveBeenCalled();
  });

  it.each([
    [
      'a command error',
      () => reply(400, '"no rows returned by a query that expected to return at least one row"'),
      'no rows returned by a query that expected to return at least one row',
    ],
    ['an unknown command', () => reply(404, '"unknown command `nope`"'), 'unknown command `nope`'],
    [
      'a refusal that is not JSON',
      () => reply(401, 'Unauthorized'),
      'Pavonix answered nope with HTTP status 401',
    ],
    [
      'a success that is not JSON',
      () => reply(200, '<html>'),
      'Pavonix answered nope with something that is not JSON',
    ],
    [
      'a network failure',
      () => Promise.reject(new TypeError('Failed to fetch')),
      'Could not reach Pavonix: Failed to fetch',
    ],
  ])('rejects %s with a text', async (_why, fetch, text) => {
    const transport = createBrowserTransport(browserEnv('http://127.0.0.1:5/?token=t', vi.fn(fetch)).env);
    await expect(transport.invoke('nope', {})).rejects.toBe(text);
  });

  it('opens the event stream before a command that passes a channel, then delivers in order', async () => {
    const fetch = vi.fn<BrowserEnvironment['fetch']>(() => reply(200, '{"conversationId":"c","taskId":"t"}'));
    setTransport(createBrowserTransport(browserEnv('http://127.0.0.1:5/?token=a b', fetch).env));
    const received: unknown[] = [];
    const channel = new Channel((event) => received.push(event));

    const answer = invoke('chat_send', { message: 'hi', onEvent: channel });
    await flush();
    expect(fetch).not.toHaveBeenCalled();
    const [events] = FakeEventSource.instances;
    expect(events.url).toBe('/api/events?token=a%20b');
    events.open();
    await expect(answer).resolves.toEqual({ conversationId: 'c', taskId: 't' });
    expect(JSON.parse(fetch.mock.calls[0][1]!.body as string)).toEqual({
      message: 'hi',
      onEvent: channel.id,
    });

    events.send(JSON.stringify({ channel: channel.id, payload: { event: 'token', data: { text: 'a' } } }));
    events.send('not json');
    events.send(JSON.stringify({ channel: 'someone-else', payload: { event: 'token' } }));
    events.send(JSON.stringify({ channel: channel.id, payload: { event: 'done' } }));
    expect(received).toEqual([{ event: 'token', data: { text: 'a' } }, { event: 'done' }]);

    // Once open, later commands do not wait, also while the browser reconnects.
    events.fail(false);
    await expect(invoke('chat_send', { onEvent: new Channel() })).resolves.toBeTruthy();
    expect(FakeEventSource.instances).toHaveLength(1);
  });

  it('rejects when the event stream cannot be opened, and tries again later', async () => {
    const fetch = vi.fn(() => reply(200, 'null'));
    setTransport(createBrowserTransport(browserEnv('http://127.0.0.1:5/?token=t', fetch).env));
    const first = invoke('chat_send', { onEvent: new Channel() });
    await flush();
    FakeEventSource.instances[0].fail(false); // still retrying: keep waiting
    FakeEventSource.instances[0].fail(true);
    await expect(first).rejects.toBe('Could not connect to the event stream of Pavonix');
    expect(fetch).not.toHaveBeenCalled();

    const second = invoke('chat_send', { onEvent: new Channel() });
    await flush();
    FakeEventSource.instances[1].open();
    await expect(second).resolves.toBeNull();
  });

  it('gives up waiting for the event stream after a while', async () => {
    vi.useFakeTimers();
    try {
      const env = { ...browserEnv('http://127.0.0.1:5/?token=t', vi.fn()).env, connectTimeoutMs: 1000 };
      const waiting = createBrowserTransport(env).eventsReady();
      vi.advanceTimersByTime(1000);
      await expect(waiting).rejects.toBe('Timed out connecting to the event stream of Pavonix');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('channels', () => {
  it('are released after their last event', () => {
    const before = openChannelCount();
    const received: unknown[] = [];
    const channel = new Channel((event) => received.push(event));
    expect(openChannelCount()).toBe(before + 1);
    deliver(channel.id, { event: 'token', data: { text: 'a' } });
    deliver(channel.id, { event: 'done' });
    deliver(channel.id, { event: 'token', data: { text: 'late' } });
    expect(received).toEqual([{ event: 'token', data: { text: 'a' } }, { event: 'done' }]);
    expect(openChannelCount()).toBe(before);
  });
});

describe('events lost in browser mode', () => {
  /** A channel that records what it gets and how often it was told of a loss. */
  function watched() {
    const seen = { events: [] as unknown[], lost: 0 };
    const channel = new Channel(
      (event) => seen.events.push(event),
      () => seen.lost++,
    );
    return { channel, seen };
  }

  const frame = (channel: Channel, text: string) =>
    JSON.stringify({ channel: channel.id, payload: { event: 'token', data: { text } } });

  async function openStream() {
    const transport = createBrowserTransport(browserEnv('http://127.0.0.1:5/?token=t', vi.fn()).env);
    const ready = transport.eventsReady();
    const events = FakeEventSource.instances.at(-1)!;
    events.open();
    await ready;
    return { transport, events };
  }

  it('a jump in the frame numbers tells every waiting channel and releases it', async () => {
    const { events } = await openStream();
    const a = watched();
    const b = watched();
    events.send(frame(a.channel, '1'), 1);
    events.send(frame(a.channel, '2'), 2);
    events.send(frame(a.channel, '3'), 3);
    expect([a.seen.lost, b.seen.lost]).toEqual([0, 0]);

    events.send(frame(a.channel, '7'), 7);
    expect([a.seen.lost, b.seen.lost]).toEqual([1, 1]);
    expect(openChannelCount()).toBe(0);
    events.send(frame(a.channel, '8'), 8);
    expect(a.seen.events).toEqual(['1', '2', '3'].map((text) => ({ event: 'token', data: { text } })));

    // A channel made afterwards gets its events as usual.
    const c = watched();
    events.send(frame(c.channel, '9'), 9);
    expect(c.seen).toEqual({ events: [{ event: 'token', data: { text: '9' } }], lost: 0 });
  });

  type Step = number | 'reconnect' | 'no id';
  it.each<[string, Step[], number]>([
    ['a reconnect that resumes at the next number loses nothing', [1, 2, 'reconnect', 3, 4], 0],
    ['frames replayed after a reconnect must start at the next number', [1, 2, 'reconnect', 5], 1],
    ['a stream that starts over after a reconnect has lost frames', [41, 'reconnect', 1], 1],
    ['nothing to resume from: a reconnect may have lost frames', ['reconnect'], 1],
    ['the first frame of a stream sets where it starts', [41, 42], 0],
    ['frames without numbers give nothing to resume from', ['no id', 'no id', 'reconnect', 'no id'], 1],
  ])('%s', async (_why, steps, losses) => {
    const { events } = await openStream();
    const { channel, seen } = watched();
    for (const step of steps) {
      if (step === 'reconnect') {
        events.fail(false);
        events.open();
      } else if (step === 'no id') {
        events.onmessage?.({ data: frame(channel, 'x'), lastEventId: '' });
      } else {
        events.send(frame(channel, String(step)), step);
      }
    }
    expect(seen.lost).toBe(losses);
    channel.close();
  });

  it('a stream given up on loses what was waiting; the next stream counts from its own start', async () => {
    const fetch = vi.fn(() => reply(200, 'null'));
    setTransport(createBrowserTransport(browserEnv('http://127.0.0.1:5/?token=t', fetch).env));
    const first = watched();
    const answer = invoke('chat_send', { onEvent: first.channel });
    await flush();
    const [gone] = FakeEventSource.instances;
    gone.open();
    await answer;
    gone.send(frame(first.channel, 'a'), 5);
    gone.fail(true);
    expect(first.seen.lost).toBe(1);

    const second = watched();
    const next = invoke('chat_send', { onEvent: second.channel });
    await flush();
    expect(FakeEventSource.instances).toHaveLength(2);
    const fresh = FakeEventSource.instances[1];
    fresh.open();
    await next;
    fresh.send(frame(second.channel, 'b'), 12);
    fresh.send(frame(second.channel, 'c'), 13);
    expect(second.seen.lost).toBe(0);
    expect(second.seen.events).toHaveLength(2);
    second.channel.close();
  });

  it('a stream that never opened loses nothing: the command itself fails', async () => {
    setTransport(createBrowserTransport(browserEnv('http://127.0.0.1:5/?token=t', vi.fn()).env));
    const { channel, seen } = watched();
    const answer = invoke('chat_send', { onEvent: channel });
    await flush();
    FakeEventSource.instances[0].fail(true);
    await expect(answer).rejects.toBe('Could not connect to the event stream of Pavonix');
    expect(seen.lost).toBe(0);
    channel.close();
  });
});

describe('window transport', () => {
  function fakeWebkit(post: (message: string) => void) {
    window.webkit = { messageHandlers: { pavonix: { postMessage: post } } };
  }

  it('posts numbered requests and settles them when the core resolves them', async () => {
    const posted: Array<{ id: number; cmd: string; args: unknown }> = [];
    fakeWebkit((message) => posted.push(JSON.parse(message)));
    const transport = createWindowTransport(window);
    const ok = transport.invoke('skill_get', { id: 'x' });
    const bad = transport.invoke('skill_get', { id: 'y' });
    expect(posted.map((p) => p.cmd)).toEqual(['skill_get', 'skill_get']);
    expect(posted[0].args).toEqual({ id: 'x' });
    expect(posted[0].id).not.toBe(posted[1].id);

    window.__pavonix!.resolve(posted[1].id, false, 'no rows returned');
    window.__pavonix!.resolve(posted[0].id, true, { name: 'Weather' });
    window.__pavonix!.resolve(12345, true, null); // unknown ids are ignored
    await expect(ok).resolves.toEqual({ name: 'Weather' });
    await expect(bad).rejects.toBe('no rows returned');
  });

  it('rejects when the message handler fails', async () => {
    fakeWebkit(() => {
      throw new Error('handler gone');
    });
    await expect(createWindowTransport(window).invoke('skill_list', {})).rejects.toBe('handler gone');
  });

  it('is chosen when the page runs in the window, and delivers emitted events', async () => {
    vi.resetModules();
    const posted: string[] = [];
    fakeWebkit((message) => posted.push(message));
    const bridge = await import('../src/bridge');
    const received: unknown[] = [];
    const channel = new bridge.Channel((event) => received.push(event));
    const answer = bridge.invoke('chat_send', { message: 'hi', onEvent: channel });
    await flush();
    const request = JSON.parse(posted[0]);
    expect(request.args).toEqual({ message: 'hi', onEvent: channel.id });
    window.__pavonix!.emit(channel.id, { event: 'token', data: { text: 'x' } });
    window.__pavonix!.resolve(request.id, true, { conversationId: 'c', taskId: 't' });
    await expect(answer).resolves.toEqual({ conversationId: 'c', taskId: 't' });
    window.__pavonix!.emit(channel.id, { event: 'done' });
    expect(received).toEqual([{ event: 'token', data: { text: 'x' } }, { event: 'done' }]);
  });
});
