import { describe, expect, it, vi } from 'vitest';
import { ChatState, LOST_UPDATES_NOTE } from '../src/state/chatState';
import type { StoredMessage } from '../src/types';
import { FakeBridge } from './support/fakeBridge';

const token = (text: string) => ({ event: 'token', data: { text } });
const done = { event: 'done' };

const stored = (
  id: string,
  role: string,
  content: string | null,
  more: Partial<StoredMessage> = {},
): StoredMessage => ({
  id,
  role,
  content,
  toolCallsJson: null,
  toolCallId: null,
  createdAt: '2025-01-01 10:00:00',
  ...more,
});
const call = (id: string, name = 'run_command') =>
  JSON.stringify([{ id, type: 'function', function: { name, arguments: '{"command":"ls"}' } }]);

/** A stored conversation of two turns, the first with a tool call. */
const twoTurns = (): StoredMessage[] => [
  stored('u1', 'user', 'List files'),
  stored('a1', 'assistant', 'Looking. ', { toolCallsJson: call('call_1') }),
  stored('t1', 'tool', '{"stdout":"a b"}', { toolCallId: 'call_1' }),
  stored('a2', 'assistant', 'There are two.'),
  stored('u2', 'user', 'Thanks'),
  stored('a3', 'assistant', 'You are welcome.'),
];

function setup(conversations: Record<string, StoredMessage[]> = { c: twoTurns() }) {
  let count = 0;
  const bridge = new FakeBridge({
    conversation_messages: ({ conversationId }) => conversations[conversationId as string] ?? [],
    chat_send: ({ conversationId }) => ({ conversationId: conversationId ?? 'new', taskId: `t-${++count}` }),
  });
  const ticks: Array<() => void> = [];
  let clock = 1000;
  const chat = new ChatState(
    bridge,
    () => {},
    () => clock++,
    () => new Promise((resolve) => ticks.push(resolve)),
  );
  const ended = vi.fn();
  chat.onTurnEnded = ended;
  const settle = async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  };
  const tick = async () => {
    ticks.shift()!();
    await settle();
  };
  return { bridge, chat, ended, settle, tick, ticks, conversations };
}

const shape = (chat: ChatState) =>
  chat.snapshot.messages.map((m) =>
    [m.role, m.content, ...(m.toolCalls ?? []).map((c) => `${c.name}:${c.status}`), m.notice ?? ''].join('|'),
  );

describe('opening a stored conversation', () => {
  it('shows it as a live turn drew it, in its mode, each message knowing what it holds', async () => {
    const { chat } = setup();
    await chat.open('c', 'teach');
    expect(chat.snapshot).toMatchObject({
      conversationId: 'c',
      mode: 'teach',
      opening: false,
      isStreaming: false,
    });
    expect(shape(chat)).toEqual([
      'user|List files|',
      'assistant|Looking. There are two.|run_command:complete|',
      'user|Thanks|',
      'assistant|You are welcome.|',
    ]);
    expect(chat.snapshot.messages.map((m) => m.storedIds)).toEqual([
      ['u1'],
      ['a1', 't1', 'a2'],
      ['u2'],
      ['a3'],
    ]);
    expect(chat.snapshot.focus).toBeUndefined();
  });

  it('brings a search hit into view: the message that holds it, again for the same hit', async () => {
    const { bridge, chat } = setup();
    await chat.open('c', 'chat', 't1');
    const answer = chat.snapshot.messages[1];
    expect(chat.snapshot.focus).toEqual({ messageId: answer.id, serial: 1 });
    // Shown already: not read again, but brought into view again.
    await chat.open('c', 'chat', 'u2');
    expect(chat.snapshot.focus).toEqual({ messageId: 'u2', serial: 2 });
    expect(bridge.callsOf('conversation_messages')).toHaveLength(1);
  });

  it('shows why a conversation could not be opened', async () => {
    const { bridge, chat } = setup();
    bridge.handlers.conversation_messages = () => {
      throw 'No conversation with id `gone`';
    };
    await chat.open('gone', 'chat');
    expect(shape(chat)).toEqual([
      'assistant||Could not open this conversation: No conversation with id `gone`',
    ]);
  });

  it('keeps the last of two quick openings', async () => {
    const { bridge, chat } = setup({ one: [stored('x', 'user', 'one')], two: [stored('y', 'user', 'two')] });
    const answers: Array<() => void> = [];
    const all = bridge.handlers.conversation_messages;
    bridge.handlers.conversation_messages = (args) =>
      new Promise((resolve) => answers.push(() => resolve(all(args))));
    const first = chat.open('one', 'chat');
    const second = chat.open('two', 'chat');
    answers[1]();
    await second;
    answers[0]();
    await first;
    expect(chat.snapshot.conversationId).toBe('two');
    expect(shape(chat)).toEqual(['user|two|']);
  });

  it('lets a running turn go on aside while another is open, and shows it again with its text', async () => {
    const { bridge, chat, ended } = setup({ c: twoTurns(), other: [stored('o', 'user', 'Other')] });
    await chat.open('c', 'chat');
    await chat.send('More?');
    bridge.emit(1, token('Yes, '));
    await chat.open('other', 'chat');
    bridge.emit(1, token('more.'));
    expect(shape(chat)).toEqual(['user|Other|']);
    await chat.open('c', 'chat');
    expect(shape(chat).slice(-2)).toEqual(['user|More?|', 'assistant|Yes, more.|']);
    expect(chat.snapshot.messages.at(-1)?.isStreaming).toBe(true);
    bridge.emit(1, done);
    expect(chat.snapshot.isStreaming).toBe(false);
    expect(ended).toHaveBeenCalledTimes(1);
  });

  it('learns the id of a new conversation left before chat_send answered, for when it is opened', async () => {
    const { bridge, chat } = setup({ other: [] });
    let answer!: (value: unknown) => void;
    bridge.handlers.chat_send = () => new Promise((resolve) => (answer = resolve));
    const sending = chat.send('Hello');
    await chat.open('other', 'chat');
    answer({ conversationId: 'fresh', taskId: 't' });
    await sending;
    bridge.emit(1, token('Hi'));
    await chat.open('fresh', 'chat');
    expect(shape(chat)).toEqual(['user|Hello|', 'assistant|Hi|']);
  });
});

