import { setTransport } from '../bridge';
import { setRenderMode, type RenderMode } from '../markdown/renderMode';
import { setLazyDrawing } from '../state/messageWindow';
import { coreBridge } from '../state/bridgeApi';
import type { AppStates } from '../components/App';
import { startPage } from '../startup';
import { MockCore, type ReplyScript } from './mockTransport';

const core = new MockCore();
setTransport(core);
const states = startPage(coreBridge);

declare global {
  interface Window {
    pavonixMock: {
      core: MockCore;
      /** The page's state holders, to load a list again after the core was given conversations. */
      states: AppStates;
      setReply(reply: ReplyScript): void;
      setRenderMode(mode: RenderMode): void;
      setLazyDrawing(on: boolean): void;
      turnFinished(): Promise<void>;
    };
  }
}

// Handles for automation (the rendering benchmark drives the page through these).
window.pavonixMock = {
  core,
  states,
  setReply: (reply) => {
    core.nextReply = reply;
  },
  setRenderMode,
  setLazyDrawing,
  turnFinished: () => core.turnFinished,
};
