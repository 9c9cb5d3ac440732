import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import {
  DEFAULT_PREFERENCES,
  SHELL_SANDBOXES,
  type SettingsState,
  variableNames,
} from '../state/settingsState';
import { type ConnectionTestStatus, type ModelListStatus, modelListLine } from '../state/serviceChecks';
import { useStore } from '../state/store';
import {
  type AppStatus,
  DEFAULT_API_BASE,
  DEFAULT_MODEL,
  type Preferences,
  type ShellSandbox,
} from '../types';
import { openFile as pickFile } from '../files';
import type { McpState } from '../state/mcpState';
import type { ProfilesState } from '../state/profilesState';
import { EyeIcon, EyeOffIcon } from './icons';
import { McpSettings } from './McpSettings';
import { ProfilesSection } from './ProfilesSection';
import { SkillFoldersSection } from './SkillFoldersSection';

const CONFIRMATION_MS = 2000;

/** The Model field: typed freely, with the service's models offered as it is typed. */
function ModelField(props: {
  value: string;
  disabled: boolean;
  list: ModelListStatus;
  onInput(value: string): void;
}) {
  const models = props.list.state === 'ready' ? props.list.list.models : [];
  const line = modelListLine(props.list);
  return (
    <div class="field">
      <label for="settings-model">Model</label>
      <input
        id="settings-model"
        type="text"
        autocomplete="off"
        list="settings-model-options"
        data-testid="settings-model"
        disabled={props.disabled}
        placeholder={DEFAULT_MODEL}
        aria-describedby="settings-model-list"
        value={props.value}
        onInput={(e) => props.onInput((e.currentTarget as HTMLInputElement).value)}
        onChange={(e) => props.onInput((e.currentTarget as HTMLInputElement).value)}
      />
      <datalist id="settings-model-options" data-testid="settings-model-options">
        {models.map((model) => (
          <option key={model.id} value={model.id} label={model.ownedBy} />
        ))}
      </datalist>
      <p
        id="settings-model-list"
        class={props.list.state === 'failed' ? 'field-problem' : 'hint'}
        data-testid="settings-model-list"
      >
        {line}
      </p>
    </div>
  );
}

/** "Test connection" and, beside it, what the test found: green when it worked, red when not. */
function ConnectionTest(props: { status: ConnectionTestStatus; disabled: boolean; onTest(): void }) {
  const { status } = props;
  const outcome = status.state === 'done' ? (status.report.ok ? 'ok' : 'failed') : status.state;
  return (
    <div class="connection-test">
      <button
        type="button"
        class="secondary-button outlined"
        data-testid="settings-test-connection"
        disabled={props.disabled || status.state === 'running'}
        onClick={props.onTest}
      >
        {status.state === 'running' ? 'Testing…' : 'Test connection'}
      </button>
      <p
        class={`connection-result ${outcome}`}
        role="status"
        data-testid="settings-connection-result"
        data-outcome={outcome}
      >
        {status.state === 'done' && (
          <>
            <span class="connection-mark" aria-hidden="true">
              {status.report.ok ? '✓' : '✗'}
            </span>
            {status.report.message}
          </>
        )}
      </p>
    </div>
  );
}

function About({ status }: { status: AppStatus }) {
  const rows: Array<[string, string, string]> = [
    ['Version', status.version, 'settings-version'],
    ['Data folder', status.dataDir, 'settings-data-dir'],
    ['API key kept in', status.credentialStore, 'settings-credential-store'],
  ];
  const shown = rows.filter(([, value]) => value !== '');
  if (shown.length === 0) return null;
  return (
    <section class="settings-column">
      <h2 class="section-title">About</h2>
      <dl class="about-list" data-testid="settings-about">
        {shown.map(([label, value, testId]) => [
          <dt key={`${testId}-label`}>{label}</dt>,
          <dd key={testId} data-testid={testId}>
            {value}
          </dd>,
        ])}
      </dl>
    </section>
  );
}

const SANDBOX_CHOICES: Record<ShellSandbox, [string, string]> = {
  off: [
    'Off',
    "Shell commands run with your user's full rights: they can read and change everything you can, " +
      "including Pavonix's data directory with its database and stored key, reach any network " +
      'service and ask your unlocked keyring for any secret through the desktop session bus. File ' +
      "tools can write anywhere you can outside Pavonix's data directory.",
  ],
  workspace: [
    'Workspace',
    'Shell commands run in a sandbox: they can read your files but change them only inside the ' +
      "workspace folder, get a private /tmp, cannot see Pavonix's data directory and cannot reach " +
      'your keyring; they can still use the network. File tools write only inside the workspace ' +
      'folder too. Commands are refused until a workspace folder is set.',
  ],
  isolated: ['Isolated', 'Like Workspace, and shell commands get no network access.'],
};

