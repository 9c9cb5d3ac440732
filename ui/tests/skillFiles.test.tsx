// @vitest-environment happy-dom
// The Skills view's skill files: Import by the file picker or a dropped file, its warnings, the
// offer to replace a skill of the same name, Export of a card, and what a file brought along.
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FileAccess } from '../src/components/App';
import type { OpenedBinaryFile } from '../src/files';
import type { Skill } from '../src/types';
import type { FakeBridge } from './support/fakeBridge';
import { type MountedApp, mountApp, settle, skillOf } from './support/appPage';

const weather: Skill = skillOf('w', 'Weather', 'Looks up the weather');

const ARCHIVE: OpenedBinaryFile = { name: 'weather.skill', contentBase64: 'UEsDBA==' };
const TAKEN = 'A skill named Weather already exists';

let app: MountedApp;
let bridge: FakeBridge;
let stored: Skill[];
// What the file picker gives: a file, nothing (cancelled) or its refusal.
let picked: OpenedBinaryFile | null | Error;
let saved: unknown[][];

async function mount(handlers: FakeBridge['handlers'] = {}) {
  saved = [];
  const files: FileAccess = {
    saveFile: async () => true,
    openFile: async () => null,
    openBinaryFile: async () => {
      if (picked instanceof Error) throw picked.message;
      return picked;
    },
    saveBinaryFile: async (...args: unknown[]) => {
      saved.push(args);
      return true;
    },
  };
  app = await mountApp({ skill_list: () => stored, ...handlers }, files);
  bridge = app.bridge;
  await act(() => byTestId('nav-skills')!.click());
}

