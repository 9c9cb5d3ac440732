import { useState } from 'preact/hooks';
import { type SkillListState, skillCountLine } from '../state/skillListState';
import { useStore } from '../state/store';
import type { Skill, SkillTool } from '../types';
import { EditIcon, TrashIcon, WrenchIcon } from './icons';
import { SkillEditDialog } from './SkillEditDialog';

/** A tool's chip: its type, and for an MCP tool the server and the tool it calls. */
export function toolChipLabel(tool: SkillTool): string {
  return tool.mcp ? `mcp · ${tool.mcp.server} › ${tool.mcp.tool}` : tool.toolType;
}

// A failed delete shows nothing to the user; it is only written to the console.
const logFailure = (err: unknown) => console.error(err);

function SkillCard({ skill, onEdit, onDelete }: { skill: Skill; onEdit(): void; onDelete(): void }) {
  return (
    <article class="skill-card" data-testid="skill-card" data-skill-id={skill.id}>
      <div class="skill-card-top">
        <h3 class="skill-name" data-testid="skill-name">
          {skill.name}
        </h3>
        <div class="skill-card-actions">
          <button
            type="button"
            class="icon-button"
            title="Edit"
            aria-label="Edit"
            data-testid="skill-edit"
            onClick={onEdit}
          >
            <EditIcon />
          </button>
          <button
            type="button"
            class="icon-button danger"
            title="Delete"
            aria-label="Delete"
            data-testid="skill-delete"
            onClick={onDelete}
          >
            <TrashIcon />
          </button>
        </div>
      </div>
      <p class="skill-description" data-testid="skill-description">
        {skill.description}
      </p>
      <div class="skill-card-chips">
        {skill.tools.map((tool, i) => (
          <span
            key={`t${i}`}
            class={tool.mcp ? 'tool-chip mcp' : 'tool-chip'}
            data-testid="skill-tool"
            title={
              tool.mcp
                ? `${tool.name}: the tool ${tool.mcp.tool} of the MCP server ${tool.mcp.server}`
                : tool.name
            }
          >
            {toolChipLabel(tool)}
          </span>
        ))}
        {skill.tags.map((tag, i) => (
          <span key={`g${i}`} class="tag-chip" data-testid="skill-tag">
            {tag}
          </span>
        ))}
        <span class="skill-version" data-testid="skill-version">
          v{skill.version}
        </span>
      </div>
    </article>
  );
}

interface Props {
  skills: SkillListState;
  onTeach(): void;
}

export function SkillsView({ skills: state, onTeach }: Props) {
  const { skills } = useStore(state);
  const [editing, setEditing] = useState<Skill | null>(null);

  return (
    <div class="skills-view">
      <header class="view-header row">
        <div>
          <h1 class="view-title">Skills</h1>
          <p class="view-subtitle" data-testid="skill-count">
            {skillCountLine(skills.length)}
          </p>
        </div>
        <button type="button" class="primary-button small" data-testid="teach-new-skill" onClick={onTeach}>
          Teach New Skill
        </button>
      </header>
      <div class="view-body">
        {skills.length === 0 ? (
          <div class="empty-state" data-testid="skills-empty">
            <div class="empty-tile">
              <WrenchIcon size={32} />
            </div>
            <h2 class="empty-title">No Skills Yet</h2>
            <p class="empty-line">Teach your AI assistant new skills through conversation.</p>
            <button
              type="button"
              class="primary-button small spaced"
              data-testid="teach-first-skill"
              onClick={onTeach}
            >
              Teach First Skill
            </button>
          </div>
        ) : (
          <div class="skill-grid">
            {skills.map((skill) => (
              <SkillCard
                key={skill.id}
                skill={skill}
                onEdit={() => setEditing(skill)}
                onDelete={() => void state.remove(skill.id).catch(logFailure)}
              />
            ))}
          </div>
        )}
      </div>
      {editing && (
        <SkillEditDialog
          skill={editing}
          onCancel={() => setEditing(null)}
          loadPermissions={() => state.permissions(editing.id)}
          revokePermission={(toolName) => state.revokePermission(editing.id, toolName)}
          onSave={async (updates) => {
            await state.update(editing.id, updates);
            // Unless another dialog was opened meanwhile.
            setEditing((current) => (current === editing ? null : current));
          }}
        />
      )}
    </div>
  );
}
