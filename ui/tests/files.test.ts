// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  acceptFor,
  base64ToBytes,
  BINARY_TOO_LARGE,
  bytesToBase64,
  openBinaryFile,
  openFile,
  saveBinaryFile,
  saveFile,
  TOO_LARGE,
  type FileEnvironment,
} from '../src/files';

function environment(inWindow: boolean, answers: Record<string, unknown> = {}) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const blobs: Blob[] = [];
  const revoked: string[] = [];
  const env: FileEnvironment = {
    inWindow: () => inWindow,
    invoke: async <T>(cmd: string, args: Record<string, unknown>) => {
      calls.push({ cmd, args });
      const answer = answers[cmd];
      if (answer instanceof Error) throw answer.message;
      return answer as T;
    },
    document,
    createObjectURL: (blob) => {
      blobs.push(blob);
      return `blob:test/${blobs.length}`;
    },
    revokeObjectURL: (url) => revoked.push(url),
  };
  return { env, calls, blobs, revoked };
}

afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = '';
});

describe('saving a file', () => {
  it('asks the window to save through its dialog; a cancelled dialog saves nothing', async () => {
    const saved = environment(true, { dialog_save: { path: '/home/you/a.md' } });
    expect(await saveFile('a.md', '# A', 'text/markdown', saved.env)).toBe(true);
    expect(saved.calls).toEqual([{ cmd: 'dialog_save', args: { name: 'a.md', content: '# A' } }]);
    const cancelled = environment(true, { dialog_save: null });
    expect(await saveFile('a.md', '# A', 'text/markdown', cancelled.env)).toBe(false);
  });

  it('downloads in a browser: a link to the text with the name, clicked, then let go', async () => {
    vi.useFakeTimers();
    const { env, blobs, revoked } = environment(false);
    const clicks: Array<{ href: string; download: string; attached: boolean }> = [];
    document.addEventListener('click', (event) => {
      const link = event.target as HTMLAnchorElement;
      clicks.push({ href: link.getAttribute('href')!, download: link.download, attached: link.isConnected });
      event.preventDefault();
    });
    expect(await saveFile('Notes é.json', '{"a":1}', 'application/json', env)).toBe(true);
    expect(clicks).toEqual([{ href: 'blob:test/1', download: 'Notes é.json', attached: true }]);
    expect(blobs[0].type).toBe('application/json;charset=utf-8');
    expect(await blobs[0].text()).toBe('{"a":1}');
    expect(document.querySelector('a')).toBeNull();
    vi.runAllTimers();
    expect(revoked).toEqual(['blob:test/1']);
  });
});

describe('opening a file', () => {
  const filters = [{ name: 'Pavonix conversation', patterns: ['*.json'] }];

  it('asks the window for its dialog and passes a cancel or a refusal on', async () => {
    const picked = environment(true, { dialog_open: { name: 'a.json', content: '{}' } });
    expect(await openFile(filters, picked.env)).toEqual({ name: 'a.json', content: '{}' });
    expect(picked.calls).toEqual([{ cmd: 'dialog_open', args: { filters } }]);
    expect(await openFile(filters, environment(true, { dialog_open: null }).env)).toBeNull();
    await expect(
      openFile(filters, environment(true, { dialog_open: new Error(TOO_LARGE) }).env),
    ).rejects.toBe(TOO_LARGE);
  });

  it('uses a file input in a browser, limited to the filters, and gives up on cancel', async () => {
    const { env } = environment(false);
    const inputs: HTMLInputElement[] = [];
    document.addEventListener('click', (event) => inputs.push(event.target as HTMLInputElement));

    const opening = openFile(filters, env);
    const input = inputs[0];
    expect(input.type).toBe('file');
    expect(input.accept).toBe('.json');
    Object.defineProperty(input, 'files', { value: [new File(['{"x":1}'], 'x.json')] });
    input.dispatchEvent(new Event('change'));
    expect(await opening).toEqual({ name: 'x.json', content: '{"x":1}' });
    expect(input.isConnected).toBe(false);

    const cancelled = openFile(filters, env);
    inputs[1].dispatchEvent(new Event('cancel'));
    expect(await cancelled).toBeNull();
  });

  it('refuses a file over 16 MiB in a browser', async () => {
    const { env } = environment(false);
    const inputs: HTMLInputElement[] = [];
    document.addEventListener('click', (event) => inputs.push(event.target as HTMLInputElement));
    const opening = openFile(filters, env);
    const big = new File(['x'], 'big.json');
    Object.defineProperty(big, 'size', { value: 16 * 1024 * 1024 + 1 });
    Object.defineProperty(inputs[0], 'files', { value: [big] });
    inputs[0].dispatchEvent(new Event('change'));
    await expect(opening).rejects.toBe(TOO_LARGE);
  });

  it.each([
    [[{ name: 'JSON', patterns: ['*.json'] }], '.json'],
    [[{ name: 'Text', patterns: ['*.md', '*.txt'] }], '.md,.txt'],
    [[{ name: 'All', patterns: ['*'] }], ''],
  ])('accepts %j as %s', (given, accept) => {
    expect(acceptFor(given)).toBe(accept);
  });
});

