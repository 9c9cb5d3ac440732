import { errorText } from '../bridge';
import type { ConversationSummary, ExportedConversation, ExportFormat, SearchHit } from '../types';
import type { BridgeApi } from './bridgeApi';
import {
  appendPage,
  conversationTitle,
  listOrder,
  mergeFirstPage,
  readConversation,
  readConversations,
  readHits,
} from './conversations';
import { Store } from './store';

/** Conversations asked for at a time. */
export const PAGE_SIZE = 50;
/** How long a deleted conversation can be brought back before it is deleted for good. */
export const UNDO_MS = 5000;
/** The pause in typing after which the search runs. */
export const SEARCH_DELAY_MS = 200;
export const SEARCH_LIMIT = 50;

export interface ConversationListSnapshot {
  /** The loaded conversations in the list's order (a pending deletion included). */
  conversations: ConversationSummary[];
  /** True while a page is being loaded. */
  loading: boolean;
  /** More conversations are stored than loaded. */
  hasMore: boolean;
  /** Why the list could not be loaded. */
  error?: string;
  /** The search field's text. */
  query: string;
  /** The hits of the last search; null while the list (not a search) is shown. */
  hits: SearchHit[] | null;
  searching: boolean;
  searchError?: string;
  /** The conversation deleted a moment ago, still to be brought back. */
  pendingDelete?: ConversationSummary;
}

/**
 * The conversations the panel lists, page by page, and the search over them. A deletion
 * waits UNDO_MS for the user to take it back, and only then asks the core: a page that is
 * closed or reloaded meanwhile deletes nothing.
 */
export class ConversationListState extends Store<ConversationListSnapshot> {
  /** Told after a conversation was deleted for good (its id). */
  onDeleted: (id: string) => void = () => {};
  /** Told when something the user asked for failed, in words for a toast. */
  onProblem: (text: string) => void = () => {};

  private undoTimer: ReturnType<typeof setTimeout> | undefined;
  private searchTimer: ReturnType<typeof setTimeout> | undefined;
  // Raised by every search and every list load, so that a late answer is dropped.
  private searchSerial = 0;
  private listSerial = 0;

  constructor(private readonly bridge: BridgeApi) {
    super({ conversations: [], loading: false, hasMore: true, query: '', hits: null, searching: false });
  }

  /** The conversations to show: all loaded but the one whose deletion can still be undone. */
  get visible(): ConversationSummary[] {
    const hidden = this.state.pendingDelete?.id;
    return this.state.conversations.filter((c) => c.id !== hidden);
  }

  /** Loads the first page again (after a turn: a new or updated conversation moves to the top). */
  async refresh(): Promise<void> {
    const serial = ++this.listSerial;
    this.set({ loading: true });
    try {
      const page = readConversations(await this.bridge.invoke('conversation_list', { limit: PAGE_SIZE }));
      if (serial !== this.listSerial) return;
      const conversations = mergeFirstPage(this.state.conversations, page, PAGE_SIZE);
      // With only the first page kept, whether more follow is what the page says.
      const hasMore = conversations.length > page.length ? this.state.hasMore : page.length === PAGE_SIZE;
      this.set({ conversations, hasMore, loading: false, error: undefined });
    } catch (err) {
      if (serial !== this.listSerial) return;
      this.set({ loading: false, error: `Could not load the conversations: ${errorText(err)}` });
    }
  }

  /** Loads the page after the last loaded conversation. */
  async loadMore(): Promise<void> {
    if (this.state.loading || !this.state.hasMore) return;
    const last = this.state.conversations.at(-1);
    if (!last) return this.refresh();
    const serial = ++this.listSerial;
    this.set({ loading: true });
    try {
      const answer = await this.bridge.invoke('conversation_list', { limit: PAGE_SIZE, before: last.id });
      if (serial !== this.listSerial) return;
      const page = readConversations(answer);
      this.set({
        conversations: appendPage(this.state.conversations, page),
        hasMore: page.length === PAGE_SIZE,
        loading: false,
        error: undefined,
      });
    } catch (err) {
      if (serial !== this.listSerial) return;
      this.set({ loading: false });
      // The conversation the page would start after was deleted meanwhile: start again.
      if (errorText(err).startsWith('No conversation with id')) return this.refresh();
      this.set({ error: `Could not load more conversations: ${errorText(err)}` });
    }
  }

