// @vitest-environment happy-dom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { App } from '../src/components/App';
import { ProfilesState, readProfiles, shownChoice } from '../src/state/profilesState';
import { createStates } from '../src/startup';
import type { ConversationSummary, Profile } from '../src/types';
import { FakeBridge } from './support/fakeBridge';

const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

const first: Profile = {
  id: 'default',
  name: 'Default',
  apiBase: 'https://api.openai.com/v1',
  model: 'gpt-4o',
  headers: [],
  hasKey: true,
  active: true,
};
const local: Profile = {
  id: 'p2',
  name: 'Local',
  apiBase: 'http://127.0.0.1:8080/v1',
  model: 'qwen',
  headers: [{ name: 'X-Api-Key', value: null, secret: true }],
  hasKey: false,
  active: false,
};

describe('reading profiles and the choice shown', () => {
  it('reads what the core lists and leaves out what is no profile', () => {
    expect(readProfiles([first, { name: 'no id' }, null])).toEqual([first]);
    expect(readProfiles({})).toEqual([]);
  });

  const cases: Array<[string, Parameters<typeof shownChoice>, ReturnType<typeof shownChoice>]> = [
    [
      'a pick wins',
      [[first, local], { profileId: 'p2', model: 'x' }, { profileId: 'default', model: 'y' }],
      { profileId: 'p2', model: 'x' },
    ],
    [
      'a pick of a deleted profile counts for nothing',
      [[first], { profileId: 'p2', model: 'x' }, undefined],
      { profileId: 'default', model: 'gpt-4o' },
    ],
    [
      'else what it was sent with',
      [[first, local], undefined, { profileId: 'p2', model: 'y' }],
      { profileId: 'p2', model: 'y' },
    ],
    [
      'a deleted profile falls back to the active one',
      [[first], undefined, { profileId: 'p2', model: 'y' }],
      { profileId: 'default', model: 'gpt-4o' },
    ],
    [
      'a new conversation: the active profile and its model',
      [[local, first], undefined, undefined],
      { profileId: 'default', model: 'gpt-4o' },
    ],
    ['no profiles known yet', [[], undefined, undefined], undefined],
  ];
  it.each(cases)('%s', (_why, args, expected) => {
    expect(shownChoice(...args)).toEqual(expected);
  });
});

describe('ProfilesState', () => {
  it('changes through the commands, then reads the list again and says so', async () => {
    let listed = [first];
    const bridge = new FakeBridge({
      profile_list: () => listed,
      profile_create: () => {
        listed = [first, local];
        return local;
      },
      profile_activate: () => ({ ...local, active: true }),
      profile_delete: () => null,
      models_list: () => ({ models: [{ id: 'qwen' }] }),
    });
    const state = new ProfilesState(bridge);
    let changes = 0;
    state.onChanged = () => changes++;
    await state.reload();
    await state.create({ name: 'Local', apiBase: local.apiBase });
    expect(state.snapshot.profiles).toEqual([first, local]);
    await state.loadModels('p2');
    await state.loadModels('p2'); // known: not asked again
    await state.activate('p2');
    await state.remove('p2');
    expect(bridge.calls.map((c) => c.cmd)).toEqual([
      'profile_list',
      'profile_create',
      'profile_list',
      'models_list',
      'profile_activate',
      'profile_list',
      'profile_delete',
      'profile_list',
    ]);
    expect(bridge.callsOf('models_list')).toEqual([{ profileId: 'p2' }]);
    expect(changes).toBe(3);
  });
});

