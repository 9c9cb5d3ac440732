import { describe, expect, it, vi } from 'vitest';
import { ChatState, LOST_UPDATES_NOTE } from '../src/state/chatState';
import type { DisplayMessage } from '../src/types';
import { FakeBridge } from './support/fakeBridge';

const token = (text: string) => ({ event: 'token', data: { text } });
const done = { event: 'done' };

function setup(answer: () => unknown = () => ({ conversationId: 'c-1', taskId: 't-1' })) {
  const bridge = new FakeBridge({ chat_send: answer });
  const reloads = vi.fn();
  let clock = 1000;
  const chat = new ChatState(bridge, reloads, () => clock++);
  return { bridge, chat, reloads };
}

const last = (chat: ChatState): DisplayMessage => chat.snapshot.messages.at(-1)!;

describe('sending a message', () => {
  it('appends the pair, streams, and calls chat_send with the channel', async () => {
    const { bridge, chat } = setup();
    await chat.send('hello');
    const [user, assistant] = chat.snapshot.messages;
    expect(user).toEqual({ id: 'user-1000', role: 'user', content: 'hello' });
    expect(assistant).toMatchObject({
      id: 'assistant-1000',
      role: 'assistant',
      content: '',
      isStreaming: true,
    });
    expect(chat.snapshot.isStreaming).toBe(true);
    expect(bridge.callsOf('chat_send')).toEqual([
      { message: 'hello', conversationId: null, mode: 'chat', onEvent: { id: 'channel-1' } },
    ]);
    expect(chat.snapshot.conversationId).toBe('c-1');
    expect(chat.turnCounter).toBe(1);
  });

  it('continues the conversation it has, in the mode it has', async () => {
    const { bridge, chat } = setup();
    chat.startNewConversation('teach');
    await chat.send('one');
    bridge.emit(1, done);
    await chat.send('two');
    expect(bridge.callsOf('chat_send').map((a) => [a.conversationId, a.mode])).toEqual([
      [null, 'teach'],
      ['c-1', 'teach'],
    ]);
  });

  it('shows a failed call in place of the answer, gives up its channel and leaves the conversation new', async () => {
    const { bridge, chat } = setup(() => {
      throw 'invalid args `message` for command `chat_send`';
    });
    await chat.send('hello');
    expect(bridge.closed).toEqual(new Set([1]));
    expect(last(chat)).toMatchObject({
      content: '**Error:** invalid args `message` for command `chat_send`',
      isStreaming: false,
    });
    expect(chat.snapshot.isStreaming).toBe(false);
    expect(chat.snapshot.conversationId).toBeUndefined();
  });

  it('does not give a new conversation the id of one abandoned before the answer came', async () => {
    let answer!: (value: unknown) => void;
    const { chat } = setup(() => new Promise((resolve) => (answer = resolve)));
    const sending = chat.send('hello');
    chat.startNewConversation('chat');
    answer({ conversationId: 'old', taskId: 't' });
    await sending;
    expect(chat.snapshot.conversationId).toBeUndefined();
  });
});

