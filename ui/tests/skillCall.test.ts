import { describe, expect, it } from 'vitest';
import { callName, hyphenatedName, isBareCall, matchingSkills, pickerQuery } from '../src/state/skillCall';

const named = (...names: string[]) => names.map((name) => ({ name }));
const SKILLS = named('Weather', 'Weather Report', 'Code Reviewer', 'x-ray');

describe('calling a skill by name', () => {
  it.each([
    ['Weather Report', 'weather-report'],
    ['  Big   Data\tJob ', 'big-data-job'], // runs and ends of white space
    ['ÉTÉ Plans', 'été-plans'], // lower case beyond ASCII
    ['x-ray', 'x-ray'],
  ])('hyphenates %j as %j', (name, form) => {
    expect(hyphenatedName(name)).toBe(form);
  });

  it.each([
    ['Weather', 'Weather'], // as written when it has no spaces
    ['Weather Report', 'weather-report'], // one word to type
    [' Padded ', 'Padded'],
  ])('the picker calls %j as /%s', (name, typed) => {
    expect(callName({ name })).toBe(typed);
  });

  it.each([
    ['', ['Weather', 'Weather Report', 'Code Reviewer', 'x-ray']], // everything, in order
    ['wea', ['Weather', 'Weather Report']],
    ['WEATHER-R', ['Weather Report']], // hyphenated form, any case
    ['weather r', ['Weather Report']], // the name with its space
    ['re', ['Weather Report', 'Code Reviewer']], // holding it: after names that start with it
    ['rev', ['Code Reviewer']],
    ['weather today', []], // a message after the name closes the list
  ])('offers for /%s: %j', (query, names) => {
    expect(matchingSkills(SKILLS, query).map((s) => s.name)).toEqual(names);
  });

  it('lists names that start with the query before names that hold it', () => {
    expect(matchingSkills(named('Reports', 'Weather Report', 'Report'), 'rep').map((s) => s.name)).toEqual([
      'Reports',
      'Report',
      'Weather Report',
    ]);
  });

  it.each([
    ['/', ''],
    ['/wea', 'wea'],
    ['hello', undefined], // no slash at the start
    [' /wea', undefined],
    ['/wea\nmore', undefined], // a second line is a message
  ])('the picker query of %j is %j', (text, query) => {
    expect(pickerQuery(text)).toBe(query);
  });

  it.each([
    ['/weather', true],
    ['/Weather Report  ', true], // trailing white space is nothing more
    ['/weather-report', true],
    ['/X-RAY', true],
    ['/weather now', false], // a message follows
    ['/weathers', false], // no such skill: an ordinary message
    ['weather', false],
    ['/', false],
  ])('%j is a bare call: %s', (text, bare) => {
    expect(isBareCall(SKILLS, text)).toBe(bare);
  });
});
