import { useState } from 'preact/hooks';
import { errorText } from '../bridge';
import type { SettingsState } from '../state/settingsState';
import { useStore } from '../state/store';

/** Where skill folders are always read from, whatever else is added. */
export const HOME_SKILLS_FOLDER = '~/.agents/skills';

/**
 * The folders whose skill folders (each holding a SKILL.md) appear in the Skills view beside
 * ~/.agents/skills. A change is stored at once: the core reads the folders again right away.
 */
export function SkillFoldersSection({ settings }: { settings: SettingsState }) {
  const { skillFolders } = useStore(settings);
  const [draft, setDraft] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const loaded = skillFolders !== undefined;

  const store = async (folders: string[]): Promise<boolean> => {
    setBusy(true);
    try {
      await settings.saveSkillFolders(folders);
      setProblem(null);
      return true;
    } catch (err) {
      setProblem(errorText(err));
      return false;
    } finally {
      setBusy(false);
    }
  };

  const add = async () => {
    const folder = draft.trim();
    if (folder === '' || !skillFolders) return;
    if (await store([...skillFolders, folder])) setDraft('');
  };

  return (
    <section class="settings-column" aria-labelledby="skill-folders-title">
      <h2 class="section-title" id="skill-folders-title">
        Skill folders
      </h2>
      <p class="hint">
        Every folder holding a SKILL.md under these folders appears in the Skills view, read-only, and is kept
        in step as its files change.
      </p>
      <ul class="skill-root-list" data-testid="skill-roots">
        <li class="skill-root" data-testid="skill-root" data-folder={HOME_SKILLS_FOLDER}>
          <span class="mono">{HOME_SKILLS_FOLDER}</span>
          <span class="hint">always read</span>
        </li>
        {(skillFolders ?? []).map((folder) => (
          <li key={folder} class="skill-root" data-testid="skill-root" data-folder={folder}>
            <span class="mono">{folder}</span>
            <button
              type="button"
              class="secondary-button outlined small"
              data-testid="skill-root-remove"
              aria-label={`Remove ${folder}`}
              disabled={busy}
              onClick={() => void store(skillFolders!.filter((kept) => kept !== folder))}
            >
              Remove
            </button>
          </li>
        ))}
      </ul>
      <div class="field">
        <label for="skill-root-input">Add a folder</label>
        <div class="mcp-actions">
          <input
            id="skill-root-input"
            class="mono"
            data-testid="skill-root-input"
            placeholder="/path/to/skills or ~/skills"
            value={draft}
            disabled={!loaded || busy}
            aria-invalid={problem !== null}
            aria-describedby={problem !== null ? 'skill-root-problem' : undefined}
            onInput={(e) => setDraft((e.currentTarget as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                void add();
              }
            }}
          />
          <button
            type="button"
            class="secondary-button outlined"
            data-testid="skill-root-add"
            disabled={!loaded || busy || draft.trim() === ''}
            onClick={() => void add()}
          >
            Add folder
          </button>
        </div>
        {problem !== null && (
          <p class="save-error" role="alert" id="skill-root-problem" data-testid="skill-root-problem">
            {problem}
          </p>
        )}
      </div>
    </section>
  );
}