describe('asking again', () => {
  it('regenerates the last answer: it goes from view and the new one streams in its place', async () => {
    const { bridge, chat, ended } = setup();
    await chat.open('c', 'teach');
    await chat.regenerate();
    expect(bridge.callsOf('chat_send')).toEqual([
      { conversationId: 'c', mode: 'teach', regenerate: true, onEvent: { id: 'channel-1' } },
    ]);
    expect(shape(chat).slice(2)).toEqual(['user|Thanks|', 'assistant||']);
    bridge.emit(1, token('Glad to help.'), done);
    expect(shape(chat).slice(2)).toEqual(['user|Thanks|', 'assistant|Glad to help.|']);
    expect(ended).toHaveBeenCalledTimes(1);
  });

  it('edits a stored user message: later messages go, and its new text is answered', async () => {
    const { bridge, chat } = setup();
    await chat.open('c', 'chat');
    await chat.editMessage('u1', 'List all files');
    expect(bridge.callsOf('chat_send')).toEqual([
      {
        message: 'List all files',
        editMessageId: 'u1',
        conversationId: 'c',
        mode: 'chat',
        onEvent: { id: 'channel-1' },
      },
    ]);
    expect(shape(chat)).toEqual(['user|List all files|', 'assistant||']);
  });

  it('finds the stored id of a message sent from this page by its place and text', async () => {
    const conversations: Record<string, StoredMessage[]> = { new: [] };
    const { bridge, chat } = setup(conversations);
    await chat.send('Hello');
    bridge.emit(1, token('Hi'), done);
    await chat.send('Hello');
    bridge.emit(2, token('Hi again'), done);
    conversations.new = [
      stored('s1', 'user', 'Hello'),
      stored('s2', 'assistant', 'Hi'),
      stored('s3', 'user', 'Hello'),
      stored('s4', 'assistant', 'Hi again'),
    ];
    const second = chat.snapshot.messages[2].id;
    await chat.editMessage(second, 'Bye');
    expect(bridge.callsOf('chat_send')[2]).toMatchObject({ editMessageId: 's3', message: 'Bye' });
  });

  it('refuses an edit before changing anything when the message is not stored, or a turn runs', async () => {
    const { bridge, chat } = setup({ new: [] });
    await chat.send('Hello');
    await expect(chat.editMessage(chat.snapshot.messages[0].id, 'x')).rejects.toBe(
      'An answer is still being written; stop it first',
    );
    bridge.emit(1, done);
    await expect(chat.editMessage(chat.snapshot.messages[0].id, 'x')).rejects.toBe(
      'This message is not stored',
    );
    expect(shape(chat)).toEqual(['user|Hello|', 'assistant||']);
    expect(bridge.callsOf('chat_send')).toHaveLength(1);
  });

  it('shows the core refusing to answer again in place of the answer', async () => {
    const { bridge, chat } = setup();
    await chat.open('c', 'chat');
    bridge.handlers.chat_send = () => {
      throw 'A turn of this conversation is running; stop it first';
    };
    await chat.regenerate();
    expect(shape(chat).at(-1)).toBe(
      'assistant|**Error:** A turn of this conversation is running; stop it first|',
    );
    expect(chat.snapshot.isStreaming).toBe(false);
  });
});

describe('after lost events', () => {
  const task = (status: string) => ({
    id: 't-1',
    kind: 'chat',
    status,
    createdAt: '',
    conversationId: 'c',
    pendingApprovals: [],
  });

  it('reads the conversation from the store once the turn has ended, keeping the note', async () => {
    const { bridge, chat, conversations, ended, settle, tick } = setup();
    let status = 'running';
    bridge.handlers.task_list = () => [task(status)];
    await chat.open('c', 'chat');
    await chat.send('And now?');
    bridge.emit(1, token('Part'));
    bridge.lose(1);
    await settle();
    expect(shape(chat).at(-1)).toBe(`assistant|Part|${LOST_UPDATES_NOTE}`);
    expect(chat.snapshot.isStreaming).toBe(false);

    conversations.c = [
      ...twoTurns(),
      stored('u3', 'user', 'And now?'),
      stored('a4', 'assistant', 'Partly done, and the rest.'),
    ];
    await tick(); // still running: nothing read yet
    expect(bridge.callsOf('conversation_messages')).toHaveLength(1);
    status = 'done';
    await tick();
    expect(shape(chat).slice(-2)).toEqual([
      'user|And now?|',
      `assistant|Partly done, and the rest.|${LOST_UPDATES_NOTE}`,
    ]);
    expect(chat.snapshot.messages.at(-1)?.storedIds).toEqual(['a4']);
    expect(ended).toHaveBeenCalledTimes(1);
  });

  it('reads nothing when the user has begun another turn meanwhile', async () => {
    const { bridge, chat, settle, tick } = setup();
    bridge.handlers.task_list = () => [task('running')];
    await chat.open('c', 'chat');
    await chat.send('One');
    bridge.lose(1);
    await settle();
    await chat.send('Two');
    await tick();
    expect(bridge.callsOf('conversation_messages')).toHaveLength(1);
    expect(shape(chat).slice(-2)).toEqual(['user|Two|', 'assistant||']);
  });
});
