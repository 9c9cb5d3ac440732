import { render } from 'preact';
import { App, type AppStates } from './components/App';
import { warmUpRenderer } from './markdown/markdown';
import type { BridgeApi } from './state/bridgeApi';
import { ChatState } from './state/chatState';
import { ConversationListState } from './state/conversationListState';
import { McpState } from './state/mcpState';
import { ProfilesState } from './state/profilesState';
import { SettingsState } from './state/settingsState';
import { SkillListState } from './state/skillListState';
import { ToastState } from './state/toastState';
import 'katex/dist/katex.min.css';
import 'highlight.js/styles/github-dark.css';
import './styles/theme.css';
import './styles/app.css';
import './styles/markdown.css';

/**
 * Makes the page's state holders; the skill list, the conversations, the settings and the
 * preferences load at once, and a turn still running from before a reload is shown again.
 */
export function createStates(bridge: BridgeApi): AppStates {
  const skills = new SkillListState(bridge);
  const settings = new SettingsState(bridge);
  const chat = new ChatState(bridge, () => void skills.refresh());
  const conversations = new ConversationListState(bridge);
  const toasts = new ToastState();
  const profiles = new ProfilesState(bridge);
  // The Settings view's API section is the active profile: each side follows the other's saves.
  profiles.onChanged = () => void settings.reload();
  settings.onSaved = () => void profiles.reload();
  const mcp = new McpState(bridge);
  // A turn that ended moves its conversation to the top (a new one appears there).
  chat.onTurnEnded = () => void conversations.refresh();
  conversations.onDeleted = (id) => {
    if (chat.snapshot.conversationId === id) chat.startNewConversation(chat.snapshot.mode);
  };
  conversations.onProblem = (text) => toasts.show(text);
  void skills.refresh();
  void conversations.refresh();
  void settings.reload();
  void settings.reloadPreferences();
  void profiles.reload();
  void chat.resume();
  // Only their state: no server starts before its first use.
  void mcp.refreshStatus();
  return { chat, skills, settings, conversations, toasts, profiles, mcp };
}

export function startPage(bridge: BridgeApi): AppStates {
  const states = createStates(bridge);
  render(<App {...states} />, document.getElementById('app')!);
  warmUpRenderer();
  return states;
}
