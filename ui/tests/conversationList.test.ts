import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  ConversationListState,
  PAGE_SIZE,
  SEARCH_DELAY_MS,
  UNDO_MS,
} from '../src/state/conversationListState';
import type { ConversationSummary } from '../src/types';
import { FakeBridge } from './support/fakeBridge';

/** `count` conversations, newest first, as the core orders them. */
function stored(count: number): ConversationSummary[] {
  return Array.from({ length: count }, (_, i) => {
    const n = count - i;
    const stamp = `2025-01-01 ${String(Math.floor(n / 60) % 24).padStart(2, '0')}:${String(n % 60).padStart(2, '0')}:00`;
    return {
      id: `c${String(n).padStart(4, '0')}`,
      title: `T${n}`,
      mode: 'chat',
      createdAt: stamp,
      updatedAt: stamp,
      messageCount: 2,
    };
  });
}

/** A core holding `all`, paging as conversation_list does. */
function coreWith(all: ConversationSummary[]) {
  const core = { all };
  const bridge = new FakeBridge({
    conversation_list: ({ limit, before }) => {
      let start = 0;
      if (before !== undefined) {
        start = core.all.findIndex((c) => c.id === before) + 1;
        if (start === 0) throw `No conversation with id \`${String(before)}\``;
      }
      return core.all.slice(start, limit === undefined ? undefined : start + (limit as number));
    },
    conversation_delete: ({ conversationId }) => {
      core.all = core.all.filter((c) => c.id !== conversationId);
      return null;
    },
  });
  return { core, bridge, list: new ConversationListState(bridge) };
}

const ids = (list: ConversationListState) => list.visible.map((c) => c.id);
/** Lets pending promise callbacks run (also under fake timers). */
const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

describe('paging', () => {
  it('loads page after page with `before`, and knows when the list ends', async () => {
    const { bridge, list } = coreWith(stored(PAGE_SIZE + 10));
    await list.refresh();
    expect(list.snapshot.conversations).toHaveLength(PAGE_SIZE);
    expect(list.snapshot.hasMore).toBe(true);
    await list.loadMore();
    expect(list.snapshot.conversations).toHaveLength(PAGE_SIZE + 10);
    expect(list.snapshot.hasMore).toBe(false);
    await list.loadMore(); // nothing more to ask for
    expect(bridge.callsOf('conversation_list')).toEqual([
      { limit: PAGE_SIZE },
      { limit: PAGE_SIZE, before: `c${String(11).padStart(4, '0')}` },
    ]);
  });

  it('keeps the later pages when a turn moves a conversation to the top', async () => {
    const { core, list } = coreWith(stored(PAGE_SIZE * 2));
    await list.refresh();
    await list.loadMore();
    const old = core.all[PAGE_SIZE + 5];
    core.all = [{ ...old, updatedAt: '2025-02-01 00:00:00' }, ...core.all.filter((c) => c.id !== old.id)];
    await list.refresh();
    expect(ids(list)).toEqual(core.all.map((c) => c.id));
  });

  it('starts again when the conversation a page would follow was deleted meanwhile', async () => {
    const { core, list } = coreWith(stored(PAGE_SIZE + 3));
    await list.refresh();
    core.all = core.all.filter((c) => c.id !== list.snapshot.conversations.at(-1)!.id);
    await list.loadMore();
    expect(list.snapshot.error).toBeUndefined();
    expect(ids(list)).toEqual(core.all.slice(0, PAGE_SIZE).map((c) => c.id));
  });

  it('says why the list could not be loaded', async () => {
    const list = new ConversationListState(new FakeBridge({}));
    await list.refresh();
    expect(list.snapshot.error).toBe('Could not load the conversations: Unknown command conversation_list');
  });
});

