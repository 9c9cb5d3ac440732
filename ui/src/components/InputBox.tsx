import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { callName, isBareCall, matchingSkills, pickerQuery } from '../state/skillCall';
import type { ChatMode, Skill } from '../types';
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
  /** The skills a `/` at the start offers (chat mode only); none: no picker. */
  skills?: Skill[];
  /** The skill picker opened: a moment to bring the list up to date. */
  onSkillPicker?(): void;
}

let pickers = 0;

/** The state of the `/` picker: the skills offered for the text, the one chosen by the arrows. */
function useSkillPicker(text: string, skills: Skill[] | undefined, onOpen: (() => void) | undefined) {
  const [id] = useState(() => `skill-picker-${++pickers}`);
  const [active, setActive] = useState(0);
  // Esc or a choice closes it until the text changes.
  const [closedAt, setClosedAt] = useState<string | undefined>();
  const query = skills ? pickerQuery(text) : undefined;
  const offered = query === undefined ? [] : matchingSkills(skills!, query);
  const open = closedAt !== text && offered.length > 0;

  useEffect(() => {
    if (query !== undefined) onOpen?.();
  }, [query !== undefined]);
  useEffect(() => setActive(0), [query]);

  const index = Math.min(active, Math.max(offered.length - 1, 0));
  // The option the arrows reach stays in view in a long list.
  useLayoutEffect(() => {
    if (open) document.getElementById(`${id}-${index}`)?.scrollIntoView?.({ block: 'nearest' });
  }, [open, index]);
  return {
    id,
    open,
    offered,
    index,
    optionId: (i: number) => `${id}-${i}`,
    move: (step: number) => setActive((index + step + offered.length) % offered.length),
    close: (at: string) => setClosedAt(at),
  };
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
  skills,
  onSkillPicker,
}: Props) {
  const [text, setText] = useState('');
  const field = useRef<HTMLTextAreaElement>(null);
  const skillPicker = useSkillPicker(text, mode === 'chat' ? skills : undefined, onSkillPicker);
  // A skill's `/name` alone asks nothing: it waits for the message.
  const bare = mode === 'chat' && skills !== undefined && isBareCall(skills, text);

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
    if (message === '' || disabled || bare) return;
    onSend(message);
    setText('');
  };

  const choose = (skill: Skill) => {
    const chosen = `/${callName(skill)} `;
    setText(chosen);
    skillPicker.close(chosen);
    field.current?.focus();
  };

  // While the picker is open, the arrows, Enter, Tab and Esc are its own.
  const pickerKey = (event: KeyboardEvent): boolean => {
    if (!skillPicker.open || event.isComposing) return false;
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      skillPicker.move(event.key === 'ArrowDown' ? 1 : -1);
    } else if ((event.key === 'Enter' && !event.shiftKey) || (event.key === 'Tab' && !event.shiftKey)) {
      choose(skillPicker.offered[skillPicker.index]);
    } else if (event.key === 'Escape') {
      event.stopPropagation();
      skillPicker.close(text);
    } else {
      return false;
    }
    event.preventDefault();
    return true;
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (pickerKey(event)) return;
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
        {skillPicker.open && (
          <div class="skill-picker" data-testid="skill-picker">
            <div id={skillPicker.id} role="listbox" aria-label="Skills" class="skill-picker-list">
              {skillPicker.offered.map((skill, i) => (
                <div
                  key={skill.id}
                  id={skillPicker.optionId(i)}
                  role="option"
                  aria-selected={i === skillPicker.index ? 'true' : 'false'}
                  class={`skill-option${i === skillPicker.index ? ' selected' : ''}`}
                  data-testid="skill-option"
                  data-skill-id={skill.id}
                  // Keeps the focus in the field.
                  onMouseDown={(event) => event.preventDefault()}
                  onClick={() => choose(skill)}
                >
                  <span class="skill-option-name">/{callName(skill)}</span>
                  <span class="skill-option-description">{skill.description}</span>
                </div>
              ))}
            </div>
          </div>
        )}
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
          aria-autocomplete={skills && mode === 'chat' ? 'list' : undefined}
          aria-controls={skillPicker.open ? skillPicker.id : undefined}
          aria-activedescendant={skillPicker.open ? skillPicker.optionId(skillPicker.index) : undefined}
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
            aria-label="Send"
            data-testid="send-button"
            disabled={disabled || text.trim() === '' || bare}
            title={bare ? 'Type a message after the skill' : 'Send'}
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
