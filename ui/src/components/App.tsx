import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { copyText } from '../clipboard';
import { openBinaryFile, openFile, saveBinaryFile, saveFile } from '../files';
import { isTextField, shortcutFor, type ShortcutAction } from '../keyboard';
import type { ChatState } from '../state/chatState';
import type { ConversationListState } from '../state/conversationListState';
import type { McpState } from '../state/mcpState';
import type { ProfilesState } from '../state/profilesState';
import { conversationTitle, UNTITLED } from '../state/conversations';
import type { SettingsState } from '../state/settingsState';
import type { SkillListState } from '../state/skillListState';
import { useStoreValue } from '../state/store';
import type { ToastState } from '../state/toastState';
import type { ChatMode, ConversationSummary, ExportFormat, SearchHit } from '../types';
import { ChatView } from './ChatView';
import { ConversationPanel, PANEL_COLLAPSED_KEY } from './ConversationPanel';
import { HelpOverlay } from './HelpOverlay';
import { SettingsView } from './SettingsView';
import { Sidebar, type ViewName } from './Sidebar';
import { SkillsView } from './SkillsView';
import { Toasts } from './Toasts';

export interface AppStates {
  chat: ChatState;
  skills: SkillListState;
  settings: SettingsState;
  conversations: ConversationListState;
  toasts: ToastState;
  /** The MCP servers: the input bar's Tools menu and their section in Settings. */
  mcp?: McpState;
  /** The provider profiles (Settings, and the input bar's picker). */
  profiles?: ProfilesState;
}

/** Saving and opening files; tests hand in their own. */
export interface FileAccess {
  saveFile: typeof saveFile;
  openFile: typeof openFile;
  /** Skill archives; left out: the page's own. */
  saveBinaryFile?: typeof saveBinaryFile;
  openBinaryFile?: typeof openBinaryFile;
}

const IMPORT_FILTERS = [{ name: 'Pavonix conversation', patterns: ['*.json'] }];

function storedCollapsed(): boolean {
  try {
    return localStorage.getItem(PANEL_COLLAPSED_KEY) === 'true';
  } catch {
    return false; // storage refused (a private window): the panel starts open
  }
}

function storeCollapsed(collapsed: boolean): void {
  try {
    localStorage.setItem(PANEL_COLLAPSED_KEY, String(collapsed));
  } catch {
    // Not remembered then; nothing else depends on it.
  }
}

