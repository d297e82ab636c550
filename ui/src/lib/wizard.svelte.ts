// The set-up wizard's state and rules, apart from how it is drawn.
import { errorText, invoke } from './bridge';
import { t } from './i18n.svelte';
import {
  guessAccountName,
  oauthProviderForHost,
  usesOAuth2,
  wizardChoices,
  type ServerSettings,
  type WizardChoice,
} from './providers';
import type {
  AccountsStore,
  AddAccountRequestInput,
  ConnectionConfigInput,
  DiscoverRequestInput,
} from '../stores/accounts.svelte';

// Each side's answer, null while it is still being tried.
export interface TestResult {
  incoming: boolean | null;
  outgoing: boolean | null;
  authenticated: boolean;
}

// A password would be sent in the clear over a side set to "none".
export function sendsPasswordInClear(password: string, ...sides: ServerSettings[]): boolean {
  return password !== '' && sides.some((s) => s.security === 'none' && !usesOAuth2(s.auth));
}

export class WizardState {
  readonly choices: WizardChoice[] = wizardChoices();
  step = $state(1);
  choiceId: string | null = $state(null);
  email = $state('');
  password = $state('');
  displayName = $state('');
  accountName = $state('');
  incoming: ServerSettings = $state({ host: '', port: 993, security: 'tls', auth: 'password', username: '' });
  outgoing: ServerSettings = $state({ host: '', port: 587, security: 'starttls', auth: 'password', username: '' });
  downloadFull = $state(false);
  busy = $state(false);
  discovering = $state(false);
  authorizing = $state(false);
  error: string | null = $state(null);
  testResult: TestResult | null = $state(null);
  discoveredHost: string | null = $state(null);
  createdId: string | null = $state(null);
  authorizeLater = $state(false);

  choice = $derived(this.choices.find((c) => c.id === this.choiceId) ?? null);
  oauth = $derived(usesOAuth2(this.incoming.auth));
  credentialsComplete = $derived(this.email.includes('@') && (this.oauth || this.password !== ''));
  settingsComplete = $derived(
    this.incoming.host !== '' &&
      this.outgoing.host !== '' &&
      this.testResult !== null &&
      this.testResult.incoming &&
      this.testResult.outgoing,
  );
  canContinue = $derived(
    !this.discovering &&
      ((this.step === 1 && this.choiceId !== null) ||
        (this.step === 2 && this.credentialsComplete) ||
        (this.step === 3 && this.settingsComplete)),
  );
  nameToSend = $derived(this.accountName || this.email.split('@')[0]);
  plainWarning = $derived(sendsPasswordInClear(this.password, this.incoming, this.outgoing));

  constructor(private store: AccountsStore) {}

  get username(): string {
    return this.incoming.username ?? '';
  }
  set username(text: string) {
    this.incoming.username = text;
    this.outgoing.username = text;
  }

  choose(id: string): void {
    const choice = this.choices.find((c) => c.id === id);
    if (!choice) return;
    this.choiceId = id;
    this.incoming = { ...choice.incoming };
    this.outgoing = { ...choice.outgoing };
    if (id !== 'custom') this.step = 2;
  }

  guessName(): void {
    if (this.accountName !== '' || !this.email.includes('@')) return;
    this.accountName = guessAccountName(this.email, this.choices) ?? '';
  }

  async next(): Promise<void> {
    if (!this.canContinue) return;
    if (this.step === 2 && this.choice?.discovery) await this.discover();
    if (this.step < 4) this.step += 1;
  }

  back(): void {
    if (this.step <= 1) return;
    this.step -= 1;
    this.testResult = null;
    this.error = null;
  }

  async discover(): Promise<void> {
    this.discovering = true;
    this.error = null;
    this.discoveredHost = null;
    const request: DiscoverRequestInput = { email: this.email.trim(), password: this.password };
    const username = this.username.trim();
    if (username) request.username = username;
    try {
      const found = await this.store.discoverExchangeSettings(request);
      this.incoming = { ...found.incoming };
      this.outgoing = { ...found.outgoing };
      this.discoveredHost = found.incoming?.host ?? null;
      if (!this.displayName && typeof found.displayName === 'string' && found.displayName) this.displayName = found.displayName;
    } catch (err) {
      this.error = errorText(err);
    } finally {
      this.discovering = false;
    }
  }

