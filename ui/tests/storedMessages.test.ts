import { describe, expect, it } from 'vitest';
import { displayMessages, newestRunningTurn, readTasks } from '../src/state/storedMessages';
import type { StoredMessage } from '../src/types';

const message = (role: string, content: string | null, more: Partial<StoredMessage> = {}): StoredMessage => ({
  id: `${role}-${content}`,
  role,
  content,
  toolCallsJson: null,
  toolCallId: null,
  createdAt: '2025-01-01 10:00:00',
  ...more,
});
const calls = (...ids: string[]) =>
  JSON.stringify(
    ids.map((id) => ({ id, type: 'function', function: { name: `tool_${id}`, arguments: '{}' } })),
  );
const result = (id: string, content: string) => message('tool', content, { toolCallId: id });

/** What the chat shows of each message, in a line: role, text, calls with their status, results. */
const shape = (stored: StoredMessage[]) =>
  displayMessages(stored).map((m) =>
    [
      m.role,
      m.content,
      ...(m.toolCalls ?? []).map((c) => `${c.name}:${c.status}`),
      ...(m.toolResults ?? []).map((r) => `${r.id}=${r.result}`),
    ].join('|'),
  );

describe('a stored conversation as the chat shows it', () => {
  const cases: Array<[string, StoredMessage[], string[]]> = [
    ['nothing stored', [], []],
    ['plain turns', [message('user', 'a'), message('assistant', 'b')], ['user|a', 'assistant|b']],
    // A turn of several rounds is one answer, as while it streamed.
    [
      'rounds of tool calls make one answer',
      [
        message('user', 'q'),
        message('assistant', 'Checking. ', { toolCallsJson: calls('x', 'y') }),
        result('x', 'one'),
        result('y', 'two'),
        message('assistant', 'Done.'),
      ],
      ['user|q', 'assistant|Checking. Done.|tool_x:complete|tool_y:complete|x=one|y=two'],
    ],
    // The core's own results tell a stopped call and a refused one.
    [
      'cancelled and denied calls',
      [
        message('user', 'q'),
        message('assistant', null, { toolCallsJson: calls('x', 'y') }),
        result('x', 'Error: Cancelled by the user'),
        result('y', 'Error: The user denied this tool call'),
      ],
      [
        'user|q',
        'assistant||tool_x:cancelled|tool_y:denied|x=Error: Cancelled by the user|y=Error: The user denied this tool call',
      ],
    ],
    ['system messages are not shown', [message('system', 'be nice'), message('user', 'hi')], ['user|hi']],
    // Stored by a turn that ended before its answer: the user message stands alone.
    ['a user message without an answer', [message('user', 'a'), message('user', 'b')], ['user|a', 'user|b']],
    [
      'calls that do not read are left out',
      [message('assistant', 'x', { toolCallsJson: '{oops' })],
      ['assistant|x'],
    ],
  ];
  it.each(cases)('%s', (_, stored, expected) => {
    expect(shape(stored)).toEqual(expected);
  });
});

describe('the task list', () => {
  const entry = (id: string, status: string, more: Record<string, unknown> = {}) => ({
    id,
    description: '',
    kind: 'chat',
    status,
    createdAt: '2025-01-01 10:00:00',
    conversationId: `c-${id}`,
    pendingApprovals: [],
    ...more,
  });

  it('picks the newest running chat or teach turn that has a conversation', () => {
    const tasks = readTasks([
      entry('old', 'running', { createdAt: '2025-01-01 09:00:00' }),
      entry('new', 'running', { createdAt: '2025-01-01 11:00:00', kind: 'teach' }),
      entry('ended', 'done', { createdAt: '2025-01-01 12:00:00' }),
      entry('other', 'running', { createdAt: '2025-01-01 12:00:00', kind: 'index' }),
      entry('nowhere', 'running', { createdAt: '2025-01-01 12:00:00', conversationId: null }),
      entry('odd', 'sleeping'),
      'not a task',
    ]);
    expect(tasks.map((t) => t.id)).toEqual(['old', 'new', 'ended', 'other', 'nowhere']);
    expect(newestRunningTurn(tasks)?.id).toBe('new');
    expect(newestRunningTurn(readTasks([entry('ended', 'done')]))).toBeUndefined();
  });

  it('keeps the questions that name what their card needs', () => {
    const question = { approvalId: 'q', id: 'a', name: 'run_command', target: 'ls' };
    const [task] = readTasks([
      entry('t', 'running', { pendingApprovals: [question, { id: 'no approval id' }] }),
    ]);
    expect(task.pendingApprovals).toEqual([
      { ...question, skill: '', toolType: '', arguments: {}, local: false },
    ]);
  });
});
