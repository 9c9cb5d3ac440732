import { setTransport } from '../bridge';
import { setRenderMode, type RenderMode } from '../markdown/renderMode';
import { coreBridge } from '../state/bridgeApi';
import { startPage } from '../startup';
import { MockCore, type ReplyScript } from './mockTransport';

const core = new MockCore();
setTransport(core);
startPage(coreBridge);

declare global {
  interface Window {
    pavonixMock: {
      core: MockCore;
      setReply(reply: ReplyScript): void;
      setRenderMode(mode: RenderMode): void;
      turnFinished(): Promise<void>;
    };
  }
}

// Handles for automation (the rendering benchmark drives the page through these).
window.pavonixMock = {
  core,
  setReply: (reply) => {
    core.nextReply = reply;
  },
  setRenderMode,
  turnFinished: () => core.turnFinished,
};