/** The shell: the sidebar, the conversation panel, the one view that is shown, and the notes. */
export function App({
  chat,
  skills,
  settings,
  conversations,
  toasts,
  mcp,
  profiles,
  files = { saveFile, openFile },
}: AppStates & { files?: FileAccess }) {
  const [view, setView] = useState<ViewName>('chat');
  const mode = useStoreValue(chat, (state) => state.mode);
  const conversationId = useStoreValue(chat, (state) => state.conversationId);
  const listed = useStoreValue(conversations, (state) => state.conversations);
  const [openedTitle, setOpenedTitle] = useState<string | null>(null);
  const [collapsed, setCollapsed] = useState(storedCollapsed);
  const [searchRequest, setSearchRequest] = useState(0);
  const [inputRequest, setInputRequest] = useState(0);
  const [helpOpen, setHelpOpen] = useState(false);

  const summary = listed.find((c) => c.id === conversationId);
  const title = summary ? conversationTitle(summary) : (openedTitle ?? UNTITLED);

  const startConversation = (next: ChatMode) => {
    chat.startNewConversation(next);
    setOpenedTitle(null);
    setView('chat');
  };

  const openConversation = (conversation: ConversationSummary) => {
    setView('chat');
    setOpenedTitle(conversationTitle(conversation));
    void chat.open(conversation.id, conversation.mode);
  };

  const openHit = async (hit: SearchHit) => {
    setView('chat');
    setOpenedTitle(conversationTitle(hit));
    await chat.open(hit.conversationId, await conversations.modeOf(hit.conversationId), hit.messageId);
  };

  const copy = async (text: string, what = 'the message') => {
    const copied = await copyText(text);
    toasts.show(copied ? `Copied ${what}` : 'Could not copy: the clipboard refused it');
  };

  const exportAs = async (format: ExportFormat) => {
    if (conversationId === undefined) return;
    try {
      const file = await conversations.exportConversation(conversationId, format);
      if (await files.saveFile(file.fileName, file.content, file.mimeType))
        toasts.show(`Exported ${file.fileName}`);
    } catch (err) {
      toasts.show(`Could not export: ${errorText(err)}`);
    }
  };

  const importFile = async () => {
    try {
      const file = await files.openFile(IMPORT_FILTERS);
      if (!file) return;
      const imported = await conversations.importConversation(file.content);
      setView('chat');
      setOpenedTitle(conversationTitle(imported));
      await chat.open(imported.id, imported.mode);
      toasts.show(`Imported “${conversationTitle(imported)}”`);
    } catch (err) {
      toasts.show(`Could not import: ${errorText(err)}`);
    }
  };

  const toggleCollapsed = () => {
    storeCollapsed(!collapsed);
    setCollapsed(!collapsed);
  };

  // The shortcuts act through the latest state of the page.
  const run = useRef<(action: ShortcutAction) => void>(() => {});
  run.current = (action) => {
    if (helpOpen && action !== 'help') return;
    switch (action) {
      case 'newChat':
        startConversation('chat');
        setInputRequest((n) => n + 1);
        break;
      case 'search':
        setView('chat');
        if (collapsed) toggleCollapsed();
        setSearchRequest((n) => n + 1);
        break;
      case 'copyLastAnswer': {
        const text = chat.lastAnswerText;
        if (text === undefined) toasts.show('There is no answer to copy yet');
        else void copy(text, 'the last answer');
        break;
      }
      case 'help':
        setHelpOpen(!helpOpen);
        break;
    }
  };

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.defaultPrevented || event.isComposing) return;
      const action = shortcutFor(event, isTextField(event.target));
      if (action === undefined) return;
      event.preventDefault();
      run.current(action);
    };
    document.addEventListener('keydown', onKeyDown);
    return () => document.removeEventListener('keydown', onKeyDown);
  }, []);

  useEffect(() => {
    if (inputRequest > 0) document.querySelector<HTMLElement>('[data-testid="chat-input"]')?.focus();
  }, [inputRequest]);

  return (
    <div class="app">
      <Sidebar
        view={view}
        mode={mode}
        onNewChat={() => startConversation('chat')}
        onChat={() => {
          chat.switchToChat();
          setView('chat');
        }}
        onSkills={() => setView('skills')}
        onTeach={() => startConversation('teach')}
        onSettings={() => setView('settings')}
        onShortcuts={() => setHelpOpen(true)}
      />
      {view === 'chat' && (
        <ConversationPanel
          list={conversations}
          mode={mode}
          activeId={conversationId}
          collapsed={collapsed}
          onToggle={toggleCollapsed}
          onOpen={openConversation}
          onOpenHit={(hit) => void openHit(hit)}
          onImport={() => void importFile()}
          searchRequest={searchRequest}
        />
      )}
      <main class="main">
        {view === 'chat' && (
          <ChatView
            chat={chat}
            mcp={mcp}
            profiles={profiles}
            skills={skills}
            summary={summary}
            title={title}
            onCopy={(text) => void copy(text)}
            onExport={(f) => void exportAs(f)}
          />
        )}
        {view === 'skills' && (
          <SkillsView
            skills={skills}
            onTeach={() => startConversation('teach')}
            files={{
              saveBinaryFile: files.saveBinaryFile ?? saveBinaryFile,
              openBinaryFile: files.openBinaryFile ?? openBinaryFile,
            }}
            onNote={(text) => toasts.show(text)}
          />
        )}
        {view === 'settings' && (
          <SettingsView settings={settings} mcp={mcp} profiles={profiles} openFile={files.openFile} />
        )}
      </main>
      <Toasts conversations={conversations} toasts={toasts} />
      {helpOpen && <HelpOverlay onClose={() => setHelpOpen(false)} />}
    </div>
  );
}
