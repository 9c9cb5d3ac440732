import { Channel, invoke } from '../bridge';

/** What the page's state needs from the core; tests hand in a stand-in. */
export interface BridgeApi {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  channel(onmessage: (message: unknown) => void): unknown;
}

export const coreBridge: BridgeApi = {
  invoke,
  channel: (onmessage) => new Channel(onmessage),
};
