import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import type { ChatState } from '../state/chatState';
import type { McpSnapshot, McpState } from '../state/mcpState';
import { type ProfilesState, shownChoice } from '../state/profilesState';
import type { SkillListSnapshot, SkillListState } from '../state/skillListState';
import { Store, useStore, useStoreValue } from '../state/store';
import type { ConversationSummary, DisplayMessage, ExportFormat } from '../types';
import { ModeIcon } from './ConversationPanel';
import { BookIcon, ChatIcon, DownloadIcon } from './icons';
import { InputBox } from './InputBox';
import { ModelPicker } from './ModelPicker';
import { ContentDrawn } from './MarkdownView';
import { MessageList, useReveal, useScrollKeeper } from './MessageList';
import { ApprovalAnswer, MessageActions, type MessageActionsApi } from './MessageView';
import type { ToolsMenuProps } from './ToolsMenu';

/** Stands in for the servers' status where there is none, so the hooks run the same way. */
const EMPTY_MCP = new Store<McpSnapshot>({ servers: [], permissions: [], restarting: [] });
const EMPTY_SKILLS = new Store<SkillListSnapshot>({ skills: [], loading: false });

/** How long a message brought into view by a search stays marked. */
export const HIGHLIGHT_MS = 2500;

function EmptyChat({ teach }: { teach: boolean }) {
  return (
    <div class="empty-state" data-testid="chat-empty">
      <div class="empty-tile">{teach ? <BookIcon size={32} /> : <ChatIcon size={32} />}</div>
      <h2 class="empty-title">{teach ? 'Teach a New Skill' : 'Start a Conversation'}</h2>
      <p class="empty-line">
        {teach
          ? "Describe what the skill does, and I'll learn it."
          : "Type a message, and I'll use my skills to help."}
      </p>
    </div>
  );
}

/** Whether a dialog above the page has the keyboard (it takes Esc for itself). */
const dialogOpen = () => document.querySelector('[role="dialog"][aria-modal="true"]') !== null;

const FORMATS: Array<[ExportFormat, string]> = [
  ['markdown', 'Markdown (.md)'],
  ['json', 'JSON (.json)'],
];

