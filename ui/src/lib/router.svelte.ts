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
  // Asked before the view is left (a composer with unsaved text); false
  // keeps it.
  leaveGuard: (() => boolean | Promise<boolean>) | null = null;
  #started = false;
  #restoring = false;

  start() {
    if (this.#started) return;
    this.#started = true;
    const mark = window.history.state as HistoryMark | null;
    if (!mark || typeof mark.lwIndex !== 'number') window.history.replaceState({ lwIndex: 0 }, '');
    this.#sync();
    window.addEventListener('popstate', () => this.#onPop());
  }

  // Going back cannot be refused: when the guard says no, the page that was
  // left is put back.
  #onPop() {
    if (this.#restoring) {
      this.#restoring = false;
      this.#sync();
      return;
    }
    const guard = this.leaveGuard;
    if (!guard) return this.#sync();
    const left = { fullPath: this.fullPath, index: this.index };
    const answer = guard();
    const settle = (ok: boolean) => {
      if (ok) {
        if (this.leaveGuard === guard) this.leaveGuard = null;
        this.#sync();
      } else {
        window.history.pushState({ lwIndex: left.index }, '', left.fullPath);
        this.#sync();
      }
    };
    if (answer === true || answer === false) settle(answer);
    else void answer.then(settle, () => settle(false));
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
    const go = () => {
      window.history.pushState({ lwIndex: this.index + 1 }, '', target);
      this.#sync();
    };
    this.#guarded(go);
  }

  replace(path: string, query: Record<string, string> = {}) {
    const search = new URLSearchParams(query).toString();
    window.history.replaceState({ lwIndex: this.index }, '', path + (search ? `?${search}` : ''));
    this.#sync();
  }

  #guarded(go: () => void) {
    const guard = this.leaveGuard;
    if (!guard) return go();
    const answer = guard();
    const settle = (ok: boolean) => {
      if (!ok) return;
      if (this.leaveGuard === guard) this.leaveGuard = null;
      go();
    };
    if (answer === true || answer === false) settle(answer);
    else void answer.then(settle, () => {});
  }

  back() {
    window.history.back();
  }
}

export const router = new Router();
