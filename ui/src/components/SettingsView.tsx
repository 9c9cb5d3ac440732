import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import type { SettingsState } from '../state/settingsState';
import { useStore } from '../state/store';
import { type AppStatus, DEFAULT_API_BASE, DEFAULT_MODEL } from '../types';

const CONFIRMATION_MS = 2000;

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

export function SettingsView({ settings: state }: { settings: SettingsState }) {
  const { settings, loadError, status } = useStore(state);
  const [apiBase, setApiBase] = useState(settings.apiBase);
  const [apiKey, setApiKey] = useState(settings.apiKey);
  const [model, setModel] = useState(settings.model);
  const [saved, setSaved] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  // The fields follow the stored settings whenever they change (the first load, a save).
  useEffect(() => {
    setApiBase(settings.apiBase);
    setApiKey(settings.apiKey);
    setModel(settings.model);
  }, [settings]);

  // Whether the stored key can be read may have changed since the page started; settings
  // that could not be loaded are tried again.
  useEffect(() => {
    void state.refreshStatus();
    if (state.snapshot.loadError !== undefined) void state.reload();
  }, [state]);

  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  const save = async () => {
    setSaving(true);
    setSaveError(null);
    try {
      await state.save({ apiBase: apiBase.trim(), apiKey: apiKey.trim(), model: model.trim() });
    } catch (err) {
      setSaved(false);
      setSaveError(errorText(err));
      return;
    } finally {
      setSaving(false);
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
        <p class="view-subtitle">Configure API settings</p>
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
              placeholder={DEFAULT_API_BASE}
              value={apiBase}
              onInput={(e) => setApiBase(value(e))}
            />
            <p class="hint">Any OpenAI-compatible API endpoint</p>
          </div>
          <div class="field">
            <label for="settings-api-key">API Key</label>
            <input
              id="settings-api-key"
              type="password"
              autocomplete="off"
              data-testid="settings-api-key"
              placeholder="sk-..."
              aria-invalid={keyProblem !== null ? 'true' : undefined}
              aria-describedby={keyProblem !== null ? 'settings-api-key-problem' : undefined}
              value={apiKey}
              onInput={(e) => setApiKey(value(e))}
            />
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
          <div class="field">
            <label for="settings-model">Model</label>
            <input
              id="settings-model"
              type="text"
              data-testid="settings-model"
              placeholder={DEFAULT_MODEL}
              value={model}
              onInput={(e) => setModel(value(e))}
            />
          </div>
        </section>
        {status && <About status={status} />}
      </div>
      <footer class="footer-bar">
        {saveError !== null && (
          <p class="save-error" role="alert" data-testid="settings-error">
            Could not save: {saveError}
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
