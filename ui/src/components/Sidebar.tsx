import type { ComponentChildren } from 'preact';
import { BookIcon, ChatIcon, GearIcon, KeyboardIcon, PlusIcon, WrenchIcon } from './icons';

export type ViewName = 'chat' | 'skills' | 'settings';

interface ButtonProps {
  label: string;
  testId: string;
  active?: boolean;
  onClick(): void;
  children: ComponentChildren;
}

function SidebarButton({ label, testId, active = false, onClick, children }: ButtonProps) {
  return (
    <button
      type="button"
      class={`sidebar-button${active ? ' active' : ''}`}
      title={label}
      aria-label={label}
      aria-current={active ? 'page' : undefined}
      data-testid={testId}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

interface Props {
  view: ViewName;
  mode: 'chat' | 'teach';
  onNewChat(): void;
  onChat(): void;
  onSkills(): void;
  onTeach(): void;
  onSettings(): void;
  onShortcuts(): void;
}

export function Sidebar({
  view,
  mode,
  onNewChat,
  onChat,
  onSkills,
  onTeach,
  onSettings,
  onShortcuts,
}: Props) {
  return (
    <nav class="sidebar" aria-label="Main">
      <div class="logo" aria-hidden="true">
        PX
      </div>
      <SidebarButton label="New Chat" testId="nav-new-chat" onClick={onNewChat}>
        <PlusIcon />
      </SidebarButton>
      <SidebarButton
        label="Chat"
        testId="nav-chat"
        active={view === 'chat' && mode === 'chat'}
        onClick={onChat}
      >
        <ChatIcon />
      </SidebarButton>
      <SidebarButton label="Skills" testId="nav-skills" active={view === 'skills'} onClick={onSkills}>
        <WrenchIcon />
      </SidebarButton>
      <SidebarButton
        label="Teach New Skill"
        testId="nav-teach"
        active={view === 'chat' && mode === 'teach'}
        onClick={onTeach}
      >
        <BookIcon />
      </SidebarButton>
      <div class="sidebar-spacer" />
      <SidebarButton label="Keyboard Shortcuts" testId="nav-shortcuts" onClick={onShortcuts}>
        <KeyboardIcon />
      </SidebarButton>
      <SidebarButton label="Settings" testId="nav-settings" active={view === 'settings'} onClick={onSettings}>
        <GearIcon />
      </SidebarButton>
    </nav>
  );
}
