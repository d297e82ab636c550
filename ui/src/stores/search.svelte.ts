// The search window's state: the query and filters last searched with, the
// matches the full-text index gave, their sort, the saved searches and the
// rebuilding of the index. Sorted by relevance or by date, the matches come
// from the index a page at a time, in that order, as the list scrolls; a
// sort the index cannot give is made over the best matches, read at once.
import { errorText, invoke } from '../lib/bridge';
import { sortMessages, type MessageHeader } from '../lib/messageRows';
import {
  indexOrder,
  isEmptyFilters,
  nextSearchSort,
  parseQuery,
  readSearchSort,
  SEARCH_PAGE_SIZE,
  SEARCH_SORT_KEY,
  SORTED_AT_MOST,
  type SearchFilters,
  type SearchSort,
  type SearchSortField,
} from '../lib/searchQuery';
import { readStored, writeStored } from '../lib/storage';
import type { SavedSearch, SearchResults, UnreadableClause } from '../generated/ipc';

// A text of the search the index could not read (UnreadableClause) matches
// nothing, so the answer is empty rather than wider than asked.
export type { SavedSearch, UnreadableClause } from '../generated/ipc';

function readUnreadable(value: unknown): UnreadableClause[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((item) =>
    item && typeof item.clause === 'string' && typeof item.reason === 'string'
      ? [{ clause: item.clause, reason: item.reason }]
      : [],
  );
}

export class SearchStore {
  query = $state('');
  filters: SearchFilters = $state.raw({});
  results: MessageHeader[] = $state.raw([]);
  total = $state(0);
  savedSearches: SavedSearch[] = $state.raw([]);
  searching = $state(false);
  searchError: string | null = $state(null);
  unreadable: UnreadableClause[] = $state.raw([]);
  indexing = $state(false);
  indexProgress = $state(0);
  sort: SearchSort = $state.raw(readSearchSort(readStored(SEARCH_SORT_KEY)));
  // A further page being read, and why the last one could not be.
  loadingMore = $state(false);
  moreError: string | null = $state(null);
  // Changes when the list starts anew (a new answer, a new sort made
  // here), not when a further page joins it.
  listStart = $state(0);

  // The answer of a search started earlier is dropped when a newer one runs,
  // and so is a further page of it.
  #generation = 0;
  // Hits of the index's order read so far, counted by the pages asked for:
  // a hit whose row could not be read is left out of a page and still
  // takes its place in the order.
  #read = $state(0);
  #pending: Promise<void> | null = null;

  // Whether the list reads further pages of the index's order as it scrolls.
  paged = $derived(indexOrder(this.sort) !== null);
  sortedResults: MessageHeader[] = $derived.by(() => {
    const { field, direction } = this.sort;
    if (this.paged) return this.results;
    if (field === 'relevance') return direction === 'desc' ? this.results : [...this.results].reverse();
    return sortMessages(this.results, field, direction);
  });
  truncated = $derived(this.total > this.results.length);
  hasMore = $derived(this.paged && this.#read < this.total);

  setQuery(query: string): void {
    this.query = query;
  }

  setFilters(filters: SearchFilters): void {
    this.filters = { ...filters };
  }

  clearSearch(): void {
    this.#startAnew();
    this.query = '';
    this.filters = {};
    this.results = [];
    this.total = 0;
    this.searchError = null;
    this.unreadable = [];
    this.searching = false;
  }

  // Drops what earlier searches are still reading.
  #startAnew(): number {
    this.#read = 0;
    this.#pending = null;
    this.loadingMore = false;
    this.moreError = null;
    return ++this.#generation;
  }

