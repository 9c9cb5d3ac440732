import type { Skill, SkillUpdates, ToolPermission } from '../types';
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
