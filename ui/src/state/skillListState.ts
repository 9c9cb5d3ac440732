import type { Skill, SkillArchive, SkillImport, SkillUpdates, ToolPermission } from '../types';
import type { BridgeApi } from './bridgeApi';
import { Store } from './store';

export interface SkillListSnapshot {
  skills: Skill[];
  /** True until the first load has ended, however it ended. */
  loading: boolean;
}

/** The stored skills as the last successful `skill_list` gave them. */
export class SkillListState extends Store<SkillListSnapshot> {
  constructor(private readonly bridge: BridgeApi) {
    super({ skills: [], loading: true });
  }

  async refresh(): Promise<void> {
    try {
      const skills = await this.bridge.invoke<Skill[]>('skill_list');
      this.set({ skills: Array.isArray(skills) ? skills : [] });
    } catch (err) {
      console.error('Failed to load skills:', err);
    } finally {
      this.set({ loading: false });
    }
  }

  /** Saves the four editable members; a failure goes to the caller and nothing reloads. */
  async update(id: string, updates: SkillUpdates): Promise<Skill> {
    const skill = await this.bridge.invoke<Skill>('skill_update', { id, updates });
    await this.refresh();
    return skill;
  }

  async remove(id: string): Promise<void> {
    await this.bridge.invoke('skill_delete', { id });
    await this.refresh();
  }

  /** The skill's tools that run without asking. */
  async permissions(skillId: string): Promise<ToolPermission[]> {
    const list = await this.bridge.invoke<ToolPermission[]>('tool_permissions_list', { skillId });
    return Array.isArray(list) ? list.filter((p) => typeof p?.toolName === 'string') : [];
  }

  /** Asks again before each call of the tool. */
  async revokePermission(skillId: string, toolName: string): Promise<void> {
    await this.bridge.invoke('tool_permission_revoke', { skillId, toolName });
  }

  /**
   * Imports a skill file (a zip or `.skill`) given in base64; with `replace` a skill of the same
   * name is updated instead of refused. Warnings come back as a list, never missing.
   */
  async importArchive(archive: string, fileName: string, replace = false): Promise<SkillImport> {
    const args: Record<string, unknown> = { archive, fileName };
    if (replace) args.replace = true;
    const answer = await this.bridge.invoke<SkillImport>('skill_import', args);
    await this.refresh();
    const warnings = Array.isArray(answer?.warnings)
      ? answer.warnings.filter((w) => typeof w === 'string')
      : [];
    return { skill: answer.skill, warnings };
  }

  /** A skill from a folder, imported as a stored skill of its own ("Copy into Pavonix"). */
  async copyFromFolder(path: string): Promise<SkillImport> {
    const answer = await this.bridge.invoke<SkillImport>('skill_import', { path });
    await this.refresh();
    const warnings = Array.isArray(answer?.warnings)
      ? answer.warnings.filter((w) => typeof w === 'string')
      : [];
    return { skill: answer.skill, warnings };
  }

  /** The skill as a zip to save. */
  async exportArchive(id: string): Promise<SkillArchive> {
    const file = await this.bridge.invoke<SkillArchive>('skill_export', { id });
    if (typeof file?.fileName !== 'string' || typeof file.archive !== 'string') {
      throw 'The export came back without its file';
    }
    return file;
  }

  async create(skill: Record<string, unknown>): Promise<Skill> {
    const created = await this.bridge.invoke<Skill>('skill_create', { skill });
    await this.refresh();
    return created;
  }
}

/** The tags field: cut at every comma, each part trimmed, empty parts dropped. */
export function parseTags(field: string): string[] {
  return field
    .split(',')
    .map((tag) => tag.trim())
    .filter((tag) => tag !== '');
}

/** "0 skills learned", "1 skill learned", "2 skills learned". */
export function skillCountLine(count: number): string {
  return `${count} skill${count === 1 ? '' : 's'} learned`;
}

/** The refusal of an import whose skill name is taken: the name, else undefined. */
export function takenSkillName(error: string): string | undefined {
  return /^A skill named (.+) already exists/.exec(error)?.[1];
}

/** "allowed tools (not pre-approved): Bash Read", or nothing when the skill names none. */
export function allowedToolsLine(allowed: Skill['allowedTools']): string | undefined {
  const list = Array.isArray(allowed) ? allowed.join(' ') : (allowed ?? '');
  return list.trim() === '' ? undefined : `allowed tools (not pre-approved): ${list.trim()}`;
}
