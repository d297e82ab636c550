// The search window's state: the query and filters last searched with, the
// matches the full-text index gave, their sort, the saved searches and the
// rebuilding of the index.
import { errorText, invoke } from '../lib/bridge';
import { sortMessages, type MessageHeader } from '../lib/messageRows';
import {
  isEmptyFilters,
  nextSearchSort,
  parseQuery,
  readSearchSort,
  SEARCH_SORT_KEY,
  type SearchFilters,
  type SearchSort,
  type SearchSortField,
} from '../lib/searchQuery';
import { readStored, writeStored } from '../lib/storage';

export interface SavedSearchRecord {
  id: string;
  name: string;
  query: string;
  filters: SearchFilters;
}

// A text of the search the index could not read; such a text matches
// nothing, so the answer is empty rather than wider than asked.
export interface UnreadableClause {
  clause: string;
  reason: string;
}

interface SearchAnswer {
  headers?: MessageHeader[];
  total?: number;
  unreadable?: UnreadableClause[];
}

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
  savedSearches: SavedSearchRecord[] = $state.raw([]);
  searching = $state(false);
  searchError: string | null = $state(null);
  unreadable: UnreadableClause[] = $state.raw([]);
  indexing = $state(false);
  indexProgress = $state(0);
  sort: SearchSort = $state.raw(readSearchSort(readStored(SEARCH_SORT_KEY)));

  // The answer of a search started earlier is dropped when a newer one runs.
  #generation = 0;

  sortedResults: MessageHeader[] = $derived.by(() => {
    const { field, direction } = this.sort;
    if (field === 'relevance') return direction === 'desc' ? this.results : [...this.results].reverse();
    return sortMessages(this.results, field, direction);
  });
  truncated = $derived(this.total > this.results.length);

  setQuery(query: string): void {
    this.query = query;
  }

  setFilters(filters: SearchFilters): void {
    this.filters = { ...filters };
  }

  clearSearch(): void {
    this.#generation += 1;
    this.query = '';
    this.filters = {};
    this.results = [];
    this.total = 0;
    this.searchError = null;
    this.unreadable = [];
    this.searching = false;
  }

  async search(query?: string, filters?: SearchFilters): Promise<void> {
    if (query !== undefined) this.query = query;
    if (filters !== undefined) this.filters = { ...filters };
    const generation = ++this.#generation;
    if (this.query.trim() === '' && isEmptyFilters(this.filters)) {
      this.results = [];
      this.total = 0;
      this.unreadable = [];
      this.searching = false;
      return;
    }
    this.searching = true;
    this.searchError = null;
    try {
      const answer = await invoke<SearchAnswer>('search_messages', { query: this.query, filters: this.filters });
      if (generation !== this.#generation) return;
      this.results = Array.isArray(answer?.headers) ? answer.headers : [];
      this.total = typeof answer?.total === 'number' ? answer.total : this.results.length;
      this.unreadable = readUnreadable(answer?.unreadable);
    } catch (err) {
      if (generation !== this.#generation) return;
      this.searchError = errorText(err);
      this.results = [];
      this.total = 0;
      this.unreadable = [];
    } finally {
      if (generation === this.#generation) this.searching = false;
    }
  }

  sortResultsBy(field: SearchSortField): void {
    this.sort = nextSearchSort(this.sort, field);
    writeStored(SEARCH_SORT_KEY, JSON.stringify(this.sort));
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
  }

  parseQuery(text: string) {
    return parseQuery(text);
  }

  // ---- saved searches -------------------------------------------------------

  async loadSavedSearches(): Promise<void> {
    try {
      const list = await invoke<SavedSearchRecord[]>('get_saved_searches');
      this.savedSearches = Array.isArray(list) ? list : [];
    } catch (err) {
      console.error('Failed to load saved searches:', errorText(err));
    }
  }

  async saveSearch(name: string): Promise<SavedSearchRecord> {
    const { messageIds: _dropped, ...filters } = this.filters;
    try {
      const record = await invoke<SavedSearchRecord>('save_search', { name, query: this.query, filters });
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
