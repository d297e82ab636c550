// A small history router over browser-style addresses. Each window keeps its
// own history; an entry's position lets a view tell whether it can go back.
import { matchRoute, type Match } from './routes';

interface HistoryMark {
  lwIndex: number;
}

function readLocation() {
  const path = window.location.pathname || '/';
  const query = Object.fromEntries(new URLSearchParams(window.location.search));
  const mark = window.history.state as HistoryMark | null;
  const index = mark && typeof mark.lwIndex === 'number' ? mark.lwIndex : 0;
  return { path, query, index, fullPath: path + window.location.search };
}

class Router {
  path = $state('/');
  fullPath = $state('/');
  query: Record<string, string> = $state({});
  index = $state(0);
  match: Match | null = $derived(matchRoute(this.path));
  name: string | null = $derived(this.match ? this.match.route.name : null);
  canGoBack = $derived(this.index > 0);
  #started = false;

  start() {
    if (this.#started) return;
    this.#started = true;
    const mark = window.history.state as HistoryMark | null;
    if (!mark || typeof mark.lwIndex !== 'number') window.history.replaceState({ lwIndex: 0 }, '');
    this.#sync();
    window.addEventListener('popstate', () => this.#sync());
  }

  #sync() {
    const here = readLocation();
    this.path = here.path;
    this.query = here.query;
    this.index = here.index;
    this.fullPath = here.fullPath;
  }

  push(path: string, query: Record<string, string> = {}) {
    const search = new URLSearchParams(query).toString();
    const target = path + (search ? `?${search}` : '');
    if (target === this.fullPath) return;
    window.history.pushState({ lwIndex: this.index + 1 }, '', target);
    this.#sync();
  }

  back() {
    window.history.back();
  }
}

export const router = new Router();
