import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import type { OpenedBinaryFile, openBinaryFile, saveBinaryFile } from '../files';
import { readFileAsBase64 } from '../files';
import {
  allowedToolsLine,
  type SkillListState,
  skillCountLine,
  takenSkillName,
} from '../state/skillListState';
import { useStore } from '../state/store';
import type { Skill, SkillTool } from '../types';
import { CloseIcon, DownloadIcon, EditIcon, TrashIcon, UploadIcon, WrenchIcon } from './icons';
import { SkillEditDialog } from './SkillEditDialog';

/** The skill files the Import button offers. */
export const SKILL_FILE_FILTERS = [{ name: 'Skill file', patterns: ['*.zip', '*.skill'] }];

/** Reading and writing the skill files the user picks, drops or saves. */
export interface SkillFileAccess {
  openBinaryFile: typeof openBinaryFile;
  saveBinaryFile: typeof saveBinaryFile;
}

/** What came of the last import, kept in view until dismissed. */
type ImportNotice =
  | { kind: 'imported'; name: string; warnings: string[] }
  | { kind: 'taken'; name: string; file: OpenedBinaryFile }
  | { kind: 'failed'; text: string };

/** A tool's chip: its type, and for an MCP tool the server and the tool it calls. */
export function toolChipLabel(tool: SkillTool): string {
  return tool.mcp ? `mcp · ${tool.mcp.server} › ${tool.mcp.tool}` : tool.toolType;
}

// A failed delete shows nothing to the user; it is only written to the console.
const logFailure = (err: unknown) => console.error(err);

interface CardProps {
  skill: Skill;
  onEdit(): void;
  onDelete(): void;
  onExport(): void;
  onCopy(): void;
}

/** What a skill file brought with it: its licence, where it works, the tools it names. */
function SkillFileFacts({ skill }: { skill: Skill }) {
  const allowed = allowedToolsLine(skill.allowedTools);
  if (!skill.license && !skill.compatibility && !allowed) return null;
  return (
    <dl class="skill-facts">
      {skill.license && (
        <div class="skill-fact">
          <dt>license</dt>
          <dd data-testid="skill-license">{skill.license}</dd>
        </div>
      )}
      {skill.compatibility && (
        <div class="skill-fact">
          <dt>compatibility</dt>
          <dd data-testid="skill-compatibility">{skill.compatibility}</dd>
        </div>
      )}
      {allowed && (
        <p class="skill-fact" data-testid="skill-allowed-tools">
          {allowed}
        </p>
      )}
    </dl>
  );
}

function ExportButton({ onExport }: { onExport(): void }) {
  return (
    <button
      type="button"
      class="icon-button"
      title="Export"
      aria-label="Export"
      data-testid="skill-export"
      onClick={onExport}
    >
      <DownloadIcon size={14} />
    </button>
  );
}

/** A skill read from a folder on disk: changed there, or copied in to be edited here. */
function FolderCardActions({ onCopy, onExport }: { onCopy(): void; onExport(): void }) {
  return (
    <div class="skill-card-actions">
      <ExportButton onExport={onExport} />
      <button
        type="button"
        class="secondary-button small"
        title="Copy into Pavonix: store it here, where it can be edited"
        data-testid="skill-copy-in"
        onClick={onCopy}
      >
        <EditIcon />
        Copy into Pavonix
      </button>
    </div>
  );
}

