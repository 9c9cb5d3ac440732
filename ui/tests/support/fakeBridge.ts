import type { BridgeApi, ChannelHandle } from '../../src/state/bridgeApi';

type Handler = (args: Record<string, unknown>) => unknown;

/** A channel as it travels: its id only; closing it is recorded by the bridge. */
class FakeChannel implements ChannelHandle {
  readonly #onClose: () => void;

  constructor(
    readonly id: string,
    onClose: () => void,
  ) {
    this.#onClose = onClose;
  }

  close(): void {
    this.#onClose();
  }
}

/** Stands in for the core: answers commands from handlers and lets a test send events. */
export class FakeBridge implements BridgeApi {
  readonly calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  readonly channels: Array<{ onmessage: (message: unknown) => void; onlost: () => void }> = [];
  /** The turns (1 = the first message sent) whose channels were closed. */
  readonly closed = new Set<number>();

  constructor(public handlers: Record<string, Handler> = {}) {}

  invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ cmd, args });
    const handler = this.handlers[cmd];
    if (!handler) return Promise.reject(`Unknown command ${cmd}`);
    try {
      return Promise.resolve(handler(args) as T);
    } catch (err) {
      return Promise.reject(err);
    }
  }

  channel(onmessage: (message: unknown) => void, onlost: () => void): ChannelHandle {
    const turn = this.channels.push({ onmessage, onlost });
    return new FakeChannel(`channel-${turn}`, () => this.closed.add(turn));
  }

  /** Sends events on the channel of the given turn (1 = the first message sent). */
  emit(turn: number, ...events: unknown[]): void {
    for (const event of events) this.channels[turn - 1].onmessage(event);
  }

  /** Tells the channel of the given turn that some of its events were lost. */
  lose(turn: number): void {
    this.channels[turn - 1].onlost();
  }

  callsOf(cmd: string): Array<Record<string, unknown>> {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}
