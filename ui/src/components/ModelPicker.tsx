import { useEffect, useRef, useState } from 'preact/hooks';
import { matchingModels, type ProfilesState } from '../state/profilesState';
import { modelListLine } from '../state/serviceChecks';
import { useStore } from '../state/store';
import type { ModelChoice, Profile } from '../types';

interface Props {
  profiles: ProfilesState;
  /** What the conversation's next message is sent with, as shown. */
  choice: ModelChoice | undefined;
  onChoose(choice: ModelChoice): void;
}

/** The profile's own model first, then the ones its service lists. */
function modelsOf(profile: Profile, listed: string[]): string[] {
  return [...new Set([profile.model, ...listed].filter((model) => model !== ''))];
}

/**
 * The input bar's choice of profile and model: a button that shows it, and a list of the
 * profiles with their models under each, narrowed by what is typed. A name the list does not
 * hold can be used as typed.
 */
export function ModelPicker({ profiles: state, choice, onChoose }: Props) {
  const { profiles, models } = useStore(state);
  const [open, setOpen] = useState(false);
  const [filter, setFilter] = useState('');
  const box = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!open) return;
    for (const profile of profiles) void state.loadModels(profile.id);
    box.current?.querySelector<HTMLInputElement>('input')?.focus();
    const onPointer = (event: Event) => {
      if (!box.current?.parentElement?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', onPointer);
    return () => document.removeEventListener('pointerdown', onPointer);
  }, [open]);

  if (profiles.length === 0) return null;
  const shown = profiles.find((p) => p.id === choice?.profileId);

  const close = () => {
    setOpen(false);
    setFilter('');
    button.current?.focus();
  };
  const choose = (next: ModelChoice) => {
    onChoose(next);
    close();
  };

  const typed = filter.trim();
  const groups = profiles.map((profile) => {
    const status = models[profile.id];
    const listed = status?.state === 'ready' ? status.list.models.map((m) => m.id) : [];
    const all = modelsOf(profile, listed);
    // A typed name is offered as it is under every profile that does not list it.
    const known = all.some((model) => model.toLowerCase() === typed.toLowerCase());
    const custom = typed !== '' && !known ? typed : undefined;
    const offered = [...matchingModels(all, typed), ...(custom === undefined ? [] : [custom])];
    return { profile, status, offered, custom };
  });
  const first = groups.find((g) => g.offered.length > 0);

  return (
    <div class="model-picker-anchor">
      <button
        ref={button}
        type="button"
        class="model-picker-button"
        aria-haspopup="listbox"
        aria-expanded={open ? 'true' : 'false'}
        title="Profile and model for the next message"
        data-testid="model-picker-button"
        onClick={() => (open ? close() : setOpen(true))}
      >
        <span class="model-picker-profile" data-testid="model-picker-profile">
          {shown?.name ?? 'No profile'}
        </span>
        <span class="model-picker-model" data-testid="model-picker-model">
          {choice?.model || 'no model'}
        </span>
      </button>
      {open && (
        <div
          ref={box}
          class="model-picker"
          data-testid="model-picker"
          onKeyDown={(event) => {
            if (event.key === 'Escape') {
              event.preventDefault();
              event.stopPropagation();
              close();
            }
          }}
        >
          <input
            type="text"
            class="model-picker-filter"
            placeholder="Filter models or type a name"
            aria-label="Filter models"
            data-testid="model-picker-filter"
            value={filter}
            onInput={(e) => setFilter((e.currentTarget as HTMLInputElement).value)}
            onKeyDown={(event) => {
              if (event.key === 'Enter' && first) {
                event.preventDefault();
                choose({ profileId: first.profile.id, model: first.offered[0] });
              }
            }}
          />
          <div class="model-picker-list" role="listbox" aria-label="Profiles and models">
            {groups.map(({ profile, status, offered, custom }) => (
              <div key={profile.id} class="model-picker-group" role="group" aria-label={profile.name}>
                <div class="model-picker-heading" data-testid="model-picker-heading">
                  {profile.name}
                  {profile.active && <span class="model-picker-active">active</span>}
                </div>
                {status?.state === 'loading' || status?.state === 'failed' ? (
                  <p class="model-picker-note">{modelListLine(status)}</p>
                ) : null}
                {offered.map((model) => {
                  const selected = choice?.profileId === profile.id && choice.model === model;
                  return (
                    <button
                      key={model}
                      type="button"
                      role="option"
                      aria-selected={selected ? 'true' : 'false'}
                      class={`model-option${selected ? ' selected' : ''}`}
                      data-testid="model-option"
                      data-profile-id={profile.id}
                      data-model={model}
                      onClick={() => choose({ profileId: profile.id, model })}
                    >
                      {model === custom ? `Use “${model}”` : model}
                    </button>
                  );
                })}
              </div>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}
