import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  appendPage,
  conversationTitle,
  dayGroup,
  groupByDay,
  mergeFirstPage,
  parseStoreTime,
  readConversations,
  readHits,
  snippetHtml,
} from '../src/state/conversations';
import type { ConversationSummary } from '../src/types';

const conversation = (
  id: string,
  updatedAt: string,
  more: Partial<ConversationSummary> = {},
): ConversationSummary => ({
  id,
  title: `Title ${id}`,
  mode: 'chat',
  createdAt: updatedAt,
  updatedAt,
  messageCount: 2,
  ...more,
});

describe('titles', () => {
  it.each([
    ['a title', 'Weather in Oslo', 'Weather in Oslo'],
    ['no user message yet', null, 'New conversation'],
    // A title of white space says nothing either.
    ['blank', '   ', 'New conversation'],
  ])('%s', (_, title, shown) => {
    expect(conversationTitle({ title })).toBe(shown);
  });
});

describe('grouping by day in local time', () => {
  // Thirteen hours ahead of UTC in January: a UTC day and a local day differ most of the time.
  const zone = process.env.TZ;
  beforeAll(() => {
    process.env.TZ = 'Pacific/Auckland';
  });
  afterAll(() => {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  });
  const now = () => new Date(2025, 0, 15, 9, 0, 0); // local: 15 January, 09:00 (UTC: 14 Jan 20:00)

  it('reads the core time stamps as UTC', () => {
    expect(parseStoreTime('2025-01-14 20:00:00')?.getTime()).toBe(now().getTime());
    expect(parseStoreTime('2025-01-14T20:00:00Z')).toBeUndefined();
    expect(parseStoreTime('')).toBeUndefined();
  });

  it.each([
    ['local midnight today', '2025-01-14 11:00:00', 'Today'],
    // The same UTC day as now, but the evening before here.
    ['one minute before local midnight', '2025-01-14 10:59:00', 'Yesterday'],
    ['local yesterday morning', '2025-01-13 20:00:00', 'Yesterday'],
    ['two local days ago', '2025-01-13 10:59:00', 'Previous 7 days'],
    ['seven local days ago', '2025-01-07 11:00:00', 'Previous 7 days'],
    ['eight local days ago', '2025-01-07 10:59:00', 'Older'],
    // Another machine's clock ahead of ours.
    ['later than now', '2025-01-20 00:00:00', 'Today'],
    ['a time that does not read', 'yesterday', 'Older'],
  ])('%s', (_, updatedAt, group) => {
    expect(dayGroup(updatedAt, now())).toBe(group);
  });

  it('keeps the order inside each group and leaves empty groups out', () => {
    const list = [
      conversation('a', '2025-01-14 19:00:00'),
      conversation('b', '2025-01-14 12:00:00'),
      conversation('c', '2025-01-01 08:00:00'),
      conversation('d', '2024-12-01 08:00:00'),
    ];
    expect(groupByDay(list, now()).map((g) => [g.label, g.conversations.map((c) => c.id)])).toEqual([
      ['Today', ['a', 'b']],
      ['Older', ['c', 'd']],
    ]);
  });
});

describe('paging', () => {
  // Newest first; ties by id, descending.
  const e = conversation('e', '2025-01-05 10:00:00');
  const d = conversation('d', '2025-01-04 10:00:00');
  const c2 = conversation('c2', '2025-01-03 10:00:00');
  const c1 = conversation('c1', '2025-01-03 10:00:00');
  const b = conversation('b', '2025-01-02 10:00:00');
  const a = conversation('a', '2025-01-01 10:00:00');

  it('appends a page without showing a conversation twice', () => {
    expect(appendPage([e, d], [d, c2]).map((c) => c.id)).toEqual(['e', 'd', 'c2']);
  });

  it.each([
    // A turn moved `b` to the top: the first page has it, the rest keeps what followed.
    [
      'an updated conversation moves up',
      [e, d, c2, c1, b, a],
      [{ ...b, updatedAt: '2025-01-06 10:00:00' }, e, d],
      ['b', 'e', 'd', 'c2', 'c1', 'a'],
    ],
    // `d` went (deleted elsewhere) from the first page's range.
    ['a conversation gone from the first page', [e, d, c2, c1, b], [e, c2, c1], ['e', 'c2', 'c1', 'b']],
    // A short first page is everything there is.
    ['a short page is the whole list', [e, d, c2, c1, b], [e, d], ['e', 'd']],
    ['an empty page', [e, d], [], []],
    // The tie at the page's end: c1 comes after c2 and stays.
    ['ties by id', [e, d, c2, c1], [e, d, c2], ['e', 'd', 'c2', 'c1']],
  ])('%s', (_, shown, page, merged) => {
    expect(mergeFirstPage(shown, page, 3).map((c) => c.id)).toEqual(merged);
  });
});

describe('reading answers', () => {
  it('keeps conversations with an id, reads a missing title as null and an unknown mode as chat', () => {
    expect(
      readConversations([
        { id: 'x', title: null, mode: 'teach', createdAt: 'c', updatedAt: 'u', messageCount: 3 },
        { id: 'y', mode: 'other' },
        { title: 'no id' },
        'nonsense',
      ]),
    ).toEqual([
      { id: 'x', title: null, mode: 'teach', createdAt: 'c', updatedAt: 'u', messageCount: 3 },
      { id: 'y', title: null, mode: 'chat', createdAt: '', updatedAt: '', messageCount: 0 },
    ]);
    expect(readConversations({ not: 'a list' })).toEqual([]);
  });

  it('keeps hits that name their conversation and message', () => {
    expect(
      readHits([
        { conversationId: 'c', messageId: 'm', title: 'T', role: 'user', snippet: 'a <mark>b</mark>' },
        { conversationId: 'c' },
      ]),
    ).toEqual([
      { conversationId: 'c', messageId: 'm', title: 'T', role: 'user', snippet: 'a <mark>b</mark>' },
    ]);
  });
});

describe('search snippets', () => {
  it.each([
    [
      'marks stay marks',
      'the <mark>weather</mark> in <mark>Oslo</mark>',
      'the <mark>weather</mark> in <mark>Oslo</mark>',
    ],
    // Escaped by the core: shown as the text it stands for, never escaped twice.
    ['escaped text stays as it is', '&lt;b&gt; &amp; <mark>x</mark>', '&lt;b&gt; &amp; <mark>x</mark>'],
    // Should the core ever let markup through, it is text.
    [
      'any other tag is text',
      '<img src=x onerror=alert(1)><mark>y</mark>',
      '&lt;img src=x onerror=alert(1)><mark>y</mark>',
    ],
    ['a mark with attributes is text', '<mark onclick=x>z</mark>', '&lt;mark onclick=x>z</mark>'],
  ])('%s', (_, snippet, html) => {
    expect(snippetHtml(snippet)).toBe(html);
  });
});
