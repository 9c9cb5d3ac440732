// @vitest-environment happy-dom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App, type FileAccess } from '../src/components/App';
import { PANEL_COLLAPSED_KEY } from '../src/components/ConversationPanel';
import { SEARCH_DELAY_MS, UNDO_MS } from '../src/state/conversationListState';
import { BLOCK_SIZE, DRAWN_AT_END } from '../src/state/messageWindow';
import { createStates } from '../src/startup';
import { nextTask } from '../src/tasks';
import type { ConversationSummary, StoredMessage } from '../src/types';
import { FakeBridge } from './support/fakeBridge';

const pad = (n: number) => String(n).padStart(2, '0');
/** The core's UTC time stamp of a moment `days` before now. */
const daysAgo = (days: number) => {
  const d = new Date(Date.now() - days * 86_400_000);
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
};
const summary = (
  id: string,
  title: string | null,
  days: number,
  mode: 'chat' | 'teach' = 'chat',
): ConversationSummary => ({
  id,
  title,
  mode,
  createdAt: daysAgo(days),
  updatedAt: daysAgo(days),
  messageCount: 2,
});
const message = (id: string, role: string, content: string): StoredMessage => ({
  id,
  role,
  content,
  toolCallsJson: null,
  toolCallId: null,
  createdAt: '2025-01-01 10:00:00',
});

let root: HTMLElement;
let bridge: FakeBridge;
let conversations: ConversationSummary[];
let stored: Record<string, StoredMessage[]>;
let files: FileAccess & { saved: unknown[][] };

async function mount(handlers: FakeBridge['handlers'] = {}) {
  bridge = new FakeBridge({
    skill_list: () => [],
    settings_get: () => ({ apiBase: '', apiKey: '', model: '' }),
    conversation_list: () => conversations,
    conversation_messages: ({ conversationId }) => stored[conversationId as string] ?? [],
    chat_send: ({ conversationId }) => ({ conversationId: conversationId ?? 'new', taskId: 't' }),
    conversation_rename: ({ conversationId, title }) => ({
      ...conversations.find((c) => c.id === conversationId),
      title: (title as string).trim(),
    }),
    conversation_delete: () => null,
    ...handlers,
  });
  const saved: unknown[][] = [];
  files = {
    saved,
    saveFile: async (...args: unknown[]) => {
      saved.push(args);
      return true;
    },
    openFile: async () => null,
  } as FileAccess & { saved: unknown[][] };
  const states = createStates(bridge);
  await act(async () => {
    render(<App {...states} files={files} />, root);
  });
  await settle();
  return states;
}

/** Lets pending promise callbacks run, and the tasks the page waits for (a conversation read). */
const settle = () =>
  act(async () => {
    for (let round = 0; round < 3; round++) {
      for (let i = 0; i < 20; i++) await Promise.resolve();
      await nextTask();
    }
  });
const byTestId = (id: string, within: ParentNode = root) =>
  within.querySelector<HTMLElement>(`[data-testid="${id}"]`)!;