const byTestId = (id: string) => app.byTestId(id);
const texts = (id: string) =>
  Array.from(app.root.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`)).map((e) => e.textContent);
const click = async (id: string) => {
  await act(() => byTestId(id)!.click());
  await settle();
};

beforeEach(() => {
  stored = [weather];
  picked = ARCHIVE;
});

afterEach(() => {
  app.unmount();
  vi.restoreAllMocks();
});

describe('importing a skill file', () => {
  it('sends the picked file, reloads the list and notes a clean import briefly', async () => {
    const imported = { ...weather, id: 'n', name: 'Note Taker' };
    await mount({
      skill_import: () => {
        stored = [imported, weather];
        return { skill: imported, warnings: [] };
      },
    });
    await click('skill-import');
    expect(bridge.callsOf('skill_import')).toEqual([{ archive: 'UEsDBA==', fileName: 'weather.skill' }]);
    expect(texts('skill-name')).toEqual(['Note Taker', 'Weather']);
    expect(byTestId('import-notice')).toBeNull();
    expect(byTestId('toast')!.textContent).toBe('Imported “Note Taker”');
  });

  it('lists the warnings of an import that went through', async () => {
    const warnings = [
      'SKILL.md line 2: name `Weather` breaks the naming rule',
      'SKILL.md line 5: unknown member `colour`',
    ];
    await mount({ skill_import: () => ({ skill: weather, warnings }) });
    await click('skill-import');
    expect(byTestId('import-notice')!.getAttribute('role')).toBe('status');
    expect(byTestId('import-notice-text')!.textContent).toBe('Imported “Weather” with warnings:');
    expect(texts('import-warning')).toEqual(warnings);
    await click('import-dismiss');
    expect(byTestId('import-notice')).toBeNull();
  });

  it('offers to replace a skill of the same name, and replaces it when asked', async () => {
    await mount({
      skill_import: ({ replace }) => {
        if (replace !== true) throw TAKEN;
        return { skill: { ...weather, version: 2 }, warnings: [] };
      },
    });
    await click('skill-import');
    expect(byTestId('import-notice')!.getAttribute('role')).toBe('alert');
    expect(byTestId('import-notice-text')!.textContent).toBe(
      'A skill named Weather already exists. Replace it with the one in weather.skill?',
    );
    await click('import-replace');
    expect(bridge.callsOf('skill_import')).toEqual([
      { archive: 'UEsDBA==', fileName: 'weather.skill' },
      { archive: 'UEsDBA==', fileName: 'weather.skill', replace: true },
    ]);
    expect(byTestId('import-notice')).toBeNull();
    expect(byTestId('toast')!.textContent).toBe('Imported “Weather”');
  });

  it('keeps the reason of a refused file in view', async () => {
    const reason = 'SKILL.md line 3: description is longer than 1024 characters';
    await mount({
      skill_import: () => {
        throw reason;
      },
    });
    await click('skill-import');
    expect(byTestId('import-notice')!.getAttribute('role')).toBe('alert');
    expect(byTestId('import-notice-text')!.textContent).toBe(`Could not import weather.skill: ${reason}`);
    expect(byTestId('import-replace')).toBeNull();
  });

  it.each([
    ['a cancelled picker', null, undefined],
    [
      'a file the picker refused',
      'The file is larger than 50 MiB',
      'Could not import: The file is larger than 50 MiB',
    ],
  ])('asks the core nothing after %s', async (_, refusal, shown) => {
    picked = refusal === null ? null : new Error(refusal);
    await mount({ skill_import: () => ({ skill: weather, warnings: [] }) });
    await click('skill-import');
    expect(bridge.callsOf('skill_import')).toEqual([]);
    expect(byTestId('import-notice-text')?.textContent).toBe(shown);
  });

  it('imports a file dropped on the view, and ignores a drag without files', async () => {
    await mount({ skill_import: () => ({ skill: weather, warnings: [] }) });
    const view = byTestId('skills-view')!;
    const drop = (types: string[], files: File[]) => {
      const event = new Event('drop', { bubbles: true, cancelable: true });
      Object.defineProperty(event, 'dataTransfer', { value: { types, files } });
      view.dispatchEvent(event);
      return event;
    };
    const bytes = Uint8Array.from([0x50, 0x4b, 0x03, 0x04, 0xff]);
    let event!: Event;
    await act(() => {
      event = drop(['text/plain'], []);
    });
    expect(event.defaultPrevented).toBe(false);
    await act(() => {
      event = drop(['Files'], [new File([bytes], 'dropped.zip')]);
    });
    await settle();
    await settle();
    expect(event.defaultPrevented).toBe(true);
    expect(bridge.callsOf('skill_import')).toEqual([{ archive: 'UEsDBP8=', fileName: 'dropped.zip' }]);
  });
});

describe('exporting a skill', () => {
  it('saves the zip the core made under its name', async () => {
    await mount({ skill_export: () => ({ fileName: 'weather.zip', archive: 'UEsFBg==' }) });
    await click('skill-export');
    expect(bridge.callsOf('skill_export')).toEqual([{ id: 'w' }]);
    expect(saved).toEqual([['weather.zip', 'UEsFBg==', 'application/zip']]);
    expect(byTestId('toast')!.textContent).toBe('Exported weather.zip');
  });

  it('says why an export failed', async () => {
    await mount({
      skill_export: () => {
        throw 'No skill with id `w`';
      },
    });
    await click('skill-export');
    expect(saved).toEqual([]);
    expect(byTestId('toast')!.textContent).toBe('Could not export: No skill with id `w`');
  });
});

describe('a skill card', () => {
  it.each([
    ['a skill of its own', {}, { license: null, compatibility: null, allowed: null, files: false }],
    [
      'a skill from a file',
      { license: 'MIT', compatibility: 'Needs git', allowedTools: 'Bash(git:*) Read', hasFiles: true },
      {
        license: 'MIT',
        compatibility: 'Needs git',
        allowed: 'allowed tools (not pre-approved): Bash(git:*) Read',
        files: true,
      },
    ],
    [
      'tools given as a list, empty members',
      { license: '', allowedTools: ['Read', 'Write'], hasFiles: false },
      {
        license: null,
        compatibility: null,
        allowed: 'allowed tools (not pre-approved): Read Write',
        files: false,
      },
    ],
  ])('shows what %s brought along', async (_, members, shown) => {
    stored = [{ ...weather, ...members }];
    await mount();
    expect(byTestId('skill-license')?.textContent ?? null).toBe(shown.license);
    expect(byTestId('skill-compatibility')?.textContent ?? null).toBe(shown.compatibility);
    expect(byTestId('skill-allowed-tools')?.textContent ?? null).toBe(shown.allowed);
    expect(byTestId('skill-files') !== null).toBe(shown.files);
  });
});

describe('skills from a folder', () => {
  const fromFolder: Skill = {
    ...weather,
    id: 'folder:0123456789abcdef',
    name: 'tides',
    hasFiles: true,
    source: 'folder',
    path: '/home/u/.agents/skills/tides',
    error: null,
  };
  const broken: Skill = {
    ...fromFolder,
    id: 'folder:fedcba9876543210',
    name: 'broken',
    description: '',
    path: '/home/u/.agents/skills/broken',
    error: 'SKILL.md line 1: there is no front matter',
  };

  it('are marked with their folder, offer Copy into Pavonix and Export but no Edit or Delete, and show why one does not read instead', async () => {
    stored = [weather, fromFolder, broken];
    await mount();
    const cards = Array.from(app.root.querySelectorAll<HTMLElement>('[data-testid="skill-card"]'));
    const inCard = (card: HTMLElement, id: string) => card.querySelector(`[data-testid="${id}"]`);
    // [card, has the stored actions, folder shown, error shown]
    const expected: Array<[HTMLElement, boolean, string | null, string | null]> = [
      [cards[0], true, null, null], // stored: edited and deleted here
      [cards[1], false, 'from folder /home/u/.agents/skills/tides', null], // read-only
      [cards[2], false, 'from folder /home/u/.agents/skills/broken', broken.error!], // its error stays
    ];
    for (const [card, stored, folder, error] of expected) {
      expect(inCard(card, 'skill-delete') !== null).toBe(stored);
      expect(inCard(card, 'skill-edit') !== null).toBe(stored);
      // a broken folder skill has nothing to copy or export
      expect(inCard(card, 'skill-copy-in') !== null).toBe(!stored && error === null);
      expect(inCard(card, 'skill-export') !== null).toBe(error === null);
      expect(inCard(card, 'skill-folder')?.textContent ?? null).toBe(folder);
      expect(inCard(card, 'skill-error')?.textContent ?? null).toBe(error);
    }
  });

  it('Copy into Pavonix imports the folder as a stored skill', async () => {
    const copy: Skill = { ...fromFolder, id: 'c', source: null, path: null };
    stored = [fromFolder];
    await mount({
      skill_import: () => {
        stored = [copy, fromFolder];
        return { skill: copy, warnings: [] };
      },
    });
    await click('skill-copy-in');
    expect(bridge.callsOf('skill_import')).toEqual([{ path: '/home/u/.agents/skills/tides' }]);
    expect(texts('skill-name')).toEqual(['tides', 'tides']);
    expect(byTestId('toast')!.textContent).toBe('Copied “tides” into Pavonix');
  });
});
