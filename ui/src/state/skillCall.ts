/**
 * Calling a skill by name: a message that starts with `/name` uses that skill without the
 * router. The core decides which skill a message calls; the page only offers the names and
 * keeps a bare `/name` from being sent.
 */
import type { Skill } from '../types';

const SPACE = /[ \t\n\r\f\v]+/;

/** The name lower-cased with each run of white space made one hyphen ("Weather Report" -> "weather-report"). */
export function hyphenatedName(name: string): string {
  return name
    .split(SPACE)
    .filter((word) => word !== '')
    .join('-')
    .toLowerCase();
}

/** What the picker puts after the `/`: the name as it is, or hyphenated when it has spaces. */
export function callName(skill: Pick<Skill, 'name'>): string {
  return SPACE.test(skill.name.trim()) ? hyphenatedName(skill.name) : skill.name.trim();
}

/**
 * The skills the picker offers for what follows the `/`, best first: names that start with it
 * (as written or hyphenated), then names that hold it, each group in the list's order.
 */
export function matchingSkills<T extends Pick<Skill, 'name'>>(skills: T[], query: string): T[] {
  const wanted = query.toLowerCase();
  const forms = (skill: T) => [skill.name.toLowerCase(), hyphenatedName(skill.name)];
  const starting = skills.filter((s) => forms(s).some((f) => f.startsWith(wanted)));
  const holding = skills.filter((s) => !starting.includes(s) && forms(s).some((f) => f.includes(wanted)));
  return [...starting, ...holding];
}

/** The query of an open picker: the text after a leading `/`, while it is one line. */
export function pickerQuery(text: string): string | undefined {
  return text.startsWith('/') && !text.includes('\n') ? text.slice(1) : undefined;
}

/** True for a message that is a skill's `/name` and nothing more: there is nothing to answer. */
export function isBareCall(skills: Array<Pick<Skill, 'name'>>, text: string): boolean {
  const typed = text.trim();
  if (!typed.startsWith('/')) return false;
  const name = typed.slice(1).toLowerCase();
  return skills.some((s) => s.name.trim().toLowerCase() === name || hyphenatedName(s.name) === name);
}