/** The Export button and its menu of formats. */
function ExportMenu({ onExport }: { onExport(format: ExportFormat): void }) {
  const [open, setOpen] = useState(false);
  const menu = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!open) return;
    menu.current?.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
    const onPointer = (event: Event) => {
      if (!menu.current?.parentElement?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', onPointer);
    return () => document.removeEventListener('pointerdown', onPointer);
  }, [open]);

  const choose = (format: ExportFormat) => {
    setOpen(false);
    onExport(format);
  };
  return (
    <div class="menu-anchor">
      <button
        ref={button}
        type="button"
        class="secondary-button header-button"
        aria-haspopup="menu"
        aria-expanded={open ? 'true' : 'false'}
        data-testid="export-button"
        onClick={() => setOpen(!open)}
      >
        <DownloadIcon />
        Export
      </button>
      {open && (
        <div
          ref={menu}
          class="menu"
          role="menu"
          aria-label="Export as"
          onKeyDown={(event) => {
            if (event.key === 'Escape') {
              event.preventDefault();
              event.stopPropagation();
              setOpen(false);
              button.current?.focus();
            }
          }}
        >
          {FORMATS.map(([format, label]) => (
            <button
              key={format}
              type="button"
              role="menuitem"
              class="menu-item"
              data-testid={`export-${format}`}
              onClick={() => choose(format)}
            >
              {label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

/** The input bar's picker, showing what the next message goes with. */
function ChoiceBar({
  chat,
  profiles,
  stored,
}: {
  chat: ChatState;
  profiles: ProfilesState;
  stored?: Pick<ConversationSummary, 'profileId' | 'model'>;
}) {
  const picked = useStore(chat).choice;
  const list = useStore(profiles).profiles;
  // A pick whose profile was deleted since is dropped: the conversation goes on as stored.
  useEffect(() => {
    if (picked && list.length > 0 && !list.some((p) => p.id === picked.profileId)) chat.choose(undefined);
  }, [picked, list]);
  return (
    <ModelPicker
      profiles={profiles}
      choice={shownChoice(list, picked, stored)}
      onChoose={(c) => chat.choose(c)}
    />
  );
}

interface Props {
  chat: ChatState;
  /** The MCP servers the Tools menu offers; none: no menu. */
  mcp?: McpState;
  /** The provider profiles, for the input bar's choice of profile and model. */
  profiles?: ProfilesState;
  /** The stored skills, which a `/` at the start of a chat message offers by name. */
  skills?: SkillListState;
  /** The shown conversation as listed (with the profile and model it was last sent with). */
  summary?: ConversationSummary;
  /** The open conversation's title. */
  title: string;
  onCopy(text: string): void;
  onExport(format: ExportFormat): void;
}

const lastOf = (messages: DisplayMessage[], role: DisplayMessage['role']) => {
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i].role === role) return messages[i];
  return undefined;
};

/** The Tools menu of the input bar, fed by the servers' status and the chat's choice. */
function useToolsMenu(chat: ChatState, mcp: McpState | undefined): ToolsMenuProps | undefined {
  const attached = useStoreValue(chat, (state) => state.mcpServers);
  const servers = useStoreValue(mcp ?? EMPTY_MCP, (state) => state.servers);
  const [problem, setProblem] = useState<string | undefined>();
  if (!mcp) return undefined;
  return {
    servers,
    attached,
    problem,
    onOpen: () => {
      setProblem(undefined);
      void mcp.refreshStatus();
    },
    onChange: (next) => {
      setProblem(undefined);
      chat.setMcpServers(next).catch((err) => setProblem(`Could not change the servers: ${errorText(err)}`));
    },
  };
}

export function ChatView({ chat, mcp, profiles, skills, summary, title, onCopy, onExport }: Props) {
  const { messages, isStreaming, mode, stopping, conversationId, opening, focus } = useStore(chat);
  const skillList = useStoreValue(skills ?? EMPTY_SKILLS, (state) => state.skills);
  const tools = useToolsMenu(chat, mcp);
  const area = useRef<HTMLDivElement>(null);
  const keeper = useScrollKeeper(area);
  const reveal = useReveal(area);
  const [editingId, setEditingId] = useState<string | undefined>();
  const [highlightedId, setHighlightedId] = useState<string | undefined>();
  const copy = useRef(onCopy);
  copy.current = onCopy;

  // Esc stops the running turn, wherever the focus is in the chat.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented || event.isComposing) return;
      if (!chat.snapshot.isStreaming || dialogOpen()) return;
      event.preventDefault();
      chat.stop();
    };
    document.addEventListener('keydown', onKeyDown);
    return () => document.removeEventListener('keydown', onKeyDown);
  }, [chat]);

  const actions = useMemo<MessageActionsApi>(
    () => ({
      copy: (message) => copy.current(message.content),
      startEdit: (id) => {
        if (!chat.snapshot.isStreaming) setEditingId(id);
      },
      cancelEdit: () => setEditingId(undefined),
      submitEdit: async (id, text) => {
        await chat.editMessage(id, text);
        setEditingId(undefined);
        keeper.followEnd();
      },
      regenerate: () => {
        keeper.followEnd();
        void chat.regenerate();
      },
    }),
    [chat, keeper],
  );

  // A conversation shown anew opens at its end; an edit under way there is given up.
  useLayoutEffect(() => {
    setEditingId(undefined);
    keeper.followEnd();
  }, [conversationId]);

  // The view keeps its place after a message comes or goes here, after any other part of a
  // message is drawn (MessageView), and after Markdown is drawn (MarkdownView), which for a
  // streamed token happens at a later frame; each reports through ContentDrawn.
  useLayoutEffect(keeper.keepPlace, [messages.length, keeper]);

  // A search hit: into view and marked for a moment.
  useLayoutEffect(() => {
    if (!focus || !keeper.bringIntoView(`m:${focus.messageId}`)) return;
    setHighlightedId(focus.messageId);
    const timer = setTimeout(() => setHighlightedId(undefined), HIGHLIGHT_MS);
    return () => clearTimeout(timer);
  }, [focus?.serial]);

  const stored = conversationId !== undefined;
  const lastAnswer = lastOf(messages, 'assistant');
  const lastAnswerId =
    stored && !isStreaming && lastAnswer && messages[messages.length - 1] === lastAnswer
      ? lastAnswer.id
      : undefined;
  const focusIndex = focus ? messages.findIndex((m) => m.id === focus.messageId) : -1;

  const editLast = (): boolean => {
    const last = lastOf(messages, 'user');
    if (!stored || isStreaming || !last) return false;
    setEditingId(last.id);
    return true;
  };

  return (
    <div class="chat-view">
      {stored && (
        <header class="chat-header">
          <ModeIcon mode={mode} />
          <h1 class="chat-title" data-testid="chat-title">
            {title}
          </h1>
          <ExportMenu onExport={onExport} />
        </header>
      )}
      <div
        class="message-area"
        ref={area}
        data-testid="message-list"
        onScroll={keeper.onScroll}
        aria-busy={opening ? 'true' : undefined}
      >
        {messages.length === 0 ? (
          opening ? (
            <p class="opening-note">Opening…</p>
          ) : (
            <EmptyChat teach={mode === 'teach'} />
          )
        ) : (
          <ContentDrawn.Provider value={keeper.keepPlace}>
            <ApprovalAnswer.Provider value={chat}>
              <MessageActions.Provider value={actions}>
                <div class="message-column">
                  <MessageList
                    messages={messages}
                    reveal={reveal}
                    focusIndex={focusIndex >= 0 ? focusIndex : undefined}
                    editingId={editingId}
                    highlightedId={highlightedId}
                    lastAnswerId={lastAnswerId}
                  />
                </div>
              </MessageActions.Provider>
            </ApprovalAnswer.Provider>
          </ContentDrawn.Provider>
        )}
      </div>
      <InputBox
        mode={mode}
        disabled={isStreaming}
        stopping={stopping}
        onSend={(text) => {
          keeper.followEnd();
          void chat.send(text);
        }}
        onStop={() => chat.stop()}
        onEditLast={editLast}
        tools={tools}
        skills={skills ? skillList : undefined}
        onSkillPicker={() => void skills?.refresh()}
        picker={profiles && <ChoiceBar chat={chat} profiles={profiles} stored={summary} />}
      />
    </div>
  );
}
