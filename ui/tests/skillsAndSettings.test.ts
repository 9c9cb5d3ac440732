import { afterEach, describe, expect, it, vi } from 'vitest';
import { SettingsState } from '../src/state/settingsState';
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

describe('SettingsState', () => {
  it('starts with the defaults, keeps them when loading fails', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const state = new SettingsState(new FakeBridge());
    await state.reload();
    expect(state.snapshot).toEqual({
      settings: { apiBase: 'https://api.openai.com/v1', apiKey: '', model: 'gpt-4o' },
      loading: false,
    });
    expect(error).toHaveBeenCalledWith('Failed to load settings:', 'Unknown command settings_get');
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
