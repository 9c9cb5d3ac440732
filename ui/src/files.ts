/**
 * Saving a file the user names and opening one the user picks. In the desktop window the
 * system's own dialogs do it (the window's `dialog_save` and `dialog_open` commands); served
 * to a browser, a download and the browser's file picker.
 */
import { errorText, invoke } from './bridge';

export interface FileFilter {
  /** What the files are, as the dialog shows it ("Pavonix conversation"). */
  name: string;
  /** Shell patterns: "*.json". */
  patterns: string[];
}

export interface OpenedFile {
  name: string;
  content: string;
}

/** The largest file the page opens, as the window's dialog allows. */
export const MAX_OPEN_BYTES = 16 * 1024 * 1024;
export const TOO_LARGE = 'The file is larger than 16 MiB';

/** Where the two ways part; tests hand in their own. */
export interface FileEnvironment {
  /** True in the desktop window, whose core has the dialogs. */
  inWindow(): boolean;
  invoke<T>(cmd: string, args: Record<string, unknown>): Promise<T>;
  document: Document;
  createObjectURL(blob: Blob): string;
  revokeObjectURL(url: string): void;
}

const pageEnvironment = (): FileEnvironment => ({
  inWindow: () => window.webkit?.messageHandlers?.pavonix !== undefined,
  invoke: (cmd, args) => invoke(cmd, args),
  document,
  createObjectURL: (blob) => URL.createObjectURL(blob),
  revokeObjectURL: (url) => URL.revokeObjectURL(url),
});

/**
 * Saves `content` (text) under a name the user chooses, `name` suggested. False when the
 * user cancelled the window's dialog; a download cannot tell, and counts as saved.
 */
export async function saveFile(
  name: string,
  content: string,
  mimeType = 'text/plain',
  env: FileEnvironment = pageEnvironment(),
): Promise<boolean> {
  if (env.inWindow()) {
    const saved = await env.invoke<{ path?: unknown } | null>('dialog_save', { name, content });
    return saved !== null && saved !== undefined;
  }
  const doc = env.document;
  const url = env.createObjectURL(new Blob([content], { type: `${mimeType};charset=utf-8` }));
  const link = doc.createElement('a');
  link.href = url;
  link.download = name;
  link.hidden = true;
  doc.body.append(link);
  try {
    link.click();
  } finally {
    link.remove();
    // The download has taken its copy by the next task.
    setTimeout(() => env.revokeObjectURL(url), 0);
  }
  return true;
}

/** The `accept` of a file input for these filters: "*.json" becomes ".json". */
export function acceptFor(filters: FileFilter[]): string {
  const kinds = filters.flatMap((f) => f.patterns).map((p) => (p.startsWith('*.') ? p.slice(1) : p));
  return kinds.includes('*') ? '' : kinds.join(',');
}

/** Lets the user pick a text file; null when the user cancelled. */
export async function openFile(
  filters: FileFilter[],
  env: FileEnvironment = pageEnvironment(),
): Promise<OpenedFile | null> {
  if (env.inWindow()) {
    const opened = await env.invoke<OpenedFile | null>('dialog_open', { filters });
    if (opened === null || opened === undefined) return null;
    if (typeof opened.content !== 'string') throw 'The window answered without the file';
    return { name: typeof opened.name === 'string' ? opened.name : '', content: opened.content };
  }
  const doc = env.document;
  const input = doc.createElement('input');
  input.type = 'file';
  input.accept = acceptFor(filters);
  input.hidden = true;
  doc.body.append(input);
  try {
    const file = await new Promise<File | null>((resolve) => {
      input.addEventListener('change', () => resolve(input.files?.[0] ?? null), { once: true });
      input.addEventListener('cancel', () => resolve(null), { once: true });
      input.click();
    });
    if (!file) return null;
    if (file.size > MAX_OPEN_BYTES) throw TOO_LARGE;
    try {
      return { name: file.name, content: await file.text() };
    } catch (err) {
      throw `Could not read ${file.name}: ${errorText(err)}`;
    }
  } finally {
    input.remove();
  }
}
