import type { BridgeApi } from '../../src/state/bridgeApi';

type Handler = (args: Record<string, unknown>) => unknown;

/** Stands in for the core: answers commands from handlers and lets a test send events. */
export class FakeBridge implements BridgeApi {
  readonly calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  readonly channels: Array<(message: unknown) => void> = [];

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

  channel(onmessage: (message: unknown) => void): unknown {
    this.channels.push(onmessage);
    return { id: `channel-${this.channels.length}` };
  }

  /** Sends events on the channel of the given turn (1 = the first message sent). */
  emit(turn: number, ...events: unknown[]): void {
    for (const event of events) this.channels[turn - 1](event);
  }

  callsOf(cmd: string): Array<Record<string, unknown>> {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}
