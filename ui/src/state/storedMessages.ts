import type {
  DisplayMessage,
  McpToolRef,
  StoredMessage,
  TaskInfo,
  TaskStatus,
  ToolApprovalRequest,
  ToolCallEntry,
  ToolCallStatus,
  ToolResultEntry,
} from '../types';

import { withStoredDetails } from './answerDetails';

/** The results the core gives a call that never ran to its end. */
export const CANCELLED_RESULT = 'Error: Cancelled by the user';
export const DENIED_RESULT = 'Error: The user denied this tool call';

const text = (value: unknown): string | undefined => (typeof value === 'string' ? value : undefined);

/** What a call's result says about how far it got. */
export function statusForResult(result: string): ToolCallStatus {
  if (result === CANCELLED_RESULT) return 'cancelled';
  if (result === DENIED_RESULT) return 'denied';
  return 'complete';
}

/** The calls of a stored assistant message; a list that does not read gives none. */
function storedToolCalls(json: string | null): ToolCallEntry[] {
  if (json === null) return [];
  let list: unknown;
  try {
    list = JSON.parse(json);
  } catch {
    return [];
  }
  if (!Array.isArray(list)) return [];
  const calls: ToolCallEntry[] = [];
  for (const item of list as Array<Record<string, any>>) {
    const id = text(item?.id);
    const name = text(item?.function?.name);
    if (id === undefined || name === undefined) continue;
    calls.push({ id, name, arguments: text(item.function.arguments) ?? '', status: 'complete' });
  }
  return calls;
}

/**
 * A stored conversation as the chat shows it: each user message, then one answer holding
 * everything the turn stored after it (its text, tool calls and their results), as a live
 * turn draws it.
 */
export function displayMessages(stored: StoredMessage[]): DisplayMessage[] {
  const shown: DisplayMessage[] = [];
  const answer = (first: StoredMessage): DisplayMessage => {
    const last = shown[shown.length - 1];
    if (last?.role === 'assistant') return last;
    // Named after its first stored message, so that reading the store again keeps it the same.
    const fresh: DisplayMessage = {
      id: `answer-${first.id}`,
      role: 'assistant',
      content: '',
      toolCalls: [],
      toolResults: [],
      matchedSkills: [],
      storedIds: [],
    };
    shown.push(fresh);
    return fresh;
  };
  for (const message of stored) {
    if (message.role === 'user') {
      shown.push({ id: message.id, role: 'user', content: message.content ?? '', storedIds: [message.id] });
    } else if (message.role === 'assistant') {
      const current = answer(message);
      current.content += message.content ?? '';
      current.toolCalls = [...current.toolCalls!, ...storedToolCalls(message.toolCallsJson)];
      current.storedIds!.push(message.id);
      shown[shown.length - 1] = withStoredDetails(current, message);
    } else if (message.role === 'tool' && message.toolCallId !== null) {
      const current = answer(message);
      const result: ToolResultEntry = { id: message.toolCallId, result: message.content ?? '' };
      current.toolResults = [...current.toolResults!, result];
      current.toolCalls = current.toolCalls!.map((call) =>
        call.id === result.id ? { ...call, status: statusForResult(result.result) } : call,
      );
      current.storedIds!.push(message.id);
    }
  }
  return shown;
}

/** The index of the shown message that holds the stored message `storedId`, or -1. */
export function indexOfStored(messages: DisplayMessage[], storedId: string): number {
  return messages.findIndex((m) => m.id === storedId || (m.storedIds?.includes(storedId) ?? false));
}

/** A question of the core as it came, or undefined when it lacks what the card needs. */
export function readApproval(value: unknown): ToolApprovalRequest | undefined {
  const data = (value ?? {}) as Record<string, unknown>;
  const approvalId = text(data.approvalId);
  const id = text(data.id);
  const name = text(data.name);
  if (approvalId === undefined || id === undefined || name === undefined) return undefined;
  return {
    approvalId,
    id,
    name,
    skill: text(data.skill) ?? '',
    toolType: text(data.toolType) ?? '',
    arguments: data.arguments ?? {},
    target: text(data.target) ?? '',
    local: data.local === true,
    ...readMcpRef(data.mcp),
  };
}

/** `{mcp: {server, tool}}` when the value names both, else nothing. */
function readMcpRef(value: unknown): { mcp?: McpToolRef } {
  const ref = (value ?? {}) as Record<string, unknown>;
  const server = text(ref.server);
  const tool = text(ref.tool);
  return server !== undefined && tool !== undefined ? { mcp: { server, tool } } : {};
}

const TASK_STATUSES: TaskStatus[] = ['running', 'done', 'failed', 'cancelled'];

/** The entries of a `task_list` answer that read as tasks. */
export function readTasks(value: unknown): TaskInfo[] {
  if (!Array.isArray(value)) return [];
  const tasks: TaskInfo[] = [];
  for (const item of value as Array<Record<string, unknown>>) {
    const id = text(item?.id);
    const status = TASK_STATUSES.find((s) => s === item?.status);
    if (id === undefined || status === undefined) continue;
    const approvals = Array.isArray(item.pendingApprovals) ? item.pendingApprovals : [];
    tasks.push({
      id,
      description: text(item.description) ?? '',
      kind: text(item.kind) ?? '',
      status,
      createdAt: text(item.createdAt) ?? '',
      conversationId: text(item.conversationId) ?? null,
      pendingApprovals: approvals.map(readApproval).filter((a) => a !== undefined),
    });
  }
  return tasks;
}

/** The newest chat or teach turn that still runs and has a conversation to show. */
export function newestRunningTurn(tasks: TaskInfo[]): TaskInfo | undefined {
  return tasks
    .filter(
      (t) => t.status === 'running' && (t.kind === 'chat' || t.kind === 'teach') && t.conversationId !== null,
    )
    .reduce<TaskInfo | undefined>(
      (newest, t) => (!newest || t.createdAt > newest.createdAt ? t : newest),
      undefined,
    );
}

/** Puts each question on the card of its call; a call not shown yet gets a card of its own. */
export function withApprovals(message: DisplayMessage, approvals: ToolApprovalRequest[]): DisplayMessage {
  let calls = message.toolCalls ?? [];
  for (const approval of approvals) {
    const index = calls.findIndex((call) => call.id === approval.id);
    if (index < 0) {
      const args = JSON.stringify(approval.arguments);
      calls = [
        ...calls,
        { id: approval.id, name: approval.name, arguments: args, status: 'complete', approval },
      ];
    } else {
      // An answer under way or refused stays on its card.
      const kept = calls[index].approval;
      const next = kept?.approvalId === approval.approvalId ? { ...approval, ...kept } : approval;
      calls = calls.map((call, i) => (i === index ? { ...call, approval: next } : call));
    }
  }
  return { ...message, toolCalls: calls };
}

/**
 * A finished answer: its calls that got no result never ran, and no question of the core
 * waits any longer.
 */
export function settledAnswer(message: DisplayMessage): DisplayMessage {
  const results = new Set((message.toolResults ?? []).map((r) => r.id));
  const calls = message.toolCalls ?? [];
  if (calls.every((call) => results.has(call.id) && call.approval === undefined)) return message;
  return {
    ...message,
    toolCalls: calls.map((call) => {
      const open = !results.has(call.id) && call.status !== 'denied';
      return { ...call, status: open ? 'cancelled' : call.status, approval: undefined };
    }),
  };
}