function SkillCard({ skill, onEdit, onDelete, onExport, onCopy }: CardProps) {
  const fromFolder = skill.source === 'folder';
  return (
    <article
      class={fromFolder ? 'skill-card from-folder' : 'skill-card'}
      data-testid="skill-card"
      data-skill-id={skill.id}
    >
      <div class="skill-card-top">
        <h3 class="skill-name" data-testid="skill-name">
          {skill.name}
        </h3>
        {fromFolder ? (
          // A folder whose SKILL.md does not read has nothing to copy or export: its error says why.
          !skill.error && <FolderCardActions onCopy={onCopy} onExport={onExport} />
        ) : (
          <div class="skill-card-actions">
            <ExportButton onExport={onExport} />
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
        )}
      </div>
      {fromFolder && (
        <p class="skill-folder" data-testid="skill-folder" title={skill.path ?? ''}>
          from folder <code>{skill.path}</code>
        </p>
      )}
      {skill.error && (
        <p class="skill-error" role="alert" data-testid="skill-error">
          {skill.error}
        </p>
      )}
      <p class="skill-description" data-testid="skill-description">
        {skill.description}
      </p>
      <SkillFileFacts skill={skill} />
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
        {skill.hasFiles && (
          <span class="tag-chip files-chip" data-testid="skill-files" title="The skill has files of its own">
            files
          </span>
        )}
        <span class="skill-version" data-testid="skill-version">
          v{skill.version}
        </span>
      </div>
    </article>
  );
}

/** The outcome of the last import: its warnings, the offer to replace a skill, or the refusal. */
function ImportNoticeView({
  notice,
  onReplace,
  onDismiss,
}: {
  notice: ImportNotice;
  onReplace(): void;
  onDismiss(): void;
}) {
  return (
    <div
      class={`import-notice${notice.kind === 'imported' ? '' : ' problem'}`}
      role={notice.kind === 'imported' ? 'status' : 'alert'}
      data-testid="import-notice"
    >
      <div class="import-notice-body">
        {notice.kind === 'imported' && (
          <>
            <p data-testid="import-notice-text">
              Imported “{notice.name}” with {notice.warnings.length === 1 ? 'a warning' : 'warnings'}:
            </p>
            <ul class="import-warnings">
              {notice.warnings.map((warning, i) => (
                <li key={i} data-testid="import-warning">
                  {warning}
                </li>
              ))}
            </ul>
          </>
        )}
        {notice.kind === 'taken' && (
          <p data-testid="import-notice-text">
            A skill named {notice.name} already exists. Replace it with the one in {notice.file.name}?
          </p>
        )}
        {notice.kind === 'failed' && <p data-testid="import-notice-text">{notice.text}</p>}
      </div>
      <div class="import-notice-actions">
        {notice.kind === 'taken' && (
          <button type="button" class="primary-button small" data-testid="import-replace" onClick={onReplace}>
            Replace
          </button>
        )}
        <button
          type="button"
          class="icon-button"
          aria-label="Dismiss"
          title="Dismiss"
          data-testid="import-dismiss"
          onClick={onDismiss}
        >
          <CloseIcon size={14} />
        </button>
      </div>
    </div>
  );
}

/** How often an open Skills view asks again: skills from folders change with their files on disk. */
export const SKILLS_REFRESH_MS = 2000;

/** The list read again when the view opens, when the page comes back into view, and while it is open. */
function useListKeptFresh(state: SkillListState) {
  useEffect(() => {
    void state.refresh();
    const again = () => {
      if (document.visibilityState === 'visible') void state.refresh();
    };
    const timer = setInterval(again, SKILLS_REFRESH_MS);
    document.addEventListener('visibilitychange', again);
    return () => {
      clearInterval(timer);
      document.removeEventListener('visibilitychange', again);
    };
  }, [state]);
}

/** A drag that carries files (not text or a link from the page). */
const carriesFiles = (event: DragEvent) => Array.from(event.dataTransfer?.types ?? []).includes('Files');

/** A file dropped on `target` goes to `onFile`; `onDragging` tells whether one is over it. */
function useFileDrop(
  target: { current: HTMLElement | null },
  onDragging: (over: boolean) => void,
  onFile: (file: File) => void,
) {
  useEffect(() => {
    const element = target.current;
    if (!element) return;
    const over = (event: DragEvent) => {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      if (event.dataTransfer) event.dataTransfer.dropEffect = 'copy';
      onDragging(true);
    };
    const leave = (event: DragEvent) => {
      // Only when the drag leaves the view, not when it moves onto one of its children.
      if (!element.contains(event.relatedTarget as Node | null)) onDragging(false);
    };
    const drop = (event: DragEvent) => {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      onDragging(false);
      const file = event.dataTransfer?.files?.[0];
      if (file) onFile(file);
    };
    element.addEventListener('dragover', over);
    element.addEventListener('dragleave', leave);
    element.addEventListener('drop', drop);
    return () => {
      element.removeEventListener('dragover', over);
      element.removeEventListener('dragleave', leave);
      element.removeEventListener('drop', drop);
    };
  }, []);
}

