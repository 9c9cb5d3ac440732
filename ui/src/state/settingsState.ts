import { errorText } from '../bridge';
import {
  type AppSettings,
  type AppStatus,
  DEFAULT_API_BASE,
  DEFAULT_MODEL,
  type Preferences,
  type ShellSandbox,
} from '../types';
import type { BridgeApi } from './bridgeApi';
import { ServiceChecks } from './serviceChecks';
import { Store } from './store';

export interface SettingsSnapshot {
  settings: AppSettings;
  /** True until the first load has ended. */
  loading: boolean;
  /** Why the last load failed; the settings shown are then the defaults, not the stored ones. */
  loadError?: string;
  /** What the core says about itself; absent until it has answered (an older core never does). */
  status?: AppStatus;
  /** The preferences as the core last gave or accepted them; absent until they have loaded. */
  preferences?: Preferences;
  /** Why the preferences could not be loaded. */
  preferencesError?: string;
  /** The folders of skill folders added in Settings, as stored; absent until they have loaded. */
  skillFolders?: string[];
}

export const DEFAULT_SETTINGS: AppSettings = { apiBase: DEFAULT_API_BASE, apiKey: '', model: DEFAULT_MODEL };

const textOr = <T>(value: unknown, otherwise: T): string | T =>
  typeof value === 'string' ? value : otherwise;

export const DEFAULT_PREFERENCES: Preferences = {
  askBeforeTools: true,
  shellSandbox: 'off',
  workspaceFolder: '',
  sandboxEnv: [],
  requestUsage: false,
};

export const SHELL_SANDBOXES: ShellSandbox[] = ['off', 'workspace', 'isolated'];

/** The preferences the page edits out of a `preferences_get` answer; what is missing reads as its default. */
export function readPreferences(value: unknown): Preferences {
  const answer = (value ?? {}) as Record<string, unknown>;
  return {
    askBeforeTools:
      typeof answer.askBeforeTools === 'boolean' ? answer.askBeforeTools : DEFAULT_PREFERENCES.askBeforeTools,
    shellSandbox:
      SHELL_SANDBOXES.find((mode) => mode === answer.shellSandbox) ?? DEFAULT_PREFERENCES.shellSandbox,
    workspaceFolder: textOr(answer.workspaceFolder, DEFAULT_PREFERENCES.workspaceFolder),
    sandboxEnv:
      Array.isArray(answer.sandboxEnv) && answer.sandboxEnv.every((name) => typeof name === 'string')
        ? [...(answer.sandboxEnv as string[])]
        : [...DEFAULT_PREFERENCES.sandboxEnv],
    requestUsage:
      typeof answer.requestUsage === 'boolean' ? answer.requestUsage : DEFAULT_PREFERENCES.requestUsage,
  };
}

/** The `skillFolders` preference out of a `preferences_get` answer; undefined when it has none. */
export function readSkillFolders(value: unknown): string[] | undefined {
  const folders = ((value ?? {}) as Record<string, unknown>).skillFolders;
  return Array.isArray(folders) && folders.every((folder) => typeof folder === 'string')
    ? [...(folders as string[])]
    : undefined;
}

/** The variable names in a text as the user types them: separated by spaces or commas. */
export function variableNames(text: string): string[] {
  return text.split(/[\s,]+/).filter((name) => name !== '');
}

/** The answer of `app_status`, whatever else the core sends along. */
export function readStatus(value: unknown): AppStatus {
  const answer = (value ?? {}) as Record<string, unknown>;
  return {
    version: textOr(answer.version, ''),
    dataDir: textOr(answer.dataDir, ''),
    credentialStore: textOr(answer.credentialStore, ''),
    credentialProblem: textOr(answer.credentialProblem, null),
  };
}

/** The three API settings as the core last gave or accepted them, and the core's status. */
export class SettingsState extends Store<SettingsSnapshot> {
  /** The model list and the connection test, made with the values the view shows. */
  readonly checks: ServiceChecks;
  /** Told after the settings were saved (the active profile changed). */
  onSaved: () => void = () => {};

  constructor(private readonly bridge: BridgeApi) {
    super({ settings: DEFAULT_SETTINGS, loading: true });
    this.checks = new ServiceChecks(bridge);
  }

  async reload(): Promise<void> {
    try {
      const settings = await this.bridge.invoke<AppSettings>('settings_get');
      this.set({ settings, loadError: undefined });
    } catch (err) {
      this.set({ loadError: errorText(err) });
    } finally {
      this.set({ loading: false });
    }
  }

  async reloadPreferences(): Promise<void> {
    try {
      const answer = await this.bridge.invoke('preferences_get');
      this.set({
        preferences: readPreferences(answer),
        skillFolders: readSkillFolders(answer),
        preferencesError: undefined,
      });
    } catch (err) {
      this.set({ preferencesError: errorText(err) });
    }
  }

  /** Saves the preferences as given; a failure goes to the caller and changes nothing. */
  async savePreferences(preferences: Preferences): Promise<void> {
    const stored = await this.bridge.invoke('preferences_update', { preferences });
    this.set({
      preferences: readPreferences(stored ?? preferences),
      skillFolders: readSkillFolders(stored) ?? this.state.skillFolders,
      preferencesError: undefined,
    });
  }

  /**
   * Stores the list of skill folders at once (the core reads them right away); the core's answer
   * is what it kept: full paths, "~/" spelled out. A refusal goes to the caller and changes nothing.
   */
  async saveSkillFolders(folders: string[]): Promise<void> {
    const stored = await this.bridge.invoke('preferences_update', { preferences: { skillFolders: folders } });
    this.set({ skillFolders: readSkillFolders(stored) ?? folders });
  }

  /** Asks the core how it is; a core that cannot tell leaves the last answer in place. */
  async refreshStatus(): Promise<void> {
    try {
      this.set({ status: readStatus(await this.bridge.invoke('app_status')) });
    } catch {
      // An older core does not know the command; nothing depends on the answer.
    }
  }

  /** Saves the settings as given; a failure goes to the caller and changes nothing. */
  async save(settings: AppSettings): Promise<void> {
    await this.bridge.invoke('settings_update', { settings });
    // The key was just written, so whatever kept it from being read is gone.
    const status = this.state.status && { ...this.state.status, credentialProblem: null };
    this.set({ settings, loadError: undefined, status });
    void this.refreshStatus();
    this.onSaved();
  }
}
