import { describe, expect, it, vi } from 'vitest';
import { ChatState, FAILED_TURN_NOTE, LOST_UPDATES_NOTE } from '../src/state/chatState';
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

describe('stopping a turn', () => {
  it('cancels the task chat_send named, once, and marks the answer stopped keeping its text', async () => {
    const { bridge, chat } = setup();
    bridge.handlers.task_cancel = () => null;
    await chat.send('hi');
    bridge.emit(1, token('So far'));
    chat.stop();
    chat.stop();
    expect(bridge.callsOf('task_cancel')).toEqual([{ taskId: 't-1' }]);
    expect(chat.snapshot.stopping).toBe(true);
    bridge.emit(1, { event: 'cancelled' }, done);
    expect(last(chat)).toMatchObject({ content: 'So far', stopped: true, isStreaming: false });
    expect(last(chat).notice).toBeUndefined();
    expect(chat.snapshot).toMatchObject({ isStreaming: false, stopping: false, taskId: undefined });
  });

  it('sends a stop asked before the task was named as soon as it is', async () => {
    let answer!: (value: unknown) => void;
    const { bridge, chat } = setup(() => new Promise((resolve) => (answer = resolve)));
    bridge.handlers.task_cancel = () => null;
    const sending = chat.send('hi');
    chat.stop();
    expect(bridge.callsOf('task_cancel')).toEqual([]);
    answer({ conversationId: 'c-1', taskId: 't-9' });
    await sending;
    expect(bridge.callsOf('task_cancel')).toEqual([{ taskId: 't-9' }]);
  });

  it('does nothing when no turn runs', async () => {
    const { bridge, chat } = setup();
    chat.stop();
    await chat.send('hi');
    bridge.emit(1, done);
    chat.stop();
    expect(bridge.callsOf('task_cancel')).toEqual([]);
    expect(chat.snapshot.stopping).toBe(false);
  });

  it('says so when the stop is refused while the turn runs on, and lets it be tried again', async () => {
    const { bridge, chat } = setup();
    bridge.handlers.task_cancel = () => {
      throw "Task 't-1' not found";
    };
    await chat.send('hi');
    chat.stop();
    await Promise.resolve();
    await Promise.resolve();
    expect(last(chat).notice).toBe("Could not stop: Task 't-1' not found");
    expect(chat.snapshot).toMatchObject({ isStreaming: true, stopping: false });
  });

  it('ends every call without a result as cancelled, keeping those that got one', async () => {
    const { bridge, chat } = setup();
    await chat.send('hi');
    bridge.emit(
      1,
      { event: 'toolCallStart', data: { id: 'ran', name: 'run_command' } },
      { event: 'toolCallComplete', data: { id: 'ran' } },
      { event: 'toolResult', data: { id: 'ran', result: '{"exit_code":0}' } },
      { event: 'toolCallStart', data: { id: 'killed', name: 'run_command' } },
      { event: 'toolCallComplete', data: { id: 'killed' } },
      { event: 'toolResult', data: { id: 'killed', result: 'Error: Cancelled by the user' } },
      // Cut off while its arguments streamed: no result ever comes.
      { event: 'toolCallStart', data: { id: 'cut', name: 'read_file' } },
      { event: 'toolCallArg', data: { id: 'cut', chunk: '{"pa' } },
      { event: 'cancelled' },
      done,
    );
    expect(last(chat).toolCalls!.map((c) => [c.id, c.status])).toEqual([
      ['ran', 'complete'],
      ['killed', 'cancelled'],
      ['cut', 'cancelled'],
    ]);
  });
});

