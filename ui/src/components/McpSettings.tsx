import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import type { FileFilter, OpenedFile } from '../files';
import { configText, jsonProblem, type McpState, stateLabel } from '../state/mcpState';
import { useStore } from '../state/store';
import type { McpServerStatus } from '../types';
import { StatusDot } from './ToolsMenu';

/** How long typing rests before the core checks the configuration. */
export const CHECK_DELAY_MS = 300;
/** How often the servers' status is read again while one is starting. */
export const STARTING_POLL_MS = 1000;

const IMPORT_FILTERS: FileFilter[] = [{ name: 'MCP configuration', patterns: ['*.json'] }];

/** An imported file as the editor shows it: indented when it is JSON, else as it is. */
export function importedText(content: string): string {
  try {
    return configText(JSON.parse(content));
  } catch {
    return content;
  }
}

function ServerRow(props: { status: McpServerStatus; restarting: boolean; onRestart(): void }) {
  const { status } = props;
  const about = [
    status.transport,
    status.serverName && `${status.serverName}${status.serverVersion ? ` ${status.serverVersion}` : ''}`,
    status.protocolVersion && `protocol ${status.protocolVersion}`,
  ].filter(Boolean);
  return (
    <li class="mcp-server" data-testid="mcp-server" data-server={status.name} data-state={status.state}>
      <div class="mcp-server-head">
        <StatusDot status={status} />
        <span class="mcp-server-name">{status.name}</span>
        <span class="hint" data-testid="mcp-server-state">
          {stateLabel(status)}
        </span>
        <button
          type="button"
          class="secondary-button outlined small"
          data-testid="mcp-server-restart"
          disabled={props.restarting || status.state === 'disabled'}
          onClick={props.onRestart}
        >
          {props.restarting ? 'Restarting…' : 'Restart'}
        </button>
      </div>
      {about.length > 0 && <p class="hint">{about.join(' · ')}</p>}
      {status.state === 'failed' && status.lastError !== null && (
        <pre class="mcp-server-error" data-testid="mcp-server-error">
          {status.lastError}
        </pre>
      )}
    </li>
  );
}

interface Props {
  mcp: McpState;
  openFile(filters: FileFilter[]): Promise<OpenedFile | null>;
}

/**
 * The MCP servers: their configuration in the shape other clients import and export, checked as
 * it is typed; how each server is; and the MCP tools that run without asking.
 */
