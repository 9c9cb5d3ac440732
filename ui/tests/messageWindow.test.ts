import { describe, expect, it } from 'vitest';
import {
  BLOCK_SIZE,
  blockOpenAtOnce,
  blockRanges,
  DRAWN_AROUND_FOCUS,
  DRAWN_AT_END,
  drawnAtOnce,
  estimatedHeight,
} from '../src/state/messageWindow';

const drawnOf = (count: number, focus?: number) =>
  Array.from({ length: count }, (_, i) => i).filter((i) => drawnAtOnce(i, count, focus));

describe('what a long conversation draws when it opens', () => {
  it('draws the end and nothing else, however long the history', () => {
    for (const count of [1, DRAWN_AT_END, 100, 2000]) {
      const drawn = drawnOf(count);
      expect(drawn).toHaveLength(Math.min(count, DRAWN_AT_END));
      expect(drawn.at(-1)).toBe(count - 1);
    }
  });

  it('draws a search hit and its neighbours too', () => {
    expect(drawnOf(2000, 500)).toEqual([
      ...Array.from({ length: 2 * DRAWN_AROUND_FOCUS + 1 }, (_, i) => 500 - DRAWN_AROUND_FOCUS + i),
      ...Array.from({ length: DRAWN_AT_END }, (_, i) => 2000 - DRAWN_AT_END + i),
    ]);
  });

  it('cuts the messages into blocks and opens only those holding a message drawn at once', () => {
    const count = 2000;
    const ranges = blockRanges(count);
    expect(ranges).toHaveLength(Math.ceil(count / BLOCK_SIZE));
    expect(ranges.at(-1)).toEqual([count - BLOCK_SIZE, count]);
    expect(blockRanges(3)).toEqual([[0, 3]]);
    const open = ranges.filter(([start, end]) => blockOpenAtOnce(start, end, count, 510));
    // The last block (or two, when the end straddles them) and the hit's.
    expect(open).toEqual([
      [500, 525],
      [1975, 2000],
    ]);
  });

  it('guesses a taller box for a longer message and one with tool calls', () => {
    const plain = estimatedHeight({ id: 'a', role: 'assistant', content: 'short' });
    const long = estimatedHeight({ id: 'b', role: 'assistant', content: 'x'.repeat(1000) });
    const tools = estimatedHeight({
      id: 'c',
      role: 'assistant',
      content: 'short',
      toolCalls: [{ id: 't', name: 'n', arguments: '', status: 'complete' }],
    });
    expect(long).toBeGreaterThan(plain);
    expect(tools).toBeGreaterThan(plain);
  });
});
