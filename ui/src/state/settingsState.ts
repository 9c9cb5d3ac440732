import { type AppSettings, DEFAULT_API_BASE, DEFAULT_MODEL } from '../types';
import type { BridgeApi } from './bridgeApi';
import { Store } from './store';

export interface SettingsSnapshot {
  settings: AppSettings;
  /** True until the first load has ended. */
  loading: boolean;
}

export const DEFAULT_SETTINGS: AppSettings = { apiBase: DEFAULT_API_BASE, apiKey: '', model: DEFAULT_MODEL };

/** The three API settings as the core last gave or accepted them. */
export class SettingsState extends Store<SettingsSnapshot> {
  constructor(private readonly bridge: BridgeApi) {
    super({ settings: DEFAULT_SETTINGS, loading: true });
  }

  async reload(): Promise<void> {
    try {
      const settings = await this.bridge.invoke<AppSettings>('settings_get');
      this.set({ settings });
    } catch (err) {
      console.error('Failed to load settings:', err);
    } finally {
      this.set({ loading: false });
    }
  }

  /** Saves the settings as given; a failure goes to the caller and changes nothing. */
  async save(settings: AppSettings): Promise<void> {
    await this.bridge.invoke('settings_update', { settings });
    this.set({ settings });
  }
}
