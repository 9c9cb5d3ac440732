import type { DisplayMessage } from '../types';

/*
 * Which messages of a long conversation are drawn. A reopened conversation shows its end; the
 * messages above are drawn when they come near the view and stay drawn after (each message's
 * Markdown is rendered once), so opening costs the same whatever the history's length.
 * Messages are grouped in blocks: a block not yet near the view is one empty box of the
 * estimated height of its messages, and inside a block each message is drawn on its own.
 */

/** Messages per block. */
export const BLOCK_SIZE = 25;
/** The messages at the end that are drawn at once; those above follow, one per task. */
export const DRAWN_AT_END = 3;
/** Around a message that is brought into view (a search hit), the ones drawn with it. */
export const DRAWN_AROUND_FOCUS = 3;
/** How far outside the view a message is drawn ahead of being seen, in pixels. */
export const REVEAL_MARGIN_PX = 1200;

let lazy = true;

/** Draws every message at once when false: the conversation benchmark's baseline. */
export function setLazyDrawing(on: boolean): void {
  lazy = on;
}

/** Whether the message at `index` of `count` is drawn as soon as it is there. */
export function drawnAtOnce(index: number, count: number, focusIndex?: number): boolean {
  if (!lazy || index >= count - DRAWN_AT_END) return true;
  return focusIndex !== undefined && Math.abs(index - focusIndex) <= DRAWN_AROUND_FOCUS;
}

/** The blocks: `[start, end)` ranges of message indexes. */
export function blockRanges(count: number): Array<[number, number]> {
  const ranges: Array<[number, number]> = [];
  for (let start = 0; start < count; start += BLOCK_SIZE)
    ranges.push([start, Math.min(count, start + BLOCK_SIZE)]);
  return ranges;
}

/** Whether a block is opened as soon as it is there: it holds a message drawn at once. */
export function blockOpenAtOnce(start: number, end: number, count: number, focusIndex?: number): boolean {
  for (let i = start; i < end; i++) if (drawnAtOnce(i, count, focusIndex)) return true;
  return false;
}

const LINE_PX = 24;
const BUBBLE_PX = 56;
const TOOL_PX = 44;

/** A guess at a message's height before it is drawn, so that the scroll bar is about right. */
export function estimatedHeight(message: DisplayMessage): number {
  const width = message.role === 'user' ? 60 : 100; // characters per line
  const lines = message.content
    .split('\n')
    .reduce((sum, line) => sum + Math.max(1, Math.ceil(line.length / width)), 0);
  const tools = (message.toolCalls?.length ?? 0) + (message.toolResults?.length ?? 0);
  return BUBBLE_PX + lines * LINE_PX + tools * TOOL_PX;
}

/** The same for a block of messages. */
export function estimatedBlockHeight(messages: DisplayMessage[]): number {
  return messages.reduce((sum, message) => sum + estimatedHeight(message), 0);
}
