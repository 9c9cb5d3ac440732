// @vitest-environment happy-dom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../src/components/App';
import { createStates } from '../src/startup';
import type { Skill } from '../src/types';
import { LOST_UPDATES_NOTE } from '../src/state/chatState';
import { FakeBridge } from './support/fakeBridge';

const weather: Skill = {
  id: 'w',
  name: 'Weather',
  description: 'Looks up the weather',
  version: 3,
  systemPrompt: 'Use the tool.',
  tools: [{ name: 'get_weather', description: 'Fetches it', toolType: 'http', parameters: {} }],
  tags: ['web', 'daily'],
  createdAt: '',
  updatedAt: '',
};

let root: HTMLElement;
let bridge: FakeBridge;

async function mount(skills: Skill[] = []) {
  bridge = new FakeBridge({
    skill_list: () => skills,
    skill_update: () => weather,
    skill_delete: () => null,
    settings_get: () => ({ apiBase: 'https://api.openai.com/v1', apiKey: '', model: 'gpt-4o' }),
    settings_update: () => null,
    chat_send: () => ({ conversationId: 'c', taskId: 't' }),
  });
  // The page's own wiring: the skill list and the settings start loading at once.
  const states = createStates(bridge);
  await act(async () => {
    render(<App {...states} />, root);
  });
  await settle();
  return states;
}

