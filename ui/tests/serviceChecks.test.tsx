// @vitest-environment happy-dom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { SettingsView } from '../src/components/SettingsView';
import { SettingsState } from '../src/state/settingsState';
import {
  type ModelListStatus,
  ServiceChecks,
  modelListLine,
  readConnectionReport,
  readModelList,
} from '../src/state/serviceChecks';
import { FakeBridge } from './support/fakeBridge';

/** A promise the test settles by hand, to hold a command's answer. */
function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

describe('reading the answers', () => {
  it.each([
    [
      'a list with owners',
      { models: [{ id: 'a', ownedBy: 'lab' }, { id: 'b' }] },
      [{ id: 'a', ownedBy: 'lab' }, { id: 'b' }],
    ],
    [
      'entries that are no models are left out',
      { models: [{ id: 'a' }, { name: 'x' }, 'b', null] },
      [{ id: 'a' }],
    ],
    ['an owner that is no text is left out', { models: [{ id: 'a', ownedBy: 3 }] }, [{ id: 'a' }]],
    ['no answer at all', null, []],
  ])('%s', (_why, answer, models) => {
    expect(readModelList(answer).models).toEqual(models);
  });

  it('keeps the note of a service without a list', () => {
    expect(readModelList({ models: [], note: 'No list here.' })).toEqual({
      models: [],
      note: 'No list here.',
    });
  });

  it('reads a report, and anything unreadable as a failed test', () => {
    const report = {
      ok: true,
      latencyMs: 340,
      models: 12,
      message: 'Connected: 12 models, test answer in 340 ms',
    };
    expect(readConnectionReport(report)).toEqual(report);
    expect(readConnectionReport({ ok: 'yes', models: null })).toEqual({
      ok: false,
      latencyMs: null,
      models: null,
      message: 'The connection test gave no answer.',
    });
  });

  const lines: Array<[ModelListStatus, string]> = [
    [{ state: 'idle' }, ''],
    [{ state: 'ready', list: { models: [{ id: 'a' }] } }, '1 model offered; pick one or type a name.'],
    [
      { state: 'ready', list: { models: [{ id: 'a' }, { id: 'b' }] } },
      '2 models offered; pick one or type a name.',
    ],
    [{ state: 'ready', list: { models: [], note: 'No list.' } }, 'No list.'],
    [{ state: 'failed', error: 'Key refused.' }, 'Could not list the models: Key refused.'],
  ];
  it.each(lines)('the line under the Model field for %j', (status, line) => {
    expect(modelListLine(status)).toBe(line);
  });
});

describe('ServiceChecks', () => {
  it('keeps only the answer for the latest values', async () => {
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const answers = [first.promise, second.promise];
    const bridge = new FakeBridge({ models_list: () => answers.shift() });
    const checks = new ServiceChecks(bridge);

    const older = checks.listModels({ apiBase: 'http://old/v1', apiKey: 'k' });
    const newer = checks.listModels({ apiBase: 'http://new/v1', apiKey: 'k' });
    second.resolve({ models: [{ id: 'new-model' }] });
    await newer;
    first.resolve({ models: [{ id: 'old-model' }] });
    await older;
    expect(checks.snapshot.list).toEqual({ state: 'ready', list: { models: [{ id: 'new-model' }] } });
    expect(bridge.callsOf('models_list')).toEqual([
      { apiBase: 'http://old/v1', apiKey: 'k' },
      { apiBase: 'http://new/v1', apiKey: 'k' },
    ]);
  });

  it('turns a refused command into a failed report', async () => {
    const checks = new ServiceChecks(new FakeBridge());
    await checks.testConnection({ apiBase: 'http://x/v1', apiKey: '', model: 'm' });
    expect(checks.snapshot.test).toEqual({
      state: 'done',
      report: { ok: false, latencyMs: null, models: null, message: 'Unknown command connection_test' },
    });
  });
});