describe('binary files', () => {
  const filters = [{ name: 'Skill file', patterns: ['*.zip', '*.skill'] }];
  // Every byte value, so nothing is read as text on the way.
  const everyByte = Uint8Array.from({ length: 256 }, (_, i) => i);

  // The page's own encoder against the platform's, over lengths around its pieces of 24,576.
  it.each([0, 1, 2, 3, 255, 24_575, 24_576, 24_577, 100_000])(
    'base64 of %i bytes agrees with Buffer',
    (length) => {
      const bytes = Uint8Array.from({ length }, (_, i) => (i * 7919 + (i >> 8)) & 0xff);
      const text = bytesToBase64(bytes);
      expect(text).toBe(Buffer.from(bytes).toString('base64'));
      expect(Buffer.from(base64ToBytes(text)).equals(Buffer.from(bytes))).toBe(true);
    },
  );

  it('saves through the window as base64 and downloads the bytes in a browser', async () => {
    const window = environment(true, { dialog_save: { path: '/home/you/weather.zip' } });
    expect(await saveBinaryFile('weather.zip', 'UEsDBA==', 'application/zip', window.env)).toBe(true);
    expect(window.calls).toEqual([
      { cmd: 'dialog_save', args: { name: 'weather.zip', contentBase64: 'UEsDBA==' } },
    ]);
    expect(
      await saveBinaryFile('a.zip', '', 'application/zip', environment(true, { dialog_save: null }).env),
    ).toBe(false);

    const browser = environment(false);
    const downloads: string[] = [];
    document.addEventListener('click', (event) => {
      downloads.push((event.target as HTMLAnchorElement).download);
      event.preventDefault();
    });
    expect(
      await saveBinaryFile('weather.zip', bytesToBase64(everyByte), 'application/zip', browser.env),
    ).toBe(true);
    expect(downloads).toEqual(['weather.zip']);
    expect(browser.blobs[0].type).toBe('application/zip');
    expect(new Uint8Array(await browser.blobs[0].arrayBuffer())).toEqual(everyByte);
  });

  it('opens through the window asking for bytes, and reads a picked file as base64 in a browser', async () => {
    const window = environment(true, { dialog_open: { name: 'w.skill', contentBase64: 'UEsDBA==' } });
    expect(await openBinaryFile(filters, window.env)).toEqual({ name: 'w.skill', contentBase64: 'UEsDBA==' });
    expect(window.calls).toEqual([{ cmd: 'dialog_open', args: { filters, binary: true } }]);
    await expect(
      openBinaryFile(filters, environment(true, { dialog_open: { name: 'w.skill', content: 'x' } }).env),
    ).rejects.toBe('The window answered without the file');

    const { env } = environment(false);
    const inputs: HTMLInputElement[] = [];
    document.addEventListener('click', (event) => inputs.push(event.target as HTMLInputElement));
    const opening = openBinaryFile(filters, env);
    expect(inputs[0].accept).toBe('.zip,.skill');
    Object.defineProperty(inputs[0], 'files', { value: [new File([everyByte], 'w.zip')] });
    inputs[0].dispatchEvent(new Event('change'));
    expect(await opening).toEqual({
      name: 'w.zip',
      contentBase64: Buffer.from(everyByte).toString('base64'),
    });

    const big = openBinaryFile(filters, env);
    const file = new File(['x'], 'big.zip');
    Object.defineProperty(file, 'size', { value: 50 * 1024 * 1024 + 1 });
    Object.defineProperty(inputs[1], 'files', { value: [file] });
    inputs[1].dispatchEvent(new Event('change'));
    await expect(big).rejects.toBe(BINARY_TOO_LARGE);
  });
});