interface ToolSafetyProps {
  value: Preferences;
  /** The sandbox's variables as typed, saved as `sandboxEnv`. */
  envText: string;
  /** False while the stored preferences are unknown: nothing here can be changed or saved. */
  enabled: boolean;
  loadError?: string;
  onChange(change: Partial<Preferences>): void;
  onEnvText(text: string): void;
}

/** Whether Pavonix asks before tools run, and how far shell commands are confined. */
function ToolSafety({ value, envText, enabled, loadError, onChange, onEnvText }: ToolSafetyProps) {
  return (
    <section class="settings-column" aria-labelledby="tool-safety-title">
      <h2 class="section-title" id="tool-safety-title">
        Tool Safety
      </h2>
      {loadError !== undefined && (
        <p class="load-error" role="alert" data-testid="settings-preferences-load-error">
          Could not load the tool safety settings: {loadError}
        </p>
      )}
      <div class="switch-field">
        <input
          id="settings-ask-before-tools"
          type="checkbox"
          role="switch"
          class="switch"
          data-testid="settings-ask-before-tools"
          aria-describedby="settings-ask-before-tools-hint"
          disabled={!enabled}
          checked={value.askBeforeTools}
          onChange={(e) => onChange({ askBeforeTools: (e.currentTarget as HTMLInputElement).checked })}
        />
        <div class="switch-text">
          <label for="settings-ask-before-tools">Ask before running tools</label>
          <p class="hint" id="settings-ask-before-tools-hint">
            Pavonix shows each tool call with the command, file or address it acts on and waits for your
            answer before it runs, unless you have already allowed that tool.
          </p>
        </div>
      </div>
      <fieldset class="choice-group" disabled={!enabled}>
        <legend class="field-label">Shell sandbox</legend>
        {SHELL_SANDBOXES.map((mode) => {
          const [name, sentence] = SANDBOX_CHOICES[mode];
          return (
            <label key={mode} class="choice">
              <input
                type="radio"
                name="shell-sandbox"
                value={mode}
                data-testid={`settings-shell-sandbox-${mode}`}
                aria-describedby={`shell-sandbox-${mode}-hint`}
                checked={value.shellSandbox === mode}
                onChange={() => onChange({ shellSandbox: mode })}
              />
              <span class="choice-text">
                <span class="choice-name">{name}</span>
                <span class="hint" id={`shell-sandbox-${mode}-hint`}>
                  {sentence}
                </span>
              </span>
            </label>
          );
        })}
      </fieldset>
      <div class="field">
        <label for="settings-workspace-folder">Workspace folder</label>
        <input
          id="settings-workspace-folder"
          type="text"
          class="mono"
          data-testid="settings-workspace-folder"
          placeholder="/home/you/pavonix-workspace"
          disabled={!enabled}
          value={value.workspaceFolder}
          onInput={(e) => onChange({ workspaceFolder: (e.currentTarget as HTMLInputElement).value })}
        />
        <p class="hint">The one folder shell commands may write to in the Workspace and Isolated modes.</p>
      </div>
      <div class="field">
        <label for="settings-sandbox-env">Variables for sandboxed commands</label>
        <input
          id="settings-sandbox-env"
          type="text"
          class="mono"
          data-testid="settings-sandbox-env"
          placeholder="GOPATH CARGO_HOME"
          disabled={!enabled}
          value={envText}
          onInput={(e) => onEnvText((e.currentTarget as HTMLInputElement).value)}
        />
        <p class="hint">
          In the Workspace and Isolated modes commands get only PATH, HOME, LANG, LC_*, TERM, USER, TMPDIR and
          the variables named here, never Pavonix's own nor the session bus address.
        </p>
      </div>
    </section>
  );
}

