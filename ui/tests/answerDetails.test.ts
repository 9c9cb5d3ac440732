import { describe, expect, it } from 'vitest';
import { readUsage, thinkingTitle, usageLine } from '../src/state/answerDetails';
import { ChatState } from '../src/state/chatState';
import { displayMessages } from '../src/state/storedMessages';
import type { DisplayMessage, StoredMessage } from '../src/types';
import { FakeBridge } from './support/fakeBridge';

const reasoning = (text: string) => ({ event: 'reasoning', data: { text } });
const token = (text: string) => ({ event: 'token', data: { text } });
const usage = (promptTokens: number, completionTokens: number) => ({
  event: 'usage',
  data: { promptTokens, completionTokens, totalTokens: promptTokens + completionTokens },
});

/** A chat whose clock the test moves. */
async function streaming() {
  const bridge = new FakeBridge({ chat_send: () => ({ conversationId: 'c', taskId: 't' }) });
  const clock = { now: 10_000 };
  const chat = new ChatState(
    bridge,
    () => {},
    () => clock.now,
  );
  await chat.send('why?');
  const answer = (): DisplayMessage => chat.snapshot.messages.at(-1)!;
  return { bridge, clock, answer };
}

describe('reasoning while an answer streams', () => {
  it('thinks until the answer begins, then keeps how long it took', async () => {
    const { bridge, clock, answer } = await streaming();
    bridge.emit(1, reasoning('Weigh '), token(''), reasoning('it.'));
    expect(answer()).toMatchObject({ reasoning: 'Weigh it.', thinking: true, content: '' });
    expect(thinkingTitle(answer())).toBe('Thinking…');

    clock.now += 4_200;
    bridge.emit(1, token('Because.'));
    expect(answer()).toMatchObject({ thinking: false, reasoningMs: 4_200, content: 'Because.' });
    expect(thinkingTitle(answer())).toBe('Thought for 4 s');
  });

  it('adds a later round after a break, its time to the first, and sums the counts', async () => {
    const { bridge, clock, answer } = await streaming();
    bridge.emit(1, reasoning('Look first.'));
    clock.now += 1_000;
    bridge.emit(1, { event: 'toolCallStart', data: { id: 'c1', name: 'ls' } }, usage(100, 20));
    bridge.emit(1, { event: 'toolResult', data: { id: 'c1', result: 'a b' } });
    clock.now += 5_000; // running the tool is not thinking
    bridge.emit(1, reasoning('Now answer.'));
    clock.now += 2_000;
    bridge.emit(1, token('Two files.'), usage(150, 10), { event: 'done' });
    expect(answer()).toMatchObject({
      reasoning: 'Look first.\n\nNow answer.',
      thinking: false,
      reasoningMs: 3_000,
      usage: { promptTokens: 250, completionTokens: 30, totalTokens: 280 },
    });
    expect(usageLine(answer().usage!)).toBe('280 tokens (250 in, 30 out)');
  });

  it('stops thinking when the turn ends without an answer', async () => {
    const { bridge, clock, answer } = await streaming();
    bridge.emit(1, reasoning('Hmm.'));
    clock.now += 800;
    bridge.emit(1, { event: 'cancelled' }, { event: 'done' });
    expect(answer()).toMatchObject({ thinking: false, reasoningMs: 800, stopped: true });
    expect(thinkingTitle(answer())).toBe('Thought for less than a second');
  });
});

describe('reasoning and counts of a stored conversation', () => {
  const stored = (id: string, role: string, more: Partial<StoredMessage> = {}): StoredMessage => ({
    id,
    role,
    content: null,
    toolCallsJson: null,
    toolCallId: null,
    createdAt: '2025-01-01 10:00:00',
    ...more,
  });
  const calls = JSON.stringify([{ id: 'c1', type: 'function', function: { name: 'ls', arguments: '{}' } }]);

  it('shows each answer with its rounds joined and their counts added up', () => {
    const shown = displayMessages([
      stored('u1', 'user', { content: 'q' }),
      stored('a1', 'assistant', {
        toolCallsJson: calls,
        reasoning: 'Look first.',
        reasoningMs: 1_000,
        usage: { promptTokens: 100, completionTokens: 20, totalTokens: 120 },
      }),
      stored('t1', 'tool', { content: 'a b', toolCallId: 'c1' }),
      stored('a2', 'assistant', {
        content: 'Two files.',
        reasoning: 'Now answer.',
        reasoningMs: 2_000,
        usage: { promptTokens: 150, completionTokens: 10, totalTokens: 160 },
      }),
      stored('u2', 'user', { content: 'and?' }),
      // Stored before reasoning was kept: no members at all.
      stored('a3', 'assistant', { content: 'Nothing more.' }),
    ]);
    expect(
      shown.map((m) => [m.content, m.reasoning, m.reasoningMs, m.usage?.totalTokens, m.thinking]),
    ).toEqual([
      ['q', undefined, undefined, undefined, undefined],
      ['Two files.', 'Look first.\n\nNow answer.', 3_000, 280, undefined],
      ['and?', undefined, undefined, undefined, undefined],
      ['Nothing more.', undefined, undefined, undefined, undefined],
    ]);
    expect(thinkingTitle(shown[1])).toBe('Thought for 3 s');
  });
});

describe('the words under and above an answer', () => {
  it('reads only whole, non-negative counts', () => {
    expect(readUsage({ promptTokens: 1, completionTokens: 2, totalTokens: 3 })).toEqual({
      promptTokens: 1,
      completionTokens: 2,
      totalTokens: 3,
    });
    for (const bad of [
      null,
      {},
      { promptTokens: 1, completionTokens: 2 },
      { promptTokens: -1, completionTokens: 2, totalTokens: 1 },
      { promptTokens: 1.5, completionTokens: 2, totalTokens: 3 },
    ]) {
      expect(readUsage(bad)).toBeUndefined();
    }
  });

  it('says how long thinking took and what the answer cost', () => {
    const cases: Array<[number | undefined, string]> = [
      [undefined, 'Thinking'],
      [999, 'Thought for less than a second'],
      [59_400, 'Thought for 59 s'],
      [120_000, 'Thought for 2 min'],
      [125_000, 'Thought for 2 min 5 s'],
    ];
    for (const [reasoningMs, title] of cases) expect(thinkingTitle({ reasoningMs })).toBe(title);
    expect(usageLine({ promptTokens: 1_000, completionTokens: 234, totalTokens: 1_234 })).toBe(
      '1,234 tokens (1,000 in, 234 out)',
    );
    expect(usageLine({ promptTokens: 1, completionTokens: 0, totalTokens: 1 })).toBe('1 token (1 in, 0 out)');
  });
});