  /** Puts a conversation the core answered about (renamed, imported) in its place in the list. */
  upsert(conversation: ConversationSummary): void {
    const others = this.state.conversations.filter((c) => c.id !== conversation.id);
    const exists = others.length !== this.state.conversations.length;
    this.set({
      conversations: exists
        ? this.state.conversations.map((c) => (c.id === conversation.id ? conversation : c))
        : [...others, conversation].sort(listOrder),
      hits:
        this.state.hits?.map((h) =>
          h.conversationId === conversation.id ? { ...h, title: conversation.title } : h,
        ) ?? null,
    });
  }

  /** Renames a conversation; a refusal goes to the caller with the core's words. */
  async rename(id: string, title: string): Promise<void> {
    const answer = await this.bridge.invoke('conversation_rename', { conversationId: id, title });
    const renamed = readConversation(answer);
    if (renamed) this.upsert(renamed);
  }

  /**
   * Takes the conversation off the list at once; the core deletes it when UNDO_MS have passed
   * without `undoDelete`. A deletion still pending goes through now, as its toast makes way.
   */
  remove(id: string): void {
    const conversation = this.state.conversations.find((c) => c.id === id);
    if (!conversation) return;
    this.commitDelete();
    this.set({ pendingDelete: conversation });
    this.undoTimer = setTimeout(() => this.commitDelete(), UNDO_MS);
  }

  /** Brings the conversation deleted a moment ago back. */
  undoDelete(): void {
    clearTimeout(this.undoTimer);
    this.undoTimer = undefined;
    this.set({ pendingDelete: undefined });
  }

  /** Deletes the pending conversation for good; a refusal brings it back and says why. */
  private commitDelete(): void {
    const conversation = this.state.pendingDelete;
    clearTimeout(this.undoTimer);
    this.undoTimer = undefined;
    if (!conversation) return;
    this.set({ pendingDelete: undefined, conversations: this.without(conversation.id) });
    void this.bridge.invoke('conversation_delete', { conversationId: conversation.id }).then(
      () => this.onDeleted(conversation.id),
      (err) => {
        // Back where it was, unless a refresh has put it back already.
        if (!this.state.conversations.some((c) => c.id === conversation.id)) {
          this.set({ conversations: [...this.state.conversations, conversation].sort(listOrder) });
        }
        this.onProblem(`Could not delete “${conversationTitle(conversation)}”: ${errorText(err)}`);
      },
    );
  }

  private without(id: string): ConversationSummary[] {
    return this.state.conversations.filter((c) => c.id !== id);
  }

  /** Sets the search text; the search runs once typing pauses, and an empty one ends it. */
  setQuery(query: string): void {
    this.set({ query });
    clearTimeout(this.searchTimer);
    if (query.trim() === '') {
      ++this.searchSerial;
      this.set({ hits: null, searching: false, searchError: undefined });
      return;
    }
    this.set({ searching: true });
    this.searchTimer = setTimeout(() => void this.search(query), SEARCH_DELAY_MS);
  }

  /** Ends the search: the list shows again. */
  clearSearch(): void {
    this.setQuery('');
  }

  private async search(query: string): Promise<void> {
    const serial = ++this.searchSerial;
    try {
      const answer = await this.bridge.invoke('conversation_search', { query, limit: SEARCH_LIMIT });
      if (serial !== this.searchSerial) return;
      this.set({ hits: readHits(answer), searching: false, searchError: undefined });
    } catch (err) {
      if (serial !== this.searchSerial) return;
      this.set({ hits: [], searching: false, searchError: errorText(err) });
    }
  }

  /** A conversation written out as a file (`conversation_export`). */
  async exportConversation(id: string, format: ExportFormat): Promise<ExportedConversation> {
    const file = await this.bridge.invoke<ExportedConversation>('conversation_export', {
      conversationId: id,
      format,
    });
    if (typeof file?.content !== 'string' || typeof file.fileName !== 'string') {
      throw 'Pavonix answered the export without a file';
    }
    return { fileName: file.fileName, mimeType: file.mimeType || 'text/plain', content: file.content };
  }

  /** Stores an exported conversation (`conversation_import`) and lists it. */
  async importConversation(json: string): Promise<ConversationSummary> {
    const imported = readConversation(await this.bridge.invoke('conversation_import', { json }));
    if (!imported) throw 'Pavonix answered the import without the conversation';
    this.upsert(imported);
    void this.refresh();
    return imported;
  }

  /** The mode of a conversation, asking the core for the whole list when it is not loaded. */
  async modeOf(id: string): Promise<ConversationSummary['mode']> {
    const known = this.state.conversations.find((c) => c.id === id);
    if (known) return known.mode;
    try {
      const all = readConversations(await this.bridge.invoke('conversation_list', {}));
      return all.find((c) => c.id === id)?.mode ?? 'chat';
    } catch {
      return 'chat';
    }
  }
}
