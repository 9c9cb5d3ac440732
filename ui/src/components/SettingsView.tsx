import { useEffect, useRef, useState } from 'preact/hooks';
import type { SettingsState } from '../state/settingsState';
import { useStore } from '../state/store';
import { DEFAULT_API_BASE, DEFAULT_MODEL } from '../types';

const CONFIRMATION_MS = 2000;

export function SettingsView({ settings: state }: { settings: SettingsState }) {
  const { settings } = useStore(state);
  const [apiBase, setApiBase] = useState(settings.apiBase);
  const [apiKey, setApiKey] = useState(settings.apiKey);
  const [model, setModel] = useState(settings.model);
  const [saved, setSaved] = useState(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  // The fields follow the stored settings whenever they change (the first load, a save).
  useEffect(() => {
    setApiBase(settings.apiBase);
    setApiKey(settings.apiKey);
    setModel(settings.model);
  }, [settings]);

  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  const save = async () => {
    try {
      await state.save({ apiBase: apiBase.trim(), apiKey: apiKey.trim(), model: model.trim() });
    } catch (err) {
      console.error(err);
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
              value={apiKey}
              onInput={(e) => setApiKey(value(e))}
            />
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
      </div>
      <footer class="footer-bar">
        {saved && (
          <span class="saved-note" role="status" data-testid="settings-saved">
            Settings saved!
          </span>
        )}
        <button
          type="button"
          class="primary-button wide"
          data-testid="settings-save"
          onClick={() => void save()}
        >
          Save
        </button>
      </footer>
    </div>
  );
}
