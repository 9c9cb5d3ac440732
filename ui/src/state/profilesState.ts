import { errorText } from '../bridge';
import type { ConnectionReport, ModelChoice, Profile, ProfileHeader, ProfileInput } from '../types';
import type { BridgeApi } from './bridgeApi';
import {
  type ConnectionTestStatus,
  type ModelListStatus,
  readConnectionReport,
  readModelList,
} from './serviceChecks';
import { Store } from './store';

/** The services a new profile can start from; each fills in only the base URL. */
export const PROFILE_PRESETS: ReadonlyArray<{ id: string; label: string; apiBase: string }> = [
  { id: 'openai', label: 'OpenAI', apiBase: 'https://api.openai.com/v1' },
  { id: 'llama-cpp', label: 'llama.cpp server', apiBase: 'http://127.0.0.1:8080/v1' },
  { id: 'ollama', label: 'Ollama (OpenAI endpoint)', apiBase: 'http://127.0.0.1:11434/v1' },
  { id: 'lm-studio', label: 'LM Studio', apiBase: 'http://127.0.0.1:1234/v1' },
  { id: 'openrouter', label: 'OpenRouter', apiBase: 'https://openrouter.ai/api/v1' },
];

/** Whether a header's value is kept with the keys rather than shown (the core's rule). */
export function isSecretHeader(name: string): boolean {
  const lower = name.toLowerCase();
  return ['auth', 'key', 'token', 'secret', 'password', 'cookie'].some((part) => lower.includes(part));
}

const text = (value: unknown): string | undefined => (typeof value === 'string' ? value : undefined);

function readHeader(value: unknown): ProfileHeader | undefined {
  const item = (value ?? {}) as Record<string, unknown>;
  const name = text(item.name);
  if (name === undefined) return undefined;
  return { name, value: text(item.value) ?? null, secret: item.secret === true };
}

/** The entries of a `profile_list` answer (or one profile's answer) that read as profiles. */
export function readProfile(value: unknown): Profile | undefined {
  const item = (value ?? {}) as Record<string, unknown>;
  const id = text(item.id);
  if (id === undefined) return undefined;
  const headers = Array.isArray(item.headers) ? item.headers.map(readHeader) : [];
  return {
    id,
    name: text(item.name) ?? id,
    apiBase: text(item.apiBase) ?? '',
    model: text(item.model) ?? '',
    headers: headers.filter((h) => h !== undefined),
    hasKey: item.hasKey === true,
    active: item.active === true,
  };
}

export function readProfiles(value: unknown): Profile[] {
  if (!Array.isArray(value)) return [];
  return value.map(readProfile).filter((p) => p !== undefined);
}

/**
 * The choice a conversation shows: the one picked for its next message, else the one it was
 * last sent with (while that profile still exists), else the active profile and its model.
 */
export function shownChoice(
  profiles: Profile[],
  picked: ModelChoice | undefined,
  stored: { profileId?: string | null; model?: string | null } | undefined,
): ModelChoice | undefined {
  const exists = (id: string | null | undefined) => profiles.some((p) => p.id === id);
  if (picked && exists(picked.profileId)) return picked;
  if (stored?.profileId && stored.model !== undefined && stored.model !== null) {
    if (exists(stored.profileId)) return { profileId: stored.profileId, model: stored.model };
  }
  const active = profiles.find((p) => p.active) ?? profiles[0];
  return active && { profileId: active.id, model: active.model };
}

/** The models of one profile that match what was typed (case does not matter). */
export function matchingModels(models: string[], filter: string): string[] {
  const wanted = filter.trim().toLowerCase();
  return wanted === '' ? models : models.filter((model) => model.toLowerCase().includes(wanted));
}

export interface ProfilesSnapshot {
  profiles: Profile[];
  /** True until the first load has ended. */
  loading: boolean;
  /** Why the last load failed. */
  error?: string;
  /** Each profile's model list, by profile id, once asked for. */
  models: Record<string, ModelListStatus>;
  /** Each profile's last connection test, by profile id. */
  tests: Record<string, ConnectionTestStatus>;
}

/** The provider profiles: the list, its changes, and each profile's models and test. */
export class ProfilesState extends Store<ProfilesSnapshot> {
  /** Told after a change that may have changed the active profile's settings. */
  onChanged: () => void = () => {};

  constructor(private readonly bridge: BridgeApi) {
    super({ profiles: [], loading: true, models: {}, tests: {} });
  }

  async reload(): Promise<void> {
    try {
      this.set({ profiles: readProfiles(await this.bridge.invoke('profile_list')), error: undefined });
    } catch (err) {
      this.set({ error: errorText(err) });
    } finally {
      this.set({ loading: false });
    }
  }

  /** Stores a new profile; a refusal goes to the caller. Answers the stored profile. */
  async create(input: ProfileInput): Promise<Profile | undefined> {
    const created = readProfile(await this.bridge.invoke('profile_create', { profile: input }));
    await this.changed(created?.id);
    return created;
  }

  async update(profileId: string, input: ProfileInput): Promise<void> {
    await this.bridge.invoke('profile_update', { profileId, profile: input });
    await this.changed(profileId);
  }

  async remove(profileId: string): Promise<void> {
    await this.bridge.invoke('profile_delete', { profileId });
    await this.changed(profileId);
  }

  async activate(profileId: string): Promise<void> {
    await this.bridge.invoke('profile_activate', { profileId });
    await this.changed();
  }

  /** Asks for the profile's models, unless they are known or on their way (`again` asks anyway). */
  async loadModels(profileId: string, again = false): Promise<void> {
    const known = this.state.models[profileId];
    if (known && !again && known.state !== 'failed') return;
    this.setModels(profileId, { state: 'loading' });
    let list: ModelListStatus;
    try {
      list = { state: 'ready', list: readModelList(await this.bridge.invoke('models_list', { profileId })) };
    } catch (err) {
      list = { state: 'failed', error: errorText(err) };
    }
    this.setModels(profileId, list);
  }

  /**
   * The models of values typed in a profile's form: the base URL and key shown, or the stored
   * key (and headers) of `profileId` when no key was typed.
   */
  async listModelsFor(values: {
    apiBase: string;
    apiKey?: string;
    profileId?: string;
  }): Promise<ModelListStatus> {
    try {
      return { state: 'ready', list: readModelList(await this.bridge.invoke('models_list', { ...values })) };
    } catch (err) {
      return { state: 'failed', error: errorText(err) };
    }
  }

  /** Tests the stored profile with its own key and headers. */
  async test(profileId: string): Promise<void> {
    this.setTest(profileId, { state: 'running' });
    let report: ConnectionReport;
    try {
      report = readConnectionReport(await this.bridge.invoke('connection_test', { profileId }));
    } catch (err) {
      report = { ok: false, latencyMs: null, models: null, message: errorText(err) };
    }
    this.setTest(profileId, { state: 'done', report });
  }

  /** After a change: what was known of the changed profile is stale, and the list is read again. */
  private async changed(profileId?: string): Promise<void> {
    if (profileId !== undefined) {
      const { [profileId]: _models, ...models } = this.state.models;
      const { [profileId]: _test, ...tests } = this.state.tests;
      this.set({ models, tests });
    }
    await this.reload();
    this.onChanged();
  }

  private setModels(profileId: string, status: ModelListStatus): void {
    this.set({ models: { ...this.state.models, [profileId]: status } });
  }

  private setTest(profileId: string, status: ConnectionTestStatus): void {
    this.set({ tests: { ...this.state.tests, [profileId]: status } });
  }
}