export function McpSettings({ mcp, openFile }: Props) {
  const { servers, statusError, config, configError, permissions, restarting } = useStore(mcp);
  const [text, setText] = useState(config ?? '');
  // null: accepted; undefined: not known yet.
  const [problem, setProblem] = useState<string | null | undefined>(null);
  const [saving, setSaving] = useState(false);
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  const checks = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout>>();

  useEffect(() => {
    void mcp.loadConfig();
    void mcp.refreshStatus();
    void mcp.loadPermissions();
    return () => clearTimeout(timer.current);
  }, [mcp]);

  // The editor follows the stored configuration: once loaded, and after each save.
  useEffect(() => {
    if (config === undefined) return;
    setText(config);
    setProblem(null);
  }, [config]);

  // A server that is starting is looked at again until it has started or failed.
  const starting = servers.some((s) => s.state === 'starting');
  useEffect(() => {
    if (!starting) return;
    const poll = setInterval(() => void mcp.refreshStatus(), STARTING_POLL_MS);
    return () => clearInterval(poll);
  }, [starting, mcp]);

  const edit = (next: string) => {
    setText(next);
    setNote(null);
    clearTimeout(timer.current);
    const serial = ++checks.current;
    const local = jsonProblem(next);
    if (local !== null) {
      setProblem(local);
      return;
    }
    setProblem(undefined);
    timer.current = setTimeout(() => {
      void mcp.check(next).then((found) => {
        if (serial === checks.current) setProblem(found);
      });
    }, CHECK_DELAY_MS);
  };

  const importFile = async () => {
    try {
      const file = await openFile(IMPORT_FILTERS);
      if (file) edit(importedText(file.content));
    } catch (err) {
      setNote({ ok: false, text: `Could not import: ${errorText(err)}` });
    }
  };

  const save = async () => {
    setSaving(true);
    setNote(null);
    try {
      await mcp.save(text);
      setNote({ ok: true, text: 'MCP servers saved' });
    } catch (err) {
      setProblem(errorText(err));
    } finally {
      setSaving(false);
    }
  };

  const unchanged = config !== undefined && text === config;
  return (
    <section class="settings-column mcp-settings" aria-labelledby="mcp-settings-title">
      <h2 class="section-title" id="mcp-settings-title">
        MCP servers
      </h2>
      <p class="hint" data-testid="mcp-rights">
        MCP servers are programs you chose: they run with your rights, outside the shell sandbox, and without
        Pavonix's own variables. A server starts when a chat or skill first uses it.
      </p>
      {configError !== undefined && (
        <p class="load-error" role="alert" data-testid="mcp-config-load-error">
          Could not load the MCP servers: {configError}
        </p>
      )}
      <div class="field">
        <label for="mcp-config">Configuration</label>
        <textarea
          id="mcp-config"
          class="mono mcp-config"
          rows={12}
          spellcheck={false}
          data-testid="mcp-config"
          disabled={config === undefined}
          aria-invalid={problem ? 'true' : undefined}
          aria-describedby="mcp-config-problem"
          value={text}
          onInput={(e) => edit((e.currentTarget as HTMLTextAreaElement).value)}
        />
        <p
          id="mcp-config-problem"
          class={problem ? 'field-problem' : 'hint'}
          role={problem ? 'alert' : undefined}
          data-testid="mcp-config-problem"
          data-valid={problem === null ? 'true' : problem === undefined ? 'checking' : 'false'}
        >
          {problem ??
            (problem === null
              ? '{"mcpServers": {NAME: {"command", "args", "env", "cwd"} or {"type": "http", "url", "headers"}}}'
              : 'Checking…')}
        </p>
      </div>
      <div class="mcp-actions">
        <button
          type="button"
          class="secondary-button outlined"
          data-testid="mcp-import"
          disabled={config === undefined}
          onClick={() => void importFile()}
        >
          Import from a file
        </button>
        <button
          type="button"
          class="primary-button small"
          data-testid="mcp-save"
          disabled={saving || unchanged || problem !== null || config === undefined}
          onClick={() => void save()}
        >
          {saving ? 'Saving…' : 'Save servers'}
        </button>
        {note !== null && (
          <span class={note.ok ? 'saved-note' : 'save-error'} role="status" data-testid="mcp-note">
            {note.text}
          </span>
        )}
      </div>
      {statusError !== undefined && (
        <p class="load-error" role="alert" data-testid="mcp-status-error">
          Could not read the servers' status: {statusError}
        </p>
      )}
      {servers.length > 0 && (
        <ul class="mcp-servers" data-testid="mcp-servers">
          {servers.map((status) => (
            <ServerRow
              key={status.name}
              status={status}
              restarting={restarting.includes(status.name)}
              onRestart={() => void mcp.restart(status.name).catch(() => undefined)}
            />
          ))}
        </ul>
      )}
      {permissions.length > 0 && (
        <div class="field">
          <span class="field-label">MCP tools that run without asking</span>
          <ul class="mcp-permissions" data-testid="mcp-permissions">
            {permissions.map((p) => (
              <li key={`${p.server}/${p.tool}`} data-testid="mcp-permission">
                <span class="mono">
                  {p.server} › {p.tool}
                </span>
                <button
                  type="button"
                  class="secondary-button small"
                  data-testid="mcp-permission-revoke"
                  onClick={() => void mcp.revokePermission(p.server, p.tool).catch(() => undefined)}
                >
                  Revoke
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
    </section>
  );
}
