import type { ChatMode, ConversationSummary, SearchHit } from '../types';

/** What a conversation is called before it has a title (no user message yet). */
export const UNTITLED = 'New conversation';

export function conversationTitle(conversation: { title: string | null }): string {
  const title = conversation.title?.trim() ?? '';
  return title === '' ? UNTITLED : title;
}

const STORE_TIME = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})$/;

/** The core's time stamps are UTC, "YYYY-MM-DD HH:MM:SS"; undefined when one does not read. */
export function parseStoreTime(text: string): Date | undefined {
  const match = STORE_TIME.exec(text);
  if (!match) return undefined;
  const [year, month, day, hour, minute, second] = match.slice(1).map(Number);
  const date = new Date(Date.UTC(year, month - 1, day, hour, minute, second));
  return Number.isNaN(date.getTime()) ? undefined : date;
}

export const DAY_GROUPS = ['Today', 'Yesterday', 'Previous 7 days', 'Older'] as const;
export type DayGroup = (typeof DAY_GROUPS)[number];

const localDay = (date: Date) => new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();

/**
 * Which group a conversation updated at `updatedAt` falls in, by calendar days in local time.
 * A time in the future (another machine's clock) counts as today; one that does not read, as
 * older.
 */
export function dayGroup(updatedAt: string, now: Date): DayGroup {
  const time = parseStoreTime(updatedAt);
  if (!time) return 'Older';
  // Rounded, since a day across a change of daylight saving time has 23 or 25 hours.
  const days = Math.round((localDay(now) - localDay(time)) / 86_400_000);
  if (days <= 0) return 'Today';
  if (days === 1) return 'Yesterday';
  if (days <= 7) return 'Previous 7 days';
  return 'Older';
}

export interface ConversationGroup {
  label: DayGroup;
  conversations: ConversationSummary[];
}

/** The conversations in their groups, keeping their order; groups without any are left out. */
export function groupByDay(conversations: ConversationSummary[], now: Date): ConversationGroup[] {
  const groups = new Map<DayGroup, ConversationSummary[]>(DAY_GROUPS.map((label) => [label, []]));
  for (const conversation of conversations)
    groups.get(dayGroup(conversation.updatedAt, now))!.push(conversation);
  return DAY_GROUPS.filter((label) => groups.get(label)!.length > 0).map((label) => ({
    label,
    conversations: groups.get(label)!,
  }));
}

/**
 * The list's order: newest `updatedAt` first, ties by `id` descending. Negative when `a`
 * comes before `b`.
 */
export function listOrder(a: ConversationSummary, b: ConversationSummary): number {
  if (a.updatedAt !== b.updatedAt) return a.updatedAt > b.updatedAt ? -1 : 1;
  if (a.id !== b.id) return a.id > b.id ? -1 : 1;
  return 0;
}

/** The next page appended; a conversation that shows already is not shown twice. */
export function appendPage(shown: ConversationSummary[], page: ConversationSummary[]): ConversationSummary[] {
  const ids = new Set(shown.map((c) => c.id));
  return [...shown, ...page.filter((c) => !ids.has(c.id))];
}

/**
 * A fresh first page in place of the old one. The pages loaded after it stay as far as they
 * come after the page's last conversation; a conversation that moved up (a turn updated it)
 * is now in the page, and one in the page's range that is not in it is gone. A page shorter
 * than `limit` is the whole list.
 */
export function mergeFirstPage(
  shown: ConversationSummary[],
  page: ConversationSummary[],
  limit: number,
): ConversationSummary[] {
  if (page.length < limit) return page;
  const ids = new Set(page.map((c) => c.id));
  const last = page[page.length - 1];
  return [...page, ...shown.filter((c) => !ids.has(c.id) && listOrder(last, c) < 0)];
}

const text = (value: unknown): string | undefined => (typeof value === 'string' ? value : undefined);

function readSummary(value: unknown): ConversationSummary | undefined {
  const item = (value ?? {}) as Record<string, unknown>;
  const id = text(item.id);
  if (id === undefined) return undefined;
  const mode: ChatMode = item.mode === 'teach' ? 'teach' : 'chat';
  const summary: ConversationSummary = {
    id,
    title: text(item.title) ?? null,
    mode,
    createdAt: text(item.createdAt) ?? '',
    updatedAt: text(item.updatedAt) ?? '',
    messageCount: typeof item.messageCount === 'number' ? item.messageCount : 0,
  };
  // The profile and model it was sent with come together, or not at all.
  const profileId = text(item.profileId);
  const model = text(item.model);
  if (profileId !== undefined && model !== undefined) Object.assign(summary, { profileId, model });
  return summary;
}

/** One conversation as the core answered it, or undefined when it has no id. */
export const readConversation = readSummary;

/** The entries of a `conversation_list` answer that read as conversations. */
export function readConversations(value: unknown): ConversationSummary[] {
  if (!Array.isArray(value)) return [];
  return value.map(readSummary).filter((c) => c !== undefined);
}

/** The entries of a `conversation_search` answer that read as hits. */
export function readHits(value: unknown): SearchHit[] {
  if (!Array.isArray(value)) return [];
  const hits: SearchHit[] = [];
  for (const item of value as Array<Record<string, unknown>>) {
    const conversationId = text(item?.conversationId);
    const messageId = text(item?.messageId);
    if (conversationId === undefined || messageId === undefined) continue;
    hits.push({
      conversationId,
      messageId,
      title: text(item.title) ?? null,
      role: text(item.role) ?? '',
      snippet: text(item.snippet) ?? '',
    });
  }
  return hits;
}

/**
 * The HTML of a search hit's snippet. It is drawn as HTML only because the core writes it
 * HTML-safe: the message text escaped, the matched words inside <mark>...</mark> and nothing
 * else as markup (conversation_search). This is the one place that relies on that; should a
 * tag other than <mark> ever come, it is shown as text instead.
 */
export function snippetHtml(snippet: string): string {
  return snippet.replace(/<(?!\/?mark>)/g, '&lt;');
}