const all = (id: string, within: ParentNode = root) =>
  Array.from(within.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`));
const row = (id: string) =>
  root.querySelector<HTMLElement>(`[data-testid="conversation-row"][data-conversation-id="${id}"]`)!;
const titles = () => all('conversation-title').map((t) => t.textContent);

async function key(target: EventTarget, key: string, mods: Partial<KeyboardEventInit> = {}) {
  await act(() => {
    target.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...mods }));
  });
}
async function type(field: HTMLElement, text: string) {
  await act(() => {
    (field as HTMLInputElement).value = text;
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
}
const click = (el: HTMLElement) => act(() => el.click());

beforeEach(() => {
  root = document.createElement('div');
  document.body.append(root);
  localStorage.clear();
  conversations = [
    summary('c1', 'Trip to Oslo', 0),
    summary('c2', null, 1),
    summary('t1', 'Weather skill', 2, 'teach'),
    summary('c3', 'Old notes', 30),
  ];
  stored = {
    c1: [message('u1', 'user', 'Plan a trip'), message('a1', 'assistant', 'Take a **coat**.')],
    c2: [message('u2', 'user', 'Hello'), message('a2', 'assistant', 'Hi')],
  };
});

afterEach(() => {
  render(null, root);
  root.remove();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('the conversation panel', () => {
  it('groups the conversations of the mode by day, names the untitled, and opens one', async () => {
    const { chat } = await mount();
    expect(all('conversation-group').map((g) => g.textContent)).toEqual(['Today', 'Yesterday', 'Older']);
    expect(titles()).toEqual(['Trip to Oslo', 'New conversation', 'Old notes']);
    expect(all('conversation-mode').map((m) => m.getAttribute('aria-label'))).toEqual([
      'Chat',
      'Chat',
      'Chat',
    ]);

    await click(byTestId('conversation-open', row('c1')));
    await settle();
    expect(chat.snapshot.conversationId).toBe('c1');
    expect(byTestId('chat-title').textContent).toBe('Trip to Oslo');
    expect(all('message-user').map((m) => m.textContent)).toEqual(['Plan a trip']);
    expect(byTestId('markdown').querySelector('strong')?.textContent).toBe('coat');
    expect(byTestId('conversation-open', row('c1')).getAttribute('aria-current')).toBe('true');

    // The teach view lists its own.
    await click(byTestId('nav-teach'));
    expect(titles()).toEqual(['Weather skill']);
    expect(byTestId('conversation-mode').getAttribute('aria-label')).toBe('Teach');
  });

  it('folds away and remembers it', async () => {
    await mount();
    await click(byTestId('conversation-panel-toggle'));
    expect(all('conversation-row')).toHaveLength(0);
    expect(localStorage.getItem(PANEL_COLLAPSED_KEY)).toBe('true');
    render(null, root);
    await mount();
    expect(all('conversation-row')).toHaveLength(0);
    await click(byTestId('conversation-panel-toggle'));
    expect(all('conversation-row')).toHaveLength(3);
    expect(localStorage.getItem(PANEL_COLLAPSED_KEY)).toBe('false');
  });

  it('renames in place: Enter saves, Esc leaves it, a refusal stays with the field', async () => {
    await mount();
    const open = byTestId('conversation-open', row('c1'));
    await act(() => {
      open.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    });
    const field = byTestId('conversation-rename-input') as HTMLInputElement;
    expect(field.value).toBe('Trip to Oslo');
    expect(document.activeElement).toBe(field);
    await type(field, '  Oslo in May ');
    await key(field, 'Enter');
    await settle();
    expect(bridge.callsOf('conversation_rename')).toEqual([
      { conversationId: 'c1', title: '  Oslo in May ' },
    ]);
    expect(titles()[0]).toBe('Oslo in May');

    await click(byTestId('conversation-rename', row('c1')));
    await type(byTestId('conversation-rename-input'), 'Never saved');
    await key(byTestId('conversation-rename-input'), 'Escape');
    expect(titles()[0]).toBe('Oslo in May');
    expect(bridge.callsOf('conversation_rename')).toHaveLength(1);

    bridge.handlers.conversation_rename = () => {
      throw 'The title cannot be empty';
    };
    await click(byTestId('conversation-rename', row('c2')));
    await type(byTestId('conversation-rename-input'), '   ');
    await key(byTestId('conversation-rename-input'), 'Enter');
    await settle();
    expect(byTestId('conversation-rename-error').textContent).toBe('The title cannot be empty');
    expect(byTestId('conversation-rename-input')).not.toBeNull();
  });

  it('deletes with an Undo toast: Undo keeps it, the toast running out deletes it', async () => {
    vi.useFakeTimers();
    await mount();
    await click(byTestId('conversation-delete', row('c2')));
    expect(titles()).toEqual(['Trip to Oslo', 'Old notes']);
    expect(byTestId('undo-toast').textContent).toContain('Deleted “New conversation”');
    await click(byTestId('undo-delete'));
    expect(titles()).toEqual(['Trip to Oslo', 'New conversation', 'Old notes']);
    expect(byTestId('undo-toast')).toBeNull();

    await click(byTestId('conversation-delete', row('c3')));
    await act(() => {
      vi.advanceTimersByTime(UNDO_MS);
    });
    await settle();
    expect(bridge.callsOf('conversation_delete')).toEqual([{ conversationId: 'c3' }]);
    expect(byTestId('undo-toast')).toBeNull();
    expect(titles()).toEqual(['Trip to Oslo', 'New conversation']);
  });

  it('leaves the open conversation once it is deleted for good', async () => {
    vi.useFakeTimers();
    const { chat } = await mount();
    await click(byTestId('conversation-open', row('c1')));
    await settle();
    await click(byTestId('conversation-delete', row('c1')));
    expect(chat.snapshot.conversationId).toBe('c1');
    await act(() => {
      vi.advanceTimersByTime(UNDO_MS);
    });
    await settle();
    expect(chat.snapshot.conversationId).toBeUndefined();
    expect(byTestId('chat-empty')).not.toBeNull();
  });

  it('searches, shows the marked snippet as the core wrote it, and opens a hit marked', async () => {
    vi.useFakeTimers();
    stored.c3 = Array.from({ length: 30 }, (_, i) =>
      message(`m${i}`, i % 2 ? 'assistant' : 'user', `Message ${i}`),
    );
    const { chat } = await mount({
      conversation_search: () => [
        {
          conversationId: 'c3',
          title: 'Old notes',
          messageId: 'm4',
          role: 'user',
          snippet: '&lt;img src=x onerror=alert(1)&gt; <mark>Message</mark> 4',
        },
      ],
    });
    await type(byTestId('conversation-search'), 'message');
    await act(() => {
      vi.advanceTimersByTime(SEARCH_DELAY_MS);
    });
    await settle();
    const snippet = byTestId('conversation-hit-snippet');
    expect(snippet.querySelector('mark')?.textContent).toBe('Message');
    expect(snippet.querySelector('img')).toBeNull();
    expect(snippet.textContent).toBe('<img src=x onerror=alert(1)> Message 4');

    await click(byTestId('conversation-hit'));
    await settle();
    expect(chat.snapshot.conversationId).toBe('c3');
    const hit = root.querySelector<HTMLElement>('.message[data-message-id="m4"]')!;
    expect(hit.dataset.highlighted).toBe('true');
    await act(() => {
      vi.advanceTimersByTime(5000);
    });
    expect(hit.dataset.highlighted).toBeUndefined();

    // Esc in the field ends the search.
    await key(byTestId('conversation-search'), 'Escape');
    expect(titles()).toEqual(['Trip to Oslo', 'New conversation', 'Old notes']);
  });
});

describe('message actions', () => {
  async function opened() {
    const states = await mount();
    await click(byTestId('conversation-open', row('c1')));
    await settle();
    return states;
  }

  it('copies a message, falling back to the old way when the clipboard refuses', async () => {
    const writeText = vi.fn(async () => {});
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    await opened();
    await click(all('message-copy')[1]);
    await settle();
    expect(writeText).toHaveBeenCalledWith('Take a **coat**.');
    expect(byTestId('toast').textContent).toContain('Copied the message');

    writeText.mockRejectedValueOnce(new Error('denied'));
    const execCommand = vi.fn(() => true);
    document.execCommand = execCommand;
    await click(all('message-copy')[0]);
    await settle();
    expect(execCommand).toHaveBeenCalledWith('copy');
    expect(byTestId('toast').textContent).toContain('Copied the message');
  });

  it('edits a message in place: Esc leaves it, Enter sends it and drops what followed', async () => {
    await opened();
    expect(all('message-edit')).toHaveLength(1); // user messages only
    await click(byTestId('message-edit'));
    await key(byTestId('message-edit-input'), 'Escape');
    expect(byTestId('message-edit-input')).toBeNull();
    expect(all('message-user').map((m) => m.textContent)).toEqual(['Plan a trip']);

    await click(byTestId('message-edit'));
    await type(byTestId('message-edit-input'), 'Plan a trip to Bergen');
    await key(byTestId('message-edit-input'), 'Enter');
    await settle();
    expect(bridge.callsOf('chat_send')).toEqual([
      {
        message: 'Plan a trip to Bergen',
        editMessageId: 'u1',
        conversationId: 'c1',
        mode: 'chat',
        onEvent: { id: 'channel-1' },
      },
    ]);
    expect(all('message-user').map((m) => m.textContent)).toEqual(['Plan a trip to Bergen']);
    expect(all('message-assistant')[0].dataset.streaming).toBe('true');
  });

  it('edits the last message on Up in the empty input', async () => {
    await opened();
    const input = byTestId('chat-input');
    await type(input, 'draft');
    await key(input, 'ArrowUp');
    expect(byTestId('message-edit-input')).toBeNull();
    await type(input, '');
    await key(input, 'ArrowUp');
    expect((byTestId('message-edit-input') as HTMLTextAreaElement).value).toBe('Plan a trip');
  });

  it('regenerates the last answer only', async () => {
    stored.c1.push(message('u3', 'user', 'And shoes?'), message('a3', 'assistant', 'Boots.'));
    await opened();
    expect(all('message-regenerate')).toHaveLength(1);
    expect(all('message-assistant').at(-1)!.contains(byTestId('message-regenerate'))).toBe(true);
    await click(byTestId('message-regenerate'));
    await settle();
    expect(bridge.callsOf('chat_send')).toEqual([
      { regenerate: true, conversationId: 'c1', mode: 'chat', onEvent: { id: 'channel-1' } },
    ]);
    expect(all('message-assistant')).toHaveLength(2);
    expect(all('message-assistant')[1].textContent).not.toContain('Boots.');
    expect(all('message-regenerate')).toHaveLength(0); // while the new answer streams
  });

  it('exports through the file saver and imports a picked file, then opens it', async () => {
    await opened();
    bridge.handlers.conversation_export = ({ format }) => ({
      fileName: format === 'json' ? 'Trip to Oslo.json' : 'Trip to Oslo.md',
      mimeType: format === 'json' ? 'application/json' : 'text/markdown',
      content: '# Trip to Oslo',
    });
    await click(byTestId('export-button'));
    await click(byTestId('export-markdown'));
    await settle();
    expect(bridge.callsOf('conversation_export')).toEqual([{ conversationId: 'c1', format: 'markdown' }]);
    expect(files.saved).toEqual([['Trip to Oslo.md', '# Trip to Oslo', 'text/markdown']]);

    files.openFile = async () => ({ name: 'x.json', content: '{"format":"pavonix-conversation"}' });
    stored.imp = [message('ui', 'user', 'Imported question')];
    bridge.handlers.conversation_import = () => summary('imp', 'Imported', 400);
    await click(byTestId('conversation-import'));
    await settle();
    expect(bridge.callsOf('conversation_import')).toEqual([{ json: '{"format":"pavonix-conversation"}' }]);
    expect(byTestId('chat-title').textContent).toBe('Imported');
    expect(all('message-user').map((m) => m.textContent)).toEqual(['Imported question']);

    bridge.handlers.conversation_import = () => {
      throw 'The file is not a Pavonix conversation export';
    };
    await click(byTestId('conversation-import'));
    await settle();
    expect(byTestId('toast').textContent).toContain(
      'Could not import: The file is not a Pavonix conversation export',
    );
  });
});

describe('keyboard shortcuts', () => {
  it('Ctrl+K searches (opening a folded panel), Ctrl+Shift+O starts a chat in the input', async () => {
    localStorage.setItem(PANEL_COLLAPSED_KEY, 'true');
    const { chat } = await mount();
    await click(byTestId('nav-settings'));
    await key(document.body, 'k', { ctrlKey: true });
    await settle();
    expect(document.activeElement).toBe(byTestId('conversation-search'));

    await click(byTestId('conversation-open', row('c1')));
    await settle();
    await key(document.body, 'O', { ctrlKey: true, shiftKey: true });
    await settle();
    expect(chat.snapshot.conversationId).toBeUndefined();
    expect(document.activeElement).toBe(byTestId('chat-input'));
  });

  it('Ctrl+Shift+C copies the last answer', async () => {
    const writeText = vi.fn(async () => {});
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    await mount();
    await key(document.body, 'C', { ctrlKey: true, shiftKey: true });
    expect(byTestId('toast').textContent).toBe('There is no answer to copy yet');
    await click(byTestId('conversation-open', row('c2')));
    await settle();
    await key(document.body, 'C', { ctrlKey: true, shiftKey: true });
    await settle();
    expect(writeText).toHaveBeenCalledWith('Hi');
  });

  it('shows the help on Ctrl+/ and on ? outside a text field; Esc closes it', async () => {
    await mount();
    await key(byTestId('chat-input'), '?', { shiftKey: true });
    expect(byTestId('shortcut-help')).toBeNull();
    await key(document.body, '?', { shiftKey: true });
    expect(all('shortcut').length).toBeGreaterThanOrEqual(6);
    expect(byTestId('shortcut-help').getAttribute('aria-modal')).toBe('true');
    await key(document.body, 'Escape');
    expect(byTestId('shortcut-help')).toBeNull();
    await key(byTestId('chat-input'), '/', { ctrlKey: true });
    expect(byTestId('shortcut-help')).not.toBeNull();
    await key(document.body, '/', { ctrlKey: true });
    expect(byTestId('shortcut-help')).toBeNull();
  });

  it('gives every button a name', async () => {
    await mount();
    await click(byTestId('conversation-open', row('c1')));
    await settle();
    const unnamed = Array.from(root.querySelectorAll('button')).filter(
      (b) => (b.getAttribute('aria-label') ?? b.textContent ?? '').trim() === '',
    );
    expect(unnamed.map((b) => b.outerHTML)).toEqual([]);
  });
});

describe('a long conversation', () => {
  /** An IntersectionObserver the test drives: `near(...)` says that boxes came near the view. */
  function stubObserver() {
    const watched = new Map<Element, (entries: unknown[]) => void>();
    class FakeObserver {
      constructor(private readonly callback: (entries: unknown[]) => void) {}
      observe(el: Element) {
        watched.set(el, this.callback);
      }
      unobserve(el: Element) {
        watched.delete(el);
      }
      disconnect() {}
    }
    vi.stubGlobal('IntersectionObserver', FakeObserver);
    return {
      /** Each box with how far above the view (which is at 0) its bottom is. */
      near: (...boxes: Array<[Element, number]>) =>
        act(() => {
          const callback = watched.get(boxes[0][0])!;
          callback(
            boxes.map(([target, above]) => ({
              target,
              isIntersecting: true,
              boundingClientRect: { top: -above - 100, bottom: -above },
            })),
          );
        }),
      /** Lets the page go on to its next task. */
      nextTask: () => act(() => new Promise((resolve) => setTimeout(resolve, 1))),
    };
  }

  it('opens at its end drawing only the end; the rest is drawn as it comes near, nearest first', async () => {
    const observer = stubObserver();
    stored.c3 = Array.from({ length: 2000 }, (_, i) =>
      message(`m${i}`, i % 2 ? 'assistant' : 'user', i % 2 ? `Answer **${i}**` : `Question ${i}`),
    );
    await mount();
    await click(byTestId('conversation-open', row('c3')));
    await settle();
    const drawn = () => all('message-user').length + all('message-assistant').length;
    expect(drawn()).toBe(DRAWN_AT_END);
    expect(all('markdown').at(-1)!.textContent!.trim()).toBe('Answer 1999');
    // One box per block far away, one per message in the last block.
    const boxes = all('message-placeholder');
    expect(boxes).toHaveLength(2000 / BLOCK_SIZE - 1 + (BLOCK_SIZE - DRAWN_AT_END));

    // Two came near at once: one is drawn per task, the one nearer the view first.
    const [farther, nearer] = boxes.slice(-2);
    const [fartherId, nearerId] = [farther.dataset.rowId, nearer.dataset.rowId];
    const isDrawn = (id?: string) => root.querySelector(`.message-row[data-row-id="${id}"]`) !== null;
    await observer.near([farther, 500], [nearer, 50]);
    expect(drawn()).toBe(DRAWN_AT_END);
    await observer.nextTask();
    expect(drawn()).toBe(DRAWN_AT_END + 1);
    expect([isDrawn(nearerId), isDrawn(fartherId)]).toEqual([true, false]);
    await observer.nextTask();
    expect(drawn()).toBe(DRAWN_AT_END + 2);
    expect(isDrawn(fartherId)).toBe(true);

    // A far block opens into its messages, each drawn as it comes near in turn.
    await observer.near([boxes[0], 100_000]);
    await observer.nextTask();
    expect(all('message-placeholder')).toHaveLength(boxes.length - 3 + BLOCK_SIZE);
  });
});