/** Whether streamed answers are asked for their token counts. */
function UsageReports({
  value,
  enabled,
  onChange,
}: {
  value: Preferences;
  enabled: boolean;
  onChange(change: Partial<Preferences>): void;
}) {
  return (
    <section class="settings-column" aria-labelledby="usage-reports-title">
      <h2 class="section-title" id="usage-reports-title">
        Usage
      </h2>
      <div class="switch-field">
        <input
          id="settings-request-usage"
          type="checkbox"
          role="switch"
          class="switch"
          data-testid="settings-request-usage"
          aria-describedby="settings-request-usage-hint"
          disabled={!enabled}
          checked={value.requestUsage}
          onChange={(e) => onChange({ requestUsage: (e.currentTarget as HTMLInputElement).checked })}
        />
        <div class="switch-text">
          <label for="settings-request-usage">Ask for token usage</label>
          <p class="hint" id="settings-request-usage-hint">
            Streamed answers then end with their token counts, shown under each answer. Off by default: some
            services refuse a request with a member they do not know (stream_options). Answers that report
            usage anyway show it either way.
          </p>
        </div>
      </div>
    </section>
  );
}

interface SettingsViewProps {
  settings: SettingsState;
  /** The provider profiles' section; none: no section. */
  profiles?: ProfilesState;
  /** The MCP servers' section; none: no section. */
  mcp?: McpState;
  openFile?: typeof pickFile;
}