describe('questions before a tool runs', () => {
  const ask = (approvalId: string, id: string) => ({
    event: 'toolApprovalRequest',
    data: {
      approvalId,
      id,
      name: 'run_command',
      skill: 'Shell',
      toolType: 'shell',
      arguments: { command: 'ls -la' },
      target: 'ls -la',
    },
  });
  const start = (id: string) => [
    { event: 'toolCallStart', data: { id, name: 'run_command' } },
    { event: 'toolCallArg', data: { id, chunk: '{"command":"ls -la"}' } },
    { event: 'toolCallComplete', data: { id } },
  ];

  it('put the question on its call, send the answer, and give the card back', async () => {
    const { bridge, chat } = setup();
    bridge.handlers.tool_approve = () => null;
    await chat.send('list');
    bridge.emit(1, ...start('a'), ask('q-1', 'a'));
    expect(last(chat).toolCalls![0].approval).toMatchObject({
      approvalId: 'q-1',
      target: 'ls -la',
      skill: 'Shell',
    });
    const answering = chat.answerApproval('q-1', 'conversation');
    expect(last(chat).toolCalls![0].approval?.sending).toBe(true);
    await answering;
    expect(bridge.callsOf('tool_approve')).toEqual([{ approvalId: 'q-1', decision: 'conversation' }]);
    expect(last(chat).toolCalls![0]).toMatchObject({ status: 'complete', approval: undefined });
  });

  it('show a refused answer on the card, which stays', async () => {
    const { bridge, chat } = setup();
    bridge.handlers.tool_approve = () => {
      throw 'No pending tool approval with id `q-1`';
    };
    await chat.send('list');
    bridge.emit(1, ...start('a'), ask('q-1', 'a'));
    await chat.answerApproval('q-1', 'once');
    expect(last(chat).toolCalls![0].approval).toMatchObject({
      sending: false,
      error: 'No pending tool approval with id `q-1`',
    });
  });

  it('show a denied call as denied, and a question the stopped turn left as cancelled', async () => {
    const { bridge, chat } = setup();
    await chat.send('list');
    bridge.emit(1, ...start('a'), ask('q-1', 'a'));
    bridge.emit(1, {
      event: 'toolResult',
      data: { id: 'a', result: 'Error: The user denied this tool call' },
    });
    bridge.emit(1, ...start('b'), ask('q-2', 'b'), { event: 'cancelled' }, done);
    expect(last(chat).toolCalls!.map((c) => [c.id, c.status, c.approval])).toEqual([
      ['a', 'denied', undefined],
      ['b', 'cancelled', undefined],
    ]);
  });
});

