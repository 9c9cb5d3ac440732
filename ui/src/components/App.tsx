import { useState } from 'preact/hooks';
import type { ChatState } from '../state/chatState';
import type { SettingsState } from '../state/settingsState';
import type { SkillListState } from '../state/skillListState';
import { useStoreValue } from '../state/store';
import type { ChatMode } from '../types';
import { ChatView } from './ChatView';
import { SettingsView } from './SettingsView';
import { Sidebar, type ViewName } from './Sidebar';
import { SkillsView } from './SkillsView';

export interface AppStates {
  chat: ChatState;
  skills: SkillListState;
  settings: SettingsState;
}

/** The shell: the sidebar and the one view that is shown. */
export function App({ chat, skills, settings }: AppStates) {
  const [view, setView] = useState<ViewName>('chat');
  const mode = useStoreValue(chat, (state) => state.mode);

  const startConversation = (next: ChatMode) => {
    chat.startNewConversation(next);
    setView('chat');
  };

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
      />
      <main class="main">
        {view === 'chat' && <ChatView chat={chat} />}
        {view === 'skills' && <SkillsView skills={skills} onTeach={() => startConversation('teach')} />}
        {view === 'settings' && <SettingsView settings={settings} />}
      </main>
    </div>
  );
}
