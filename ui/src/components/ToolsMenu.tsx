import { useEffect, useRef, useState } from 'preact/hooks';
import { stateLabel } from '../state/mcpState';
import type { McpServerStatus } from '../types';
import { WrenchIcon } from './icons';

export interface ToolsMenuProps {
  /** Every configured MCP server with its status. */
  servers: McpServerStatus[];
  /** The names of the servers attached to the conversation. */
  attached: string[];
  /** Why the last change of the attached servers was refused. */
  problem?: string;
  /** The menu opens: a good moment to ask how the servers are. */
  onOpen(): void;
  onChange(attached: string[]): void;
}

/** A server's state as a coloured dot, its words beside it for those who do not see colours. */
export function StatusDot({ status }: { status: McpServerStatus }) {
  return <span class={`status-dot ${status.state}`} data-state={status.state} aria-hidden="true" />;
}

/**
 * The input bar's "Tools" menu: the configured MCP servers, each with its state, to attach to
 * the conversation or detach from it.
 */
export function ToolsMenu({ servers, attached, problem, onOpen, onChange }: ToolsMenuProps) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);

  // Closed by a click elsewhere or by Esc (which then stops nothing else).
  useEffect(() => {
    if (!open) return;
    const onPointer = (event: MouseEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      setOpen(false);
    };
    document.addEventListener('mousedown', onPointer);
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('mousedown', onPointer);
      document.removeEventListener('keydown', onKey, true);
    };
  }, [open]);

  const toggle = (name: string, on: boolean) =>
    onChange(on ? [...attached.filter((n) => n !== name), name] : attached.filter((n) => n !== name));

  const count = attached.length;
  return (
    <div class="tools-menu" ref={root}>
      <button
        type="button"
        class={`tools-button${count > 0 ? ' active' : ''}`}
        aria-haspopup="true"
        aria-expanded={open}
        data-testid="tools-menu-button"
        title="MCP servers for this conversation"
        onClick={() => {
          if (!open) onOpen();
          setOpen(!open);
        }}
      >
        <WrenchIcon size={16} />
        <span>Tools</span>
        {count > 0 && (
          <span class="tools-count" data-testid="tools-menu-count">
            {count}
          </span>
        )}
      </button>
      {open && (
        <div class="tools-popover" role="group" aria-label="MCP servers" data-testid="tools-menu">
          <p class="tools-title">MCP servers in this conversation</p>
          {servers.length === 0 ? (
            <p class="hint" data-testid="tools-menu-empty">
              No MCP servers are configured. Add them in Settings.
            </p>
          ) : (
            <ul class="tools-list">
              {servers.map((server) => {
                const id = `tools-server-${server.name}`;
                return (
                  <li
                    key={server.name}
                    class="tools-item"
                    data-testid="tools-menu-server"
                    data-server={server.name}
                  >
                    <input
                      id={id}
                      type="checkbox"
                      data-testid="tools-menu-toggle"
                      disabled={server.state === 'disabled'}
                      checked={attached.includes(server.name)}
                      onChange={(e) => toggle(server.name, (e.currentTarget as HTMLInputElement).checked)}
                    />
                    <label for={id} class="tools-item-text">
                      <span class="tools-item-name">
                        <StatusDot status={server} />
                        {server.name}
                      </span>
                      <span class="hint" data-testid="tools-menu-state">
                        {stateLabel(server)}
                      </span>
                    </label>
                  </li>
                );
              })}
            </ul>
          )}
          {problem !== undefined && (
            <p class="field-problem" role="alert" data-testid="tools-menu-problem">
              {problem}
            </p>
          )}
        </div>
      )}
    </div>
  );
}
