import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import type { ConversationListSnapshot, ConversationListState } from '../state/conversationListState';
import { conversationTitle, groupByDay, snippetHtml } from '../state/conversations';
import { useStore } from '../state/store';
import type { ChatMode, ConversationSummary, SearchHit } from '../types';
import { BookIcon, ChatIcon, EditIcon, PanelIcon, SearchIcon, TrashIcon, UploadIcon } from './icons';

/** Where the panel keeps whether it is folded away, across starts. */
export const PANEL_COLLAPSED_KEY = 'pavonix-conversations-collapsed';

export function ModeIcon({ mode }: { mode: ChatMode }) {
  const label = mode === 'teach' ? 'Teach' : 'Chat';
  return (
    <span
      class="mode-icon"
      role="img"
      aria-label={label}
      title={label}
      data-testid="conversation-mode"
      data-mode={mode}
    >
      {mode === 'teach' ? <BookIcon size={14} /> : <ChatIcon size={14} />}
    </span>
  );
}

interface RowProps {
  conversation: ConversationSummary;
  active: boolean;
  onOpen(): void;
  onRename(title: string): Promise<void>;
  onDelete(): void;
}

function ConversationRow({ conversation, active, onOpen, onRename, onDelete }: RowProps) {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState('');
  const [error, setError] = useState<string | null>(null);
  const saving = useRef(false);
  const field = useRef<HTMLInputElement>(null);
  const title = conversationTitle(conversation);

  useLayoutEffect(() => {
    if (!editing) return;
    field.current?.focus();
    field.current?.select();
  }, [editing]);

  const start = () => {
    setDraft(conversation.title ?? '');
    setError(null);
    setEditing(true);
  };
  const cancel = () => {
    setEditing(false);
    setError(null);
  };
  const save = async () => {
    if (saving.current) return;
    if (draft.trim() === (conversation.title ?? '').trim() && draft.trim() !== '') return cancel();
    saving.current = true;
    try {
      await onRename(draft);
      setEditing(false);
      setError(null);
    } catch (err) {
      setError(errorText(err));
    } finally {
      saving.current = false;
    }
  };

  if (editing) {
    return (
      <li
        class="conversation-row editing"
        data-testid="conversation-row"
        data-conversation-id={conversation.id}
      >
        <input
          ref={field}
          class="rename-input"
          value={draft}
          aria-label="New title"
          aria-invalid={error !== null ? 'true' : undefined}
          data-testid="conversation-rename-input"
          onInput={(event) => setDraft((event.currentTarget as HTMLInputElement).value)}
          onKeyDown={(event) => {
            if (event.isComposing) return;
            if (event.key === 'Enter') {
              event.preventDefault();
              void save();
            } else if (event.key === 'Escape') {
              // The field's own: it must not stop a running answer too.
              event.preventDefault();
              event.stopPropagation();
              cancel();
            }
          }}
          onBlur={() => {
            if (!saving.current) cancel();
          }}
        />
        {error !== null && (
          <p class="rename-error" role="alert" data-testid="conversation-rename-error">
            {error}
          </p>
        )}
      </li>
    );
  }

  return (
    <li
      class={`conversation-row${active ? ' active' : ''}`}
      data-testid="conversation-row"
      data-conversation-id={conversation.id}
    >
      <button
        type="button"
        class="conversation-open"
        aria-current={active ? 'true' : undefined}
        title="Open (double-click to rename)"
        data-testid="conversation-open"
        onClick={onOpen}
        onDblClick={start}
      >
        <ModeIcon mode={conversation.mode} />
        <span class="conversation-title" data-testid="conversation-title">
          {title}
        </span>
      </button>
      <button
        type="button"
        class="icon-button row-action"
        aria-label={`Rename ${title}`}
        title="Rename"
        data-testid="conversation-rename"
        onClick={start}
      >
        <EditIcon />
      </button>
      <button
        type="button"
        class="icon-button row-action danger"
        aria-label={`Delete ${title}`}
        title="Delete"
        data-testid="conversation-delete"
        onClick={onDelete}
      >
        <TrashIcon />
      </button>
    </li>
  );
}

function HitRow({ hit, onOpen }: { hit: SearchHit; onOpen(): void }) {
  return (
    <li class="conversation-row hit">
      <button
        type="button"
        class="conversation-open hit-open"
        data-testid="conversation-hit"
        data-conversation-id={hit.conversationId}
        data-message-id={hit.messageId}
        onClick={onOpen}
      >
        <span class="conversation-title">{conversationTitle(hit)}</span>
        {/* HTML-safe as the core writes it; see snippetHtml. */}
        <span
          class="hit-snippet"
          data-testid="conversation-hit-snippet"
          dangerouslySetInnerHTML={{ __html: snippetHtml(hit.snippet) }}
        />
      </button>
    </li>
  );
}

interface Props {
  list: ConversationListState;
  /** The panel lists the conversations of this mode (the teach view its own). */
  mode: ChatMode;
  activeId?: string;
  collapsed: boolean;
  onToggle(): void;
  onOpen(conversation: ConversationSummary): void;
  onOpenHit(hit: SearchHit): void;
  onImport(): void;
  /** Raised to move the focus to the search field. */
  searchRequest: number;
  now?: () => Date;
}

/** Loads the next page whenever the end of the list is near the view. */
function usePaging(
  list: ConversationListState,
  scroller: { current: HTMLElement | null },
  end: { current: HTMLElement | null },
  collapsed: boolean,
  shown: unknown,
) {
  const near = useRef(false);
  useEffect(() => {
    if (typeof IntersectionObserver === 'undefined' || !end.current) return;
    const observer = new IntersectionObserver(
      (entries) => {
        near.current = entries.some((e) => e.isIntersecting);
        if (near.current) void list.loadMore();
      },
      { root: scroller.current, rootMargin: '200px 0px' },
    );
    observer.observe(end.current);
    return () => observer.disconnect();
  }, [list, collapsed]);
  // A page that did not fill the view (or whose conversations are of the other mode) leaves the
  // end in view, which the observer does not tell again.
  useEffect(() => {
    if (near.current) void list.loadMore();
  }, [shown]);
}