interface Props {
  skills: SkillListState;
  onTeach(): void;
  files: SkillFileAccess;
  /** A short note at the foot of the page. */
  onNote(text: string): void;
}

export function SkillsView({ skills: state, onTeach, files, onNote }: Props) {
  const { skills } = useStore(state);
  const [editing, setEditing] = useState<Skill | null>(null);
  const [notice, setNotice] = useState<ImportNotice | null>(null);
  const [dragging, setDragging] = useState(false);
  const view = useRef<HTMLDivElement>(null);
  useListKeptFresh(state);

  const importFile = async (file: OpenedBinaryFile, replace = false) => {
    setNotice(null);
    try {
      const { skill, warnings } = await state.importArchive(file.contentBase64, file.name, replace);
      const name = typeof skill?.name === 'string' ? skill.name : file.name;
      if (warnings.length > 0) setNotice({ kind: 'imported', name, warnings });
      else onNote(`Imported “${name}”`);
    } catch (err) {
      const text = errorText(err);
      const taken = replace ? undefined : takenSkillName(text);
      setNotice(
        taken === undefined
          ? { kind: 'failed', text: `Could not import ${file.name}: ${text}` }
          : { kind: 'taken', name: taken, file },
      );
    }
  };

  const pickFile = async () => {
    try {
      const file = await files.openBinaryFile(SKILL_FILE_FILTERS);
      if (file) await importFile(file);
    } catch (err) {
      setNotice({ kind: 'failed', text: `Could not import: ${errorText(err)}` });
    }
  };

  const dropFile = async (dropped: File) => {
    try {
      await importFile(await readFileAsBase64(dropped));
    } catch (err) {
      setNotice({ kind: 'failed', text: `Could not import: ${errorText(err)}` });
    }
  };

  const exportSkill = async (skill: Skill) => {
    try {
      const file = await state.exportArchive(skill.id);
      if (await files.saveBinaryFile(file.fileName, file.archive, 'application/zip')) {
        onNote(`Exported ${file.fileName}`);
      }
    } catch (err) {
      onNote(`Could not export: ${errorText(err)}`);
    }
  };

  const copyIn = async (skill: Skill) => {
    setNotice(null);
    try {
      const { warnings } = await state.copyFromFolder(skill.path ?? '');
      if (warnings.length > 0) setNotice({ kind: 'imported', name: skill.name, warnings });
      else onNote(`Copied “${skill.name}” into Pavonix`);
    } catch (err) {
      setNotice({ kind: 'failed', text: `Could not copy ${skill.name}: ${errorText(err)}` });
    }
  };

  const drop = useRef(dropFile);
  drop.current = dropFile;
  useFileDrop(view, setDragging, (file) => void drop.current(file));

  return (
    <div ref={view} class={`skills-view${dragging ? ' dropping' : ''}`} data-testid="skills-view">
      <header class="view-header row">
        <div>
          <h1 class="view-title">Skills</h1>
          <p class="view-subtitle" data-testid="skill-count">
            {skillCountLine(skills.length)}
          </p>
        </div>
        <div class="view-header-actions">
          <button
            type="button"
            class="secondary-button small"
            title="Import a skill file (.zip or .skill); or drop one here"
            data-testid="skill-import"
            onClick={() => void pickFile()}
          >
            <UploadIcon size={14} />
            Import
          </button>
          <button type="button" class="primary-button small" data-testid="teach-new-skill" onClick={onTeach}>
            Teach New Skill
          </button>
        </div>
      </header>
      {notice && (
        <ImportNoticeView
          notice={notice}
          onReplace={() => notice.kind === 'taken' && void importFile(notice.file, true)}
          onDismiss={() => setNotice(null)}
        />
      )}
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
                onExport={() => void exportSkill(skill)}
                onCopy={() => void copyIn(skill)}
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