describe('the Settings view', () => {
  let root: HTMLElement;
  let bridge: FakeBridge;
  const stored = { apiBase: 'http://127.0.0.1:9/v1', apiKey: 'sk-stored', model: 'm-1' };

  const byTestId = (id: string) => root.querySelector<HTMLElement>(`[data-testid="${id}"]`)!;
  const field = (id: string) => byTestId(id) as HTMLInputElement;
  const click = (id: string) => act(() => byTestId(id).click());

  async function mount(handlers: FakeBridge['handlers']) {
    bridge = new FakeBridge({ settings_get: () => stored, ...handlers });
    const settings = new SettingsState(bridge);
    await settings.reload();
    await act(async () => {
      render(<SettingsView settings={settings} />, root);
    });
    await settle();
  }

  async function edit(id: string, text: string, change = false) {
    await act(() => {
      field(id).value = text;
      field(id).dispatchEvent(new Event('input', { bubbles: true }));
      if (change) field(id).dispatchEvent(new Event('change', { bubbles: true }));
    });
    await settle();
  }

  beforeEach(() => {
    root = document.createElement('div');
    document.body.append(root);
  });

  afterEach(() => {
    render(null, root);
    root.remove();
  });

  it('offers the listed models to the Model field, and asks again for a changed key', async () => {
    await mount({
      models_list: (args) =>
        args.apiKey === 'sk-stored'
          ? { models: [{ id: 'alpha', ownedBy: 'lab' }, { id: 'beta' }] }
          : { models: [], note: 'This service does not offer a list of models; type the model’s name.' },
    });
    const model = field('settings-model');
    expect(model.getAttribute('list')).toBe('settings-model-options');
    const options = () =>
      Array.from(byTestId('settings-model-options').querySelectorAll('option')).map((o) => o.value);
    expect(options()).toEqual(['alpha', 'beta']);
    expect(byTestId('settings-model-list').textContent).toBe('2 models offered; pick one or type a name.');

    // Typing stays allowed: a name the list does not hold is kept.
    await edit('settings-model', 'my-own-model');
    expect(model.value).toBe('my-own-model');

    await edit('settings-api-key', ' sk-other ', true);
    expect(bridge.callsOf('models_list')).toEqual([
      { apiBase: stored.apiBase, apiKey: 'sk-stored' },
      { apiBase: stored.apiBase, apiKey: 'sk-other' },
    ]);
    expect(options()).toEqual([]);
    expect(byTestId('settings-model-list').textContent).toMatch(/does not offer a list/);

    // Leaving the field again without a change asks nothing.
    await act(() => {
      field('settings-api-key').dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect(bridge.callsOf('models_list')).toHaveLength(2);
  });

  it('keeps a value that came with a change event alone when the view draws again', async () => {
    await mount({ models_list: () => ({ models: [{ id: 'a' }] }) });
    await act(() => {
      field('settings-api-base').value = '';
      field('settings-api-base').dispatchEvent(new Event('change', { bubbles: true }));
    });
    // The list asked for the new value answers, and the view draws again.
    await settle();
    expect(bridge.callsOf('models_list').at(-1)).toEqual({ apiBase: '', apiKey: 'sk-stored' });
    expect(field('settings-api-base').value).toBe('');
  });

  it('shows and hides the key with a button named for what it does', async () => {
    await mount({ models_list: () => ({ models: [] }) });
    const toggle = byTestId('settings-api-key-toggle');
    expect(field('settings-api-key').type).toBe('password');
    expect(toggle.getAttribute('aria-label')).toBe('Show key');
    expect(toggle.getAttribute('aria-controls')).toBe('settings-api-key');
    await click('settings-api-key-toggle');
    expect(field('settings-api-key').type).toBe('text');
    expect(toggle.getAttribute('aria-label')).toBe('Hide key');
    await click('settings-api-key-toggle');
    expect(field('settings-api-key').type).toBe('password');
  });

  it('tests the values shown and tells both outcomes beside the button', async () => {
    const held = deferred<unknown>();
    const reports: unknown[] = [
      held.promise,
      {
        ok: false,
        latencyMs: null,
        models: null,
        message: 'Key refused: the service answered 401 Unauthorized.',
      },
    ];
    await mount({ models_list: () => ({ models: [] }), connection_test: () => reports.shift() });
    const result = byTestId('settings-connection-result');
    expect(result.getAttribute('role')).toBe('status');

    await edit('settings-model', ' typed-model ');
    await click('settings-test-connection');
    expect(bridge.callsOf('connection_test')).toEqual([
      { apiBase: stored.apiBase, apiKey: 'sk-stored', model: 'typed-model' },
    ]);
    expect(byTestId('settings-test-connection').textContent).toBe('Testing…');
    expect((byTestId('settings-test-connection') as HTMLButtonElement).disabled).toBe(true);

    held.resolve({
      ok: true,
      latencyMs: 340,
      models: 12,
      message: 'Connected: 12 models, test answer in 340 ms',
    });
    await settle();
    expect(result.dataset.outcome).toBe('ok');
    expect(result.classList.contains('ok')).toBe(true);
    expect(result.textContent).toBe('✓Connected: 12 models, test answer in 340 ms');

    await click('settings-test-connection');
    await settle();
    expect(result.dataset.outcome).toBe('failed');
    expect(result.textContent).toBe('✗Key refused: the service answered 401 Unauthorized.');

    // A changed field makes the result stale: it goes.
    await edit('settings-api-key', 'sk-new');
    expect(result.dataset.outcome).toBe('idle');
    expect(result.textContent).toBe('');
  });
});
