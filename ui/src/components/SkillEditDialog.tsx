import { useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { parseTags } from '../state/skillListState';
import type { Skill, SkillUpdates } from '../types';

interface Props {
  skill: Skill;
  onCancel(): void;
  /** Settles when the save has ended; on a failure the dialog stays open and shows why. */
  onSave(updates: SkillUpdates): Promise<void>;
}

/** Edits name, description, system prompt and tags; tools and version are only shown. */
export function SkillEditDialog({ skill, onCancel, onSave }: Props) {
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