describe('applying events', () => {
  it('builds the answer from the event table', async () => {
    const { bridge, chat, reloads } = setup();
    await chat.send('weather?');
    bridge.emit(
      1,
      { event: 'skillsMatched', data: { skills: ['Weather', 'NEW:Other'] } },
      token('It is '),
      { event: 'toolCallStart', data: { id: 'a', name: 'get_weather' } },
      { event: 'toolCallArg', data: { id: 'a', chunk: '{"city":' } },
      { event: 'toolCallArg', data: { id: 'nobody', chunk: 'lost' } },
      { event: 'toolCallArg', data: { id: 'a', chunk: '"Oslo"}' } },
      { event: 'toolCallComplete', data: { id: 'a' } },
      { event: 'toolResult', data: { id: 'a', result: '4 degrees' } },
      { event: 'somethingNew', data: {} },
      token('cold.'),
      { event: 'skillCreated', data: { name: 'Other' } },
    );
    expect(last(chat)).toMatchObject({
      content: 'It is cold.',
      isStreaming: true,
      matchedSkills: ['Weather', 'NEW:Other'],
      toolCalls: [{ id: 'a', name: 'get_weather', arguments: '{"city":"Oslo"}', status: 'complete' }],
      toolResults: [{ id: 'a', result: '4 degrees' }],
    });
    expect(reloads).toHaveBeenCalledTimes(1);
  });

  it('ends the turn on done; a later token of the same turn is still appended', async () => {
    const { bridge, chat } = setup();
    await chat.send('hi');
    bridge.emit(1, token('a'), done, token('b'));
    expect(last(chat)).toMatchObject({ content: 'ab', isStreaming: false });
    expect(chat.snapshot.isStreaming).toBe(false);
  });

  it('appends an error to what has streamed and ends the turn', async () => {
    const { bridge, chat } = setup();
    await chat.send('hi');
    bridge.emit(1, token('partial'), { event: 'error', data: { message: 'API error 500' } });
    expect(last(chat)).toMatchObject({ content: 'partial\n\n**Error:** API error 500', isStreaming: false });
    expect(chat.snapshot.isStreaming).toBe(false);
  });

  it('drops every event of an earlier turn', async () => {
    const { bridge, chat } = setup();
    await chat.send('first');
    bridge.emit(1, done);
    await chat.send('second');
    bridge.emit(1, token('stale'), { event: 'error', data: { message: 'stale' } });
    bridge.emit(2, token('fresh'));
    expect(last(chat).content).toBe('fresh');
    expect(chat.snapshot.isStreaming).toBe(true);
  });

  it('after a new conversation, changes no message but still ends streaming', async () => {
    const { bridge, chat } = setup();
    await chat.send('first');
    chat.startNewConversation('teach');
    bridge.emit(1, token('lost'));
    expect(chat.snapshot.messages).toEqual([]);
    expect(chat.snapshot.isStreaming).toBe(true);
    bridge.emit(1, done);
    expect(chat.snapshot.isStreaming).toBe(false);
    expect(chat.turnCounter).toBe(1);
  });

  it('switching to chat keeps the messages and the conversation', async () => {
    const { chat } = setup();
    chat.startNewConversation('teach');
    await chat.send('teach me');
    chat.switchToChat();
    expect(chat.snapshot).toMatchObject({ mode: 'chat', conversationId: 'c-1' });
    expect(chat.snapshot.messages).toHaveLength(2);
  });
});

describe('events lost on the way', () => {
  it('end the running answer with a note and keep what had come', async () => {
    const { bridge, chat } = setup();
    await chat.send('hi');
    bridge.emit(1, token('It is'), { event: 'toolCallStart', data: { id: 'a', name: 'get_weather' } });
    bridge.lose(1);
    expect(last(chat)).toMatchObject({
      content: 'It is',
      isStreaming: false,
      notice: LOST_UPDATES_NOTE,
      toolCalls: [{ id: 'a', name: 'get_weather' }],
    });
    expect(chat.snapshot.isStreaming).toBe(false);
  });

  it('of an earlier turn change nothing', async () => {
    const { bridge, chat } = setup();
    await chat.send('first');
    bridge.emit(1, token('whole'), done);
    await chat.send('second');
    bridge.lose(1);
    expect(chat.snapshot.messages.map((m) => m.notice)).toEqual([undefined, undefined, undefined, undefined]);
    expect(chat.snapshot.isStreaming).toBe(true);
  });

  it('after a new conversation, still free the input', async () => {
    const { bridge, chat } = setup();
    await chat.send('first');
    chat.startNewConversation('chat');
    bridge.lose(1);
    expect(chat.snapshot).toMatchObject({ messages: [], isStreaming: false });
  });
});