  // The two sides are tried at once and each shows its answer as it comes; a
  // newer test or Cancel leaves the answers of an older one unread.
  #testRun = 0;

  async test(): Promise<void> {
    const run = ++this.#testRun;
    this.busy = true;
    this.error = null;
    this.testResult = { incoming: null, outgoing: null, authenticated: false };
    const config: ConnectionConfigInput = {
      incoming: { ...this.incoming },
      outgoing: { ...this.outgoing },
      email: this.email,
    };
    if (!this.oauth && this.password) config.password = this.password;
    const errors: Record<'incoming' | 'outgoing', string | null> = { incoming: null, outgoing: null };
    const trySide = async (side: 'incoming' | 'outgoing') => {
      let passed = false;
      let authenticated = false;
      try {
        const result = await this.store.testConnection(config, side);
        passed = result?.[side] === true;
        authenticated = result?.authenticated === true;
        if (typeof result?.error === 'string' && result.error) errors[side] = result.error;
      } catch (err) {
        errors[side] = errorText(err);
      }
      if (run !== this.#testRun || !this.testResult) return;
      this.testResult = { ...this.testResult, [side]: passed, authenticated: this.testResult.authenticated || authenticated };
      const text = [...new Set([errors.incoming, errors.outgoing].filter((e): e is string => e !== null))].join('\n');
      this.error = text || null;
    };
    await Promise.all([trySide('incoming'), trySide('outgoing')]);
    if (run === this.#testRun) this.busy = false;
  }

  // Stops waiting for a running test; its answers are not shown.
  cancelTest(): void {
    this.#testRun++;
    this.busy = false;
    this.testResult = null;
    this.error = null;
  }

  sideStatus(side: 'incoming' | 'outgoing'): string {
    if (!this.testResult) return '';
    if (this.testResult[side] === null) return t('wizard.testing');
    if (!this.testResult[side]) return `✗ ${t('wizard.connectionFailed')}`;
    return `✓ ${this.testResult.authenticated ? t('wizard.signedIn') : t('wizard.connected')}`;
  }

  // Creates the account (once) and signs an OAuth2 account in; true when
  // the wizard is done.
  async create(): Promise<boolean> {
    if (this.authorizeLater) return true;
    this.busy = true;
    this.error = null;
    try {
      if (this.createdId === null) {
        const account: AddAccountRequestInput = {
          name: this.nameToSend,
          email: this.email,
          protocol: 'imap',
          incoming: { ...this.incoming },
          outgoing: { ...this.outgoing },
          enabled: true,
          downloadFullMessages: this.downloadFull,
        };
        if (this.displayName) account.displayName = this.displayName;
        if (!this.oauth) account.password = this.password;
        const created = await this.store.addAccount(account);
        this.createdId = created.id;
      }
      if (this.oauth) await this.signIn(this.createdId);
      return true;
    } catch (err) {
      const text = errorText(err);
      if (this.createdId !== null) {
        this.authorizeLater = true;
        this.error = `${text} ${t('wizard.authorizeLater')}`;
      } else {
        this.error = text;
      }
      return false;
    } finally {
      this.busy = false;
      this.authorizing = false;
    }
  }

  async signIn(accountId: string): Promise<void> {
    const provider = oauthProviderForHost(this.incoming.host);
    if (!provider) throw t('wizard.oauthUnsupportedHost');
    this.authorizing = true;
    const { authUrl, state } = await this.store.initiateOAuth2(provider, this.email, accountId);
    await invoke('open_link', { url: authUrl });
    const done = await this.store.completeOAuth2(provider, accountId, state);
    if (!done?.success) throw done?.error || t('wizard.authorizationFailed');
    this.store.syncAccount(accountId).catch(() => {});
  }
}
