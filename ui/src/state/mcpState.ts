import { errorText } from '../bridge';
import type { McpServerState, McpServerStatus, McpToolPermission } from '../types';
import type { BridgeApi } from './bridgeApi';
import { Store } from './store';

export interface McpSnapshot {
  /** Every configured server, in the configuration's order. */
  servers: McpServerStatus[];
  /** Why the servers' status could not be read. */
  statusError?: string;
  /** The configuration as stored (secrets masked), as JSON text; absent until it has loaded. */
  config?: string;
  configError?: string;
  /** The MCP tools that run without asking. */
  permissions: McpToolPermission[];
  /** Servers (by name) being restarted. */
  restarting: string[];
}

const STATES: McpServerState[] = ['stopped', 'starting', 'ready', 'failed', 'disabled'];

const textOrNull = (value: unknown): string | null => (typeof value === 'string' ? value : null);

/** One server's status out of a `mcp_server_status` entry; null for one without a name. */
export function readServerStatus(value: unknown): McpServerStatus | null {
  const entry = (value ?? {}) as Record<string, unknown>;
  if (typeof entry.name !== 'string') return null;
  return {
    name: entry.name,
    transport: textOrNull(entry.transport) ?? '',
    state: STATES.find((s) => s === entry.state) ?? 'stopped',
    protocolVersion: textOrNull(entry.protocolVersion),
    serverName: textOrNull(entry.serverName),
    serverVersion: textOrNull(entry.serverVersion),
    toolCount: typeof entry.toolCount === 'number' ? entry.toolCount : null,
    lastError: textOrNull(entry.lastError),
  };
}

function readStatuses(value: unknown): McpServerStatus[] {
  const list = Array.isArray(value) ? value : [];
  return list.map(readServerStatus).filter((s): s is McpServerStatus => s !== null);
}

function readPermissions(value: unknown): McpToolPermission[] {
  if (!Array.isArray(value)) return [];
  return value
    .map((entry) => (entry ?? {}) as Record<string, unknown>)
    .filter((entry) => typeof entry.server === 'string' && typeof entry.tool === 'string')
    .map((entry) => ({
      server: entry.server as string,
      tool: entry.tool as string,
      createdAt: textOrNull(entry.createdAt) ?? '',
    }));
}

/** How a server's state reads beside its dot. */
export function stateLabel(status: McpServerStatus): string {
  switch (status.state) {
    case 'stopped':
      return 'not started';
    case 'starting':
      return 'starting';
    case 'ready':
      return status.toolCount === null ? 'ready' : `ready, ${toolCountText(status.toolCount)}`;
    case 'failed':
      return 'failed';
    case 'disabled':
      return 'disabled';
  }
}

export const toolCountText = (count: number): string => (count === 1 ? '1 tool' : `${count} tools`);

/**
 * Why a configuration text cannot be read as JSON, with the line and column when the parser
 * tells the place; null when it parses. The rules of its members are the core's
 * (`mcp_servers_set` with `dryRun`).
 */
export function jsonProblem(text: string): string | null {
  try {
    JSON.parse(text);
    return null;
  } catch (err) {
    const message = err instanceof Error ? err.message : String(err);
    const position = /position (\d+)/.exec(message);
    if (!position) return `Not valid JSON: ${message}`;
    const at = Number(position[1]);
    const before = text.slice(0, at).split('\n');
    const line = before.length;
    const column = before[before.length - 1].length + 1;
    return `Not valid JSON at line ${line}, column ${column}: ${message.replace(/ in JSON at position \d+.*$/, '')}`;
  }
}

/** The configuration as the editor shows it: two-space indentation. */
export function configText(value: unknown): string {
  return JSON.stringify(value ?? { mcpServers: {} }, null, 2);
}

/** The MCP servers: their status, their configuration and the tools that run unasked. */
export class McpState extends Store<McpSnapshot> {
  constructor(private readonly bridge: BridgeApi) {
    super({ servers: [], permissions: [], restarting: [] });
  }

  async refreshStatus(): Promise<void> {
    try {
      this.set({
        servers: readStatuses(await this.bridge.invoke('mcp_server_status')),
        statusError: undefined,
      });
    } catch (err) {
      this.set({ statusError: errorText(err) });
    }
  }

  async loadConfig(): Promise<void> {
    try {
      this.set({ config: configText(await this.bridge.invoke('mcp_servers_get')), configError: undefined });
    } catch (err) {
      this.set({ configError: errorText(err) });
    }
  }

  /** The core's refusal of a configuration text, or null when it would be accepted. */
  async check(text: string): Promise<string | null> {
    const problem = jsonProblem(text);
    if (problem !== null) return problem;
    try {
      await this.bridge.invoke('mcp_servers_set', { config: JSON.parse(text), dryRun: true });
      return null;
    } catch (err) {
      return errorText(err);
    }
  }

  /** Stores the configuration; a refusal goes to the caller and changes nothing. */
  async save(text: string): Promise<void> {
    const problem = jsonProblem(text);
    if (problem !== null) throw problem;
    const stored = await this.bridge.invoke('mcp_servers_set', { config: JSON.parse(text) });
    this.set({ config: configText(stored ?? JSON.parse(text)) });
    await Promise.all([this.refreshStatus(), this.loadPermissions()]);
  }

  /** Starts the server again now; its new status comes with the answer. */
  async restart(name: string): Promise<void> {
    this.set({ restarting: [...this.state.restarting, name] });
    try {
      await this.bridge.invoke('mcp_server_restart', { name });
    } finally {
      this.set({ restarting: this.state.restarting.filter((n) => n !== name) });
      await this.refreshStatus();
    }
  }

  async loadPermissions(): Promise<void> {
    try {
      this.set({ permissions: readPermissions(await this.bridge.invoke('mcp_tool_permissions_list')) });
    } catch {
      // Nothing to show then; the list is a convenience beside the question cards.
    }
  }

  async revokePermission(server: string, tool: string): Promise<void> {
    await this.bridge.invoke('mcp_tool_permission_revoke', { server, tool });
    await this.loadPermissions();
  }
}
