import { errorText } from '../bridge';
import type { ConnectionReport, ModelInfo, ModelList } from '../types';
import type { BridgeApi } from './bridgeApi';
import { Store } from './store';

/** The values a check is made with: what the Settings view shows, saved or not. */
export interface ServiceValues {
  apiBase: string;
  apiKey: string;
  model?: string;
}

export type ModelListStatus =
  | { state: 'idle' }
  | { state: 'loading' }
  | { state: 'ready'; list: ModelList }
  | { state: 'failed'; error: string };

export type ConnectionTestStatus =
  { state: 'idle' } | { state: 'running' } | { state: 'done'; report: ConnectionReport };

export interface ServiceChecksSnapshot {
  list: ModelListStatus;
  test: ConnectionTestStatus;
}

const isModel = (value: unknown): value is ModelInfo =>
  typeof value === 'object' && value !== null && typeof (value as ModelInfo).id === 'string';

/** The answer of `models_list`; entries that are not models are left out. */
export function readModelList(value: unknown): ModelList {
  const answer = (value ?? {}) as Record<string, unknown>;
  const models = Array.isArray(answer.models) ? answer.models.filter(isModel) : [];
  const list: ModelList = {
    models: models.map((model) =>
      typeof model.ownedBy === 'string' ? { id: model.id, ownedBy: model.ownedBy } : { id: model.id },
    ),
  };
  if (typeof answer.note === 'string') list.note = answer.note;
  return list;
}

const numberOrNull = (value: unknown): number | null => (typeof value === 'number' ? value : null);

/** The answer of `connection_test`; anything unreadable counts as a failed test. */
export function readConnectionReport(value: unknown): ConnectionReport {
  const answer = (value ?? {}) as Record<string, unknown>;
  return {
    ok: answer.ok === true,
    latencyMs: numberOrNull(answer.latencyMs),
    models: numberOrNull(answer.models),
    message: typeof answer.message === 'string' ? answer.message : 'The connection test gave no answer.',
  };
}

/** The line under the Model field that says what the list holds. */
export function modelListLine(status: ModelListStatus): string {
  switch (status.state) {
    case 'idle':
      return '';
    case 'loading':
      return 'Asking the service for its models…';
    case 'failed':
      return `Could not list the models: ${status.error}`;
    case 'ready': {
      const { models, note } = status.list;
      if (note !== undefined) return note;
      if (models.length === 0) return 'The service lists no models; type the model’s name.';
      return `${models.length} ${models.length === 1 ? 'model' : 'models'} offered; pick one or type a name.`;
    }
  }
}

/**
 * The model list and the connection test of the Settings view. Only the latest request of
 * each kind counts: an answer for values that were changed since is dropped.
 */
export class ServiceChecks extends Store<ServiceChecksSnapshot> {
  private listRound = 0;
  private testRound = 0;

  constructor(private readonly bridge: BridgeApi) {
    super({ list: { state: 'idle' }, test: { state: 'idle' } });
  }

  async listModels(values: ServiceValues): Promise<void> {
    const round = ++this.listRound;
    this.set({ list: { state: 'loading' } });
    let list: ModelListStatus;
    try {
      const answer = await this.bridge.invoke('models_list', {
        apiBase: values.apiBase,
        apiKey: values.apiKey,
      });
      list = { state: 'ready', list: readModelList(answer) };
    } catch (err) {
      list = { state: 'failed', error: errorText(err) };
    }
    if (round === this.listRound) this.set({ list });
  }

  async testConnection(values: ServiceValues): Promise<void> {
    const round = ++this.testRound;
    this.set({ test: { state: 'running' } });
    let report: ConnectionReport;
    try {
      report = readConnectionReport(await this.bridge.invoke('connection_test', { ...values }));
    } catch (err) {
      report = { ok: false, latencyMs: null, models: null, message: errorText(err) };
    }
    if (round === this.testRound) this.set({ test: { state: 'done', report } });
  }

  /** Forgets a test result that no longer matches what the fields show. */
  clearTest(): void {
    ++this.testRound;
    if (this.state.test.state !== 'idle') this.set({ test: { state: 'idle' } });
  }
}
