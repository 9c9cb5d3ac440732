import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { isSecretHeader, PROFILE_PRESETS, type ProfilesState } from '../state/profilesState';
import { type ConnectionTestStatus, type ModelListStatus, modelListLine } from '../state/serviceChecks';
import { useStore } from '../state/store';
import type { Profile, ProfileInput } from '../types';

interface HeaderRow {
  name: string;
  value: string;
  /** A secret header whose value is stored: left empty, it keeps that value. */
  stored: boolean;
}

const inputValue = (event: Event) => (event.currentTarget as HTMLInputElement).value;

/** What the form sends: on an edit, an empty key field keeps the stored key. */
function profileInput(
  fields: { name: string; apiBase: string; model: string; apiKey: string; removeKey: boolean },
  headers: HeaderRow[],
  editing: boolean,
): ProfileInput {
  const input: ProfileInput = {
    name: fields.name.trim(),
    apiBase: fields.apiBase.trim(),
    model: fields.model.trim(),
    headers: headers
      .filter((h) => h.name.trim() !== '')
      .map((h) =>
        h.stored && h.value === '' && isSecretHeader(h.name)
          ? { name: h.name.trim() }
          : { name: h.name.trim(), value: h.value },
      ),
  };
  const key = fields.apiKey.trim();
  if (editing && fields.removeKey) input.apiKey = '';
  else if (key !== '') input.apiKey = key;
  return input;
}

