import { afterEach, describe, expect, it, vi } from 'vitest';
import { readPreferences, readStatus, SettingsState, variableNames } from '../src/state/settingsState';
import { parseTags, SkillListState, skillCountLine } from '../src/state/skillListState';
import type { Skill } from '../src/types';
import { FakeBridge } from './support/fakeBridge';

const skill = (id: string): Skill => ({
  id,
  name: id,
  description: '',
  version: 1,
  systemPrompt: '',
  tools: [],
  tags: [],
  createdAt: '',
  updatedAt: '',
});

afterEach(() => vi.restoreAllMocks());

describe('skill list rules', () => {
  it.each([
    ['a, , b,  ', ['a', 'b']],
    [' one ,two', ['one', 'two']],
    ['', []],
    [' , ,', []],
  ])('tags field %j -> %j', (field, tags) => {
    expect(parseTags(field)).toEqual(tags);
  });

  it.each([
    [0, '0 skills learned'],
    [1, '1 skill learned'],
    [2, '2 skills learned'],
  ])('count %i -> %s', (count, line) => {
    expect(skillCountLine(count)).toBe(line);
  });
});

describe('SkillListState', () => {
  it('loads, updates all four members and reloads', async () => {
    let stored = [skill('a'), skill('b')];
    const bridge = new FakeBridge({
      skill_list: () => stored,
      skill_update: ({ id }) => ({ ...skill(id as string), version: 2 }),
      skill_delete: ({ id }) => {
        stored = stored.filter((s) => s.id !== id);
        return null;
      },
    });
    const state = new SkillListState(bridge);
    expect(state.snapshot).toEqual({ skills: [], loading: true });
    await state.refresh();
    expect(state.snapshot).toEqual({ skills: stored, loading: false });

    const updates = { name: ' n ', description: 'd', systemPrompt: 'p', tags: [] };
    await expect(state.update('a', updates)).resolves.toMatchObject({ version: 2 });
    expect(bridge.callsOf('skill_update')).toEqual([{ id: 'a', updates }]);

    await state.remove('a');
    expect(state.snapshot.skills.map((s) => s.id)).toEqual(['b']);
    expect(bridge.calls.map((c) => c.cmd)).toEqual([
      'skill_list',
      'skill_update',
      'skill_list',
      'skill_delete',
      'skill_list',
    ]);
  });

  it('keeps the list when loading fails, and does not reload after a failed change', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const bridge = new FakeBridge({ skill_list: () => [skill('a')] });
    const state = new SkillListState(bridge);
    await state.refresh();
    bridge.handlers.skill_list = () => {
      throw 'database is locked';
    };
    await state.refresh();
    expect(state.snapshot.skills).toEqual([skill('a')]);
    expect(error).toHaveBeenCalledWith('Failed to load skills:', 'database is locked');

    await expect(state.remove('a')).rejects.toBe('Unknown command skill_delete');
    expect(bridge.calls.filter((c) => c.cmd === 'skill_list')).toHaveLength(2);
  });
});

describe('sandbox variable rules', () => {
  it.each([
    [' GOPATH,  CARGO_HOME ', ['GOPATH', 'CARGO_HOME']],
    ['A\tB\nC,,D', ['A', 'B', 'C', 'D']],
    ['', []],
    [' , ', []],
  ])('field %j -> %j', (field, names) => {
    expect(variableNames(field)).toEqual(names);
  });

  it.each([
    [{ sandboxEnv: ['A', 'B'] }, ['A', 'B']],
    // anything but a list of texts reads as the default: an older core, a damaged row
    [{ sandboxEnv: ['A', 1] }, []],
    [{ sandboxEnv: 'A' }, []],
    [{}, []],
  ])('answer %j -> %j', (answer, names) => {
    expect(readPreferences(answer).sandboxEnv).toEqual(names);
  });
});

describe('SettingsState', () => {
  it('starts with the defaults, keeps them and says why when loading fails', async () => {
    const bridge = new FakeBridge();
    const state = new SettingsState(bridge);
    await state.reload();
    expect(state.snapshot).toEqual({
      settings: { apiBase: 'https://api.openai.com/v1', apiKey: '', model: 'gpt-4o' },
      loading: false,
      loadError: 'Unknown command settings_get',
    });

    const stored = { apiBase: 'http://127.0.0.1:9/v1', apiKey: 'k', model: 'm' };
    bridge.handlers.settings_get = () => stored;
    await state.reload();
    expect(state.snapshot).toEqual({ settings: stored, loading: false, loadError: undefined });
  });

  it('takes the saved values only when the save succeeded', async () => {
    const bridge = new FakeBridge({ settings_update: () => null });
    const state = new SettingsState(bridge);
    const saved = { apiBase: 'http://127.0.0.1:9/v1', apiKey: 'k', model: 'm' };
    await state.save(saved);
    expect(bridge.callsOf('settings_update')).toEqual([{ settings: saved }]);
    expect(state.snapshot.settings).toEqual(saved);

    bridge.handlers.settings_update = () => {
      throw 'no keyring';
    };
    await expect(state.save({ ...saved, model: 'other' })).rejects.toBe('no keyring');
    expect(state.snapshot.settings).toEqual(saved);
  });
});

describe('the status of the core', () => {
  const damaged = {
    version: '0.2.0',
    dataDir: '/data',
    credentialStore: 'file /data/credentials.json',
    credentialProblem: 'Credential file /data/credentials.json is damaged',
  };

  it.each([
    ['a full answer is taken as it is', damaged, damaged],
    [
      'a readable key has no problem',
      { ...damaged, credentialProblem: null },
      { ...damaged, credentialProblem: null },
    ],
    [
      'members missing or of another type read as empty, never as a problem',
      { version: 2, credentialProblem: {}, extra: true },
      { version: '', dataDir: '', credentialStore: '', credentialProblem: null },
    ],
    ['no object at all', null, { version: '', dataDir: '', credentialStore: '', credentialProblem: null }],
  ])('%s', (_why, answer, status) => {
    expect(readStatus(answer)).toEqual(status);
  });

  it('is absent while the core cannot tell; a save clears the key problem it reported', async () => {
    const bridge = new FakeBridge({ settings_update: () => null });
    const state = new SettingsState(bridge);
    await state.refreshStatus();
    expect(state.snapshot.status).toBeUndefined();

    bridge.handlers.app_status = () => damaged;
    await state.refreshStatus();
    expect(state.snapshot.status).toEqual(damaged);

    // The key was written, so it reads again even before the core says so.
    bridge.handlers.app_status = () => {
      throw 'database is locked';
    };
    await state.save({ apiBase: 'b', apiKey: 'k', model: 'm' });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(state.snapshot.status).toEqual({ ...damaged, credentialProblem: null });
    expect(bridge.callsOf('app_status')).toHaveLength(3);
  });
});