const byTestId = (id: string) => root.querySelector<HTMLElement>(`[data-testid="${id}"]`)!;
const all = (id: string) => Array.from(root.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`));
const click = (id: string) => act(() => byTestId(id).click());
const highlighted = () =>
  all('nav-new-chat')
    .concat(all('nav-chat'), all('nav-skills'), all('nav-teach'), all('nav-settings'))
    .filter((b) => b.getAttribute('aria-current') === 'page')
    .map((b) => b.title);

async function type(id: string, text: string) {
  const field = byTestId(id) as HTMLInputElement;
  await act(() => {
    field.value = text;
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

/** Lets pending promise callbacks run (also under fake timers). */
const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

async function press(key: string, shiftKey = false) {
  await act(() => {
    byTestId('chat-input').dispatchEvent(
      new KeyboardEvent('keydown', { key, shiftKey, bubbles: true, cancelable: true }),
    );
  });
}

beforeEach(() => {
  root = document.createElement('div');
  document.body.append(root);
});

afterEach(() => {
  render(null, root);
  root.remove();
  vi.useRealTimers();
});

describe('shell and chat view', () => {
  it('opens on an empty chat; teaching switches texts, marker and highlight', async () => {
    await mount();
    expect(byTestId('chat-empty').textContent).toContain('Start a Conversation');
    expect(highlighted()).toEqual(['Chat']);
    expect(byTestId('chat-input').getAttribute('placeholder')).toBe('Type a message...');
    expect(byTestId('teach-marker')).toBeNull();

    await click('nav-teach');
    expect(byTestId('chat-empty').textContent).toContain('Teach a New Skill');
    expect(highlighted()).toEqual(['Teach New Skill']);
    expect(byTestId('teach-marker').textContent).toBe('TEACH');
    expect(byTestId('chat-input').getAttribute('placeholder')).toBe(
      'Describe the skill you want to teach...',
    );
  });

  it('sends trimmed text on Enter, not on Shift+Enter or white space, and locks while streaming', async () => {
    const { chat } = await mount();
    await type('chat-input', '   ');
    expect((byTestId('send-button') as HTMLButtonElement).disabled).toBe(true);
    await press('Enter');
    expect(bridge.callsOf('chat_send')).toHaveLength(0);

    await type('chat-input', '  hello\nthere  ');
    await press('Enter', true);
    expect(bridge.callsOf('chat_send')).toHaveLength(0);
    await press('Enter');
    expect(bridge.callsOf('chat_send')[0].message).toBe('hello\nthere');
    expect((byTestId('chat-input') as HTMLTextAreaElement).value).toBe('');
    expect(all('message-user').map((m) => m.textContent)).toEqual(['hello\nthere']);
    expect((byTestId('chat-input') as HTMLTextAreaElement).disabled).toBe(true);
    expect(byTestId('streaming-cursor')).not.toBeNull();

    await act(() => bridge.emit(1, { event: 'done' }));
    expect(chat.snapshot.isStreaming).toBe(false);
    expect((byTestId('chat-input') as HTMLTextAreaElement).disabled).toBe(false);
    expect(byTestId('streaming-cursor')).toBeNull();
  });

  it('ends an answer whose updates were lost with a note and frees the input', async () => {
    await mount();
    await type('chat-input', 'hello');
    await press('Enter');
    await act(() => bridge.emit(1, { event: 'token', data: { text: 'Part of it' } }));
    expect(byTestId('message-notice')).toBeNull();

    await act(() => bridge.lose(1));
    expect(byTestId('message-notice').textContent).toBe(LOST_UPDATES_NOTE);
    expect(byTestId('markdown').textContent).toContain('Part of it');
    expect(byTestId('streaming-cursor')).toBeNull();
    expect((byTestId('chat-input') as HTMLTextAreaElement).disabled).toBe(false);
  });
});

describe('skills view', () => {
  it('shows the empty state with its count line', async () => {
    await mount([]);
    await click('nav-skills');
    expect(byTestId('skill-count').textContent).toBe('0 skills learned');
    expect(byTestId('teach-first-skill').textContent).toBe('Teach First Skill');
    await click('teach-first-skill');
    expect(highlighted()).toEqual(['Teach New Skill']);
  });

  it('shows cards, saves all four members from the dialog and deletes without asking', async () => {
    await mount([weather]);
    await click('nav-skills');
    expect(byTestId('skill-count').textContent).toBe('1 skill learned');
    expect(all('skill-tool').map((c) => c.textContent)).toEqual(['http']);
    expect(all('skill-tag').map((c) => c.textContent)).toEqual(['web', 'daily']);
    expect(byTestId('skill-version').textContent).toBe('v3');

    await click('skill-edit');
    expect((byTestId('skill-edit-tags') as HTMLInputElement).value).toBe('web, daily');
    await type('skill-edit-tags', 'a, , b,  ');
    await click('skill-edit-save');
    expect(byTestId('skill-edit-dialog')).toBeNull();
    expect(bridge.callsOf('skill_update')).toEqual([
      {
        id: 'w',
        updates: {
          name: 'Weather',
          description: 'Looks up the weather',
          systemPrompt: 'Use the tool.',
          tags: ['a', 'b'],
        },
      },
    ]);

    await click('skill-delete');
    expect(bridge.callsOf('skill_delete')).toEqual([{ id: 'w' }]);
  });
});

describe('settings view', () => {
  it('saves trimmed values and shows the confirmation for two seconds from the first save', async () => {
    await mount();
    await click('nav-settings');
    expect((byTestId('settings-model') as HTMLInputElement).value).toBe('gpt-4o');
    vi.useFakeTimers();
    await type('settings-model', '  gpt-x  ');
    await click('settings-save');
    await settle();
    expect(bridge.callsOf('settings_update')).toEqual([
      { settings: { apiBase: 'https://api.openai.com/v1', apiKey: '', model: 'gpt-x' } },
    ]);
    expect((byTestId('settings-model') as HTMLInputElement).value).toBe('gpt-x');
    expect(byTestId('settings-saved').textContent).toBe('Settings saved!');

    await act(() => {
      vi.advanceTimersByTime(1000);
    });
    await click('settings-save');
    await settle();
    await act(() => {
      vi.advanceTimersByTime(999);
    });
    expect(byTestId('settings-saved')).not.toBeNull();
    await act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(byTestId('settings-saved')).toBeNull();
  });
});