/** Adding or editing one profile. A preset fills in only the base URL; nothing is asked before saving. */
function ProfileForm({
  state,
  profile,
  onDone,
}: {
  state: ProfilesState;
  profile?: Profile;
  onDone(): void;
}) {
  const editing = profile !== undefined;
  const [name, setName] = useState(profile?.name ?? '');
  const [apiBase, setApiBase] = useState(profile?.apiBase ?? '');
  const [apiKey, setApiKey] = useState('');
  const [removeKey, setRemoveKey] = useState(false);
  const [model, setModel] = useState(profile?.model ?? '');
  const [headers, setHeaders] = useState<HeaderRow[]>(
    (profile?.headers ?? []).map((h) => ({ name: h.name, value: h.value ?? '', stored: h.secret })),
  );
  const [list, setList] = useState<ModelListStatus>({ state: 'idle' });
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const listRound = useRef(0);
  const prefix = editing ? `profile-form-${profile.id}` : 'profile-form-new';

  // The models of the values shown, asked for only when the user asks: nothing is contacted
  // before then.
  const listModels = async (base: string, key: string) => {
    if (base.trim() === '') return;
    const round = ++listRound.current;
    setList({ state: 'loading' });
    const answer = await state.listModelsFor({
      apiBase: base.trim(),
      ...(key.trim() !== '' ? { apiKey: key.trim() } : editing ? { profileId: profile.id } : { apiKey: '' }),
    });
    if (round === listRound.current) setList(answer);
  };

  const changeHeader = (index: number, change: Partial<HeaderRow>) =>
    setHeaders((rows) => rows.map((row, i) => (i === index ? { ...row, ...change } : row)));

  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      const input = profileInput({ name, apiBase, model, apiKey, removeKey }, headers, editing);
      if (editing) await state.update(profile.id, input);
      else await state.create(input);
      onDone();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setSaving(false);
    }
  };

  const models = list.state === 'ready' ? list.list.models : [];
  return (
    <form
      class="profile-form"
      data-testid="profile-form"
      aria-label={editing ? `Edit ${profile.name}` : 'New profile'}
      onSubmit={(event) => {
        event.preventDefault();
        void save();
      }}
    >
      {!editing && (
        <div class="field">
          <label for={`${prefix}-preset`}>Start from</label>
          <select
            id={`${prefix}-preset`}
            data-testid="profile-preset"
            onChange={(event) => {
              const preset = PROFILE_PRESETS.find(
                (p) => p.id === (event.currentTarget as HTMLSelectElement).value,
              );
              if (preset) setApiBase(preset.apiBase);
            }}
          >
            <option value="">Any OpenAI-compatible service</option>
            {PROFILE_PRESETS.map((preset) => (
              <option key={preset.id} value={preset.id}>
                {preset.label}
              </option>
            ))}
          </select>
          <p class="hint">
            A preset fills in the base URL only; nothing is contacted before you save and test.
          </p>
        </div>
      )}
      <div class="field">
        <label for={`${prefix}-name`}>Name</label>
        <input
          id={`${prefix}-name`}
          type="text"
          data-testid="profile-name-field"
          placeholder="Local llama"
          value={name}
          onInput={(e) => setName(inputValue(e))}
          onChange={(e) => setName(inputValue(e))}
        />
      </div>
      <div class="field">
        <label for={`${prefix}-api-base`}>Base URL</label>
        <input
          id={`${prefix}-api-base`}
          type="text"
          class="mono"
          data-testid="profile-api-base"
          placeholder="http://127.0.0.1:8080/v1"
          value={apiBase}
          onInput={(e) => setApiBase(inputValue(e))}
          onChange={(e) => setApiBase(inputValue(e))}
        />
      </div>
      <div class="field">
        <label for={`${prefix}-api-key`}>API Key</label>
        <input
          id={`${prefix}-api-key`}
          type="password"
          autocomplete="off"
          data-testid="profile-api-key"
          placeholder={
            editing && profile.hasKey
              ? 'Stored; type a new key to replace it'
              : 'sk-... (none for most local servers)'
          }
          disabled={removeKey}
          value={apiKey}
          onInput={(e) => setApiKey(inputValue(e))}
          onChange={(e) => setApiKey(inputValue(e))}
        />
        {editing && profile.hasKey && (
          <label class="inline-check">
            <input
              type="checkbox"
              data-testid="profile-remove-key"
              checked={removeKey}
              onChange={(e) => setRemoveKey((e.currentTarget as HTMLInputElement).checked)}
            />
            Remove the stored key
          </label>
        )}
      </div>
      <div class="field">
        <label for={`${prefix}-model`}>Default model</label>
        <div class="input-with-button">
          <input
            id={`${prefix}-model`}
            type="text"
            autocomplete="off"
            list={`${prefix}-models`}
            data-testid="profile-model"
            value={model}
            onInput={(e) => setModel(inputValue(e))}
            onChange={(e) => setModel(inputValue(e))}
          />
          <button
            type="button"
            class="secondary-button outlined"
            data-testid="profile-list-models"
            disabled={apiBase.trim() === '' || list.state === 'loading'}
            onClick={() => void listModels(apiBase, apiKey)}
          >
            List models
          </button>
        </div>
        <datalist id={`${prefix}-models`} data-testid="profile-model-options">
          {models.map((m) => (
            <option key={m.id} value={m.id} label={m.ownedBy} />
          ))}
        </datalist>
        <p class={list.state === 'failed' ? 'field-problem' : 'hint'}>{modelListLine(list)}</p>
      </div>
      <fieldset class="profile-headers">
        <legend class="field-label">Extra request headers</legend>
        {headers.map((row, index) => (
          <div class="header-row" key={index}>
            <input
              type="text"
              class="mono"
              aria-label="Header name"
              data-testid="profile-header-name"
              placeholder="X-Title"
              value={row.name}
              onInput={(e) => changeHeader(index, { name: inputValue(e) })}
            />
            <input
              type={isSecretHeader(row.name) ? 'password' : 'text'}
              class="mono"
              aria-label="Header value"
              data-testid="profile-header-value"
              placeholder={row.stored ? 'Stored; type to replace' : 'value'}
              value={row.value}
              onInput={(e) => changeHeader(index, { value: inputValue(e) })}
            />
            <button
              type="button"
              class="secondary-button"
              data-testid="profile-header-remove"
              onClick={() => setHeaders((rows) => rows.filter((_, i) => i !== index))}
            >
              Remove
            </button>
          </div>
        ))}
        <button
          type="button"
          class="secondary-button"
          data-testid="profile-header-add"
          onClick={() => setHeaders((rows) => [...rows, { name: '', value: '', stored: false }])}
        >
          Add header
        </button>
        <p class="hint">
          Headers named like a key, token, secret, password or authorization are kept with the keys.
        </p>
      </fieldset>
      {error !== null && (
        <p class="save-error" role="alert" data-testid="profile-form-error">
          {error}
        </p>
      )}
      <div class="profile-form-actions">
        <button type="button" class="secondary-button" data-testid="profile-cancel" onClick={onDone}>
          Cancel
        </button>
        <button type="submit" class="primary-button" data-testid="profile-save" disabled={saving}>
          {editing ? 'Save profile' : 'Add profile'}
        </button>
      </div>
    </form>
  );
}

function TestResult({ status }: { status: ConnectionTestStatus | undefined }) {
  const outcome = status?.state === 'done' ? (status.report.ok ? 'ok' : 'failed') : (status?.state ?? 'idle');
  return (
    <p
      class={`connection-result ${outcome}`}
      role="status"
      data-testid="profile-test-result"
      data-outcome={outcome}
    >
      {status?.state === 'done' && (
        <>
          <span class="connection-mark" aria-hidden="true">
            {status.report.ok ? '✓' : '✗'}
          </span>
          {status.report.message}
        </>
      )}
    </p>
  );
}

