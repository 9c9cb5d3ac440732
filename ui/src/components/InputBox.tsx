import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { ChatMode } from '../types';
import { SendIcon, StopIcon } from './icons';
import { ToolsMenu, type ToolsMenuProps } from './ToolsMenu';

const MAX_HEIGHT = 200;

interface Props {
  mode: ChatMode;
  /** A turn runs: the text waits, and the send button is the Stop button. */
  disabled: boolean;
  /** The turn was asked to stop and has not ended yet. */
  stopping?: boolean;
  onSend(text: string): void;
  onStop?(): void;
  /** Up in the empty field: edit the last message sent; true when there is one to edit. */
  onEditLast?(): boolean;
  /** The MCP servers of the conversation (chat mode only). */
  tools?: ToolsMenuProps;
  /** Shown under the field: the choice of profile and model. */
  picker?: ComponentChildren;
}

export function InputBox({
  mode,
  disabled,
  stopping = false,
  onSend,
  onStop,
  onEditLast,
  tools,
  picker,
}: Props) {
  const [text, setText] = useState('');
  const field = useRef<HTMLTextAreaElement>(null);

  // One line high at first, growing with the text up to 200 px, then scrolling.
  useLayoutEffect(() => {
    const el = field.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(el.scrollHeight, MAX_HEIGHT)}px`;
    el.style.overflowY = el.scrollHeight > MAX_HEIGHT ? 'auto' : 'hidden';
  }, [text]);

  const submit = () => {
    const message = text.trim();
    if (message === '' || disabled) return;
    onSend(message);
    setText('');
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      submit();
    } else if (
      event.key === 'ArrowUp' &&
      text === '' &&
      !event.shiftKey &&
      !event.ctrlKey &&
      !event.altKey &&
      !event.metaKey &&
      onEditLast?.()
    ) {
      event.preventDefault();
    }
  };

  const teach = mode === 'teach';
  return (
    <div class="input-box">
      <div class="input-row">
        {teach && (
          <span class="teach-marker" data-testid="teach-marker">
            TEACH
          </span>
        )}
        {!teach && tools && <ToolsMenu {...tools} />}
        <textarea
          ref={field}
          class="chat-input"
          rows={1}
          value={text}
          disabled={disabled}
          aria-label="Message"
          data-testid="chat-input"
          placeholder={teach ? 'Describe the skill you want to teach...' : 'Type a message...'}
          onInput={(event) => setText((event.currentTarget as HTMLTextAreaElement).value)}
          onKeyDown={onKeyDown}
        />
        {disabled && onStop ? (
          <button
            type="button"
            class="send-button stop-button"
            title={stopping ? 'Stopping...' : 'Stop (Esc)'}
            aria-label="Stop"
            data-testid="stop-button"
            disabled={stopping}
            onClick={onStop}
          >
            <StopIcon />
          </button>
        ) : (
          <button
            type="button"
            class="send-button"
            title="Send"
            aria-label="Send"
            data-testid="send-button"
            disabled={disabled || text.trim() === ''}
            onClick={submit}
          >
            <SendIcon />
          </button>
        )}
      </div>
      {picker && <div class="input-tools">{picker}</div>}
    </div>
  );
}