export function ConversationPanel({
  list,
  mode,
  activeId,
  collapsed,
  onToggle,
  onOpen,
  onOpenHit,
  onImport,
  searchRequest,
  now = () => new Date(),
}: Props) {
  const state = useStore(list);
  const search = useRef<HTMLInputElement>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const end = useRef<HTMLDivElement>(null);
  const conversations = list.visible.filter((c) => c.mode === mode);
  usePaging(list, scroller, end, collapsed, state.conversations);

  // In the same commit that shows the field, so that typing right after Ctrl+K lands in it.
  useLayoutEffect(() => {
    if (searchRequest === 0 || collapsed) return;
    search.current?.focus();
    search.current?.select();
  }, [searchRequest, collapsed]);

  // Folding swaps the toggle for another; the keyboard focus goes with it.
  const toggle = useRef<HTMLButtonElement>(null);
  const folded = useRef(collapsed);
  useLayoutEffect(() => {
    if (folded.current === collapsed) return;
    folded.current = collapsed;
    const lost = document.activeElement === null || document.activeElement === document.body;
    if (lost) toggle.current?.focus();
  }, [collapsed]);

  if (collapsed) {
    return (
      <aside class="conversation-panel collapsed" aria-label="Conversations" data-testid="conversation-panel">
        <button
          ref={toggle}
          type="button"
          class="icon-button panel-toggle"
          aria-label="Show conversations"
          aria-expanded="false"
          title="Show conversations"
          data-testid="conversation-panel-toggle"
          onClick={onToggle}
        >
          <PanelIcon />
        </button>
      </aside>
    );
  }

  const searching = state.query.trim() !== '';
  const rename = (c: ConversationSummary) => (title: string) => list.rename(c.id, title);
  return (
    <aside class="conversation-panel" aria-label="Conversations" data-testid="conversation-panel">
      <div class="panel-head">
        <span class="panel-title">{mode === 'teach' ? 'Teaching' : 'Conversations'}</span>
        <button
          type="button"
          class="icon-button"
          aria-label="Import a conversation"
          title="Import a conversation"
          data-testid="conversation-import"
          onClick={onImport}
        >
          <UploadIcon />
        </button>
        <button
          ref={toggle}
          type="button"
          class="icon-button"
          aria-label="Hide conversations"
          aria-expanded="true"
          title="Hide conversations"
          data-testid="conversation-panel-toggle"
          onClick={onToggle}
        >
          <PanelIcon />
        </button>
      </div>
      <div class="search-box">
        <SearchIcon />
        <input
          ref={search}
          type="search"
          class="search-input"
          value={state.query}
          placeholder="Search (Ctrl+K)"
          aria-label="Search conversations"
          data-testid="conversation-search"
          onInput={(event) => list.setQuery((event.currentTarget as HTMLInputElement).value)}
          onKeyDown={(event) => {
            if (event.key === 'Escape' && state.query !== '') {
              event.preventDefault();
              event.stopPropagation();
              list.clearSearch();
            }
          }}
        />
      </div>
      <div class="panel-list" ref={scroller} data-testid="conversation-list">
        {searching ? (
          <SearchResults state={state} onOpenHit={onOpenHit} />
        ) : (
          <>
            {groupByDay(conversations, now()).map((group) => (
              <section key={group.label} class="conversation-group" aria-label={group.label}>
                <h3 class="group-label" data-testid="conversation-group">
                  {group.label}
                </h3>
                <ul class="conversation-rows">
                  {group.conversations.map((c) => (
                    <ConversationRow
                      key={c.id}
                      conversation={c}
                      active={c.id === activeId}
                      onOpen={() => onOpen(c)}
                      onRename={rename(c)}
                      onDelete={() => list.remove(c.id)}
                    />
                  ))}
                </ul>
              </section>
            ))}
            {conversations.length === 0 && !state.loading && !state.hasMore && state.error === undefined && (
              <p class="panel-note" data-testid="conversations-empty">
                {mode === 'teach' ? 'No teaching conversations yet.' : 'No conversations yet.'}
              </p>
            )}
            {state.error !== undefined && (
              <p class="panel-note error" role="alert" data-testid="conversations-error">
                {state.error}
              </p>
            )}
            {state.loading && <p class="panel-note">Loading…</p>}
          </>
        )}
        <div ref={end} class="list-end" aria-hidden="true" hidden={searching} />
      </div>
    </aside>
  );
}

function SearchResults({
  state,
  onOpenHit,
}: {
  state: ConversationListSnapshot;
  onOpenHit(hit: SearchHit): void;
}) {
  if (state.hits === null) return <p class="panel-note">Searching…</p>;
  return (
    <>
      {state.searchError !== undefined && (
        <p class="panel-note error" role="alert" data-testid="conversation-search-error">
          {state.searchError}
        </p>
      )}
      {state.hits.length === 0 && state.searchError === undefined && !state.searching && (
        <p class="panel-note" data-testid="conversation-search-empty">
          No messages match.
        </p>
      )}
      <ul
        class="conversation-rows"
        aria-label="Search results"
        aria-busy={state.searching ? 'true' : undefined}
      >
        {state.hits.map((hit) => (
          <HitRow key={`${hit.conversationId}-${hit.messageId}`} hit={hit} onOpen={() => onOpenHit(hit)} />
        ))}
      </ul>
    </>
  );
}