  #ask(limit: number, offset: number): Promise<SearchResults> {
    const order = indexOrder(this.sort) ?? 'relevance';
    return invoke('search_messages', { query: this.query, filters: this.filters, limit, offset, order });
  }

  async search(query?: string, filters?: SearchFilters): Promise<void> {
    if (query !== undefined) this.query = query;
    if (filters !== undefined) this.filters = { ...filters };
    const generation = this.#startAnew();
    if (this.query.trim() === '' && isEmptyFilters(this.filters)) {
      this.results = [];
      this.total = 0;
      this.unreadable = [];
      this.searching = false;
      return;
    }
    this.searching = true;
    this.searchError = null;
    const limit = this.paged ? SEARCH_PAGE_SIZE : SORTED_AT_MOST;
    try {
      const answer = await this.#ask(limit, 0);
      if (generation !== this.#generation) return;
      this.results = Array.isArray(answer?.headers) ? answer.headers : [];
      this.total = typeof answer?.total === 'number' ? answer.total : this.results.length;
      this.unreadable = readUnreadable(answer?.unreadable);
      this.#read = limit;
    } catch (err) {
      if (generation !== this.#generation) return;
      this.searchError = errorText(err);
      this.results = [];
      this.total = 0;
      this.unreadable = [];
    } finally {
      if (generation === this.#generation) {
        this.searching = false;
        this.listStart += 1;
      }
    }
  }

  // Reads the next `count` hits of the index's order onto the end of the
  // list; nothing while a search or another page is being read, or when
  // every hit is read. A hit already listed (the index changed between
  // the pages) is not listed twice.
  loadMore(count = SEARCH_PAGE_SIZE): Promise<void> {
    if (this.#pending) return this.#pending;
    if (!this.hasMore || this.searching || count <= 0) return Promise.resolve();
    const generation = this.#generation;
    const offset = this.#read;
    this.loadingMore = true;
    this.moreError = null;
    const reading = (async () => {
      try {
        const answer = await this.#ask(count, offset);
        if (generation !== this.#generation) return;
        const listed = new Set(this.results.map((r) => r.id));
        const more = (Array.isArray(answer?.headers) ? answer.headers : []).filter((h) => !listed.has(h.id));
        if (more.length > 0) this.results = [...this.results, ...more];
        if (typeof answer?.total === 'number') this.total = answer.total;
        this.#read = offset + count;
      } catch (err) {
        if (generation !== this.#generation) return;
        // The next scroll to the end tries again.
        this.moreError = errorText(err);
        console.error('Failed to load more search results:', this.moreError);
      } finally {
        if (generation === this.#generation) {
          this.loadingMore = false;
          this.#pending = null;
        }
      }
    })();
    this.#pending = reading;
    return reading;
  }

  // Reads on until at least `rows` hits of the index's order are read, or
  // all of them (what "search within these results" narrows to).
  async loadUpTo(rows: number): Promise<void> {
    if (this.#pending) await this.#pending;
    if (this.#read < rows) await this.loadMore(rows - this.#read);
  }

  sortResultsBy(field: SearchSortField): void {
    const before = indexOrder(this.sort);
    this.sort = nextSearchSort(this.sort, field);
    writeStored(SEARCH_SORT_KEY, JSON.stringify(this.sort));
    const after = indexOrder(this.sort);
    // Another order of the index, or a sort made here after pages of one,
    // needs hits the list does not hold: they are asked for again.
    if (before === after) {
      if (after === null) this.listStart += 1;
    } else if (this.results.length > 0 || this.total > 0) {
      void this.search();
    }
  }

  updateResult(id: string, patch: Partial<MessageHeader>): void {
    const at = this.results.findIndex((r) => r.id === id);
    if (at < 0) return;
    const next = [...this.results];
    next[at] = { ...next[at], ...patch } as MessageHeader;
    this.results = next;
  }

  removeResult(id: string): void {
    const kept = this.results.filter((r) => r.id !== id);
    if (kept.length === this.results.length) return;
    this.results = kept;
    this.total = Math.max(0, this.total - 1);
    // The hits after it in the index's order each move up one place.
    if (this.#read > 0) this.#read -= 1;
  }

  parseQuery(text: string) {
    return parseQuery(text);
  }

  // ---- saved searches -------------------------------------------------------

  async loadSavedSearches(): Promise<void> {
    try {
      const list = await invoke('get_saved_searches');
      this.savedSearches = Array.isArray(list) ? list : [];
    } catch (err) {
      console.error('Failed to load saved searches:', errorText(err));
    }
  }

  async saveSearch(name: string): Promise<SavedSearch> {
    const { messageIds: _dropped, ...filters } = this.filters;
    try {
      const record = await invoke('save_search', { name, query: this.query, filters });
      this.savedSearches = [...this.savedSearches, record];
      return record;
    } catch (err) {
      console.error('Failed to save search:', errorText(err));
      throw err;
    }
  }

  async deleteSavedSearch(id: string): Promise<void> {
    try {
      await invoke('delete_saved_search', { id });
    } catch (err) {
      console.error('Failed to delete saved search:', errorText(err));
      throw err;
    }
    this.savedSearches = this.savedSearches.filter((s) => s.id !== id);
  }

  async applySavedSearch(id: string): Promise<void> {
    const record = this.savedSearches.find((s) => s.id === id);
    if (!record) return;
    await this.search(record.query, record.filters ?? {});
  }

  // ---- the index --------------------------------------------------------------

  async rebuildIndex(): Promise<boolean> {
    this.indexing = true;
    this.indexProgress = 0;
    try {
      await invoke('rebuild_search_index');
      return true;
    } catch (err) {
      console.error('Failed to rebuild search index:', errorText(err));
      return false;
    } finally {
      this.indexing = false;
      this.indexProgress = 100;
    }
  }
}

export const search = new SearchStore();
