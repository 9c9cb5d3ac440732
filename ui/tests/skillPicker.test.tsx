// @vitest-environment happy-dom
// The `/` picker of the chat input: the skills from skill_list, narrowed as the name is typed,
// chosen with the arrows and Enter or Tab, closed with Esc; a bare `/name` is not sent.
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { Skill } from '../src/types';
import type { FakeBridge } from './support/fakeBridge';
import { type MountedApp, mountApp, settle, skillOf as skill } from './support/appPage';

const SKILLS = [
  skill('w', 'Weather', 'Looks up the weather'),
  skill('r', 'Weather Report', 'Writes a report'),
  skill('c', 'Code Reviewer', 'Reviews code'),
];

let app: MountedApp;
let bridge: FakeBridge;
let stored: Skill[];

async function mount() {
  app = await mountApp({
    skill_list: () => stored,
    chat_send: () => ({ conversationId: 'c', taskId: 't' }),
  });
  bridge = app.bridge;
}

const byTestId = (id: string) => app.byTestId(id);
const input = () => byTestId('chat-input') as HTMLTextAreaElement;
const options = () => Array.from(app.root.querySelectorAll<HTMLElement>('[role="option"]'));
const offered = () => options().map((o) => o.querySelector('.skill-option-name')!.textContent);
const sendButton = () => byTestId('send-button') as HTMLButtonElement;

async function type(text: string) {
  await act(() => {
    input().value = text;
    input().dispatchEvent(new Event('input', { bubbles: true }));
  });
  await settle();
}

async function press(key: string) {
  await act(() => {
    input().dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
  });
}

beforeEach(() => {
  stored = SKILLS;
});

afterEach(() => app.unmount());

describe('the skill picker', () => {
  it('opens on a slash at the start with the skills as a list box the field points into', async () => {
    await mount();
    stored = [...SKILLS, skill('n', 'New One')]; // taught since the page loaded
    await type('/');
    // The list is brought up to date when the picker opens.
    expect(bridge.callsOf('skill_list')).toHaveLength(2);
    expect(offered()).toEqual(['/Weather', '/weather-report', '/code-reviewer', '/new-one']);
    const list = app.root.querySelector('[role="listbox"]')!;
    expect(input().getAttribute('aria-controls')).toBe(list.id);
    expect(input().getAttribute('aria-activedescendant')).toBe(options()[0].id);
    expect(options().map((o) => o.getAttribute('aria-selected'))).toEqual([
      'true',
      'false',
      'false',
      'false',
    ]);
  });

  it('narrows as the name is typed and closes when nothing matches or a message follows', async () => {
    await mount();
    await type('/wea');
    expect(offered()).toEqual(['/Weather', '/weather-report']);
    await type('/weather-r');
    expect(offered()).toEqual(['/weather-report']);
    await type('/weather-report in Paris');
    expect(byTestId('skill-picker')).toBeNull();
    await type('hello /wea');
    expect(byTestId('skill-picker')).toBeNull();
  });

  it.each([
    ['Enter', ['ArrowDown'], '/weather-report '],
    ['Tab', ['ArrowDown', 'ArrowDown', 'ArrowUp'], '/weather-report '],
    ['Enter', ['ArrowUp'], '/code-reviewer '], // up from the first wraps to the last
    ['Tab', [], '/Weather '],
  ])('%s chooses the option the arrows %j reach', async (key, moves, text) => {
    await mount();
    await type('/');
    for (const move of moves) await press(move);
    const active = input().getAttribute('aria-activedescendant');
    expect(options().find((o) => o.getAttribute('aria-selected') === 'true')?.id).toBe(active);
    await press(key);
    expect(input().value).toBe(text);
    expect(byTestId('skill-picker')).toBeNull();
    expect(bridge.callsOf('chat_send')).toHaveLength(0); // Enter chose, it did not send
  });

  it('chooses with the pointer, and Esc closes it until the text changes', async () => {
    await mount();
    await type('/co');
    await act(() => options()[0].click());
    expect(input().value).toBe('/code-reviewer ');

    await type('/w');
    await press('Escape');
    expect(byTestId('skill-picker')).toBeNull();
    expect(input().value).toBe('/w');
    await type('/wea');
    expect(offered()).toEqual(['/Weather', '/weather-report']);
  });

  it('keeps a bare call from being sent and sends the call with its message', async () => {
    await mount();
    await type('/weather-report ');
    expect(sendButton().disabled).toBe(true);
    await press('Enter');
    expect(bridge.callsOf('chat_send')).toHaveLength(0);

    await type('/weather-report in Paris?');
    expect(sendButton().disabled).toBe(false);
    await press('Enter');
    expect(bridge.callsOf('chat_send').map((c) => c.message)).toEqual(['/weather-report in Paris?']);
  });

  it('is not offered in teach mode', async () => {
    await mount();
    await act(() => byTestId('nav-teach')!.click());
    await type('/wea');
    expect(byTestId('skill-picker')).toBeNull();
    expect(input().getAttribute('aria-autocomplete')).toBeNull();
  });
});
