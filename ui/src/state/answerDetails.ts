import type { DisplayMessage, StoredMessage, TokenUsage } from '../types';

/** Between the reasoning of one round of an answer and the next. */
const ROUND_BREAK = '\n\n';

const count = (value: unknown): number | undefined =>
  typeof value === 'number' && Number.isInteger(value) && value >= 0 ? value : undefined;

/** The token counts of a `usage` event or a stored message; undefined when they do not read. */
export function readUsage(value: unknown): TokenUsage | undefined {
  const data = (value ?? {}) as Record<string, unknown>;
  const promptTokens = count(data.promptTokens);
  const completionTokens = count(data.completionTokens);
  const totalTokens = count(data.totalTokens);
  if (promptTokens === undefined || completionTokens === undefined || totalTokens === undefined) {
    return undefined;
  }
  return { promptTokens, completionTokens, totalTokens };
}

/** Two requests' counts added up. */
export function addUsage(sum: TokenUsage | undefined, more: TokenUsage): TokenUsage {
  if (!sum) return more;
  return {
    promptTokens: sum.promptTokens + more.promptTokens,
    completionTokens: sum.completionTokens + more.completionTokens,
    totalTokens: sum.totalTokens + more.totalTokens,
  };
}

/** A piece of reasoning arrives at `now`; a new round's reasoning starts after a break. */
export function withReasoning(message: DisplayMessage, piece: string, now: number): DisplayMessage {
  if (message.thinking) return { ...message, reasoning: (message.reasoning ?? '') + piece };
  const before = message.reasoning ?? '';
  return {
    ...message,
    reasoning: before === '' ? piece : before + ROUND_BREAK + piece,
    thinking: true,
    thinkingSince: now,
  };
}

/** The answer has begun (or the turn has ended) at `now`: the reasoning under way is over. */
export function thinkingEnded(message: DisplayMessage, now: number): DisplayMessage {
  if (!message.thinking) return message;
  const took = Math.max(0, now - (message.thinkingSince ?? now));
  return {
    ...message,
    thinking: false,
    thinkingSince: undefined,
    reasoningMs: (message.reasoningMs ?? 0) + took,
  };
}

/** Adds a stored assistant message's reasoning, time and counts to the answer that shows it. */
export function withStoredDetails(answer: DisplayMessage, stored: StoredMessage): DisplayMessage {
  let shown = answer;
  if (typeof stored.reasoning === 'string' && stored.reasoning !== '') {
    const before = shown.reasoning ?? '';
    shown = {
      ...shown,
      reasoning: before === '' ? stored.reasoning : before + ROUND_BREAK + stored.reasoning,
    };
    const ms = count(stored.reasoningMs);
    if (ms !== undefined) shown = { ...shown, reasoningMs: (shown.reasoningMs ?? 0) + ms };
  }
  const usage = readUsage(stored.usage);
  if (usage) shown = { ...shown, usage: addUsage(shown.usage, usage) };
  return shown;
}

/** "less than a second", "4 s", "2 min 5 s". */
export function formatDuration(ms: number): string {
  if (ms < 1000) return 'less than a second';
  const seconds = Math.round(ms / 1000);
  if (seconds < 60) return `${seconds} s`;
  const minutes = Math.floor(seconds / 60);
  const rest = seconds % 60;
  return rest === 0 ? `${minutes} min` : `${minutes} min ${rest} s`;
}

/** The Thinking block's title: "Thinking…" while it streams, then how long it took. */
export function thinkingTitle(message: Pick<DisplayMessage, 'thinking' | 'reasoningMs'>): string {
  if (message.thinking) return 'Thinking…';
  if (message.reasoningMs === undefined) return 'Thinking';
  return `Thought for ${formatDuration(message.reasoningMs)}`;
}

const number = new Intl.NumberFormat('en-US');

/** The quiet line under an answer: "1,234 tokens (1,000 in, 234 out)". */
export function usageLine(usage: TokenUsage): string {
  const total = `${number.format(usage.totalTokens)} ${usage.totalTokens === 1 ? 'token' : 'tokens'}`;
  return `${total} (${number.format(usage.promptTokens)} in, ${number.format(usage.completionTokens)} out)`;
}
