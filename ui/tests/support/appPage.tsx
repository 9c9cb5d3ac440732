// The whole page on a fake core, for tests that drive it as a user does.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { App, type FileAccess } from '../../src/components/App';
import { createStates } from '../../src/startup';
import type { Skill } from '../../src/types';
import { FakeBridge } from './fakeBridge';

/** A stored skill with nothing but its id, name and description. */
export const skillOf = (id: string, name = id, description = ''): Skill => ({
  id,
  name,
  description,
  version: 1,
  systemPrompt: '',
  tools: [],
  tags: [],
  createdAt: '',
  updatedAt: '',
});

/** Lets pending promise callbacks run (also under fake timers). */
export const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

export interface MountedApp {
  bridge: FakeBridge;
  root: HTMLElement;
  byTestId(id: string): HTMLElement | null;
  unmount(): void;
}

/** The page with its own wiring on a fake core answering `handlers` (settings empty by default). */
export async function mountApp(handlers: FakeBridge['handlers'], files?: FileAccess): Promise<MountedApp> {
  const root = document.createElement('div');
  document.body.append(root);
  const bridge = new FakeBridge({
    settings_get: () => ({ apiBase: '', apiKey: '', model: '' }),
    ...handlers,
  });
  const states = createStates(bridge);
  await act(async () => {
    render(<App {...states} files={files} />, root);
  });
  await settle();
  return {
    bridge,
    root,
    byTestId: (id) => root.querySelector<HTMLElement>(`[data-testid="${id}"]`),
    unmount: () => {
      render(null, root);
      root.remove();
    },
  };
}
