// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { isTextField, shortcutFor, type KeyPress } from '../src/keyboard';

const press = (key: string, mods: string[] = []): KeyPress => ({
  key,
  ctrlKey: mods.includes('ctrl'),
  metaKey: mods.includes('meta'),
  shiftKey: mods.includes('shift'),
  altKey: mods.includes('alt'),
});

describe('the keyboard map', () => {
  it.each([
    // With Shift the key comes as a capital letter; either case counts.
    [press('O', ['ctrl', 'shift']), false, 'newChat'],
    [press('o', ['ctrl', 'shift']), true, 'newChat'],
    [press('k', ['ctrl']), true, 'search'],
    [press('K', ['meta']), false, 'search'],
    [press('C', ['ctrl', 'shift']), true, 'copyLastAnswer'],
    [press('/', ['ctrl']), true, 'help'],
    [press('?', ['shift']), false, 'help'],
    // In a text field `?` is text.
    [press('?', ['shift']), true, undefined],
    // Plain Ctrl+C copies the selection as always; Ctrl+O and Ctrl+Shift+K are the browser's.
    [press('c', ['ctrl']), false, undefined],
    [press('o', ['ctrl']), false, undefined],
    [press('K', ['ctrl', 'shift']), false, undefined],
    [press('k', ['ctrl', 'alt']), false, undefined],
    [press('k'), false, undefined],
    [press('Escape'), false, undefined],
  ])('%o in a text field: %s', (key, inField, action) => {
    expect(shortcutFor(key, inField)).toBe(action);
  });

  it('tells fields that take typing from other controls', () => {
    const make = (html: string) => {
      const holder = document.createElement('div');
      holder.innerHTML = html;
      return holder.firstElementChild;
    };
    expect(isTextField(make('<textarea></textarea>'))).toBe(true);
    expect(isTextField(make('<input type="search">'))).toBe(true);
    expect(isTextField(make('<input>'))).toBe(true);
    expect(isTextField(make('<input type="checkbox">'))).toBe(false);
    expect(isTextField(make('<button>x</button>'))).toBe(false);
    expect(isTextField(document.body)).toBe(false);
    expect(isTextField(null)).toBe(false);
  });
});