describe('deleting with undo', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('hides the row at once and deletes only when the undo time has passed', async () => {
    const { core, bridge, list } = coreWith(stored(3));
    const deleted = vi.fn();
    list.onDeleted = deleted;
    await list.refresh();
    list.remove('c0002');
    expect(ids(list)).toEqual(['c0003', 'c0001']);
    expect(list.snapshot.pendingDelete?.id).toBe('c0002');
    vi.advanceTimersByTime(UNDO_MS - 1);
    expect(bridge.callsOf('conversation_delete')).toEqual([]);
    vi.advanceTimersByTime(1);
    await settle();
    expect(bridge.callsOf('conversation_delete')).toEqual([{ conversationId: 'c0002' }]);
    expect(core.all.map((c) => c.id)).toEqual(['c0003', 'c0001']);
    expect(list.snapshot.pendingDelete).toBeUndefined();
    expect(deleted).toHaveBeenCalledWith('c0002');
  });

  it('brings the row back on undo and never deletes it', async () => {
    const { bridge, list } = coreWith(stored(3));
    await list.refresh();
    list.remove('c0002');
    vi.advanceTimersByTime(UNDO_MS - 1);
    list.undoDelete();
    expect(ids(list)).toEqual(['c0003', 'c0002', 'c0001']);
    vi.advanceTimersByTime(UNDO_MS * 2);
    await settle();
    expect(bridge.callsOf('conversation_delete')).toEqual([]);
  });

  it('keeps a pending row hidden through a refresh of the list', async () => {
    const { list } = coreWith(stored(3));
    await list.refresh();
    list.remove('c0003');
    await list.refresh();
    expect(ids(list)).toEqual(['c0002', 'c0001']);
  });

  it('deletes the earlier one at once when a second deletion takes the toast', async () => {
    const { bridge, list } = coreWith(stored(3));
    await list.refresh();
    list.remove('c0003');
    list.remove('c0001');
    await settle();
    expect(bridge.callsOf('conversation_delete')).toEqual([{ conversationId: 'c0003' }]);
    expect(list.snapshot.pendingDelete?.id).toBe('c0001');
    list.undoDelete();
    expect(ids(list)).toEqual(['c0002', 'c0001']);
  });

  it('brings the row back in its place with the reason when the core refuses', async () => {
    const { bridge, list } = coreWith(stored(3));
    bridge.handlers.conversation_delete = () => {
      throw 'A turn of this conversation is running; stop it first';
    };
    const problems: string[] = [];
    list.onProblem = (text) => problems.push(text);
    await list.refresh();
    list.remove('c0002');
    vi.advanceTimersByTime(UNDO_MS);
    await settle();
    expect(ids(list)).toEqual(['c0003', 'c0002', 'c0001']);
    expect(problems).toEqual([
      'Could not delete “T2”: A turn of this conversation is running; stop it first',
    ]);
  });
});

describe('searching', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('searches once typing pauses, drops a late answer, and ends with an empty field', async () => {
    const answers: Record<string, (hits: unknown) => void> = {};
    const bridge = new FakeBridge({
      conversation_search: ({ query }) => new Promise((resolve) => (answers[query as string] = resolve)),
    });
    const list = new ConversationListState(bridge);
    list.setQuery('wea');
    vi.advanceTimersByTime(SEARCH_DELAY_MS - 1);
    list.setQuery('weather');
    vi.advanceTimersByTime(SEARCH_DELAY_MS);
    expect(bridge.callsOf('conversation_search')).toEqual([{ query: 'weather', limit: 50 }]);
    expect(list.snapshot.searching).toBe(true);

    list.setQuery('weather oslo');
    vi.advanceTimersByTime(SEARCH_DELAY_MS);
    answers['weather oslo']([
      { conversationId: 'c', messageId: 'm', title: null, role: 'user', snippet: 's' },
    ]);
    await settle();
    answers.weather([{ conversationId: 'late', messageId: 'x', title: null, role: 'user', snippet: '' }]);
    await settle();
    expect(list.snapshot.hits?.map((h) => h.conversationId)).toEqual(['c']);
    expect(list.snapshot.searching).toBe(false);

    list.setQuery('  ');
    expect(list.snapshot.hits).toBeNull();
  });

  it('shows a refused search', async () => {
    const list = new ConversationListState(
      new FakeBridge({
        conversation_search: () => {
          throw 'Type something to search for';
        },
      }),
    );
    list.setQuery('x');
    vi.advanceTimersByTime(SEARCH_DELAY_MS);
    await settle();
    expect(list.snapshot).toMatchObject({
      hits: [],
      searchError: 'Type something to search for',
      searching: false,
    });
  });
});

describe('renaming, importing and a hit of a conversation not loaded', () => {
  it('puts the renamed conversation in place, and its title on the hits', async () => {
    const { bridge, list } = coreWith(stored(2));
    bridge.handlers.conversation_rename = ({ conversationId, title }) => ({
      ...stored(2).find((c) => c.id === conversationId),
      title,
    });
    await list.refresh();
    await list.rename('c0001', 'Renamed');
    expect(list.visible.map((c) => c.title)).toEqual(['T2', 'Renamed']);
    bridge.handlers.conversation_rename = () => {
      throw 'The title cannot be empty';
    };
    await expect(list.rename('c0001', ' ')).rejects.toBe('The title cannot be empty');
  });

  it('asks for the whole list to learn the mode of a conversation not loaded', async () => {
    const teach = { ...stored(1)[0], id: 'far', mode: 'teach' as const };
    const { bridge, list } = coreWith([...stored(2), teach]);
    expect(await list.modeOf('far')).toBe('teach');
    expect(bridge.callsOf('conversation_list')).toEqual([{}]);
    expect(await list.modeOf('unknown')).toBe('chat');
  });
});