describe('a turn that runs on after a reload', () => {
  const stored = (id: string, role: string, content: string | null, more: Record<string, unknown> = {}) => ({
    id,
    role,
    content,
    toolCallsJson: null,
    toolCallId: null,
    createdAt: '2025-01-01 10:00:00',
    ...more,
  });
  const call = (id: string) =>
    JSON.stringify([
      { id, type: 'function', function: { name: 'run_command', arguments: '{"command":"ls"}' } },
    ]);
  const question = {
    approvalId: 'q-1',
    id: 'a',
    name: 'run_command',
    skill: 'Shell',
    toolType: 'shell',
    arguments: { command: 'ls' },
    target: 'ls',
  };
  const task = (status: string, pendingApprovals: unknown[] = []) => ({
    id: 't-7',
    description: 'list',
    kind: 'chat',
    status,
    createdAt: '2025-01-01 10:00:00',
    conversationId: 'c-7',
    pendingApprovals,
  });

  /** A chat whose waits between looks at the task list end only when the test says so. */
  function resumed(tasks: () => unknown[], messages: () => unknown[]) {
    const bridge = new FakeBridge({
      task_list: tasks,
      conversation_messages: messages,
      task_cancel: () => null,
    });
    const ticks: Array<() => void> = [];
    const chat = new ChatState(
      bridge,
      () => {},
      Date.now,
      () => new Promise((resolve) => ticks.push(resolve)),
    );
    const tick = async () => {
      ticks.shift()!();
      for (let i = 0; i < 20; i++) await Promise.resolve();
    };
    return { bridge, chat, tick };
  }

  it('shows its conversation running with its questions, follows it, and reads it again when it ends', async () => {
    let tasks = [task('done'), task('running', [question])];
    tasks[0] = { ...tasks[0], id: 't-old', conversationId: 'c-old' };
    let messages: unknown[] = [
      stored('m1', 'user', 'list'),
      stored('m2', 'assistant', 'Looking.', { toolCallsJson: call('a') }),
    ];
    const { bridge, chat, tick } = resumed(
      () => tasks,
      () => messages,
    );
    await chat.resume();
    expect(chat.snapshot).toMatchObject({
      conversationId: 'c-7',
      taskId: 't-7',
      isStreaming: true,
      mode: 'chat',
    });
    expect(bridge.callsOf('conversation_messages')).toEqual([{ conversationId: 'c-7' }]);
    expect(chat.snapshot.messages.map((m) => m.role)).toEqual(['user', 'assistant']);
    expect(last(chat)).toMatchObject({ content: 'Looking.', isStreaming: true, followed: true });
    expect(last(chat).toolCalls![0]).toMatchObject({
      id: 'a',
      approval: { approvalId: 'q-1', target: 'ls' },
    });

    // Nothing changed: the conversation is not read again.
    await tick();
    expect(bridge.callsOf('conversation_messages')).toHaveLength(1);

    // The question was answered elsewhere: its result is read.
    tasks = [task('running')];
    messages = [...messages, stored('m3', 'tool', 'file.txt', { toolCallId: 'a' })];
    await tick();
    expect(bridge.callsOf('conversation_messages')).toHaveLength(2);
    expect(last(chat).toolCalls![0].status).toBe('complete');
    expect(last(chat).toolCalls![0].approval).toBeUndefined();
    expect(last(chat).toolResults).toEqual([{ id: 'a', result: 'file.txt' }]);

    chat.stop();
    expect(bridge.callsOf('task_cancel')).toEqual([{ taskId: 't-7' }]);
    tasks = [task('cancelled')];
    await tick();
    expect(bridge.callsOf('conversation_messages')).toHaveLength(3);
    expect(last(chat)).toMatchObject({ content: 'Looking.', stopped: true });
    expect(last(chat).isStreaming).toBeFalsy();
    expect(chat.snapshot).toMatchObject({ isStreaming: false, stopping: false, taskId: undefined });
    // Followed no further.
    expect(bridge.callsOf('task_list')).toHaveLength(4);
  });

  it('shows a running turn with nothing stored after the question as a running answer', async () => {
    const { chat } = resumed(
      () => [task('running')],
      () => [stored('m1', 'user', 'list')],
    );
    await chat.resume();
    expect(chat.snapshot.messages.map((m) => [m.role, m.isStreaming])).toEqual([
      ['user', undefined],
      ['assistant', true],
    ]);
  });

  it('keeps following through a failed look, and notes a turn that failed', async () => {
    let tasks: () => unknown[] = () => [task('running')];
    const { chat, tick } = resumed(
      () => tasks(),
      () => [stored('m1', 'user', 'list')],
    );
    await chat.resume();
    tasks = () => {
      throw 'connection refused';
    };
    await tick();
    expect(chat.snapshot.isStreaming).toBe(true);
    tasks = () => [task('failed')];
    await tick();
    expect(chat.snapshot.isStreaming).toBe(false);
    expect(chat.snapshot.messages.map((m) => [m.role, m.notice])).toEqual([
      ['user', undefined],
      ['assistant', FAILED_TURN_NOTE],
    ]);
  });

  it('leaves the chat alone when no turn runs, or the user has begun one', async () => {
    const idle = resumed(
      () => [task('done')],
      () => [],
    );
    await idle.chat.resume();
    expect(idle.chat.snapshot).toMatchObject({ messages: [], isStreaming: false });
    expect(idle.chat.snapshot.conversationId).toBeUndefined();

    const busy = resumed(
      () => [task('running')],
      () => [],
    );
    busy.bridge.handlers.chat_send = () => ({ conversationId: 'c-new', taskId: 't-new' });
    const resuming = busy.chat.resume();
    await busy.chat.send('mine');
    await resuming;
    expect(busy.chat.snapshot.conversationId).toBe('c-new');
    expect(busy.bridge.callsOf('conversation_messages')).toEqual([]);
  });
});
