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

export interface OpenedBinaryFile {
  name: string;
  /** The file's bytes in base64. */
  contentBase64: string;
}

/** The largest binary file (a skill archive) the page opens, as the window's dialog allows. */
export const MAX_OPEN_BINARY_BYTES = 50 * 1024 * 1024;
export const BINARY_TOO_LARGE = 'The file is larger than 50 MiB';

/** Bytes as base64, a piece at a time: one call with every byte would overflow the stack. */
export function bytesToBase64(bytes: Uint8Array): string {
  const piece = 3 * 0x2000; // whole groups of three, so the pieces join without padding
  const parts: string[] = [];
  for (let start = 0; start < bytes.length; start += piece) {
    parts.push(btoa(String.fromCharCode(...bytes.subarray(start, start + piece))));
  }
  return parts.join('');
}

export function base64ToBytes(text: string): Uint8Array<ArrayBuffer> {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** A file the user picked or dropped, as base64; refused past 50 MiB. */
export async function readFileAsBase64(file: File): Promise<OpenedBinaryFile> {
  if (file.size > MAX_OPEN_BINARY_BYTES) throw BINARY_TOO_LARGE;
  try {
    return { name: file.name, contentBase64: bytesToBase64(new Uint8Array(await file.arrayBuffer())) };
  } catch (err) {
    throw `Could not read ${file.name}: ${errorText(err)}`;
  }
}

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
  download(env, new Blob([content], { type: `${mimeType};charset=utf-8` }), name);
  return true;
}

/** Saves bytes given in base64 as they are; otherwise as saveFile. */
export async function saveBinaryFile(
  name: string,
  contentBase64: string,
  mimeType = 'application/octet-stream',
  env: FileEnvironment = pageEnvironment(),
): Promise<boolean> {
  if (env.inWindow()) {
    const saved = await env.invoke<{ path?: unknown } | null>('dialog_save', { name, contentBase64 });
    return saved !== null && saved !== undefined;
  }
  download(env, new Blob([base64ToBytes(contentBase64)], { type: mimeType }), name);
  return true;
}

/** A download of `blob` named `name`: a link to it, clicked, then let go. */
function download(env: FileEnvironment, blob: Blob, name: string): void {
  const doc = env.document;
  const url = env.createObjectURL(blob);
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
  return pickFile(env, filters, async (file) => {
    if (file.size > MAX_OPEN_BYTES) throw TOO_LARGE;
    try {
      return { name: file.name, content: await file.text() };
    } catch (err) {
      throw `Could not read ${file.name}: ${errorText(err)}`;
    }
  });
}

/** Lets the user pick a file read as bytes (base64); null when the user cancelled. */
export async function openBinaryFile(
  filters: FileFilter[],
  env: FileEnvironment = pageEnvironment(),
): Promise<OpenedBinaryFile | null> {
  if (env.inWindow()) {
    const opened = await env.invoke<OpenedBinaryFile | null>('dialog_open', { filters, binary: true });
    if (opened === null || opened === undefined) return null;
    if (typeof opened.contentBase64 !== 'string') throw 'The window answered without the file';
    return {
      name: typeof opened.name === 'string' ? opened.name : '',
      contentBase64: opened.contentBase64,
    };
  }
  return pickFile(env, filters, readFileAsBase64);
}

/** The browser's file picker: the picked file as `read` gives it, or null on cancel. */
async function pickFile<T>(
  env: FileEnvironment,
  filters: FileFilter[],
  read: (file: File) => Promise<T>,
): Promise<T | null> {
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
    return file ? await read(file) : null;
  } finally {
    input.remove();
  }
}
