/** The page's keyboard shortcuts: which key does what, and the list the help shows. */

export type ShortcutAction = 'newChat' | 'search' | 'copyLastAnswer' | 'help';

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

/**
 * The action of a key press anywhere on the page, or undefined. `inTextField` tells that the
 * focus is in a field that takes typing, where a plain `?` is text.
 */
export function shortcutFor(press: KeyPress, inTextField: boolean): ShortcutAction | undefined {
  // Command on macOS stands for Control.
  const control = press.ctrlKey || press.metaKey;
  const key = press.key.toLowerCase();
  if (press.altKey) return undefined;
  if (control && press.shiftKey && key === 'o') return 'newChat';
  if (control && press.shiftKey && key === 'c') return 'copyLastAnswer';
  if (control && !press.shiftKey && key === 'k') return 'search';
  if (control && key === '/') return 'help';
  if (!control && key === '?' && !inTextField) return 'help';
  return undefined;
}

/** Whether the element takes typed text (so that a plain key there is not a shortcut). */
export function isTextField(target: EventTarget | null): boolean {
  const element = target as HTMLElement | null;
  if (!element || typeof element.tagName !== 'string') return false;
  if (element.isContentEditable) return true;
  const tag = element.tagName.toLowerCase();
  if (tag === 'textarea' || tag === 'select') return true;
  if (tag !== 'input') return false;
  const type = (element as HTMLInputElement).type;
  return !['button', 'checkbox', 'radio', 'submit', 'reset', 'range', 'color', 'file'].includes(type);
}

/** What the help overlay lists, in its order. */
export const SHORTCUT_LIST: Array<{ keys: string[]; what: string }> = [
  { keys: ['Ctrl', 'Shift', 'O'], what: 'New chat' },
  { keys: ['Ctrl', 'K'], what: 'Search conversations' },
  { keys: ['Ctrl', 'Shift', 'C'], what: 'Copy the last answer' },
  { keys: ['↑'], what: 'Edit your last message (in an empty message field)' },
  { keys: ['Enter'], what: 'Send (Shift+Enter for a new line)' },
  { keys: ['Esc'], what: 'Stop the running answer; cancel an edit; close this help' },
  { keys: ['Ctrl', '/'], what: 'Show these shortcuts (also ? outside a text field)' },
];