describe('the input bar and Settings with profiles', () => {
  let root: HTMLElement;
  let bridge: FakeBridge;
  const byTestId = (id: string) => root.querySelector<HTMLElement>(`[data-testid="${id}"]`)!;
  const all = (id: string) => Array.from(root.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`));
  const click = async (element: HTMLElement) => {
    await act(() => element.click());
    await settle();
  };
  async function type(element: HTMLElement, text: string, event = 'input') {
    await act(() => {
      (element as HTMLInputElement).value = text;
      element.dispatchEvent(new Event(event, { bubbles: true }));
    });
    await settle();
  }

  const reopened: ConversationSummary = {
    id: 'c1',
    title: 'Earlier',
    mode: 'chat',
    createdAt: '2024-01-01 10:00:00',
    updatedAt: '2024-01-01 10:00:00',
    messageCount: 2,
    profileId: 'p2',
    model: 'qwen-coder',
  };

  async function mount() {
    bridge = new FakeBridge({
      skill_list: () => [],
      settings_get: () => ({ apiBase: first.apiBase, apiKey: 'sk', model: first.model }),
      profile_list: () => [first, local],
      conversation_list: () => [reopened],
      conversation_messages: () => [],
      models_list: (args) => ({
        models:
          args.profileId === 'p2'
            ? [{ id: 'qwen' }, { id: 'qwen-coder' }, { id: 'llama' }]
            : [{ id: 'gpt-4o' }],
      }),
      profile_create: () => local,
      connection_test: () => ({
        ok: true,
        latencyMs: 5,
        models: 3,
        message: 'Connected: 3 models, test answer in 5 ms',
      }),
      chat_send: () => ({ conversationId: 'c1', taskId: 't' }),
    });
    const states = createStates(bridge);
    await act(async () => {
      render(<App {...states} />, root);
    });
    await settle();
    return states;
  }

  const shown = () =>
    `${byTestId('model-picker-profile').textContent} ${byTestId('model-picker-model').textContent}`;

  beforeEach(() => {
    root = document.createElement('div');
    document.body.append(root);
  });

  afterEach(() => {
    render(null, root);
    root.remove();
  });

  it('shows the choice of a reopened conversation, picks another filtered as typed, and sends with it', async () => {
    const states = await mount();
    expect(shown()).toBe('Default gpt-4o');
    await act(() => states.chat.open('c1', 'chat'));
    await settle();
    expect(shown()).toBe('Local qwen-coder');

    await click(byTestId('model-picker-button'));
    const options = () => all('model-option').map((o) => `${o.dataset.profileId}/${o.dataset.model}`);
    expect(options()).toEqual(['default/gpt-4o', 'p2/qwen', 'p2/qwen-coder', 'p2/llama']);
    await type(byTestId('model-picker-filter'), 'QWEN');
    // Case does not matter; a name no profile lists can be used as typed.
    expect(options()).toEqual(['default/QWEN', 'p2/qwen', 'p2/qwen-coder']);
    await click(all('model-option').find((o) => o.dataset.model === 'qwen')!);
    expect(shown()).toBe('Local qwen');

    await type(byTestId('chat-input'), 'Hello');
    await click(byTestId('send-button'));
    expect(bridge.callsOf('chat_send')[0]).toMatchObject({
      conversationId: 'c1',
      profileId: 'p2',
      model: 'qwen',
    });
  });

  it('adds a profile from a preset without asking the service, and tests each profile with its own key', async () => {
    await mount();
    await click(root.querySelector<HTMLElement>('[data-testid="nav-settings"]')!);
    expect(all('profile-name').map((n) => n.textContent)).toEqual(['Default', 'Local']);

    await click(byTestId('profile-add'));
    await type(byTestId('profile-preset'), 'ollama', 'change');
    expect((byTestId('profile-api-base') as HTMLInputElement).value).toBe('http://127.0.0.1:11434/v1');
    expect((byTestId('profile-name-field') as HTMLInputElement).value).toBe('');
    // Nothing asks the preset's service before the user does.
    const asked = () => [...bridge.callsOf('models_list'), ...bridge.callsOf('connection_test')];
    expect(asked().filter((a) => a.apiBase === 'http://127.0.0.1:11434/v1')).toEqual([]);

    await type(byTestId('profile-name-field'), 'Ollama');
    await type(byTestId('profile-model'), 'llama3');
    await click(byTestId('profile-save'));
    expect(bridge.callsOf('profile_create')).toEqual([
      { profile: { name: 'Ollama', apiBase: 'http://127.0.0.1:11434/v1', model: 'llama3', headers: [] } },
    ]);

    const localItem = all('profile-item').find((i) => i.dataset.profileId === 'p2')!;
    await click(localItem.querySelector<HTMLElement>('[data-testid="profile-test"]')!);
    expect(bridge.callsOf('connection_test')).toEqual([{ profileId: 'p2' }]);
    expect(localItem.querySelector('[data-testid="profile-test-result"]')!.textContent).toBe(
      '✓Connected: 3 models, test answer in 5 ms',
    );
  });
});
