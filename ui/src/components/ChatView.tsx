import { useCallback, useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import type { ChatState } from '../state/chatState';
import { useStore } from '../state/store';
import { BookIcon, ChatIcon } from './icons';
import { InputBox } from './InputBox';
import { ContentDrawn } from './MarkdownView';
import { ApprovalAnswer, MessageView } from './MessageView';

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

export function ChatView({ chat }: { chat: ChatState }) {
  const { messages, isStreaming, mode, stopping } = useStore(chat);
  const area = useRef<HTMLDivElement>(null);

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

  const scrollPending = useRef(false);

  // Requests made while one piece of work draws (a commit, a frame) are served once, right
  // after it and before the browser paints.
  const scrollToBottom = useCallback(() => {
    if (scrollPending.current) return;
    scrollPending.current = true;
    queueMicrotask(() => {
      scrollPending.current = false;
      const el = area.current;
      if (el) el.scrollTop = el.scrollHeight;
    });
  }, []);

  // The newest text stays in view: after a message comes or goes here, after any other
  // part of a message is drawn (MessageView), and after Markdown is drawn (MarkdownView),
  // which for a streamed token happens at a later frame; each reports through ContentDrawn.
  useLayoutEffect(scrollToBottom, [messages.length, scrollToBottom]);

  return (
    <div class="chat-view">
      <div class="message-area" ref={area} data-testid="message-list">
        {messages.length === 0 ? (
          <EmptyChat teach={mode === 'teach'} />
        ) : (
          <ContentDrawn.Provider value={scrollToBottom}>
            <ApprovalAnswer.Provider value={chat}>
              <div class="message-column">
                {messages.map((message) => (
                  <MessageView key={message.id} message={message} />
                ))}
              </div>
            </ApprovalAnswer.Provider>
          </ContentDrawn.Provider>
        )}
      </div>
      <InputBox
        mode={mode}
        disabled={isStreaming}
        stopping={stopping}
        onSend={(text) => void chat.send(text)}
        onStop={() => chat.stop()}
      />
    </div>
  );
}