/** The list of provider profiles in the Settings view: add, edit, delete, make active, test. */
export function ProfilesSection({ profiles: state }: { profiles: ProfilesState }) {
  const { profiles, error, tests } = useStore(state);
  // The profile whose form is open: an id, 'new', or none.
  const [editing, setEditing] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);

  useEffect(() => {
    void state.reload();
  }, [state]);

  const act = async (work: () => Promise<void>) => {
    setProblem(null);
    try {
      await work();
    } catch (err) {
      setProblem(errorText(err));
    }
  };

  return (
    <section class="settings-column" aria-labelledby="profiles-title" data-testid="profiles-section">
      <h2 class="section-title" id="profiles-title">
        Profiles
      </h2>
      <p class="hint">
        Each profile is a service with its own key and default model. The active one is what API Configuration
        shows and what new conversations use; the input bar picks another for a conversation.
      </p>
      {error !== undefined && (
        <p class="load-error" role="alert">
          Could not load the profiles: {error}
        </p>
      )}
      <ul class="profile-list" data-testid="profile-list">
        {profiles.map((profile) => (
          <li key={profile.id} class="profile-item" data-testid="profile-item" data-profile-id={profile.id}>
            <div class="profile-head">
              <span class="profile-name" data-testid="profile-name">
                {profile.name}
              </span>
              {profile.active && (
                <span class="profile-badge" data-testid="profile-active">
                  Active
                </span>
              )}
            </div>
            <div class="profile-line mono">{profile.apiBase}</div>
            <div class="profile-line">
              {profile.model || 'no default model'} · {profile.hasKey ? 'key stored' : 'no key'}
              {profile.headers.length > 0 &&
                ` · ${profile.headers.length} ${profile.headers.length === 1 ? 'header' : 'headers'}`}
            </div>
            <div class="profile-actions">
              {!profile.active && (
                <button
                  type="button"
                  class="secondary-button"
                  data-testid="profile-activate"
                  aria-label={`Make ${profile.name} active`}
                  onClick={() => void act(() => state.activate(profile.id))}
                >
                  Make active
                </button>
              )}
              <button
                type="button"
                class="secondary-button outlined"
                data-testid="profile-test"
                // Named for its profile: the API section above has a "Test connection" of its own.
                aria-label={`Test the connection of ${profile.name}`}
                disabled={tests[profile.id]?.state === 'running'}
                onClick={() => void state.test(profile.id)}
              >
                {tests[profile.id]?.state === 'running' ? 'Testing…' : 'Test'}
              </button>
              <button
                type="button"
                class="secondary-button"
                data-testid="profile-edit"
                aria-label={`Edit ${profile.name}`}
                onClick={() => setEditing(editing === profile.id ? null : profile.id)}
              >
                Edit
              </button>
              {deleting === profile.id ? (
                <>
                  <button
                    type="button"
                    class="danger-button"
                    data-testid="profile-delete-confirm"
                    onClick={() => void act(() => state.remove(profile.id)).then(() => setDeleting(null))}
                  >
                    Delete “{profile.name}”
                  </button>
                  <button type="button" class="secondary-button" onClick={() => setDeleting(null)}>
                    Keep
                  </button>
                </>
              ) : (
                <button
                  type="button"
                  class="secondary-button"
                  data-testid="profile-delete"
                  aria-label={`Delete ${profile.name}`}
                  disabled={profiles.length <= 1}
                  title={profiles.length <= 1 ? 'The last profile cannot be deleted' : undefined}
                  onClick={() => setDeleting(profile.id)}
                >
                  Delete
                </button>
              )}
            </div>
            <TestResult status={tests[profile.id]} />
            {editing === profile.id && (
              <ProfileForm key={profile.id} state={state} profile={profile} onDone={() => setEditing(null)} />
            )}
          </li>
        ))}
      </ul>
      {problem !== null && (
        <p class="save-error" role="alert" data-testid="profiles-error">
          {problem}
        </p>
      )}
      {editing === 'new' ? (
        <ProfileForm state={state} onDone={() => setEditing(null)} />
      ) : (
        <button
          type="button"
          class="secondary-button outlined profile-add-button"
          data-testid="profile-add"
          onClick={() => setEditing('new')}
        >
          Add profile
        </button>
      )}
    </section>
  );
}
