import { Channel, invoke } from '../bridge';

/** A channel as the state sees it: an argument for the core that can be given up. */
export interface ChannelHandle {
  close(): void;
}

/** What the page's state needs from the core; tests hand in a stand-in. */
export interface BridgeApi {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  /** `onlost` is told when some of the channel's events went missing on the way. */
  channel(onmessage: (message: unknown) => void, onlost: () => void): ChannelHandle;
}

export const coreBridge: BridgeApi = {
  invoke,
  channel: (onmessage, onlost) => new Channel(onmessage, onlost),
};