export function SettingsView({ settings: state, profiles, mcp, openFile = pickFile }: SettingsViewProps) {
  const { settings, loading, loadError, status, preferences, preferencesError } = useStore(state);
  const [apiBase, setApiBase] = useState(settings.apiBase);
  const [apiKey, setApiKey] = useState(settings.apiKey);
  const [model, setModel] = useState(settings.model);
  const [showKey, setShowKey] = useState(false);
  const checks = useStore(state.checks);
  // The base URL and key the model list was last asked with, so that leaving a field
  // unchanged does not ask again.
  const listedWith = useRef<string | null>(null);
  const [saved, setSaved] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [safety, setSafety] = useState<Preferences>(preferences ?? DEFAULT_PREFERENCES);
  const [envText, setEnvText] = useState((preferences ?? DEFAULT_PREFERENCES).sandboxEnv.join(' '));
  const [safetyError, setSafetyError] = useState<string | null>(null);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  // The fields follow the stored settings whenever they change (the first load, a save).
  useEffect(() => {
    setApiBase(settings.apiBase);
    setApiKey(settings.apiKey);
    setModel(settings.model);
  }, [settings]);

  // And the tool safety fields follow the stored preferences, on their own: a save that
  // stored the settings but not these keeps what was chosen here.
  useEffect(() => {
    if (!preferences) return;
    setSafety(preferences);
    setEnvText(preferences.sandboxEnv.join(' '));
  }, [preferences]);

  // Whether the stored key can be read may have changed since the page started; settings
  // that could not be loaded are tried again.
  useEffect(() => {
    void state.refreshStatus();
    if (state.snapshot.loadError !== undefined) void state.reload();
    if (state.snapshot.preferences === undefined) void state.reloadPreferences();
    // The fields show the stored values again; a result found for unsaved ones would mislead.
    state.checks.clearTest();
  }, [state]);

  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  const listModels = (base: string, key: string) => {
    const values = { apiBase: base.trim(), apiKey: key.trim() };
    const asked = JSON.stringify(values);
    if (listedWith.current === asked) return;
    listedWith.current = asked;
    void state.checks.listModels(values);
  };

  // The stored settings' models as soon as they are known, and again after each save. Not
  // for settings that could not be loaded (the defaults shown are nobody's choice), nor for the
  // default service without a key, which would only refuse.
  useEffect(() => {
    if (loading || loadError !== undefined) return;
    if (settings.apiKey === '' && settings.apiBase === DEFAULT_API_BASE) return;
    listModels(settings.apiBase, settings.apiKey);
  }, [loading, loadError, settings]);

  const testConnection = () => {
    listModels(apiBase, apiKey);
    void state.checks.testConnection({ apiBase: apiBase.trim(), apiKey: apiKey.trim(), model: model.trim() });
  };

  // A result found for other values would mislead once a field changes. `change` updates the
  // fields too: a value set without an `input` event (a WebDriver clear, some autofill) would
  // otherwise be put back by the next drawing.
  const edited = (set: (text: string) => void) => (text: string) => {
    set(text);
    state.checks.clearTest();
  };

  const save = async () => {
    setSaving(true);
    setSaveError(null);
    setSafetyError(null);
    // Each part is saved whatever became of the other; preferences never loaded are left alone.
    const [settingsSaved, safetySaved] = await Promise.allSettled([
      state.save({ apiBase: apiBase.trim(), apiKey: apiKey.trim(), model: model.trim() }),
      preferences &&
        state.savePreferences({
          ...safety,
          workspaceFolder: safety.workspaceFolder.trim(),
          sandboxEnv: variableNames(envText),
        }),
    ]);
    setSaving(false);
    if (settingsSaved.status === 'rejected') setSaveError(errorText(settingsSaved.reason));
    if (safetySaved.status === 'rejected') setSafetyError(errorText(safetySaved.reason));
    if (settingsSaved.status === 'rejected' || safetySaved.status === 'rejected') {
      setSaved(false);
      return;
    }
    // Every save starts its own timer; whichever expires first hides the confirmation.
    setSaved(true);
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setSaved(false);
    }, CONFIRMATION_MS);
    timers.current.add(timer);
  };

  const keyProblem = status?.credentialProblem ?? null;
  const value = (event: Event) => (event.currentTarget as HTMLInputElement).value;
  return (
    <div class="settings-view">
      <header class="view-header">
        <h1 class="view-title">Settings</h1>
        <p class="view-subtitle">Configure API settings and tool safety</p>
      </header>
      <div class="view-body">
        <section class="settings-column">
          <h2 class="section-title">API Configuration</h2>
          {loadError !== undefined && (
            <p class="load-error" role="alert" data-testid="settings-load-error">
              Could not load the stored settings: {loadError}
            </p>
          )}
          <div class="field">
            <label for="settings-api-base">API Base URL</label>
            <input
              id="settings-api-base"
              type="text"
              data-testid="settings-api-base"
              // Typing before the stored values arrive would be overwritten by them.
              disabled={loading}
              placeholder={DEFAULT_API_BASE}
              value={apiBase}
              onInput={(e) => edited(setApiBase)(value(e))}
              onChange={(e) => {
                edited(setApiBase)(value(e));
                listModels(value(e), apiKey);
              }}
            />
            <p class="hint">Any OpenAI-compatible API endpoint</p>
          </div>
          <div class="field">
            <label for="settings-api-key">API Key</label>
            <div class="input-with-button">
              <input
                id="settings-api-key"
                type={showKey ? 'text' : 'password'}
                autocomplete="off"
                spellcheck={false}
                data-testid="settings-api-key"
                disabled={loading}
                placeholder="sk-..."
                aria-invalid={keyProblem !== null ? 'true' : undefined}
                aria-describedby={keyProblem !== null ? 'settings-api-key-problem' : undefined}
                value={apiKey}
                onInput={(e) => edited(setApiKey)(value(e))}
                onChange={(e) => {
                  edited(setApiKey)(value(e));
                  listModels(apiBase, value(e));
                }}
              />
              <button
                type="button"
                class="icon-button"
                data-testid="settings-api-key-toggle"
                aria-controls="settings-api-key"
                aria-label={showKey ? 'Hide key' : 'Show key'}
                title={showKey ? 'Hide key' : 'Show key'}
                onClick={() => setShowKey((shown) => !shown)}
              >
                {showKey ? <EyeOffIcon /> : <EyeIcon />}
              </button>
            </div>
            {keyProblem !== null && (
              <p
                id="settings-api-key-problem"
                class="field-problem"
                role="alert"
                data-testid="settings-api-key-problem"
              >
                {keyProblem}
              </p>
            )}
          </div>
          <ModelField value={model} disabled={loading} list={checks.list} onInput={edited(setModel)} />
          <ConnectionTest status={checks.test} disabled={loading} onTest={testConnection} />
        </section>
        {profiles && <ProfilesSection profiles={profiles} />}
        <ToolSafety
          value={safety}
          envText={envText}
          enabled={preferences !== undefined}
          loadError={preferencesError}
          onChange={(change) => setSafety((current) => ({ ...current, ...change }))}
          onEnvText={setEnvText}
        />
        <UsageReports
          value={safety}
          enabled={preferences !== undefined}
          onChange={(change) => setSafety((current) => ({ ...current, ...change }))}
        />
        <SkillFoldersSection settings={state} />
        {mcp && <McpSettings mcp={mcp} openFile={openFile} />}
        {status && <About status={status} />}
      </div>
      <footer class="footer-bar">
        {saveError !== null && (
          <p class="save-error" role="alert" data-testid="settings-error">
            Could not save: {saveError}
          </p>
        )}
        {safetyError !== null && (
          <p class="save-error" role="alert" data-testid="settings-preferences-error">
            Could not save the tool safety settings: {safetyError}
          </p>
        )}
        {saved && (
          <span class="saved-note" role="status" data-testid="settings-saved">
            Settings saved!
          </span>
        )}
        <button
          type="button"
          class="primary-button wide"
          data-testid="settings-save"
          disabled={saving}
          onClick={() => void save()}
        >
          Save
        </button>
      </footer>
    </div>
  );
}
