import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { parseTags } from '../state/skillListState';
import type { Skill, SkillUpdates, ToolPermission } from '../types';

interface Props {
  skill: Skill;
  onCancel(): void;
  /** Settles when the save has ended; on a failure the dialog stays open and shows why. */
  onSave(updates: SkillUpdates): Promise<void>;
  /** The skill's tools that run without asking. */
  loadPermissions(): Promise<ToolPermission[]>;
  revokePermission(toolName: string): Promise<void>;
}

/** The tools the user chose to always allow, each with the way back to being asked. */
function AlwaysAllowed({
  load,
  revoke,
}: {
  load(): Promise<ToolPermission[]>;
  revoke(toolName: string): Promise<void>;
}) {
  const [permissions, setPermissions] = useState<ToolPermission[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [revoking, setRevoking] = useState<string | null>(null);

  const refresh = async () => {
    try {
      setPermissions(await load());
      setError(null);
    } catch (err) {
      setError(`Could not load the always-allowed tools: ${errorText(err)}`);
    }
  };
  useEffect(() => void refresh(), []);

  const revokeOne = async (toolName: string) => {
    setRevoking(toolName);
    try {
      await revoke(toolName);
      await refresh();
    } catch (err) {
      setError(`Could not revoke ${toolName}: ${errorText(err)}`);
    } finally {
      setRevoking(null);
    }
  };

  return (
    <div class="field">
      <span class="field-label" id="skill-permissions-label">
        Always allowed tools
      </span>
      {permissions !== null && permissions.length === 0 && (
        <p class="hint" data-testid="skill-permissions-empty">
          None: Pavonix asks before each call of this skill's tools, unless asking is off in Settings.
        </p>
      )}
      {permissions !== null && permissions.length > 0 && (
        <ul class="tool-list" aria-labelledby="skill-permissions-label" data-testid="skill-permissions">
          {permissions.map((permission) => (
            <li key={permission.toolName} class="tool-row permission-row" data-testid="skill-permission">
              <span class="tool-row-name" data-testid="skill-permission-name">
                {permission.toolName}
              </span>
              <span class="tool-row-description">since {permission.createdAt}</span>
              <button
                type="button"
                class="secondary-button revoke-button"
                aria-label={`Revoke ${permission.toolName}`}
                data-testid="skill-permission-revoke"
                disabled={revoking !== null}
                onClick={() => void revokeOne(permission.toolName)}
              >
                Revoke
              </button>
            </li>
          ))}
        </ul>
      )}
      {error !== null && (
        <p class="load-error" role="alert" data-testid="skill-permissions-error">
          {error}
        </p>
      )}
    </div>
  );
}

/** Edits name, description, system prompt and tags; tools and version are only shown. */
export function SkillEditDialog({ skill, onCancel, onSave, loadPermissions, revokePermission }: Props) {
  const [name, setName] = useState(skill.name);
  const [description, setDescription] = useState(skill.description);
  const [systemPrompt, setSystemPrompt] = useState(skill.systemPrompt);
  const [tags, setTags] = useState(skill.tags.join(', '));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const value = (event: Event) => (event.currentTarget as HTMLInputElement).value;

  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      await onSave({ name, description, systemPrompt, tags: parseTags(tags) });
    } catch (err) {
      // The edits stay as they are, so the user can change what was refused and try again.
      setError(errorText(err));
      setSaving(false);
    }
  };

  return (
    <div class="overlay" data-testid="skill-edit-overlay">
      <div
        class="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="edit-skill-title"
        data-testid="skill-edit-dialog"
      >
        <header class="dialog-header">
          <h2 id="edit-skill-title" class="view-title">
            Edit Skill
          </h2>
          <button
            type="button"
            class="close-button"
            aria-label="Close"
            data-testid="skill-edit-close"
            onClick={onCancel}
          >
            x
          </button>
        </header>
        <div class="dialog-body">
          <div class="field">
            <label for="skill-name">Name</label>
            <input
              id="skill-name"
              type="text"
              data-testid="skill-edit-name"
              value={name}
              onInput={(e) => setName(value(e))}
            />
          </div>
          <div class="field">
            <label for="skill-description">Description</label>
            <textarea
              id="skill-description"
              rows={2}
              data-testid="skill-edit-description"
              value={description}
              onInput={(e) => setDescription(value(e))}
            />
          </div>
          <div class="field">
            <label for="skill-system-prompt">System Prompt</label>
            <textarea
              id="skill-system-prompt"
              class="mono"
              rows={8}
              data-testid="skill-edit-system-prompt"
              value={systemPrompt}
              onInput={(e) => setSystemPrompt(value(e))}
            />
          </div>
          <div class="field">
            <span class="field-label" id="skill-tools-label">
              Tools ({skill.tools.length})
            </span>
            <ul class="tool-list" aria-labelledby="skill-tools-label" data-testid="skill-edit-tools">
              {skill.tools.map((tool, i) => (
                <li key={i} class="tool-row">
                  <span class="tool-row-name">{tool.name}</span>
                  <span class="tool-row-type">({tool.toolType})</span>
                  <span class="tool-row-description">- {tool.description}</span>
                </li>
              ))}
            </ul>
          </div>
          <AlwaysAllowed load={loadPermissions} revoke={revokePermission} />
          <div class="field">
            <label for="skill-tags">Tags (comma separated)</label>
            <input
              id="skill-tags"
              type="text"
              data-testid="skill-edit-tags"
              value={tags}
              onInput={(e) => setTags(value(e))}
            />
          </div>
        </div>
        <footer class="dialog-footer">
          {error !== null && (
            <p class="save-error" role="alert" data-testid="skill-edit-error">
              Could not save: {error}
            </p>
          )}
          <button type="button" class="secondary-button" data-testid="skill-edit-cancel" onClick={onCancel}>
            Cancel
          </button>
          <button
            type="button"
            class="primary-button"
            data-testid="skill-edit-save"
            disabled={saving}
            onClick={() => void save()}
          >
            Save
          </button>
        </footer>
      </div>
    </div>
  );
}
